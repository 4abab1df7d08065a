// The page keeps its own copies of a few of the program's limits and of the
// default model, to guard its fields before a command is sent: each copy must
// be the program's value, or the page offers what the program then refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "ai/model_safety.h"
#include "tree/tree_limits.h"

namespace zelva::tree {
namespace {

const std::filesystem::path kPageSources = ZELVA_PAGE_SOURCE_DIR;

std::string read_page_file(const std::string& name) {
  std::ifstream in(kPageSources / name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value of `export const <name> = <value>;` in `source`, as written
// (quotes and all); nothing when the file exports no such constant.
std::optional<std::string> exported(const std::string& source, const std::string& name) {
  const std::regex line("export const " + name + R"( = ([^;\n]+);)");
  std::smatch found;
  if (!std::regex_search(source, found, line)) return std::nullopt;
  return found[1].str();
}

TEST(PageConstants, ThePagesCopiesAreTheProgramsValues) {
  const std::string limits = read_page_file("state/limits.js");
  ASSERT_FALSE(limits.empty()) << "cannot read " << (kPageSources / "state/limits.js");
  const struct {
    const char* name;
    std::uint64_t value;
  } numbers[] = {
      {"STORE_NAME_MAX", kMaxStoreNameChars},
      {"NABHA_NAME_MAX", kMaxNabhaNameChars},
      {"NODE_NAME_MAX", kMaxNodeNameChars},
      {"NABHA_TOP_MAX", static_cast<std::uint64_t>(kMaxChildren)},
  };
  for (const auto& n : numbers) {
    EXPECT_EQ(exported(limits, n.name), std::to_string(n.value)) << n.name;
  }

  const std::string engine = read_page_file("engine/engine_state.js");
  ASSERT_FALSE(engine.empty()) << "cannot read " << (kPageSources / "engine/engine_state.js");
  EXPECT_EQ(exported(engine, "DEFAULT_MODEL"), "'" + std::string(ai::kDefaultModel) + "'");
}

}  // namespace
}  // namespace zelva::tree

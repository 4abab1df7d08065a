/*
 * Checks the identifier helpers: random ids of exactly 32 lowercase hex characters, ids with a
 * kind prefix, store ids and self-names built from slugs, the slug rules themselves, and epoch
 * stamps. `is_id` is the shared check. Each prefixed id must equal its prefix followed by a bare
 * id.
 */
#include <gtest/gtest.h>

#include <regex>

#include "storage/identifiers.h"

namespace zelva::storage {
namespace {

// `regex_match` must match the whole string, so upper-case hex, a prefix or a 33rd character all
// fail.
bool is_id(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{32}")); }

TEST(Identifiers, NewIdIs32LowercaseHexAndFresh) {
  const std::string a = new_id();
  const std::string b = new_id();
  EXPECT_TRUE(is_id(a)) << a;
  EXPECT_TRUE(is_id(b)) << b;
  // Two calls in a row must differ, which rules out a constant result.
  EXPECT_NE(a, b);
}

TEST(Identifiers, KindPrefixesAndStoreForms) {
  const std::vector<std::pair<std::string, std::string>> made = {
      {"g_", new_node_id()},
      {"p_", new_item_id()},
      {"n_", new_nabha_id()},
      {"a_", new_fact_id()},
      {"e_", new_auth_event_id()},
      {"z_personal_", new_converted_store_id()},
      {"z_work_notes_", new_store_id(slug("Work Notes"))},
      {"zelva_work_notes_", new_store_self_name(slug("Work Notes"))},
      {"z_zelva_", new_store_id(slug(" !? "))},
  };
  // `rfind(prefix, 0) == 0` is a starts-with test, because the search may only begin at position
  // 0.
  for (const auto& [prefix, id] : made) {
    ASSERT_EQ(id.rfind(prefix, 0), 0u) << id;
    // For `slug(" !? ")` nothing usable remains, so the store id falls back to the "zelva" slug.
    EXPECT_TRUE(is_id(id.substr(prefix.size()))) << id;
  }
  EXPECT_EQ(user_id_for("10769150350006150715113082367"), "g_10769150350006150715113082367");
  EXPECT_EQ(store_file_name("z_a_0123"), "z_a_0123.db");
}

TEST(Identifiers, Slug) {
  struct Case {
    std::string name;
    std::string slug;
  };
  // Worked cut: 208 'a' plus " b" becomes 208 'a' plus "_b", which is 210 bytes. Cutting to 209
  // leaves a trailing "_", and that is trimmed, giving 208 'a'. Inner runs such as "a__b" are not
  // collapsed.
  const std::vector<Case> cases = {
      {"Work Notes", "work_notes"},
      {"  Q3 / Plans!", "q3___plans"},
      {"\xC3\x9C"
       "berblick",
       "berblick"},  // Ü is one character
      {"Gr\xC3\xBC\xC3\x9F"
       "e",
       "gr__e"},                                               // ü and ß: one "_" each
      {"\xE4\xB8\xAD\xE6\x96\x87", "zelva"},                   // Chinese characters
      {"\xF0\x9F\x90\xA2 turtle \xF0\x9F\x90\xA2", "turtle"},  // emoji, four bytes each
      {"a\xF0\x9F\x90\xA2"
       "b",
       "a_b"},
      {"", "zelva"},
      {"___", "zelva"},
      {"a__b", "a__b"},
      {"ABC-123_x", "abc_123_x"},
      // Cut to 209 bytes so the file name plus "-journal" fits in 255 bytes.
      {std::string(209, 'a'), std::string(209, 'a')},
      {std::string(300, 'A'), std::string(209, 'a')},
      {std::string(208, 'a') + " b", std::string(208, 'a')},
      {"  " + std::string(300, 'x'), std::string(209, 'x')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(slug(c.name), c.slug) << c.name;
  }
}

TEST(Identifiers, EpochStamp) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  EXPECT_EQ(epoch_stamp(system_clock::time_point(seconds(1'700'000'000))), "epoch_1700000000");
  EXPECT_EQ(epoch_stamp(system_clock::time_point(seconds(0))), "epoch_0");
  // Times before the epoch give "epoch_0" rather than a negative number.
  EXPECT_EQ(epoch_stamp(system_clock::time_point(seconds(-86'400))), "epoch_0");
  // With no argument, only the prefix can be checked.
  EXPECT_EQ(epoch_stamp().rfind("epoch_", 0), 0u);
}

}  // namespace
}  // namespace zelva::storage

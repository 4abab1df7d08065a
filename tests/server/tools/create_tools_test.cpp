// The structure tools over real HTTP: a new store for the signed-in person,
// a nabha in the active store, and a node in one of its nabhas.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "server/server_fixture.h"
#include "storage/sql_value.h"

namespace zelva::server::testing {
namespace {

using nlohmann::json;

// This is the refusal text a store tool gives when no store is active.
constexpr const char* kNoActive = "No active Zelva. Open or create one in the ZELVA app first.";

std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

class CreateToolsTest : public ServerTest {
 protected:
  // The tool's error text, failing the test when the call succeeded.
  std::string error_of(const std::string& tool, const json& args) {
    // The text is returned even when the call succeeded; the EXPECT only records the failure and
    // the test goes on.
    auto result = call_tool(tool, args);
    EXPECT_EQ(result["isError"], true) << tool << " " << args.dump() << " -> " << result.dump();
    return result["content"][0]["text"].get<std::string>();
  }
  // The tool's value, failing the test when the call failed.
  json value_of(const std::string& tool, const json& args) {
    auto result = call_tool(tool, args);
    EXPECT_EQ(result["isError"], false) << tool << " " << args.dump() << " -> " << result.dump();
    return json::parse(result["content"][0]["text"].get<std::string>());
  }
  // count reads the first column of the first row as an integer, or -1 when it is not one. The
  // query runs on the store's own pool, not the master pool.
  std::int64_t count(const std::string& store, const std::string& sql, const std::vector<storage::SqlValue>& p = {}) {
    auto rows = store_pool(store).query(sql, p);
    EXPECT_TRUE(rows.ok()) << rows.error();
    return storage::as_int(rows->rows.front()[0]).value_or(-1);
  }
};

TEST_F(CreateToolsTest, CreateStoreForTheSignedInPerson) {
  // An integer name is refused with the same text as a missing one.
  EXPECT_EQ(error_of("zelva_create", json::object()), "missing or non-string argument 'name'");
  EXPECT_EQ(error_of("zelva_create", {{"name", 5}}), "missing or non-string argument 'name'");
  // A space, a tab and an ideographic space are all trimmed, so Unicode whitespace counts as
  // blank.
  EXPECT_EQ(error_of("zelva_create", {{"name", " \t\u3000"}}), "name cannot be empty");
  EXPECT_EQ(error_of("zelva_create", {{"name", repeat("\u20AC", 65)}}), "name too long (max 64 chars)");
  // These refusals come before any user is added, and none of them creates the stores folder.
  EXPECT_FALSE(std::filesystem::exists(home_.data_dir() / "zelvas"));

  // The store belongs to the person signed in.
  const std::string owner = add_user("1");
  // The surrounding spaces are trimmed for display_name. The id starts with the lower-cased name,
  // with underscores for spaces, followed by a suffix.
  auto made = value_of("zelva_create", {{"name", "  Side Project  "}});
  EXPECT_EQ(made["display_name"], "Side Project");
  EXPECT_EQ(made["default_nabha_id"], nullptr);
  EXPECT_EQ(made["seeded_grahas"], 0);
  EXPECT_EQ(made["next_step"],
            "call zelva_create_nabha with a name + template (empty/enterprise/developer) to add a workspace");
  const std::string id = made["zelva_id"];
  // rfind(prefix, 0) == 0 checks that id starts with the prefix.
  EXPECT_EQ(id.rfind("z_side_project_", 0), 0u) << id;
  EXPECT_EQ(made["file_name"], id + ".db");
  EXPECT_EQ(std::filesystem::path(made["file_path"].get<std::string>()), home_.data_dir() / "zelvas" / (id + ".db"));
  EXPECT_TRUE(std::filesystem::exists(made["file_path"].get<std::string>()));

  // The registry row names the added user as owner and keeps is_active at 0.
  auto reg = context_.master_pool.query("SELECT owner_user_id, is_active FROM zelva_registry WHERE id = ?", {id});
  ASSERT_TRUE(reg.ok() && reg->size() == 1);
  EXPECT_EQ(storage::as_text(reg->rows[0][0]), owner);
  EXPECT_EQ(storage::as_int(reg->rows[0][1]), 0);

  // 64 three-byte characters pass; the same name twice makes a second store.
  auto wide = value_of("zelva_create", {{"name", repeat("\u20AC", 64)}});
  auto again = value_of("zelva_create", {{"name", "Side Project"}});
  // A different id for the same name shows the suffix keeps ids unique.
  EXPECT_NE(again["zelva_id"], made["zelva_id"]);
  EXPECT_NE(wide["zelva_id"], made["zelva_id"]);

  // The new stores stay inactive: the store tools still find none.
  EXPECT_EQ(error_of("zelva_create_nabha", {{"name", "work"}}), kNoActive);
}

TEST_F(CreateToolsTest, CreateNabhaRefusals) {
  // No active store: that error even when the name is missing.
  EXPECT_EQ(error_of("zelva_create_nabha", json::object()), kNoActive);
  // The true argument makes this store the active one, so the argument checks below are reached.
  const std::string store = add_store(add_user("1"), "Main", true);
  // A null name counts as missing. The template is matched exactly: neither a capital letter nor a
  // leading space is accepted.
  const std::vector<std::pair<json, std::string>> cases = {
      {json::object(), "missing or non-string argument 'name'"},
      {{{"name", nullptr}}, "missing or non-string argument 'name'"},
      {{{"name", "   "}}, "name cannot be empty"},
      {{{"name", repeat("\u20AC", 65)}}, "name too long (max 64 chars)"},
      {{{"name", "w"}, {"template", "Enterprise"}},
       "template must be one of: empty, enterprise, developer (got 'Enterprise')"},
      {{{"name", "w"}, {"template", " enterprise"}},
       "template must be one of: empty, enterprise, developer (got ' enterprise')"},
  };
  for (const auto& [args, text] : cases) EXPECT_EQ(error_of("zelva_create_nabha", args), text) << args.dump();
  // No refusal left a row behind.
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM zelva_nabhas"), 0);

  value_of("zelva_create_nabha", {{"name", "Work"}});
  // " Work " is trimmed before the duplicate check. The next line shows "work" is accepted, so the
  // check is case-sensitive.
  EXPECT_EQ(error_of("zelva_create_nabha", {{"name", " Work "}}), "a Nabha named 'Work' already exists in this Zelva");
  value_of("zelva_create_nabha", {{"name", "work"}});
  // Work, work and n0 to n5 make eight nabhas.
  for (int i = 0; i < 6; ++i) value_of("zelva_create_nabha", {{"name", "n" + std::to_string(i)}});
  // The eighth is orphaned and still counts.
  ASSERT_TRUE(
      store_pool(store).execute("UPDATE zelva_nabhas SET orphaned_at = datetime('now') WHERE name = 'n5'").ok());
  EXPECT_EQ(error_of("zelva_create_nabha", {{"name", "ninth"}}),
            "Zelva is full (8 Nabhas max). ZELVA caps width at 8.");
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM zelva_nabhas"), 8);
}

TEST_F(CreateToolsTest, CreateNabhaSeedsItsTemplate) {
  const std::string owner = add_user("1");
  const std::string store = add_store(owner, "Main", true);

  // Template absent, null or not a text: an empty nabha, owned by the store's owner.
  int n = 0;
  // An absent template, a null one and a number all give the empty template. The zelva_id argument
  // is ignored: every nabha goes to the active store. Names like " E1 " come back trimmed.
  for (const std::optional<json>& tmpl :
       {std::optional<json>(), std::optional<json>(nullptr), std::optional<json>(3)}) {
    json args = {{"name", " E" + std::to_string(++n) + " "}, {"zelva_id", "z_other"}};
    if (tmpl) args["template"] = *tmpl;
    auto made = value_of("zelva_create_nabha", args);
    EXPECT_EQ(made["template"], "empty");
    EXPECT_EQ(made["seeded_grahas"], 0);
    EXPECT_EQ(made["zelva_id"], store);
    EXPECT_EQ(made["name"].get<std::string>().front(), 'E');
  }
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM zelva_graha"), 0);
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM zelva_nabhas WHERE owner_user_id = ?", {owner}), 3);

  auto ent = value_of("zelva_create_nabha", {{"name", "life"}, {"template", "enterprise"}});
  // 72 = 8 top-level nodes plus 8 × 8 children. The two queries below check each group.
  EXPECT_EQ(ent["seeded_grahas"], 72);
  EXPECT_EQ(ent["template"], "enterprise");
  const std::string nabha = ent["nabha_id"];
  EXPECT_EQ(nabha.rfind("n_", 0), 0u);
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM zelva_graha WHERE nabha_id = ?", {nabha}), 72);
  EXPECT_EQ(count(store,
                  "SELECT COUNT(*) FROM zelva_graha WHERE nabha_id = ? AND depth = 0 AND is_default_surya = 1 "
                  "AND parent_graha_id IS NULL AND description IS NOT NULL",
                  {nabha}),
            8);
  // The join requires each depth-1 child's parent_graha_id to name an existing node.
  EXPECT_EQ(count(store,
                  "SELECT COUNT(*) FROM zelva_graha c JOIN zelva_graha p ON c.parent_graha_id = p.id "
                  "WHERE c.nabha_id = ? AND c.depth = 1 AND c.is_default_surya = 0 AND c.description IS NOT NULL",
                  {nabha}),
            64);
  auto work = store_pool(store).query(
      "SELECT position FROM zelva_graha WHERE nabha_id = ? AND name = 'Work' AND depth = 0", {nabha});
  ASSERT_TRUE(work.ok() && work->size() == 1);
  EXPECT_EQ(storage::as_int(work->rows[0][0]), 1);

  // The developer template seeds the same 72 nodes, but none has a description.
  auto dev = value_of("zelva_create_nabha", {{"name", "code"}, {"template", "developer"}});
  EXPECT_EQ(dev["seeded_grahas"], 72);
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM zelva_graha WHERE nabha_id = ? AND description IS NULL",
                  {dev["nabha_id"].get<std::string>()}),
            72);
}

TEST_F(CreateToolsTest, CreateGrahaPlacesNodes) {
  EXPECT_EQ(error_of("zelva_create_graha", json::object()), kNoActive);
  const std::string store = add_store(add_user("1"), "Main", true);
  // No nabha: that error, also with a malformed parent path.
  EXPECT_EQ(error_of("zelva_create_graha", {{"name", "x"}, {"parent_path", "//"}}),
            "no Nabha exists in this Zelva. Call zelva_create_nabha first.");

  // The two names differ only by case, so both are accepted. Calls below that give no nabha_id
  // land in the enterprise one, "personal" (life), as the assertions show.
  const std::string other = value_of("zelva_create_nabha", {{"name", "Personal"}})["nabha_id"];
  const std::string life =
      value_of("zelva_create_nabha", {{"name", "personal"}, {"template", "enterprise"}})["nabha_id"];

  // Node names allow 80 characters, against 64 for stores and nabhas. A path made only of
  // separators ("/", "›", ">") and spaces parses to nothing. With no parent path, a null one, or
  // "Work", the parent already has the template's 8 children.
  const std::vector<std::pair<json, std::string>> errors = {
      {{{"name", " "}}, "name cannot be empty"},
      {{{"name", repeat("\u20AC", 81)}}, "name too long (max 80 chars)"},
      {{{"name", "x"}, {"parent_path", ""}}, "parent_path is empty after parsing"},
      {{{"name", "x"}, {"parent_path", " / \u203A > "}}, "parent_path is empty after parsing"},
      {{{"name", "x"}, {"parent_path", "Work/Diet"}}, "parent_path segment 'Diet' not found"},
      {{{"name", "x"}}, "Parent is full (8 children max). ZELVA caps width at 8."},
      {{{"name", "x"}, {"parent_path", nullptr}}, "Parent is full (8 children max). ZELVA caps width at 8."},
      {{{"name", "x"}, {"parent_path", "Work"}}, "Parent is full (8 children max). ZELVA caps width at 8."},
  };
  for (const auto& [args, text] : errors) EXPECT_EQ(error_of("zelva_create_graha", args), text) << args.dump();

  // Every spelling of the same parent finds Work › Day Job in "personal".
  const std::string sep = " \u203A ";
  int position = 0;
  // Slashes, "›" and ">" all separate segments. Repeated, leading and trailing separators are
  // skipped. Segments are matched without regard to case or surrounding spaces. Each call adds
  // another "Suppliers" under Day Job at positions 1 to 4, so sibling names may repeat.
  for (const char* path : {"Work/Day Job", "Work\u203ADay Job", "  work >  DAY JOB ", "//Work//Day Job/"}) {
    auto made = value_of("zelva_create_graha", {{"name", " Suppliers "}, {"parent_path", path}});
    EXPECT_EQ(made["nabha_id"], life) << path;
    EXPECT_EQ(made["depth"], 2) << path;
    EXPECT_EQ(made["position"], ++position) << path;
    EXPECT_EQ(made["full_path"], "Work" + sep + "Day Job" + sep + "Suppliers") << path;
  }

  // A top level with room, named by nabha_id; a gap is not reused.
  auto top = value_of("zelva_create_graha", {{"name", "Alpha"}, {"nabha_id", other}});
  EXPECT_EQ(
      top,
      json(
          {{"depth", 0}, {"full_path", "Alpha"}, {"graha_id", top["graha_id"]}, {"nabha_id", other}, {"position", 1}}));
  // Once Alpha sits at position 8, the next top-level position would be 9, over the cap, though
  // only one node exists.
  ASSERT_TRUE(store_pool(store)
                  .execute("UPDATE zelva_graha SET position = 8 WHERE id = ?", {top["graha_id"].get<std::string>()})
                  .ok());
  EXPECT_EQ(error_of("zelva_create_graha", {{"name", "Beta"}, {"nabha_id", other}}),
            "Parent is full (8 children max). ZELVA caps width at 8.");
  // An unknown nabha id reaches the store's foreign key.
  EXPECT_EQ(error_of("zelva_create_graha", {{"name", "x"}, {"nabha_id", "n_none"}}).rfind("insert graha: ", 0), 0u);

  // Depth: a chain down to depth 7, then no deeper.
  std::string path = "Alpha";
  // This builds Alpha › L1 › … › L7 at depths 1 to 7, extending path by one segment each time. A
  // child of L7 would sit at depth 8.
  for (int depth = 1; depth <= 7; ++depth) {
    auto made = value_of("zelva_create_graha",
                         {{"name", "L" + std::to_string(depth)}, {"parent_path", path}, {"nabha_id", other}});
    EXPECT_EQ(made["depth"], depth);
    path += "/L" + std::to_string(depth);
  }
  EXPECT_EQ(error_of("zelva_create_graha", {{"name", "x"}, {"parent_path", path}, {"nabha_id", other}}),
            "Max depth reached (Grahas cap at depth 7).");
}

}  // namespace
}  // namespace zelva::server::testing

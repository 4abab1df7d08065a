// The tree's limits reached through each way in: the window's commands, the
// command language and the MCP tools (where they offer the write) refuse the
// same cases, each in its own words, and none of them writes anything when it
// refuses.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_model_server.h"
#include "server/tools/create_tools.h"
#include "server/tools/write_tools.h"
#include "storage/identifiers.h"
#include "storage/migration.h"
#include "storage/sql_value.h"
#include "storage/store_lifecycle.h"
#include "support/temp_home.h"
#include "tree/item_commands.h"
#include "tree/lang_executor.h"
#include "tree/nabha_commands.h"
#include "tree/node_commands.h"

namespace zelva::server::testing {
namespace {

using nlohmann::json;

// The text of a refusal; a success is reported as a failure of the test.
template <typename T>
std::string refusal(const Result<T>& got) {
  // A success still yields a text, "<ok>", so the caller's comparison fails with a readable value
  // instead of reading error() from a success.
  EXPECT_FALSE(got.ok()) << "succeeded";
  return got.ok() ? std::string("<ok>") : got.error();
}

// Builds one signed-in user with one active store, eight nabhas (the most allowed), a chain L0 to
// L7 reaching the deepest level, and "Full" holding eight children. The window and language doors
// reach the store through state_, while the tool handlers are handed pool_ directly.
class TreeRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto master = storage::open_master(home_.data_dir() / storage::kMasterFileName);
    ASSERT_TRUE(master.ok()) << master.error();
    state_ = std::make_shared<AppState>();
    state_->data_dir = home_.data_dir();
    state_->master_pool = *master;
    storage::SessionUser user{"g_1", "1", "u1@example.com", "User 1", false};
    ASSERT_TRUE(state_->master_pool
                    .execute("INSERT INTO zelva_users (id, google_id, email, name) VALUES (?, ?, ?, ?)",
                             {user.user_id, user.google_id, user.email, user.name})
                    .ok());
    // The window and language functions read the signed-in user from the session, so it must be
    // set before any case runs.
    state_->session->set(user);
    auto created = storage::create_zelva_internal(state_->master_pool, state_->data_dir, "Rules", user.user_id);
    ASSERT_TRUE(created.ok()) << created.error();
    // Activation gives the pool that every door writes through, so the counts taken on pool_ see
    // what any of them wrote.
    auto active = storage::activate_zelva(state_->master_pool, state_->data_dir, created->id);
    ASSERT_TRUE(active.ok()) << active.error();
    state_->active_zelva.set(*active);
    pool_ = active->pool;

    // Eight nabhas; a chain L0..L7 (depth 0 to 7); "Full" holding eight children.
    while (count("SELECT COUNT(*) FROM zelva_nabhas") < 8) {
      const std::int64_t n = count("SELECT COUNT(*) FROM zelva_nabhas");
      const std::string name = n == 0 ? "personal" : "n" + std::to_string(n);
      ASSERT_TRUE(pool_
                      .execute("INSERT INTO zelva_nabhas (id, zelva_id, owner_user_id, name, template) "
                               "VALUES (?, ?, 'g_1', ?, 'empty')",
                               {storage::new_nabha_id(), active->id, name})
                      .ok());
    }
    // The oldest nabha named "personal" hosts every node the fixture builds.
    nabha_ = storage::as_text(
                 pool_.query("SELECT id FROM zelva_nabhas WHERE name = 'personal' ORDER BY rowid LIMIT 1")->rows[0][0])
                 .value_or("");
    std::optional<std::string> parent;
    // Each node is the parent of the next, so L0 sits at depth 0 and L7 at depth 7, each at
    // position 1.
    for (int d = 0; d <= 7; ++d) {
      parent = node(parent, d, 1, "L" + std::to_string(d));
      ids_["L" + std::to_string(d)] = *parent;
    }
    // "Full" sits beside L0 at position 2, and C1 to C8 fill positions 1 to 8 under it, so it has
    // no room left.
    ids_["Full"] = node(std::nullopt, 0, 2, "Full");
    for (int p = 1; p <= 8; ++p) node(ids_["Full"], 1, p, "C" + std::to_string(p));
  }

  // Rows are written with plain SQL, past the rules under test, so the fixture can build trees
  // right at the limits. A missing parent is stored as NULL through sql_opt.
  std::string node(const std::optional<std::string>& parent, std::int64_t depth, std::int64_t position,
                   const std::string& name) {
    const std::string id = storage::new_node_id();
    auto done = pool_.execute(
        "INSERT INTO zelva_graha (id, nabha_id, parent_graha_id, depth, position, name) VALUES (?, ?, ?, ?, ?, ?)",
        {id, nabha_, storage::sql_opt(parent), depth, position, name});
    EXPECT_TRUE(done.ok()) << done.error();
    return id;
  }

  // Gives -1 when the query fails or returns no row, so a broken count never passes for a real 0.
  std::int64_t count(const std::string& sql) {
    auto rows = pool_.query(sql);
    EXPECT_TRUE(rows.ok()) << rows.error();
    return rows.ok() && !rows->empty() ? storage::as_int(rows->rows.front()[0]).value_or(-1) : -1;
  }

  // What one line of the language refused, whether as an error or as a soft answer.
  std::string lang(const std::string& line) {
    auto got = tree::execute_zelvalang(*state_, line);
    if (!got.ok()) return got.error();
    EXPECT_FALSE(got->ok) << got->message;
    return got->message;
  }

  zelva::testing::TempHome home_;
  zelva::testing::FakeModelServer fake_;
  std::shared_ptr<AppState> state_;
  storage::DbPool pool_;
  std::string nabha_;
  std::map<std::string, std::string> ids_;
};

TEST_F(TreeRulesTest, EveryEntryPointRefusesTheSameCasesInItsOwnWords) {
  // One character over the 80-character name limit.
  const std::string long_name(81, 'n');
  const std::string over_5120(20'484, 'x');  // 5,121 estimated tokens: over every door's limit
  // The tool takes a parent as a slash-separated path of names from the top, where the window
  // takes the parent's id.
  const std::string chain = "L0/L1/L2/L3/L4/L5/L6/L7";

  // Each case holds one thunk per door and the text that door must give. When tool is null,
  // tool_text is never compared.
  struct Case {
    std::string what;
    std::function<std::string()> window, language, tool;  // no tool: the tools offer no such write
    std::string window_text, language_text, tool_text;
  };
  const std::vector<Case> cases = {
      {"a node under depth 7", [&] { return refusal(tree::create_graha_under(*state_, ids_["L7"], "x")); },
       [&] { return lang("create graha X under L7"); },
       [&] {
         return refusal(create_graha_in_nabha(pool_, {{"name", "x"}, {"nabha_id", nabha_}, {"parent_path", chain}}));
       },
       "Max depth reached.", "Max depth (7) reached. Cannot nest deeper.",
       "Max depth reached (Grahas cap at depth 7)."},
      {"a text under depth 7", [&] { return refusal(tree::add_fact_under_node(*state_, ids_["L7"], "some text")); },
       [&] { return lang("add some text to L7"); },
       [&] {
         return refusal(
             handle_zelva_ingest_patra(pool_, {{"content", "some text"}, {"hint", "L7"}}, fake_.model_server()));
       },
       "Max depth (7) reached. ZELVA's octree caps at 8 levels.",
       "Max depth (7) reached. ZELVA's octree caps at 8 levels.", "Parent at max depth — cannot nest deeper."},
      {"a ninth child node", [&] { return refusal(tree::create_graha_under(*state_, ids_["Full"], "x")); },
       [&] { return lang("create graha X under Full"); },
       [&] {
         return refusal(create_graha_in_nabha(pool_, {{"name", "x"}, {"nabha_id", nabha_}, {"parent_path", "Full"}}));
       },
       "Cannot create — parent is full (8 children max). ZELVA caps width at 8.",
       "\"Full\" is full — 8 children max per parent.", "Parent is full (8 children max). ZELVA caps width at 8."},
      {"a ninth child text", [&] { return refusal(tree::add_fact_under_node(*state_, ids_["Full"], "some text")); },
       [&] { return lang("add some text to Full"); },
       [&] {
         return refusal(
             handle_zelva_ingest_patra(pool_, {{"content", "some text"}, {"hint", "Full"}}, fake_.model_server()));
       },
       "This node is full — 8 children max per parent.", "SURYA \"Full\" is full — 8 facts max in V0.5",
       "'Full' is full (8 children max). Pick a different `hint`."},
      {"an 81-character node name", [&] { return refusal(tree::create_graha_under(*state_, ids_["L0"], long_name)); },
       [&] { return lang("create graha " + long_name + " under L0"); },
       [&] {
         return refusal(
             create_graha_in_nabha(pool_, {{"name", long_name}, {"nabha_id", nabha_}, {"parent_path", "L0"}}));
       },
       "name too long (max 80 chars)", "name too long (max 80 chars)", "name too long (max 80 chars)"},
      {"an 81-character top-level name",
       [&] { return refusal(tree::create_graha_under(*state_, std::nullopt, long_name)); },
       [&] { return lang("create surya " + long_name); },
       [&] {
         return refusal(create_graha_in_nabha(pool_, {{"name", long_name}, {"nabha_id", nabha_}}));
       },
       "name too long (max 80 chars)", "name too long (max 80 chars)", "name too long (max 80 chars)"},
      {"a rename to an 81-character name", [&] { return refusal(tree::rename_graha(*state_, ids_["L0"], long_name)); },
       [&] { return lang("rename L0 to " + long_name); }, nullptr, "name too long (max 80 chars)",
       "name too long (max 80 chars)", ""},
      {"a ninth nabha", [&] { return refusal(tree::create_nabha(*state_, "ninth", std::nullopt)); },
       [&] { return lang("create nabha ninth"); },
       [&] {
         return refusal(create_nabha_in_store(pool_, {{"name", "ninth"}}));
       },
       "Zelva is full (8 Nabhas max). ZELVA caps width at 8.", "Zelva is full (8 Nabhas max). ZELVA caps width at 8.",
       "Zelva is full (8 Nabhas max). ZELVA caps width at 8."},
      {"a text over the length limit",
       [&] { return refusal(tree::add_fact_under_node(*state_, ids_["L0"], over_5120)); },
       [&] { return lang("add " + over_5120 + " to L0"); },
       [&] {
         return refusal(
             handle_zelva_ingest_patra(pool_, {{"content", over_5120}, {"hint", "L0"}}, fake_.model_server()));
       },
       "content exceeds 20483 chars (~5120 tokens)", "content exceeds 20483 chars (~5120 tokens)",
       "content exceeds 20483 chars (~5120 tokens)"},
      {"a blank node name", [&] { return refusal(tree::create_graha_under(*state_, ids_["L0"], " \u3000")); },
       [&] { return lang("create graha \u201C \u3000\u201D under L0"); },
       [&] {
         return refusal(
             create_graha_in_nabha(pool_, {{"name", " \u3000"}, {"nabha_id", nabha_}, {"parent_path", "L0"}}));
       },
       "empty name", "empty name", "name cannot be empty"},
  };

  // Taken once, before any case, so a door that wrongly writes also shows up in the checks of
  // every later case.
  const std::int64_t nodes = count("SELECT COUNT(*) FROM zelva_graha");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.window(), c.window_text);
    EXPECT_EQ(c.language(), c.language_text);
    if (c.tool) {
      EXPECT_EQ(c.tool(), c.tool_text);
    }
    // After each case, no node has been added, no stored name exceeds 80 characters, no patra row
    // exists, and the nabha count is still eight.
    EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha"), nodes);
    EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha WHERE length(name) > 80"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_patra"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_nabhas"), 8);
  }
}

// A name that holds a control character or a text direction override is
// refused by every way in, with one text; names with their neighbours are kept
// as given.
TEST_F(TreeRulesTest, EveryEntryPointRefusesControlCharactersInNamesWithOneText) {
  const std::string refused_text =
      "name cannot contain control characters (such as NUL, BEL, tab or line breaks) or text direction overrides";
  // Covers NUL and the other C0 controls, DEL, the C1 range at its ends and at U+0085, and the
  // embedding, override and isolate marks. "a\x1f" "b" is split because a hex escape would swallow
  // the following b. The NUL string is built with an explicit length because a C string would end
  // at the NUL.
  const std::vector<std::string> refused = {
      std::string("a\0b", 3),
      "a\ab",
      "a\tb",
      "a\nb",
      "a\rb",
      "a\x1f"
      "b",
      "a\x7f"
      "b",
      "a\u0080b",
      "a\u0085b",
      "a\u009fb",
      "a\u202ab",
      "a\u202eb",
      "\u202egnp.exe",
      "a\u2066b",
      "a\u2069b",
  };
  const std::int64_t nodes = count("SELECT COUNT(*) FROM zelva_graha");
  for (const auto& name : refused) {
    // Prints the bytes of each name, since most of these characters are invisible in a failure
    // message.
    SCOPED_TRACE(::testing::PrintToString(name));
    // The rename is tried on C1, and the check after the loop confirms that C1 still carries its
    // old name.
    const std::vector<std::pair<std::string, std::string>> answers = {
        {"window create", refusal(tree::create_graha_under(*state_, ids_["L0"], name))},
        {"window top level", refusal(tree::create_graha_under(*state_, std::nullopt, name))},
        {"window rename", refusal(tree::rename_graha(*state_, ids_["C1"], name))},
        {"language create", lang("create graha " + name + " under L0")},
        {"language top level", lang("create surya " + name)},
        {"language rename", lang("rename C1 to " + name)},
        {"tool create", refusal(create_graha_in_nabha(pool_, {{"name", name}, {"nabha_id", nabha_}}))},
    };
    for (const auto& [door, text] : answers) EXPECT_EQ(text, refused_text) << door;
    // The window and language doors prefix nabha refusals with "nabha ", while the tool's text has
    // no prefix.
    EXPECT_EQ(refusal(tree::create_nabha(*state_, name, std::nullopt)), "nabha " + refused_text);
    EXPECT_EQ(lang("create nabha " + name), "nabha " + refused_text);
    EXPECT_EQ(refusal(create_nabha_in_store(pool_, {{"name", name}})), refused_text);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha"), nodes);
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha WHERE name = 'C1'"), 1);

  // The characters just beside the refused ranges, and others a name may hold.
  const std::vector<std::string> kept = {"a\u00a0b", "a\u202fb", "a\u206ab", "Caf\u00e9 \u200f\u05d0"};
  int made = 0;
  for (const auto& name : kept) {
    SCOPED_TRACE(::testing::PrintToString(name));
    // The three doors write under three different parents: L1 (window), L2 (language) and L3 by
    // path (tool).
    EXPECT_TRUE(tree::create_graha_under(*state_, ids_["L1"], name).ok());
    const auto by_language = tree::execute_zelvalang(*state_, "create graha " + name + " under L2");
    EXPECT_TRUE(by_language.ok() && by_language->ok) << (by_language.ok() ? by_language->message : by_language.error());
    EXPECT_TRUE(
        create_graha_in_nabha(pool_, {{"name", name}, {"nabha_id", nabha_}, {"parent_path", "L0/L1/L2/L3"}}).ok());
    made += 3;
    auto stored = pool_.query("SELECT COUNT(*) FROM zelva_graha WHERE name = ?", {name});
    ASSERT_TRUE(stored.ok()) << stored.error();
    // Exactly three rows carry the name, one per door, so none of them altered it on the way in.
    EXPECT_EQ(storage::as_int(stored->rows.front()[0]).value_or(0), 3);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha"), nodes + made);
}

TEST_F(TreeRulesTest, RenamesCountCharactersNotBytes) {
  std::string name;
  // Each é is two bytes in UTF-8, so a limit counted in bytes would refuse this 80-character name.
  for (int i = 0; i < 80; ++i) name += "\u00e9";  // 80 characters, 160 bytes

  ASSERT_TRUE(tree::rename_graha(*state_, ids_["L0"], name).ok());
  auto by_language = tree::execute_zelvalang(*state_, "rename L1 to " + name);
  ASSERT_TRUE(by_language.ok()) << by_language.error();
  EXPECT_TRUE(by_language->ok) << by_language->message;
  // Both the window rename and the language rename stored the full 80-character name.
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha WHERE name = '" + name + "'"), 2);
}

}  // namespace
}  // namespace zelva::server::testing

/*
 * Drives execute_zelvalang and run_zelvalang against a test store one typed line at a time. Each
 * line gets one of three answers: a full success; a soft refusal, where the call succeeds but the
 * reply is not ok and carries a plain view with empty rows; or a hard error carried by the Result.
 * LangExecutorTest adds helpers that insert named nodes straight into the store and look them up,
 * and expect_lines checks whole tables of lines against their messages. LangStoreCommandsTest
 * covers creating, listing and opening stores per signed-in user. The last tests edit the store
 * through a separate SQLCipher connection and check that lookups, deletes and the stored name key
 * still hold.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "storage/content_cipher.h"
#include "storage/database_key.h"
#include "storage/identifiers.h"
#include "storage/sql_value.h"
#include "storage/store_lifecycle.h"
#include "tree/item_commands.h"
#include "tree/lang_executor.h"
#include "tree/tree_fixture.h"

namespace zelva::tree {
namespace {

using nlohmann::json;

// Not-found errors end with this text. A test builds the front itself, as "No node named \"" plus
// the name as typed, or as cut to 80 characters.
constexpr const char* kNotFoundTail = "\". Try `list suryas` or `list children of \"<parent>\"`.";

// `unit` written `n` times.
std::string repeat(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// What one line is expected to answer.
enum class Reply { kOk, kSoft, kError };

// One row of an expect_lines table: a typed line and the answer it must get.
struct LineCase {
  std::string line;
  Reply reply;
  std::string text;  // the message, or the error text (or its start when `prefix`)
  // When set, `text` only has to begin the error, for errors that end in text passed on from the
  // store.
  bool prefix = false;
};

class LangExecutorTest : public testing::TreeTest {
 protected:
  Result<LangResult> run(const std::string& line) { return execute_zelvalang(*state_, line); }

  // Soft refusals are told apart from successes only by the reply's `ok` flag, so both are checked
  // by exact message. A soft refusal must also carry the plain view and an empty object of rows.
  // The trace is cut to 80 characters because some lines run to 20,000 characters. A failed ASSERT
  // ends the whole table, not just that row.
  void expect_lines(const std::vector<LineCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.line.substr(0, 80));
      auto got = run(c.line);
      if (c.reply == Reply::kError) {
        ASSERT_FALSE(got.ok()) << got->message;
        if (c.prefix) {
          EXPECT_EQ(got.error().rfind(c.text, 0), 0u) << got.error();
        } else {
          EXPECT_EQ(got.error(), c.text);
        }
        continue;
      }
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got->ok, c.reply == Reply::kOk);
      EXPECT_EQ(got->message, c.text);
      if (c.reply == Reply::kSoft) {
        EXPECT_EQ(got->view, "plain");
        EXPECT_EQ(got->rows, json::object());
      }
    }
  }

  // A node named `name` inserted directly into the active store.
  std::string node(const std::string& nabha, const std::optional<std::string>& parent, std::int64_t depth,
                   std::int64_t position, const std::string& name, bool default_surya = false) {
    // The node is first inserted under insert_node's own name, then renamed with a plain UPDATE,
    // so the name is written the way another program would write it.
    const std::string id = insert_node(nabha, parent, depth, position, default_surya);
    EXPECT_TRUE(store().execute("UPDATE zelva_graha SET name = ? WHERE id = ?", {name, id}).ok());
    return id;
  }

  // The id of the node stored under exactly this name.
  std::string id_of(const std::string& name) {
    // Expects exactly one node with this stored name, compared as stored, with no case folding.
    // When none is found it returns an empty id, so the calling test fails on its checks and does
    // not crash.
    auto rows = store().query("SELECT id FROM zelva_graha WHERE name = ?", {name});
    EXPECT_TRUE(rows.ok() && rows->size() == 1);
    return rows.ok() && !rows->empty() ? storage::as_text(rows->rows[0][0]).value_or("") : "";
  }

  // On failure it returns an empty LangResult, so a test can go on reading its fields (they come
  // back null) after the EXPECT has recorded the failure.
  LangResult ok_run(const std::string& line) {
    auto got = run(line);
    EXPECT_TRUE(got.ok()) << line << ": " << got.error();
    return got.ok() ? *got : LangResult{};
  }
};

// Nobody is signed in and no store is active. Empty, blank and unknown lines get soft refusals.
// "help" is trimmed and matched without case, and "?" means the same. A command with a trailing
// word ("help me") or a blank quoted store name is unrecognized. A template word must match the
// lowercase name exactly: a capital or curly quotes make it fail, and the refusal shows it as
// typed. The blank-content add is refused softly before the missing store is noticed.
TEST_F(LangExecutorTest, LinesWithoutAStoreOrUser) {
  expect_lines({
      {"", Reply::kSoft, "empty query — try `help`"},
      {" \t ", Reply::kSoft, "empty query — try `help`"},
      {"help me", Reply::kSoft, "Unrecognized command. Try `help` to see all commands."},
      {"list nabhas", Reply::kSoft, "Unrecognized command. Try `help` to see all commands."},
      {"create zelva \u201C\u201D", Reply::kSoft, "Unrecognized command. Try `help` to see all commands."},
      {" HELP ", Reply::kOk, "ZelvaLang commands"},
      {"?", Reply::kOk, "ZelvaLang commands"},
      {"list zelvas", Reply::kError, "not signed in — sign in with Google first"},
      {"list suryas", Reply::kError, "no active Zelva — open one first"},
      {"summary Work", Reply::kError, "no active Zelva — open one first"},
      {"add \u201C   \u201D to Work", Reply::kSoft, "empty content"},
      {"create nabha \u201C  \u201D", Reply::kError, "nabha name cannot be empty"},
      {"create nabha \u201CWork\u201D with template Enterprise", Reply::kError,
       "template must be one of: empty, enterprise, developer (got 'Enterprise')"},
      {"create nabha \u201CWork\u201D with template \u201Centerprise\u201D", Reply::kError,
       "template must be one of: empty, enterprise, developer (got '\u201Centerprise\u201D')"},
      {"create nabha Work", Reply::kError, "not signed in"},
  });
  // Once signed in, the same line fails one step later, on the missing store. This shows the
  // sign-in is checked first.
  sign_in();
  expect_lines({
      {"create nabha Work", Reply::kError, "no active Zelva — `create zelva \"Name\"` first"},
  });
}

// In one store: a surya needs a nabha first. The enterprise template seeds 72 spheres, 8 suryas
// and 64 below them. That is why "Show Suryas" counts 9: Travel plus those 8. Names are limited by
// characters, so 64 two-byte characters pass where 65 ASCII ones fail. Lookups and find ignore
// case, while messages echo the word as typed. "deleted" is read as delete of a node "d". "Work"
// is a template default surya, so it can be renamed but not deleted.
TEST_F(LangExecutorTest, EveryNodeAndFactCommandInOneStore) {
  open_new_store(sign_in());
  expect_lines({
      {"create surya \u201CTravel\u201D", Reply::kError,
       "find nabha: no rows returned by a query that expected to return at least one row"},
      {"create nabha \u201Cpersonal\u201D", Reply::kOk,
       "Created Nabha \"personal\" with empty template (0 spheres seeded)."},
      {"create surya \u201CTravel\u201D", Reply::kOk, "Created SURYA \"Travel\" at position 1."},
      {"create nabha \u201CLife\u201D with template enterprise", Reply::kOk,
       "Created Nabha \"Life\" with enterprise template (72 spheres seeded)."},
      {"create nabha \u201CLife\u201D", Reply::kError, "a Nabha named 'Life' already exists in this Zelva"},
      {"create nabha " + std::string(65, 'x'), Reply::kError, "nabha name too long (max 64 chars)"},
      {"create nabha " + repeat("\u00E9", 64), Reply::kOk,
       "Created Nabha \"" + repeat("\u00E9", 64) + "\" with empty template (0 spheres seeded)."},
      {"Show Suryas", Reply::kOk, "9 SURYAs in active Zelva"},
      {"list children of family", Reply::kOk, "\"Family\" has 8 child node(s)"},
      {"add \u201CCall mum\nabout Sunday\u201D to Spouse", Reply::kOk, "Added fact #1 under \"Spouse\" — \"Call mum\""},
      {"add \u0130stanbul trip to Spouse", Reply::kOk, "Added fact #2 under \"Spouse\" — \"\u0130stanbul trip\""},
      {"find \u201CMUM\u201D in Spouse", Reply::kOk, "Found 1 match(es) for \"MUM\" in \"Spouse\""},
      {"find \u0130STANBUL in spouse", Reply::kOk, "Found 1 match(es) for \"\u0130STANBUL\" in \"Spouse\""},
      {"find \u201Czzz\u201D in Spouse", Reply::kOk, "Found 0 match(es) for \"zzz\" in \"Spouse\""},
      {"summary SPOUSE", Reply::kOk, "\"Spouse\" — 2 fact(s)"},
      {"summary \u00ABNowhere\u00BB", Reply::kError, std::string("No node named \"Nowhere") + kNotFoundTail},
      {"deleted", Reply::kError, std::string("No node named \"d") + kNotFoundTail},
      {"create graha \u201CLife under water\u201D under Travel", Reply::kOk,
       "Created \"Life under water\" under \"Travel\" at position 1."},
      {"list children of travel", Reply::kOk, "\"Travel\" has 1 child node(s)"},
      {"rename \u201CWork\u201D to \u201CJob\u201D", Reply::kOk, "Renamed \"Work\" → \"Job\"."},
      {"delete \u201CJob\u201D", Reply::kSoft, "Cannot delete a default SURYA. Use `rename` instead."},
      {"rename Nowhere to X", Reply::kError, std::string("No node named \"Nowhere") + kNotFoundTail},
      {"delete Travel", Reply::kOk, "Deleted \"Travel\" and 1 descendant(s)."},
      {"list suryas now", Reply::kSoft, "Unrecognized command. Try `help` to see all commands."},
  });
}

// A node name, quoted or not, is held to the window's rule wherever the
// language takes one: trimmed, and refused when blank.
TEST_F(LangExecutorTest, NodeNamesAreTrimmedAndNeverBlank) {
  // Blank here includes an ideographic space (U+3000) and a tab inside curly quotes. Every command
  // that takes a name refuses it softly. Names in curly, straight double, single or guillemet
  // quotes are trimmed the same way. Travel lands at position 2 because Work holds 1. The final
  // count of 4 is Work/Job, Travel, Plans and the node made for the added note.
  open_new_store(sign_in());
  node(insert_nabha("personal"), std::nullopt, 0, 1, "Work");
  const std::string blank = "\u201C \u3000\t\u201D";
  std::vector<LineCase> cases;
  for (const std::string& line :
       {"create surya " + blank, "create graha " + blank + " under Work", "create graha Plans under " + blank,
        "rename Work to " + blank, "rename " + blank + " to Job", "summary " + blank, "delete " + blank,
        "list children of " + blank, "add a note to " + blank, "find note in " + blank}) {
    cases.push_back({line, Reply::kSoft, "empty name"});
  }
  cases.push_back({"create surya \u201C  Travel\u3000\u201D", Reply::kOk, "Created SURYA \"Travel\" at position 2."});
  cases.push_back({"create graha \"\tPlans \" under \" travel \"", Reply::kOk,
                   "Created \"Plans\" under \"Travel\" at position 1."});
  cases.push_back({"add a note to \u201C plans \u201D", Reply::kOk, "Added fact #1 under \"Plans\" — \"a note\""});
  cases.push_back({"find note in ' plans '", Reply::kOk, "Found 1 match(es) for \"note\" in \"Plans\""});
  cases.push_back({"rename \u00AB Work \u00BB to \u201C Job \u201D", Reply::kOk, "Renamed \"Work\" → \"Job\"."});
  cases.push_back({"summary \" job \"", Reply::kOk, "\"Job\" — 0 fact(s)"});
  expect_lines(cases);
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha WHERE name <> trim(name) OR trim(name) = ''"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha"), 4);
}

TEST_F(LangExecutorTest, ReplyRowsAndJson) {
  open_new_store(sign_in());
  const std::string nabha = insert_nabha("personal");
  // Work's fact_count is 1 although its only child, Meetings, holds no item. rows is compared as a
  // dumped json object, whose keys are sorted by name. Home's id is read back from the reply
  // because node()'s return value was not kept.
  const std::string work = node(nabha, std::nullopt, 0, 1, "Work");
  node(nabha, work, 1, 1, "Meetings");
  node(nabha, std::nullopt, 0, 2, "Home");

  LangResult suryas = ok_run("list suryas");
  EXPECT_EQ(suryas.view, "detail");
  EXPECT_EQ(suryas.rows.dump(),
            json({{"suryas",
                   {{{"fact_count", 1}, {"id", work}, {"name", "Work"}, {"position", 1}},
                    {{"fact_count", 0}, {"id", suryas.rows["suryas"][1]["id"]}, {"name", "Home"}, {"position", 2}}}}})
                .dump());

  // Plans takes position 2 because Meetings holds 1, and it lands at depth 1, one below the
  // top-level Work.
  LangResult created = ok_run("create graha \u201CPlans\u201D under work");
  EXPECT_EQ(created.view, "summary");
  EXPECT_EQ(created.rows["parent"], "Work");
  EXPECT_EQ(created.rows["position"], 2);
  EXPECT_EQ(count("SELECT depth FROM zelva_graha WHERE id = ?", {created.rows["id"].get<std::string>()}), 1);

  LangResult children = ok_run("list children of WORK");
  EXPECT_EQ(children.rows["parent"], "Work");
  ASSERT_EQ(children.rows["children"].size(), 2u);
  EXPECT_EQ(children.rows["children"][1],
            json({{"child_count", 0}, {"depth", 1}, {"id", created.rows["id"]}, {"name", "Plans"}, {"position", 2}}));

  // The item's node sits under Meetings at depth 2, so a summary of Work lists only its direct
  // children: Meetings and Plans, neither of which holds an item, so both previews are null.
  LangResult added = ok_run("add \u201CCall mum\r\nabout Sunday\u201D to Meetings");
  const std::string graha_id = added.rows["graha_id"];
  const std::string patra_id = added.rows["patra_id"];
  EXPECT_EQ(added.rows["position"], 1);

  LangResult summary = ok_run("summary work");
  EXPECT_EQ(summary.rows["surya"], json({{"id", work}, {"name", "Work"}, {"position", 1}}));
  ASSERT_EQ(summary.rows["facts"].size(), 2u);
  EXPECT_TRUE(summary.rows["facts"][0]["preview"].is_null());  // Meetings holds no item itself
  EXPECT_TRUE(summary.rows["facts"][1]["preview"].is_null());

  LangResult meetings = ok_run("summary Meetings");
  ASSERT_EQ(meetings.rows["facts"].size(), 1u);
  // The preview is the whole opened text with its "\r\n" kept; the node's name is only the first
  // line.
  EXPECT_EQ(meetings.rows["facts"][0]["preview"], "Call mum\r\nabout Sunday");
  EXPECT_EQ(meetings.rows["facts"][0]["name"], "Call mum");
  EXPECT_EQ(meetings.rows["facts"][0]["id"], graha_id);

  LangResult found = ok_run("find SUNDAY in meetings");
  EXPECT_EQ(found.view, "detail");
  EXPECT_EQ(found.rows["matches"][0],
            json({{"id", graha_id}, {"name", "Call mum"}, {"position", 1}, {"preview", "Call mum\r\nabout Sunday"}}));

  // The curly-quoted new name is trimmed before it is stored, and the reply reports the old name
  // as it was stored.
  LangResult renamed = ok_run("rename plans to \u201C  Ideas \u201D");
  EXPECT_EQ(renamed.rows, json({{"from", "Plans"}, {"id", created.rows["id"]}, {"to", "Ideas"}}));

  // The front-end command: keys in declared order, rows in byte order.
  auto answer = run_zelvalang(*state_, "delete work");
  ASSERT_TRUE(answer.ok()) << answer.error();
  // The three descendants are Meetings, the item's node and Plans (renamed Ideas): a subtree of 4
  // nodes. The item goes with them, leaving only Home.
  EXPECT_EQ(
      answer->dump(),
      R"({"ok":true,"message":"Deleted \"Work\" and 3 descendant(s).","view":"summary","rows":{"deleted":"Work","subtree_size":4}})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_patra WHERE id = ?", {patra_id}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha"), 1);

  auto refused = run_zelvalang(*state_, "summary work");
  ASSERT_FALSE(refused.ok());
  // The refusal echoes the name as typed, lowercase included.
  EXPECT_EQ(refused.error(), std::string("No node named \"work") + kNotFoundTail);
}

// A sealed text with one byte flipped is kept, shown as the placeholder in
// every list and preview, and matched by no search word.
TEST_F(LangExecutorTest, ADamagedTextIsShownAsUndecryptable) {
  open_new_store(sign_in());
  const std::string nabha = insert_nabha("Life");
  const std::string work = node(nabha, std::nullopt, 0, 1, "Work");
  const std::string damaged_id = ok_run("add \u201CBudget review\u201D to Work").rows["patra_id"];
  ok_run("add \u201CBudget dinner\u201D to Work");
  auto raw = store().query("SELECT raw_text FROM zelva_patra WHERE id = ?", {damaged_id});
  ASSERT_TRUE(raw.ok() && raw->size() == 1);
  storage::Blob flipped = storage::as_blob(raw->rows[0][0]).value();
  // Flipping one bit in the middle of the sealed bytes makes the text impossible to open. Naming
  // the item and its node 'Item' lets the test still find it by name.
  flipped[flipped.size() / 2] ^= 0x01;
  ASSERT_TRUE(
      store()
          .execute("UPDATE zelva_patra SET raw_text = ?, display_name = 'Item' WHERE id = ?", {flipped, damaged_id})
          .ok());
  ASSERT_TRUE(store()
                  .execute("UPDATE zelva_graha SET name = 'Item' WHERE id = "
                           "(SELECT graha_id FROM zelva_patra WHERE id = ?)",
                           {damaged_id})
                  .ok());
  constexpr const char* kShown = "[this text could not be decrypted]";

  LangResult summary = ok_run("summary Work");
  ASSERT_EQ(summary.rows["facts"].size(), 2u);
  EXPECT_EQ(summary.rows["facts"][0]["preview"], kShown);
  EXPECT_EQ(summary.rows["facts"][1]["preview"], "Budget dinner");
  // No sealed bytes reach the reply: the "KE01" header does not appear anywhere in the dumped
  // rows.
  EXPECT_EQ(summary.rows.dump().find("KE01"), std::string::npos);

  // The words are taken from the sealed header and from the placeholder itself. For each of them,
  // no match shows the placeholder, so search reads only texts that open, never the placeholder.
  for (const char* word : {"KE01", "budget", "decrypted", "could"}) {
    LangResult found = ok_run(std::string("find ") + word + " in Work");
    for (const auto& m : found.rows["matches"]) EXPECT_NE(m["preview"], kShown) << word;
  }
  // Only "Budget dinner" matches "budget"; the damaged "Budget review" is not matched.
  EXPECT_EQ(ok_run("find budget in Work").rows["matches"].size(), 1u);
  // The damaged item is still found by its node's name, and is then shown with the placeholder.
  LangResult by_name = ok_run("find item in Work");
  ASSERT_EQ(by_name.rows["matches"].size(), 1u);
  EXPECT_EQ(by_name.rows["matches"][0]["preview"], kShown);

  auto facts = list_facts_under_surya(*state_, work);
  ASSERT_TRUE(facts.ok()) << facts.error();
  ASSERT_EQ(facts->size(), 2u);
  for (const auto& fact : *facts) {
    EXPECT_EQ(fact.content, fact.name == "Item" ? std::string(kShown) : std::string("Budget dinner"));
  }
  // The item itself is kept as it was.
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_patra WHERE id = ?", {damaged_id}), 1);
}

TEST_F(LangExecutorTest, AddSealsAPendingItem) {
  open_new_store(sign_in());
  const std::string nabha = insert_nabha("Life");
  const std::string family = node(nabha, std::nullopt, 0, 1, "Family");
  node(nabha, family, 1, 1, "Spouse");

  // Spouse is at depth 1, so the fact node lands at depth 2 (checked below). Its display name
  // stops at the line feed.
  LangResult added = ok_run("add \u201CCall mum\nabout Sunday\u201D to Spouse");
  EXPECT_EQ(added.message, "Added fact #1 under \"Spouse\" — \"Call mum\"");
  auto item = store().query(
      "SELECT raw_text, content_tokens, display_name, extraction_status, is_root, graha_id "
      "FROM zelva_patra WHERE id = ?",
      {added.rows["patra_id"].get<std::string>()});
  ASSERT_TRUE(item.ok() && item->size() == 1);
  const auto& row = item->rows[0];
  const auto sealed = storage::as_blob(row[0]).value();
  EXPECT_EQ(std::string(sealed.begin(), sealed.begin() + 4), "KE01");
  // "Call mum\nabout Sunday" is 21 characters; 21 / 4 rounds down to 5.
  EXPECT_EQ(storage::as_int(row[1]), 5);  // 21 characters, the line feed included
  EXPECT_EQ(storage::as_text(row[2]), "Call mum");
  EXPECT_EQ(storage::as_text(row[3]), "pending");
  EXPECT_EQ(storage::as_int(row[4]), 1);
  EXPECT_EQ(storage::as_text(row[5]), added.rows["graha_id"].get<std::string>());
  EXPECT_EQ(count("SELECT depth FROM zelva_graha WHERE id = ?", {added.rows["graha_id"].get<std::string>()}), 2);

  // The display name is the first line cut to 80 characters; a short text still counts one token.
  LangResult longline = ok_run("add " + std::string(90, 'a') + " to Spouse");
  EXPECT_EQ(longline.message, "Added fact #2 under \"Spouse\" — \"" + std::string(80, 'a') + "\"");
  ok_run("add x to Spouse");
  // A one-character text rounds down to 0 but is still recorded as 1 token.
  EXPECT_EQ(count("SELECT content_tokens FROM zelva_patra WHERE display_name = 'x'"), 1);
}

TEST_F(LangExecutorTest, LongTextsAreStoredWholeWithTheirTokenCountClamped) {
  open_new_store(sign_in());
  const std::string nabha = insert_nabha("Life");
  node(nabha, std::nullopt, 0, 1, "Spouse");

  std::int64_t position = 0;
  // Each length is stored whole and opens back unchanged. Its token count is a quarter rounded
  // down, capped at 2,048: 8,195 gives 2,048 and 8,196 would give 2,049 but is capped, as are
  // 10,000 (2,500) and 20,483 (5,120).
  for (std::size_t chars : {std::size_t{8'195}, std::size_t{8'196}, std::size_t{10'000}, std::size_t{20'483}}) {
    SCOPED_TRACE(chars);
    LangResult added = ok_run("add " + std::string(chars, 'w') + " to Spouse");
    EXPECT_EQ(added.rows["position"], ++position);
    const std::string item = added.rows["patra_id"].get<std::string>();
    EXPECT_EQ(count("SELECT content_tokens FROM zelva_patra WHERE id = ?", {item}),
              std::min<std::int64_t>(static_cast<std::int64_t>(chars / 4), 2'048));
    auto sealed = store().query("SELECT raw_text FROM zelva_patra WHERE id = ?", {item});
    ASSERT_TRUE(sealed.ok() && !sealed->empty());
    EXPECT_EQ(storage::decrypt_content(*storage::as_blob(sealed->rows.front()[0])), std::string(chars, 'w'));
  }
  // Through the language, a text one character over the limit is a soft refusal, not an error.
  expect_lines({
      {"add " + std::string(20'484, 'w') + " to Spouse", Reply::kSoft, "content exceeds 20483 chars (~5120 tokens)"},
  });
  // An item the store refuses takes its node with it; the position stays free.
  ASSERT_TRUE(store()
                  .execute("CREATE TRIGGER refuse_items BEFORE INSERT ON zelva_patra "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                  .ok());
  // A store refusal is a hard error with the failing step as prefix. The next add gets position 5,
  // one past the four made above, so the refused add took no position.
  auto refused = run("add short to Spouse");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("insert patra: ", 0), 0u) << refused.error();
  ASSERT_TRUE(store().execute("DROP TRIGGER refuse_items").ok());
  EXPECT_EQ(ok_run("add short to Spouse").rows["position"], position + 1);
}

TEST_F(LangExecutorTest, RefusalsAtTheTreesLimits) {
  open_new_store(sign_in());
  const std::string personal = insert_nabha("personal");
  // Eight suryas, at positions 1 to 8, make up the cap for a store.
  for (int p = 1; p <= 8; ++p) node(personal, std::nullopt, 0, p, "S" + std::to_string(p));
  const std::string cap = "Cannot create SURYA — Zelva already has 8 (the cap).";
  expect_lines({
      {"create surya Ninth", Reply::kSoft, cap},
      {"delete s3", Reply::kOk, "Deleted \"S3\" and 0 descendant(s)."},
      {"create surya Ninth", Reply::kSoft, cap},  // positions are never reused
  });

  // Eight children under S1: the parent is full for new nodes and for texts.
  const std::string s1 = id_of("S1");
  // Both commands refuse at eight children, each with its own message: a full parent for a new
  // node, and a per-SURYA fact limit for an add.
  for (int p = 1; p <= 8; ++p) node(personal, s1, 1, p, "C" + std::to_string(p));
  expect_lines({
      {"create graha X under s1", Reply::kSoft, "\"S1\" is full — 8 children max per parent."},
      {"add some text to S1", Reply::kSoft, "SURYA \"S1\" is full — 8 facts max in V0.5"},
  });

  // A chain down to depth 6: one more level is allowed, then no more.
  std::string parent = id_of("C1");
  // C1 is at depth 1 and D2 to D6 continue the chain one level each, so A is created at depth 7
  // and B, at depth 8, is refused.
  for (int d = 2; d <= 6; ++d) parent = node(personal, parent, d, 1, "D" + std::to_string(d));
  expect_lines({
      {"create graha \u201CA\u201D under D6", Reply::kOk, "Created \"A\" under \"D6\" at position 1."},
      {"create graha \u201CB\u201D under A", Reply::kSoft, "Max depth (7) reached. Cannot nest deeper."},
  });
  // `add` under a node of depth 7 is refused before anything is written.
  expect_lines({
      {"add deep text to A", Reply::kSoft, "Max depth (7) reached. ZELVA's octree caps at 8 levels."},
  });
  // No item exists at all: the refused adds here and earlier wrote none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_patra"), 0);
}

TEST_F(LangExecutorTest, LookupIgnoresCaseByOneUnicodeRule) {
  open_new_store(sign_in());
  const std::string nabha = insert_nabha("Life");
  // Two nodes share the name "Notes". The lookup returns the top-level one at depth 0, not the one
  // below it, even though that top-level node sits at position 2.
  const std::string top = node(nabha, std::nullopt, 0, 2, "Notes");
  const std::string deeper = node(nabha, top, 1, 1, "Notes");
  node(nabha, std::nullopt, 0, 1, "\u00C9lan");
  // U+212A folds to a plain k, so the typed "KELVIN" finds this node.
  node(nabha, std::nullopt, 0, 3, "\u212Aelvin");  // Kelvin sign

  EXPECT_EQ(ok_run("summary \u00E9lan").rows["surya"]["name"], "\u00C9lan");
  EXPECT_EQ(ok_run("summary \u00C9LAN").rows["surya"]["name"], "\u00C9lan");
  EXPECT_EQ(ok_run("summary notes").rows["surya"]["id"], top);
  EXPECT_EQ(ok_run("summary KELVIN").rows["surya"]["position"], 3);
  EXPECT_NE(deeper, top);
  // A typed name holding SQL or LIKE characters is only ever compared, never run.
  auto odd = run("summary %' OR 1=1 --");
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error(), std::string("No node named \"%' OR 1=1 --") + kNotFoundTail);
}

// A corrected item stays in the store beside its correction; `find` and
// `summary` read only the correction, never the old words or the group
// extraction made of them.
TEST_F(LangExecutorTest, FindAndSummaryReadOnlyCurrentItems) {
  open_new_store(sign_in());
  const std::string nabha = insert_nabha("Life");
  node(nabha, std::nullopt, 0, 1, "Home");
  const LangResult added = ok_run("add \u201CThe boiler service is on March 3.\u201D to Home");
  const std::string old_id = added.rows["patra_id"];
  const std::string graha = added.rows["graha_id"];
  const std::string corrected = "The boiler service moved to March 10.";
  // As extraction and the correction tool write them: a group item made of
  // the old text, then the new item naming the old one, in the same node,
  // which takes the new item's name.
  const auto sealed = [](const std::string& text) { return storage::encrypt_content(text).value(); };
  ASSERT_TRUE(store()
                  .execute("INSERT INTO zelva_patra (id, graha_id, raw_text, parent_patra_id, is_root)"
                           " VALUES ('p_group', ?, ?, ?, 0)",
                           {graha, sealed("boiler service on March 3"), old_id})
                  .ok());
  ASSERT_TRUE(store()
                  .execute("INSERT INTO zelva_patra (id, graha_id, raw_text, supersedes_patra_id, display_name)"
                           " VALUES ('p_new', ?, ?, ?, ?)",
                           {graha, sealed(corrected), old_id, corrected})
                  .ok());
  ASSERT_TRUE(store().execute("UPDATE zelva_graha SET name = ? WHERE id = ?", {corrected, graha}).ok());

  // The summary lists only the correction's text. The old item and the group item, both in the
  // same node, add neither a fact nor a preview.
  const LangResult summary = ok_run("summary Home");
  ASSERT_EQ(summary.rows["facts"].size(), 1u) << summary.rows.dump();
  EXPECT_EQ(summary.rows["facts"][0]["id"], graha);
  EXPECT_EQ(summary.rows["facts"][0]["preview"], corrected);
  EXPECT_EQ(summary.message, "\"Home\" — 1 fact(s)");

  // "March 3" appears only in the old and the group texts, and matches nothing. "boiler" is in all
  // three but gives one match, with the corrected text.
  EXPECT_EQ(ok_run("find \u201CMarch 3\u201D in Home").rows["matches"], json::array());
  const LangResult found = ok_run("find boiler in Home");
  ASSERT_EQ(found.rows["matches"].size(), 1u) << found.rows.dump();
  EXPECT_EQ(found.rows["matches"][0]["preview"], corrected);
  EXPECT_EQ(found.rows.dump().find("March 3"), std::string::npos);
  // The old item is kept.
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_patra WHERE id = ?", {old_id}), 1);
}

// A refused name, word or node is shown by at most 80 characters, however
// long it was typed.
TEST_F(LangExecutorTest, RefusalsShowAtMostEightyCharactersOfAName) {
  open_new_store(sign_in());
  node(insert_nabha("personal"), std::nullopt, 0, 1, "Home");
  // 10,000 two-byte characters are typed; each refusal shows only the first 80.
  const std::string typed = repeat("\u00E9", 10'000);
  const std::string shown = repeat("\u00E9", 80);
  const std::string no_node = "No node named \"" + shown + kNotFoundTail;
  const std::string no_template = "template must be one of: empty, enterprise, developer (got '" + shown + "')";
  // Lookups of stores, nodes and templates are hard errors with the cut name. Store and nabha
  // names over 64 characters are hard errors. SURYA and node names over 80 characters are soft
  // refusals, and their message shows no name at all.
  expect_lines({
      {"open zelva " + typed, Reply::kError, "No Zelva named \"" + shown + "\""},
      {"list children of " + typed, Reply::kError, no_node},
      {"add some text to " + typed, Reply::kError, no_node},
      {"summary " + typed, Reply::kError, no_node},
      {"find text in " + typed, Reply::kError, no_node},
      {"rename " + typed + " to Short", Reply::kError, no_node},
      {"delete " + typed, Reply::kError, no_node},
      {"create graha Plans under " + typed, Reply::kError, no_node},
      {"create zelva Spare with template " + typed, Reply::kError, no_template},
      {"create nabha Spare with template " + typed, Reply::kError, no_template},
      {"create zelva " + typed, Reply::kError, "name too long (max 64 chars)"},
      {"create nabha " + typed, Reply::kError, "nabha name too long (max 64 chars)"},
      {"create surya " + typed, Reply::kSoft, "name too long (max 80 chars)"},
      {"rename Home to " + typed, Reply::kSoft, "name too long (max 80 chars)"},
  });
}

}  // namespace
}  // namespace zelva::tree

namespace zelva::tree {
namespace {

// A bare fixture for store commands: no store is opened in SetUp, and `run` is the only helper.
class LangStoreCommandsTest : public testing::TreeTest {
 protected:
  Result<LangResult> run(const std::string& line) { return execute_zelvalang(*state_, line); }
};

// A store is made while signed in as one user, and then the session is cleared. Every store
// command, "show zelvas" included, then gets the same sign-in error.
TEST_F(LangStoreCommandsTest, SignedOutNothingIsListedOrMade) {
  sign_in("1002");
  ASSERT_TRUE(run("create zelva Theirs").ok());
  state_->session->set(std::nullopt);
  for (const char* line : {"list zelvas", "show zelvas", "create zelva \u201CA\u201D", "open zelva \u201CA\u201D"}) {
    auto refused = run(line);
    ASSERT_FALSE(refused.ok()) << line;
    EXPECT_EQ(refused.error(), "not signed in — sign in with Google first");
  }
}

TEST_F(LangStoreCommandsTest, CreateListAndOpenStores) {
  sign_in("1002");
  // With no template named, a store gets the enterprise template, whose first default surya is
  // Work. The same store name under user 1002 must not show up for user 1001 below.
  auto other = run("create zelva Home");  // another user's store of the same name
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_EQ(other->rows["template"], "enterprise");
  EXPECT_EQ(other->rows["default_suryas"][0], "Work");

  sign_in("1001");
  auto created = run("create zelva \u201CHome\u201D with template developer");
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_EQ(created->message, "Created Zelva \"Home\" with Developer (8 SURYAs + 64 sub-spheres — SDLC) template.");
  EXPECT_EQ(created->view, "summary");
  const std::string id = created->rows["id"];
  EXPECT_EQ(created->rows["default_suryas"], json({"Projects", "Architecture", "Management", "Training",
                                                   "Infrastructure", "Security", "Incidents", "Tooling"}));
  EXPECT_EQ(created->rows["display_name"], "Home");
  EXPECT_EQ(created->rows["template"], "developer");
  // The reply names the store's file, which must exist on disk. The store is created without being
  // opened.
  EXPECT_TRUE(std::filesystem::exists(created->rows["file"].get<std::string>()));
  EXPECT_FALSE(state_->active_zelva.get().has_value());  // created, not opened

  auto spare = run("create zelva \u201CSpare\u201D");
  ASSERT_TRUE(spare.ok()) << spare.error();
  EXPECT_EQ(spare->message,
            "Created Zelva \"Spare\" with Enterprise (8 SURYAs + 64 sub-spheres — human/lifestyle) template.");

  // Only the signed-in person's own stores are listed, never the other's Home.
  auto listed = run("show zelvas");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->message, "2 Zelvas on this machine");
  std::set<std::string> ids;
  for (const auto& z : listed->rows["zelvas"]) {
    ids.insert(z["id"].get<std::string>());
    EXPECT_EQ(z["active"], false);
  }
  EXPECT_EQ(ids, (std::set<std::string>{id, spare->rows["id"].get<std::string>()}));

  // "open zelvas" is read as open of a store named "s". An empty quoted name is looked up as ""
  // and not treated as blank. Unknown names are hard errors that echo the name.
  for (const auto& [line, error] :
       std::vector<std::pair<std::string, std::string>>{{"open zelvas", "No Zelva named \"s\""},
                                                        {"open zelva \u201C\u201D", "No Zelva named \"\""},
                                                        {"open zelva Nowhere", "No Zelva named \"Nowhere\""}}) {
    auto refused = run(line);
    ASSERT_FALSE(refused.ok()) << line;
    EXPECT_EQ(refused.error(), error);
  }

  // The name is matched without case, and among same-named stores only this user's is opened. The
  // registry then marks exactly that one as active.
  auto opened = run("open zelva \u201CHOME\u201D");
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(opened->message, "Switched to Zelva \"Home\"");
  EXPECT_EQ(opened->rows, json({{"active_id", id}}));
  ASSERT_TRUE(state_->active_zelva.get().has_value());
  EXPECT_EQ(state_->active_zelva.get()->id, id);
  auto active = state_->master_pool.query("SELECT id FROM zelva_registry WHERE is_active = 1");
  ASSERT_TRUE(active.ok() && active->size() == 1);
  EXPECT_EQ(storage::as_text(active->rows[0][0]), id);

  // The opened store was left empty by `create zelva`, and takes nabhas.
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_nabhas"), 0);
  auto nabha = run("create nabha \u201CWork\u201D with template developer");
  ASSERT_TRUE(nabha.ok()) << nabha.error();
  EXPECT_EQ(nabha->message, "Created Nabha \"Work\" with developer template (72 spheres seeded).");
  EXPECT_EQ(nabha->rows["seeded_grahas"], 72);
  EXPECT_EQ(nabha->rows["template"], "developer");
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha"), 72);
}

}  // namespace
}  // namespace zelva::tree

namespace zelva::tree {
namespace {

// Runs `sql` as another SQLCipher program would: keyed with the
// installation's key, foreign keys on, none of this program's functions.
// Answers "ok" or the error's text.
std::string run_as_another_program(const std::filesystem::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  const auto key = storage::resolve_database_key();
  std::string out = "ok";
  // The key is resolved first, and the open and keying are skipped once the key fails.
  if (!key.ok() || sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
      sqlite3_key_v2(db, "main", key->data(), static_cast<int>(key->size())) != SQLITE_OK) {
    out = "not opened";
  } else {
    char* err = nullptr;
    const std::string script = "PRAGMA foreign_keys = ON;" + sql;
    if (sqlite3_exec(db, script.c_str(), nullptr, nullptr, &err) != SQLITE_OK) out = err ? err : "failed";
    sqlite3_free(err);
  }
  sqlite3_close(db);
  return out;
}

// Another SQLCipher program moves an item's node and an item to other
// nodes and adds a node; the language still finds and deletes them.
TEST_F(LangExecutorTest, DeleteAfterAnotherProgramMovedItems) {
  open_new_store(sign_in());
  ok_run("create nabha \u201Cpersonal\u201D");
  ok_run("create surya \u201CWork\u201D");
  ok_run("create surya \u201CHome\u201D");
  const std::string plans = ok_run("create graha \u201CPlans\u201D under work").rows["id"];
  const std::string trips = ok_run("create graha \u201CTrips\u201D under home").rows["id"];
  const std::string moved_node = ok_run("add \u201C\u00C9quipe meeting\u201D to Plans").rows["graha_id"];
  const std::string stays = ok_run("add \u201CBudget\u201D to Plans").rows["graha_id"];
  ok_run("add \u201CTrain times\u201D to Trips");

  const auto path = store().path();
  // The ids are pasted into the SQL text because this helper takes no bound values; the ids come
  // from the replies above.
  ASSERT_EQ(run_as_another_program(path, "UPDATE zelva_graha SET parent_graha_id = '" + trips +
                                             "', position = 2 WHERE id = '" + moved_node + "'"),
            "ok");
  // Budget's item is moved onto the Trips node, so Trips itself now holds an item, while the
  // Budget node keeps none.
  ASSERT_EQ(run_as_another_program(
                path, "UPDATE zelva_patra SET graha_id = '" + trips + "' WHERE graha_id = '" + stays + "'"),
            "ok");
  // g_ideas is inserted at depth 2, position 3 under Plans, and its name key is never written.
  ASSERT_EQ(run_as_another_program(path,
                                   "INSERT INTO zelva_graha (id, nabha_id, parent_graha_id, depth, position, "
                                   "name) SELECT 'g_ideas', nabha_id, id, 2, 3, 'Ideas' FROM zelva_graha "
                                   "WHERE id = '" +
                                       plans + "'"),
            "ok");
  ASSERT_EQ(run_as_another_program(path, "PRAGMA integrity_check"), "ok");

  EXPECT_EQ(ok_run("summary ideas").rows["surya"]["id"], "g_ideas") << "a node without a key is found by its name";
  // A lowercase é finds the node stored with É. Deleting it first leaves Trips with only its Train
  // times node, hence 1 descendant. Plans then has the Budget node and g_ideas, hence 2.
  EXPECT_EQ(ok_run("delete \u00E9quipe meeting").message, "Deleted \"\u00C9quipe meeting\" and 0 descendant(s).");
  EXPECT_EQ(ok_run("delete trips").message, "Deleted \"Trips\" and 1 descendant(s).");
  EXPECT_EQ(ok_run("delete plans").message, "Deleted \"Plans\" and 2 descendant(s).");
  // The items on moved and deleted nodes, the one moved onto Trips included, are all gone, and the
  // file still passes its integrity check.
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_patra"), 0);
  EXPECT_EQ(run_as_another_program(path, "PRAGMA integrity_check"), "ok");
}

// Another SQLCipher program renames a node (it writes no key): the language
// finds the node by its new name and no longer by its old one, before the
// store is opened again and after. The program's own renames keep the key,
// also when only the case of letters changes.
TEST_F(LangExecutorTest, ANodeRenamedByAnotherProgramIsFoundByItsNewName) {
  const std::string store_id = open_new_store(sign_in());
  ok_run("create nabha \u201Cpersonal\u201D");
  ok_run("create surya \u201CWork\u201D");
  const std::string plans = ok_run("create graha \u201CPlans\u201D under work").rows["id"];
  const auto path = store().path();
  ASSERT_EQ(run_as_another_program(path, "UPDATE zelva_graha SET name = 'Ideas' WHERE id = '" + plans + "'"), "ok");
  ASSERT_EQ(run_as_another_program(path, "PRAGMA integrity_check"), "ok");

  // The first pass uses the store as left open; the second activates it again. After that
  // activation the name_key column holds the folded new name, 'ideas'.
  for (const bool reopened : {false, true}) {
    SCOPED_TRACE(reopened ? "opened again" : "as it was left");
    if (reopened) {
      auto active = storage::activate_zelva(state_->master_pool, state_->data_dir, store_id);
      ASSERT_TRUE(active.ok()) << active.error();
      state_->active_zelva.set(*active);
      EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha WHERE name_key = 'ideas' AND id = ?", {plans}), 1);
    }
    EXPECT_EQ(ok_run("summary ideas").rows["surya"]["id"], plans);
    auto old = run("summary plans");
    ASSERT_FALSE(old.ok());
    EXPECT_EQ(old.error(), std::string("No node named \"plans") + kNotFoundTail);
  }

  // Each rename through the language writes the folded key, including a case-only change: "IDEAS"
  // keeps 'ideas', and É turns into é. No node is left with a null key.
  const struct {
    const char* from;
    const char* to;
    const char* key;
  } renames[] = {
      {"ideas", "IDEAS", "ideas"},
      {"ideas", "\u00C9quipe", "\u00E9quipe"},
      {"\u00E9quipe", "\u00C9QUIPE", "\u00E9quipe"},
  };
  for (const auto& r : renames) {
    SCOPED_TRACE(r.to);
    ok_run(std::string("rename ") + r.from + " to \u201C" + r.to + "\u201D");
    EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha WHERE name_key = ? AND id = ?", {std::string(r.key), plans}), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha WHERE name_key IS NULL"), 0);
  }
}

// A store of before, opened as it is (as the tools do) before its next
// activation converts its computed name key: nodes are still added and renamed.
TEST_F(LangExecutorTest, StoreWithTheComputedNameKeyStillTakesNodes) {
  open_new_store(sign_in());
  ok_run("create nabha \u201Cpersonal\u201D");
  ok_run("create surya \u201CWork\u201D");
  // The trigger and the index refer to the stored name_key column, so they are dropped before the
  // column is. The column is then replaced by a generated virtual one computed by
  // zelva_caseless_key, and its index is rebuilt.
  for (const char* sql :
       {"DROP TRIGGER zelva_graha_rename_clears_key", "DROP INDEX idx_zelva_graha_name_key",
        "ALTER TABLE zelva_graha DROP COLUMN name_key",
        "ALTER TABLE zelva_graha ADD COLUMN name_key TEXT GENERATED ALWAYS AS (zelva_caseless_key(name)) VIRTUAL",
        "CREATE INDEX idx_zelva_graha_name_key ON zelva_graha(name_key, depth, position)"}) {
    ASSERT_TRUE(store().execute(sql).ok()) << sql;
  }
  // Creating a node and renaming it work on the generated column, and the new name is found
  // through its key.
  EXPECT_EQ(ok_run("create graha \u201CPlans\u201D under work").message,
            "Created \"Plans\" under \"Work\" at position 1.");
  EXPECT_EQ(ok_run("rename plans to \u201CIdeas\u201D").message, "Renamed \"Plans\" \u2192 \"Ideas\".");
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha WHERE name_key = 'ideas'"), 1);
}

}  // namespace
}  // namespace zelva::tree

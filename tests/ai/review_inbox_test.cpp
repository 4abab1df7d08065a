// The review inbox, pronoun resolution, name suggestions and the queue count
// on a real encrypted store.
#include "ai/review_inbox.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ai_command_fixture.h"

namespace zelva::ai {
namespace {

using Json = nlohmann::ordered_json;

class ReviewInboxTest : public testing::AiCommandTest {
 protected:
  // Builds the node chain Work, Projects, Atlas under one nabha, plus two extracted items in Atlas
  // with the second created as a child of the first, so inbox entries have a three-part surya_path
  // and a parent_patra_id to check.
  void SetUp() override {
    AiCommandTest::SetUp();
    open_store();
    nabha_ = insert_nabha();
    work_ = insert_node(nabha_, std::nullopt, "Work", 0, 1);
    projects_ = insert_node(nabha_, work_, "Projects", 1, 1);
    atlas_ = insert_node(nabha_, projects_, "Atlas", 2, 1);
    root_ = insert_item(atlas_, "He shipped Atlas.", "extracted");
    child_ = insert_item(atlas_, "He shipped Atlas on Friday.", "extracted", root_);
  }
  // A failed call is recorded as a test failure and returns an empty list, so the caller's
  // comparison fails instead of reading an error result.
  std::vector<std::string> names(const std::optional<std::string>& prefix) {
    auto r = list_known_names(*state_, prefix);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r->get<std::vector<std::string>>() : std::vector<std::string>{};
  }
  std::string nabha_, work_, projects_, atlas_, root_, child_;
};

// With a default AppState and no store opened, all four commands return the same error text; the
// whitespace-only name below includes the ideographic space U+3000, so it counts as empty too.
TEST(ReviewInboxNoStore, EveryCommandPassesTheActivePoolErrorOn) {
  zelva::testing::TempHome home;
  AppState state;
  const std::string no_store = "no active Zelva — open one first";
  EXPECT_EQ(list_unresolved_ashrus(state).error(), no_store);
  EXPECT_EQ(resolve_pronoun(state, "a_x", "Alice").error(), no_store);
  EXPECT_EQ(list_known_names(state, std::nullopt).error(), no_store);
  EXPECT_EQ(get_extraction_queue(state).error(), no_store);
  // The name is checked before the store is touched.
  EXPECT_EQ(resolve_pronoun(state, "a_x", " \t\u3000").error(), "name cannot be empty");
}

TEST_F(ReviewInboxTest, InboxEntryCarriesOpenedTextPathAndKeysInOrder) {
  // The third and fourth arguments give the open role and the pronoun it stood for; the expected
  // entry returns them as unresolved_role and original_pronoun.
  const auto fact = insert_fact(child_, {{"kriya_verb", "shipped"}}, "karta_actor", "He");
  insert_fact(child_, {{"karta_actor", "Bob"}});  // resolved: not listed
  auto r = list_unresolved_ashrus(*state_);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 1u);
  // The entry pairs the fact with its item's text, the id of that item's parent, and surya_path,
  // which is the node names from the top node down to Atlas joined with slashes.
  const Json expected = Json::parse(R"({"ashru_id":")" + fact + R"(","baby_patra_id":")" + child_ +
                                    R"(","baby_patra_text":"He shipped Atlas on Friday.","parent_patra_id":")" + root_ +
                                    R"(","original_pronoun":"He","unresolved_role":"karta_actor",)"
                                    R"("created_at":"2026-01-01 00:00:00","surya_path":"Work/Projects/Atlas"})");
  EXPECT_EQ((*r)[0], expected);
  EXPECT_EQ((*r)[0].dump(), expected.dump());  // key order too
}

TEST_F(ReviewInboxTest, InboxShowsADamagedTextAsUndecryptable) {
  insert_fact(child_, {}, "karta_actor", "He");
  auto raw = store().query("SELECT raw_text FROM zelva_patra WHERE id = ?", {child_});
  ASSERT_TRUE(raw.ok() && raw->size() == 1);
  // Flips one bit of the stored blob so the item's text can no longer be decrypted, while the row
  // and its fact stay in place.
  storage::Blob flipped = storage::as_blob(raw->rows[0][0]).value();
  flipped[6] ^= 0x01;  // in the nonce
  ASSERT_TRUE(store().execute("UPDATE zelva_patra SET raw_text = ? WHERE id = ?", {flipped, child_}).ok());
  // An undecryptable text does not fail the listing: the entry is still returned with its id and a
  // fixed placeholder as its text.
  auto r = list_unresolved_ashrus(*state_);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0]["baby_patra_text"], "[this text could not be decrypted]");
  EXPECT_EQ((*r)[0]["baby_patra_id"], child_);
}

TEST_F(ReviewInboxTest, InboxReadsClearTextNullsAndKeepsOldestFirst) {
  // An unsealed item at the top node with no parent; its fact is inserted first but dated later,
  // so the order must follow created_at, not insertion order.
  const auto top_item = insert_item(work_, "they met", "extracted", std::nullopt, /*sealed=*/false);
  const auto later = insert_fact(top_item, {}, "karma_object", "them", "2026-02-01 00:00:00");
  const auto earlier = insert_fact(child_, {}, "karta_actor", "she", "2026-01-01 00:00:00");
  // With the pronoun and role columns set to NULL, both reach the entry as empty strings, while a
  // missing parent stays JSON null.
  ASSERT_TRUE(
      store()
          .execute("UPDATE zelva_ashru SET original_pronoun = NULL, unresolved_role = NULL WHERE id = ?", {later})
          .ok());
  auto r = list_unresolved_ashrus(*state_);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0]["ashru_id"], earlier);
  EXPECT_EQ((*r)[1]["ashru_id"], later);
  EXPECT_EQ((*r)[1]["baby_patra_text"], "they met");
  EXPECT_TRUE((*r)[1]["parent_patra_id"].is_null());
  EXPECT_EQ((*r)[1]["original_pronoun"], "");
  EXPECT_EQ((*r)[1]["unresolved_role"], "");
  EXPECT_EQ((*r)[1]["surya_path"], "Work");
}

TEST_F(ReviewInboxTest, InboxShowsTheTwoHundredOldest) {
  // The facts are one second apart: i = 199 gives minute 199 / 60 = 3 and second 199 % 60 = 19,
  // which is the 200th oldest; the last five fall past the cap of 200.
  for (int i = 0; i < 205; ++i) {
    char when[32];
    std::snprintf(when, sizeof when, "2026-01-01 00:%02d:%02d", i / 60, i % 60);
    insert_fact(child_, {}, "karta_actor", "he", when);
  }
  auto r = list_unresolved_ashrus(*state_);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 200u);
  EXPECT_EQ((*r)[0]["created_at"], "2026-01-01 00:00:00");
  EXPECT_EQ((*r)[199]["created_at"], "2026-01-01 00:03:19");
}

TEST_F(ReviewInboxTest, ResolveWritesTheTrimmedNameIntoTheOpenRoleOnce) {
  const auto fact = insert_fact(child_, {{"kriya_verb", "met"}}, "sampradana_recipient", "her");
  // The name is trimmed on both sides, including the newline, and success is reported as JSON
  // null.
  auto done = resolve_pronoun(*state_, fact, "  Alice Smith \n");
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_TRUE(done->is_null());
  EXPECT_EQ(text_of("SELECT sampradana_recipient FROM zelva_ashru WHERE id = ?", {fact}), "Alice Smith");
  // Resolving clears the flag and both pronoun columns, so the fact leaves the inbox and its value
  // becomes a known name that the lower-case prefix "al" matches.
  EXPECT_EQ(count("SELECT pronoun_unresolved FROM zelva_ashru WHERE id = ?", {fact}), 0);
  EXPECT_EQ(count("SELECT original_pronoun IS NULL AND unresolved_role IS NULL FROM zelva_ashru WHERE id = ?", {fact}),
            1);
  EXPECT_EQ(list_unresolved_ashrus(*state_)->size(), 0u);
  EXPECT_EQ(names("al"), std::vector<std::string>{"Alice Smith"});

  // A second resolve on the cleared fact fails, and an unknown id gets the same error text.
  EXPECT_EQ(resolve_pronoun(*state_, fact, "Bob").error(), "ashru has no unresolved_role");
  EXPECT_EQ(resolve_pronoun(*state_, "a_missing", "Bob").error(), "ashru has no unresolved_role");
}

TEST_F(ReviewInboxTest, ResolveWritesAnyOfTheEightRolesAndTheFactLeavesTheInbox) {
  // The role string is also placed in the check query as a column name; SCOPED_TRACE labels each
  // failure with its role.
  for (const std::string role : {"kriya_verb", "kala_time", "karana_instrument", "adhikarana_location"}) {
    SCOPED_TRACE(role);
    const auto fact = insert_fact(child_, {}, role, "it");
    auto done = resolve_pronoun(*state_, fact, " Launch ");
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(text_of("SELECT " + role + " FROM zelva_ashru WHERE id = ?", {fact}), "Launch");
    EXPECT_EQ(count("SELECT pronoun_unresolved FROM zelva_ashru WHERE id = ?", {fact}), 0);
  }
  EXPECT_EQ(list_unresolved_ashrus(*state_)->size(), 0u);
}

TEST_F(ReviewInboxTest, AStoredRoleOutsideTheEightIsClearedWithoutWritingAnyColumn) {
  // These are stored roles that are not one of the eight exact column names: a piece of SQL, an
  // empty string, an upper-case valid role, and a real column that is not a role. Each is cleared
  // with a warning and written nowhere.
  for (const std::string role : {"karta_actor = 'x', id", "", "KARTA_ACTOR", "created_at"}) {
    SCOPED_TRACE(role);
    const auto fact = insert_fact(child_, {}, role, "he");
    ::testing::internal::CaptureStderr();
    auto done = resolve_pronoun(*state_, fact, "Alice");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_NE(err.find("[review_inbox] unknown unresolved_role cleared on " + fact), std::string::npos) << err;
    EXPECT_EQ(count("SELECT pronoun_unresolved = 0 AND original_pronoun IS NULL AND unresolved_role IS NULL "
                    "FROM zelva_ashru WHERE id = ?",
                    {fact}),
              1);
    // Searches the eight role columns plus created_at and id of every row, so a write of the name
    // into any of them would be counted.
    EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_ashru WHERE 'Alice' IN (karta_actor, karma_object, kriya_verb, "
                    "karana_instrument, sampradana_recipient, apadana_source, adhikarana_location, kala_time, "
                    "created_at, id)"),
              0);
  }
  EXPECT_EQ(list_unresolved_ashrus(*state_)->size(), 0u);
}

TEST_F(ReviewInboxTest, KnownNamesComeFromThePeopleRolesFiltered) {
  insert_fact(child_, {{"karta_actor", "Alice"}, {"karma_object", "Bob"}});
  insert_fact(child_, {{"sampradana_recipient", "Alice"}, {"apadana_source", "Ämil"}});
  // The test expects "alice lower" and the one-letter "X" to be left out, while "42 Club", which
  // starts with a digit, is kept.
  insert_fact(child_, {{"karta_actor", "alice lower"}, {"karma_object", "X"}, {"apadana_source", "42 Club"}});
  // These four roles are not people roles, so none of these values is suggested.
  insert_fact(child_, {{"karana_instrument", "Hammer"},
                       {"adhikarana_location", "Berlin"},
                       {"kriya_verb", "Made"},
                       {"kala_time", "Monday"}});
  insert_fact(child_, {{"karta_actor", "ÿlower"}});
  // Alice is listed once even though it is stored twice. Names starting with Ä and ÿ sort after
  // the ASCII names, and ÿlower is kept even though it starts in lower case.
  EXPECT_EQ(names(std::nullopt), (std::vector<std::string>{"42 Club", "Alice", "Bob", "Ämil", "ÿlower"}));
  EXPECT_EQ(names(std::string("AL")), std::vector<std::string>{"Alice"});
  EXPECT_EQ(names(std::string("b")), std::vector<std::string>{"Bob"});
  EXPECT_EQ(names(std::string("zz")), std::vector<std::string>{});
}

TEST_F(ReviewInboxTest, KnownNamesMatchThePrefixLiterally) {
  // In each pair, the names differ only where _, % or a backslash stands, so a prefix holding one
  // of these must match only the literal name.
  insert_fact(child_, {{"karta_actor", "A_b"}, {"karma_object", "Axb"}});
  insert_fact(child_, {{"karta_actor", "100% Corp"}, {"karma_object", "1000 Corp"}});
  insert_fact(child_, {{"karta_actor", "C\\D"}, {"karma_object", "CxD"}});
  EXPECT_EQ(names(std::string("A_")), std::vector<std::string>{"A_b"});
  EXPECT_EQ(names(std::string("100%")), std::vector<std::string>{"100% Corp"});
  EXPECT_EQ(names(std::string("C\\")), std::vector<std::string>{"C\\D"});
  // A lone % matches no name, and a prefix containing a quote finds nothing instead of changing
  // the query.
  EXPECT_EQ(names(std::string("%")), std::vector<std::string>{});
  EXPECT_EQ(names(std::string("' OR 1=1 --")), std::vector<std::string>{});
}

TEST_F(ReviewInboxTest, KnownNamesStopAtFifty) {
  // Name100 to Name159 all have the same length, so text order equals numeric order and the cap of
  // 50 keeps exactly Name100 to Name149.
  for (int i = 0; i < 60; ++i) insert_fact(child_, {{"karta_actor", "Name" + std::to_string(100 + i)}});
  auto all = names(std::nullopt);
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(all.front(), "Name100");
  EXPECT_EQ(all.back(), "Name149");
}

TEST_F(ReviewInboxTest, QueueCountsPendingAndOfflineItems) {
  auto q = get_extraction_queue(*state_);
  ASSERT_TRUE(q.ok()) << q.error();
  // An empty queue is the JSON number 0.
  EXPECT_EQ(*q, Json(0));
  // Pending and offline items count whatever their parent; the failed item and the two extracted
  // items from SetUp do not, which gives 3.
  insert_item(work_, "a", "pending");
  insert_item(work_, "b", "offline");
  insert_item(work_, "c", "failed");
  insert_item(work_, "d", "pending", root_);
  q = get_extraction_queue(*state_);
  ASSERT_TRUE(q.ok()) << q.error();
  EXPECT_EQ(q->dump(), "3");
}

// A correction takes everywhere: the facts of a corrected item (or of one
// extracted from a corrected item) are neither quoted nor offered, and a
// corrected item that waited is no longer counted as waiting.
TEST_F(ReviewInboxTest, ACorrectedItemLeavesTheInboxTheSuggestionsAndTheQueue) {
  const auto other_root = insert_item(work_, "She met Bob.", "extracted");
  const auto other_child = insert_item(work_, "She met Bob at noon.", "extracted", other_root);
  insert_fact(child_, {{"karma_object", "Alice"}}, "karta_actor", "He");
  insert_fact(other_child, {{"karma_object", "Bob"}}, "karta_actor", "She");
  const auto waiting = insert_item(work_, "Mara booked the hotel.", "offline");
  insert_item(work_, "Teodan packed.", "pending");
  // Before any correction there are two open facts, two people names from karma_object, and two
  // waiting items, one offline and one pending.
  ASSERT_EQ(list_unresolved_ashrus(*state_)->size(), 2u);
  ASSERT_EQ(names(std::nullopt), (std::vector<std::string>{"Alice", "Bob"}));
  ASSERT_EQ(get_extraction_queue(*state_)->dump(), "2");

  // The root item of the first child, the second child itself, and the waiting item are corrected.
  for (const auto& old : {root_, other_child, waiting}) {
    // Each correction is a new extracted item whose supersedes_patra_id points at the item it
    // replaces.
    const auto correction = insert_item(work_, "corrected text", "extracted");
    ASSERT_TRUE(store().execute("UPDATE zelva_patra SET supersedes_patra_id = ? WHERE id = ?", {old, correction}).ok());
  }
  auto inbox = list_unresolved_ashrus(*state_);
  ASSERT_TRUE(inbox.ok()) << inbox.error();
  // child_'s fact leaves because its parent root_ was corrected, and other_child's fact leaves
  // because that item itself was corrected.
  EXPECT_EQ(inbox->size(), 0u) << inbox->dump();
  EXPECT_EQ(names(std::nullopt), std::vector<std::string>{});
  EXPECT_EQ(get_extraction_queue(*state_)->dump(), "1");  // the item not corrected
}

}  // namespace
}  // namespace zelva::ai

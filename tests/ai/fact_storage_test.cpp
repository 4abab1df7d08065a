// Filing extracted groups: the routing text, the descent by description
// embeddings, child items and fact rows, and a whole extraction against the
// fake model server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/ashru_extractor.h"
#include "ai/cosine_routing.h"
#include "ai/fact_storage.h"
#include "ai/node_routing.h"
#include "extraction_store_fixture.h"

namespace zelva::ai {
namespace {

using testing::ExtractionStoreTest;
using zelva::testing::FakeReply;

FakeReply failing_embedding() {
  FakeReply r;
  r.status = 500;
  return r;
}

ScrubbedAshru fact(std::optional<std::string> actor, std::optional<std::string> verb,
                   std::optional<std::string> object) {
  ScrubbedAshru f;
  f.karta_actor = std::move(actor);
  f.kriya_verb = std::move(verb);
  f.karma_object = std::move(object);
  return f;
}

TEST(GroupRoutingText, SummaryThenOneLinePerFact) {
  V4Group g;
  g.topic_summary = "  Trip  ";
  g.source_text = "unused";
  ScrubbedAshru f = fact("Teodan Halvik", "ship", "ZELVA v1.3");
  f.sampradana_recipient = "team";
  f.adhikarana_location = "Berlin";
  f.kala_time = "Q1";
  f.karana_instrument = "not routed";
  g.ashrus.push_back(f);
  EXPECT_EQ(group_routing_text(g), "Trip\nTeodan Halvik ship ZELVA v1.3 → team @ Berlin Q1");

  // Facts without any of the six pieces add no line; a blank summary none.
  g.topic_summary = " \t";
  ScrubbedAshru bare;
  bare.karana_instrument = "hammer";
  bare.vakya_type = "WARNING";
  g.ashrus = {bare, fact(std::nullopt, "ship", std::nullopt)};
  EXPECT_EQ(group_routing_text(g), "ship");

  // Present but empty pieces are joined like the others; values untrimmed.
  g.ashrus = {fact("", " go ", std::nullopt)};
  g.topic_summary.reset();
  EXPECT_EQ(group_routing_text(g), "  go ");

  // Nothing at all: the source text.
  g.ashrus = {bare};
  EXPECT_EQ(group_routing_text(g), "unused");
}

TEST(FactNormalisation, TypeWeightAndHashKey) {
  const std::pair<std::optional<std::string>, std::string> types[] = {
      {" opinion ", "OPINION"}, {"Directive", "DIRECTIVE"}, {"ASSERTION", "ASSERTION"},
      {"warning\n", "WARNING"}, {"opınıon", "OPINION"},  // dotless i upper-cases to I
      {"rumour", "ASSERTION"},  {"", "ASSERTION"},          {std::nullopt, "ASSERTION"},
  };
  for (const auto& [in, out] : types) EXPECT_EQ(normalise_vakya_type(in), out) << in.value_or("(none)");

  const std::pair<std::optional<std::int64_t>, std::int64_t> weights[] = {
      {0, 1}, {42, 10}, {-3, 1}, {std::nullopt, 5}, {7, 7}, {INT64_MIN, 1}, {INT64_MAX, 10}};
  for (const auto& [in, out] : weights) EXPECT_EQ(normalise_gurut_personal(in), out);

  EXPECT_EQ(fact_hash_key(fact("Teodan HALVIK", "Ship", "ZELVA v1.3"), "g_Node"),
            testing::sha256_hex("teodan halvik|ship|zelva v1.3|g_Node"));
  EXPECT_EQ(fact_hash_key(fact(std::nullopt, std::nullopt, std::nullopt), "g_n"), testing::sha256_hex("|||g_n"));
  EXPECT_EQ(fact_hash_key(fact(" Ä ", "b", "c"), "g_n"), testing::sha256_hex(" ä |b|c|g_n"));
  EXPECT_EQ(fact_hash_key(fact("a", "b", "c"), "g_n").size(), 64u);

  EXPECT_EQ(baby_patra_tokens(""), 1);
  EXPECT_EQ(baby_patra_tokens("abc"), 1);
  EXPECT_EQ(baby_patra_tokens(std::string(8195, 'x')), 2048);
  EXPECT_EQ(baby_patra_tokens("жжжж"), 2);  // bytes, not characters
  // A group longer than the store's limit is stored with the limit.
  EXPECT_EQ(baby_patra_tokens(std::string(8196, 'x')), 2048);
  EXPECT_EQ(baby_patra_tokens(std::string(100'000, 'x')), 2048);
}

class RouteGroupTest : public ExtractionStoreTest {};

TEST_F(RouteGroupTest, DescendsToTheBestChildOnEachLevel) {
  const std::vector<float> q = {1, 0, 0};
  // Nodes without a description embedding are invisible.
  const std::string plain = add_node("Plain");
  EXPECT_EQ(route_group(pool_, q), std::nullopt);

  const std::string work = add_node("Work", std::nullopt, std::vector<float>{0.9f, 0.1f, 0});
  const std::string health = add_node("Health", std::nullopt, std::vector<float>{0, 1, 0});
  add_node("Broken", std::nullopt, std::vector<float>{});  // an empty blob is skipped
  set_desc_embedding(plain, storage::Blob{0, 0, 0});
  EXPECT_EQ(route_group(pool_, q), work);

  // A child only scores against its siblings; a negative best still wins.
  const std::string job = add_node("Day Job", work, std::vector<float>{-1, 0.5f, 0});
  const std::string side = add_node("Side", work, std::vector<float>{-1, 0.2f, 0});
  add_node("Hidden", work);
  EXPECT_EQ(route_group(pool_, q), job);

  // A node whose children lack embeddings ends the descent there.
  add_node("Leaf", job);
  EXPECT_EQ(route_group(pool_, q), job);
  const std::string deeper = add_node("Deeper", side, std::vector<float>{1, 0, 0});
  EXPECT_EQ(route_group(pool_, q), job);  // greedy: Side lost on its level
  (void)deeper;
  (void)health;
}

TEST_F(RouteGroupTest, NeverEntersANodeMadeForAnItem) {
  const std::vector<float> q = {1, 0};
  const std::string topic = add_node("Topic", std::nullopt, std::vector<float>{0.5f, 0.5f});
  // A note's own node fits best, but it is that note's: the group stays on
  // the topic, and never reaches below the note either.
  const std::string note = add_node("A note", topic, std::vector<float>{1, 0});
  add_node("Under the note", note, std::vector<float>{1, 0});
  ASSERT_TRUE(
      pool_.execute("INSERT INTO zelva_patra (id, graha_id, raw_text) VALUES ('p_note', ?, x'41')", {note}).ok());
  const std::string other = add_node("Other", topic, std::vector<float>{0, 1});
  EXPECT_EQ(route_group(pool_, q), other);
  ASSERT_TRUE(pool_.execute("DELETE FROM zelva_graha WHERE id = ?", {other}).ok());
  EXPECT_EQ(route_group(pool_, q), topic);
  // A node that holds only other items' groups stays open to routing.
  ASSERT_TRUE(pool_.execute("UPDATE zelva_patra SET is_root = 0 WHERE id = 'p_note'").ok());
  EXPECT_NE(route_group(pool_, q), topic);
}

TEST_F(RouteGroupTest, EachCandidatesLookForARootItemIsOneIndexLookup) {
  // Some items, so that the planner has a table to choose plans over.
  // (eight to a node, one node per item).
  std::string topic;
  for (int t = 0; t < 8; ++t) {
    topic = add_node("Topic " + std::to_string(t), std::nullopt, std::vector<float>{1, 0});
    for (int i = 0; i < 8; ++i) {
      const std::string note = add_node("Note " + std::to_string(i), topic, std::vector<float>{0, 1});
      add_root_patra(note, "Item " + std::to_string(i));
    }
  }
  for (const auto& [sql, params] : {std::pair{kTopLevelCandidates, std::vector<storage::SqlValue>{}},
                                    std::pair{kChildCandidates, std::vector<storage::SqlValue>{topic}}}) {
    auto plan = pool_.query("EXPLAIN QUERY PLAN " + std::string(sql), params);
    ASSERT_TRUE(plan.ok()) << plan.error();
    std::string details;
    for (const auto& row : plan->rows) details += storage::as_text(row.back()).value_or("") + "\n";
    // The look for a node's root item goes by node and kind at once; never
    // through the index of every root item, nor by reading the item table.
    EXPECT_NE(details.find("USING COVERING INDEX idx_patra_graha_root (graha_id=? AND is_root=?)"), std::string::npos)
        << details;
    EXPECT_EQ(details.find("idx_patra_is_root"), std::string::npos) << details;
    EXPECT_EQ(details.find("SCAN p"), std::string::npos) << details;
  }
}

TEST_F(RouteGroupTest, TiesGoToTheFirstRowAndFailuresGiveNone) {
  const std::string first = add_node("First", std::nullopt, std::vector<float>{0, 1});
  add_node("Second", std::nullopt, std::vector<float>{0, 1});
  EXPECT_EQ(route_group(pool_, std::vector<float>{0, 1}), first);
  // Vectors of another length score 0 and still take part.
  EXPECT_EQ(route_group(pool_, std::vector<float>{1, 0, 0}), first);

  pool_.close();
  EXPECT_EQ(route_group(pool_, std::vector<float>{0, 1}), std::nullopt);
}

class FactStorageTest : public ExtractionStoreTest {
 protected:
  void SetUp() override {
    ExtractionStoreTest::SetUp();
    node_ = add_node("Work");
    root_ = add_root_patra(node_, "root text");
  }
  std::string node_;
  std::string root_;
};

TEST_F(FactStorageTest, BabyPatraIsASealedExtractedChildWithItsEmbedding) {
  auto id = insert_baby_patra(pool_, root_, node_, "Teodan shipped ZELVA.", server_);
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(id->rfind("p_", 0), 0u);
  EXPECT_EQ(id->size(), 34u);
  auto row = pool_.query(
      "SELECT graha_id, content_tokens, extraction_status, extracted_at IS NOT NULL, is_root, parent_patra_id, "
      "text_embedding, substr(raw_text, 1, 4) FROM zelva_patra WHERE id = ?",
      {*id});
  ASSERT_TRUE(row.ok() && row->size() == 1);
  const auto& r = row->rows[0];
  EXPECT_EQ(storage::as_text(r[0]), node_);
  EXPECT_EQ(storage::as_int(r[1]), 5);  // 21 bytes / 4
  EXPECT_EQ(storage::as_text(r[2]), "extracted");
  EXPECT_EQ(storage::as_int(r[3]), 1);
  EXPECT_EQ(storage::as_int(r[4]), 0);
  EXPECT_EQ(storage::as_text(r[5]), root_);
  EXPECT_EQ(decode_f32_blob(storage::as_blob(r[6]).value()), embedding_of("Teodan shipped ZELVA."));
  EXPECT_EQ(storage::as_text(r[7]), "KE01");
  EXPECT_EQ(opened_text(*id), "Teodan shipped ZELVA.");

  // An empty source text is stored sealed with one token; a failed
  // embedding leaves the column NULL and says so.
  fake_.script("/api/embeddings", failing_embedding());
  ::testing::internal::CaptureStderr();
  id = insert_baby_patra(pool_, root_, node_, "", server_);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_NE(err.find("[ashru_extractor] embed Baby Patra failed (will backfill): embed_error:"), std::string::npos)
      << err;
  EXPECT_EQ(int_of("SELECT content_tokens FROM zelva_patra WHERE id = ?", {*id}), 1);
  EXPECT_EQ(int_of("SELECT text_embedding IS NULL FROM zelva_patra WHERE id = ?", {*id}), 1);
  EXPECT_EQ(opened_text(*id), "");
}

TEST_F(FactStorageTest, ALongSourceTextIsStoredWithTheLargestTokenCount) {
  const std::string long_text(8196, 'x');
  auto id = insert_baby_patra(pool_, root_, node_, long_text, server_);
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(int_of("SELECT content_tokens FROM zelva_patra WHERE id = ?", {*id}), 2048);
  EXPECT_EQ(opened_text(*id), long_text);
}

TEST_F(FactStorageTest, OneRowPerFactAndNodeWithTheRepeatsCounted) {
  auto baby = insert_baby_patra(pool_, root_, node_, "src", server_);
  ASSERT_TRUE(baby.ok());
  ScrubbedAshru first = fact("Teodan", "ship", "ZELVA");
  first.vakya_type = " opinion ";
  first.gurut_personal = 42;
  first.kala_time = " Q1 ";
  first.pronoun_unresolved = true;
  first.original_pronoun = "her";
  first.unresolved_role = "sampradana_recipient";
  ScrubbedAshru same = fact("TEODAN", "Ship", "zelva");  // equal in any case
  same.vakya_type = "WARNING";
  ASSERT_TRUE(upsert_ashrus(pool_, *baby, node_,
                            {first, same, fact(std::nullopt, std::nullopt, std::nullopt),
                             fact(std::nullopt, std::nullopt, std::nullopt)})
                  .ok());

  EXPECT_EQ(int_of("SELECT COUNT(*) FROM zelva_ashru"), 2);
  auto row = pool_.query(
      "SELECT id, patra_id, karta_actor, kriya_verb, karma_object, kala_time, vakya_type, gurut_personal, "
      "pronoun_unresolved, original_pronoun, unresolved_role, hash_key, harmonic_weight, karana_instrument "
      "FROM zelva_ashru WHERE karta_actor = 'Teodan'");
  ASSERT_TRUE(row.ok() && row->size() == 1);
  const auto& r = row->rows[0];
  EXPECT_EQ(storage::as_text(r[0]).value().rfind("a_", 0), 0u);
  EXPECT_EQ(storage::as_text(r[1]), *baby);
  EXPECT_EQ(storage::as_text(r[3]), "ship");  // the first stored values stay
  EXPECT_EQ(storage::as_text(r[5]), " Q1 ");
  EXPECT_EQ(storage::as_text(r[6]), "OPINION");
  EXPECT_EQ(storage::as_int(r[7]), 10);
  EXPECT_EQ(storage::as_int(r[8]), 1);
  EXPECT_EQ(storage::as_text(r[9]), "her");
  EXPECT_EQ(storage::as_text(r[10]), "sampradana_recipient");
  EXPECT_EQ(storage::as_text(r[11]), fact_hash_key(first, node_));
  EXPECT_EQ(storage::as_int(r[12]), 2);
  EXPECT_TRUE(storage::is_null(r[13]));
  // Facts without actor, verb and object collapse into one row under a node.
  EXPECT_EQ(int_of("SELECT harmonic_weight FROM zelva_ashru WHERE hash_key = ?", {testing::sha256_hex("|||" + node_)}),
            2);
  EXPECT_EQ(int_of("SELECT vakya_type = 'ASSERTION' AND gurut_personal = 5 FROM zelva_ashru WHERE hash_key = ?",
                   {testing::sha256_hex("|||" + node_)}),
            1);

  // The same fact under another node is another row.
  const std::string other = add_node("Other");
  auto baby2 = insert_baby_patra(pool_, root_, other, "src", server_);
  ASSERT_TRUE(baby2.ok());
  ASSERT_TRUE(upsert_ashrus(pool_, *baby2, other, {first}).ok());
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM zelva_ashru WHERE karta_actor = 'Teodan'"), 2);
}

TEST_F(FactStorageTest, AFactThatCannotBeStoredDoesNotKeepOthersOut) {
  auto baby = insert_baby_patra(pool_, root_, node_, "src", server_);
  ASSERT_TRUE(baby.ok());
  // Refuse one actor by a trigger, standing in for any failing insert.
  ASSERT_TRUE(pool_
                  .execute("CREATE TRIGGER refuse BEFORE INSERT ON zelva_ashru WHEN NEW.karta_actor = 'Bad' "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                  .ok());
  EXPECT_TRUE(
      upsert_ashrus(pool_, *baby, node_, {fact("A", "x", "y"), fact("Bad", "x", "y"), fact("C", "x", "y")}).ok());
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM zelva_ashru"), 2);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM zelva_ashru WHERE karta_actor = 'C'"), 1);
}

class ExtractPatraTest : public ExtractionStoreTest {};

TEST_F(ExtractPatraTest, EachGroupIsFiledUnderItsBestNodeWithItsFacts) {
  const std::string inbox = add_node("Inbox");
  const std::string finance =
      add_node("Finance", std::nullopt, embedding_of("Mara budget reviewed the quarterly budget"));
  const std::string travel = add_node("Travel", std::nullopt, embedding_of("Teodan flew to Berlin flight"));
  const std::string text = "I flew to Berlin.\n\nMara reviewed the quarterly budget. She approved it.";
  const std::string root = add_root_patra(inbox, text);

  auto done = extract_patra(pool_, root, text, inbox, {.model = "gemma3:4b", .active_user = "Teodan"}, server_);
  ASSERT_TRUE(done.ok()) << done.error();

  EXPECT_EQ(int_of("SELECT COUNT(*) FROM zelva_patra WHERE parent_patra_id = ? AND is_root = 0", {root}), 2);
  auto berlin = text_of("SELECT id FROM zelva_patra WHERE parent_patra_id = ? AND graha_id = ?", {root, travel});
  auto budget = text_of("SELECT id FROM zelva_patra WHERE parent_patra_id = ? AND graha_id = ?", {root, finance});
  ASSERT_TRUE(berlin && budget);
  EXPECT_EQ(opened_text(*berlin), "I flew to Berlin.");
  EXPECT_EQ(opened_text(*budget), "Mara reviewed the quarterly budget. She approved it.");

  // First person became the user; the third-person fact waits for review.
  EXPECT_EQ(text_of("SELECT karta_actor FROM zelva_ashru WHERE patra_id = ?", {*berlin}), "Teodan");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM zelva_ashru WHERE patra_id = ?", {*budget}), 2);
  EXPECT_EQ(text_of("SELECT original_pronoun || ':' || unresolved_role FROM zelva_ashru "
                    "WHERE patra_id = ? AND pronoun_unresolved = 1",
                    {*budget}),
            "she:karta_actor");
  // The root item is marked with its groups, in the same transaction.
  EXPECT_EQ(status_of(root), "extracted");

  // The routing text and each source text were embedded.
  EXPECT_EQ(fake_.requests_to("/api/embeddings").size(), 4u);
}

TEST_F(ExtractPatraTest, WithoutUsableEmbeddingsGroupsStayWithTheRootNode) {
  const std::string inbox = add_node("Inbox");
  add_node("Work", std::nullopt, embedding_of("work"));
  const std::string text = "Teodan wrote code.";
  const std::string root = add_root_patra(inbox, text);

  fake_.script("/api/embeddings", failing_embedding());  // the routing text's embedding
  ::testing::internal::CaptureStderr();
  auto done = extract_patra(pool_, root, text, inbox, {.model = "gemma3:4b", .active_user = "U"}, server_);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_NE(err.find("[ashru_extractor] embed group failed (using fallback graha): embed_error:status 500"),
            std::string::npos)
      << err;
  EXPECT_EQ(text_of("SELECT graha_id FROM zelva_patra WHERE parent_patra_id = ?", {root}), inbox);
}

TEST_F(ExtractPatraTest, ALongMultiByteMiddleGroupIsFiledWithTheWholeItem) {
  const std::string inbox = add_node("Inbox");
  // 2,900 three-byte characters: 8,700 bytes, more than the store's 2,048
  // tokens by bytes/4 although well within them by characters/4.
  std::string middle;
  for (int i = 0; i < 2'900; ++i) middle += "ह";
  ASSERT_GT(middle.size(), 8'196u);
  const std::string text = "first\n" + middle + "\nlast";
  const std::string root = add_root_patra(inbox, text);
  fake_.set_generator([middle](const std::string&, const std::string&) {
    return R"({"groups":[{"source_text":"first","ashrus":[{"karta_actor":"A","kriya_verb":"said"}]},)"
           R"({"source_text":")" +
           middle +
           R"(","ashrus":[{"karta_actor":"B","kriya_verb":"wrote"}]},)"
           R"({"source_text":"last","ashrus":[{"karta_actor":"C","kriya_verb":"left"}]}]})";
  });
  auto done = extract_patra(pool_, root, text, inbox, {.model = "gemma3:4b", .active_user = "U"}, server_);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM zelva_patra WHERE parent_patra_id = ?", {root}), 3);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM zelva_ashru"), 3);
  auto long_child = text_of("SELECT id FROM zelva_patra WHERE parent_patra_id = ? AND content_tokens = 2048", {root});
  ASSERT_TRUE(long_child);
  EXPECT_EQ(opened_text(*long_child), middle);
  EXPECT_EQ(status_of(root), "extracted");
}

// Items prepared in one cycle are filed together: each whole or not at all,
// one that cannot be written or was corrected meanwhile keeping its status
// while the others are filed.
TEST_F(ExtractPatraTest, ItemsFiledTogetherStandOrFallEachOnItsOwn) {
  const std::string inbox = add_node("Inbox");
  const ExtractionSettings settings{.model = "gemma3:4b", .active_user = "Teodan"};
  std::vector<std::string> roots;
  std::vector<PreparedPatra> items;
  for (const std::string text :
       {"Mara painted the fence.", "Ravi fixed the sink.", "Ilse baked bread.", "Omar sold the car."}) {
    roots.push_back(add_root_patra(inbox, text));
    auto prepared = prepare_patra(pool_, roots.back(), text, inbox, settings, server_);
    ASSERT_TRUE(prepared.ok()) << prepared.error();
    items.push_back(std::move(prepared).value());
  }
  // Nothing is written before the filing.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM zelva_patra WHERE is_root = 0"), 0);
  // The second item's child is refused (standing in for any failing write);
  // the third is corrected while it waits.
  ASSERT_TRUE(pool_
                  .execute("CREATE TRIGGER refuse_second BEFORE INSERT ON zelva_patra WHEN NEW.parent_patra_id = '" +
                           roots[1] + "' BEGIN SELECT RAISE(ABORT, 'refused'); END")
                  .ok());
  const std::string correction = add_root_patra(inbox, "Ilse baked cake.");
  ASSERT_TRUE(
      pool_.execute("UPDATE zelva_patra SET supersedes_patra_id = ? WHERE id = ?", {roots[2], correction}).ok());

  ::testing::internal::CaptureStderr();
  const std::vector<Status> filed = file_patras(pool_, items);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(filed.size(), 4u);
  EXPECT_TRUE(filed[0].ok() && filed[2].ok() && filed[3].ok());
  ASSERT_FALSE(filed[1].ok());
  EXPECT_EQ(filed[1].error(), "insert baby patra: refused");
  EXPECT_NE(err.find("root " + roots[2] + ": corrected during its extraction; nothing filed from it"),
            std::string::npos)
      << err;

  const std::vector<std::string> statuses = {"extracted", "pending", "pending", "extracted"};
  const std::vector<int> children = {1, 0, 0, 1};
  for (std::size_t i = 0; i < roots.size(); ++i) {
    EXPECT_EQ(status_of(roots[i]), statuses[i]) << i;
    EXPECT_EQ(int_of("SELECT COUNT(*) FROM zelva_patra WHERE parent_patra_id = ?", {roots[i]}), children[i]) << i;
    EXPECT_EQ(int_of("SELECT COUNT(*) FROM zelva_ashru a JOIN zelva_patra p ON p.id = a.patra_id"
                     " WHERE p.parent_patra_id = ?",
                     {roots[i]}),
              children[i])
        << i;
  }
}

TEST_F(ExtractPatraTest, AGroupThatCannotBeFiledLeavesNothingOfTheItem) {
  const std::string inbox = add_node("Inbox");
  const std::string root = add_root_patra(inbox, "x");
  fake_.set_generator([](const std::string&, const std::string&) {
    return std::string(R"({"groups":[{"source_text":"fine","ashrus":[{"karta_actor":"A"}]},)"
                       R"({"source_text":"refused"},{"source_text":"after","ashrus":[{"karta_actor":"C"}]}]})");
  });
  // The store refuses the second child item (standing in for any failing write).
  ASSERT_TRUE(pool_
                  .execute("CREATE TRIGGER refuse_second BEFORE INSERT ON zelva_patra "
                           "WHEN NEW.is_root = 0 AND (SELECT COUNT(*) FROM zelva_patra WHERE is_root = 0) = 1 "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                  .ok());
  auto done = extract_patra(pool_, root, "x", inbox, {.model = "gemma3:4b", .active_user = "U"}, server_);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "insert baby patra: refused");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM zelva_patra WHERE parent_patra_id = ?", {root}), 0);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM zelva_ashru"), 0);
  EXPECT_EQ(status_of(root), "pending");

  // A failed model step stores nothing either.
  ASSERT_TRUE(pool_.execute("DROP TRIGGER refuse_second").ok());
  fake_.set_generator([](const std::string&, const std::string&) { return std::string("{}"); });
  done = extract_patra(pool_, root, "x", inbox, {.model = "gemma3:4b", .active_user = "U"}, server_);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "v4 returned zero groups");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM zelva_patra WHERE parent_patra_id = ?", {root}), 0);
}

}  // namespace
}  // namespace zelva::ai

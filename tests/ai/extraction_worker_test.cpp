// The extraction worker: the description backfill, the queue and the outcome
// of each item, the memory-safety model choice with its events, and the cycle
// running on its own thread through the extractor registry.
#include "ai/extraction_worker.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ai/cosine_routing.h"
#include "ai/engine_bootstrap.h"
#include "ai/extraction_model_watch.h"
#include "ai/listed_models.h"
#include "ai/model_choice.h"
#include "ai/model_safety.h"
#include "ai/node_routing.h"
#include "extraction_store_fixture.h"
#include "platform/credential_store.h"
#include "platform/http_status.h"
#include "server/search/ranked_search.h"
#include "storage/content_cipher.h"
#include "storage/sql_value.h"
#include "support/faulty_disk.h"
#include "support/free_port.h"
#include "tree/node_core.h"

namespace zelva::ai {
namespace {

using namespace std::chrono_literals;
using testing::ExtractionStoreTest;
using zelva::testing::FakeModelServer;
using zelva::testing::FakeReply;

struct RecordedEvent {
  std::string name;
  nlohmann::ordered_json payload;
};

class ExtractionWorkerTest : public ExtractionStoreTest {
 protected:
  void SetUp() override {
    ExtractionStoreTest::SetUp();
    forget_extraction_memory_for_testing();
    env_.server = server_;
    env_.machine_root = machine(16, 12);
    // The waits after server errors run on a clock that only the test moves.
    env_.clock = [offset = offset_] { return SteadyTime(std::chrono::hours(1000)) + offset->load() * 1ms; };
    node_ = add_node("Inbox");
  }
  void TearDown() override {
    reset_extractors_for_testing();
    forget_extraction_memory_for_testing();
    ExtractionStoreTest::TearDown();
  }

  // Moves the waits' clock on.
  void advance(std::chrono::milliseconds by) { offset_->fetch_add(by.count()); }
  std::chrono::milliseconds elapsed() const { return std::chrono::milliseconds(offset_->load()); }

  // Records every event sent through the worker's application-handle slot.
  void listen() {
    ASSERT_TRUE(set_extractor_app_handle([this](const std::string& name, const nlohmann::ordered_json& payload) {
      std::lock_guard lock(events_mu_);
      events_.push_back({name, payload});
      return ok();
    }));
  }
  std::vector<RecordedEvent> events() {
    std::lock_guard lock(events_mu_);
    return events_;
  }

  Result<CycleEnd> cycle() { return run_extraction_cycle(pool_, env_); }
  EngineSetup set_up_like_the_worker() const;

  // The model of each generation request, in order.
  std::vector<std::string> generation_models() {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests_to("/api/generate")) {
      out.push_back(nlohmann::json::parse(r.body)["model"].get<std::string>());
    }
    return out;
  }

  std::shared_ptr<std::atomic<std::int64_t>> offset_ = std::make_shared<std::atomic<std::int64_t>>(0);
  ExtractionEnvironment env_;
  std::string node_;
  std::mutex events_mu_;
  std::vector<RecordedEvent> events_;
};

FakeReply status_reply(int status) {
  FakeReply r;
  r.status = status;
  return r;
}

TEST(ExtractionStatusText, TheFourStoredValues) {
  for (auto s :
       {ExtractionStatus::Pending, ExtractionStatus::Offline, ExtractionStatus::Extracted, ExtractionStatus::Failed}) {
    EXPECT_EQ(parse_extraction_status(extraction_status_text(s)), s);
  }
  EXPECT_EQ(extraction_status_text(ExtractionStatus::Offline), "offline");
  EXPECT_EQ(parse_extraction_status("Pending"), std::nullopt);
}

TEST_F(ExtractionWorkerTest, BackfillEmbedsThePathAndDescriptionOfEveryNodeWithoutOne) {
  const std::string personal = add_node("Personal");
  const std::string work = add_node("Work", personal, std::nullopt, "Work notes");
  const std::string blank = add_node("Blank", work, std::nullopt, " \n ");
  const std::string done = add_node("Done", std::nullopt, std::vector<float>{1, 2});

  backfill_desc_embeddings(pool_, server_);
  auto stored = [&](const std::string& id) { return desc_embedding_of(id); };
  EXPECT_EQ(stored(work), embedding_of("Personal/Work: Work notes"));
  EXPECT_EQ(stored(blank), embedding_of("Personal/Work/Blank"));
  EXPECT_EQ(stored(personal), embedding_of("Personal"));
  EXPECT_EQ(stored(done), (std::vector<float>{1, 2}));  // untouched
  EXPECT_EQ(description_path(pool_, blank, "Blank"), "Personal/Work/Blank");
  EXPECT_EQ(description_path(pool_, "g_missing", "Own"), "");

  // Once every node has one, nothing more is embedded.
  const auto before = fake_.requests_to("/api/embeddings").size();
  backfill_desc_embeddings(pool_, server_);
  EXPECT_EQ(fake_.requests_to("/api/embeddings").size(), before);
}

TEST_F(ExtractionWorkerTest, TheDescriptionPassStoresManyVectorsInOneCommit) {
  // The fixture's node and these (eight to a parent): one commit for a batch, one more for the rest.
  const std::size_t extra = kDescriptionsPerWrite + 2;
  std::vector<std::string> added;
  for (std::size_t i = 0; i < extra; ++i) {
    added.push_back(add_node("Node " + std::to_string(i), i < 8 ? node_ : added[i / 8 - 1]));
  }
  const std::uint64_t before = pool_.row_changes().version();
  backfill_desc_embeddings(pool_, server_);
  EXPECT_EQ(pool_.row_changes().version() - before, 2u);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM zelva_graha WHERE desc_embedded IS NULL"), 0);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM zelva_graha_desc_embeddings"), static_cast<std::int64_t>(extra + 1));
}

TEST_F(ExtractionWorkerTest, ANodeThatCannotBeEmbeddedWaitsForTheNextCycle) {
  // An unusable answer for one node: that node waits, the others go on.
  FakeReply odd;
  odd.body = R"({"embedding": "none"})";
  fake_.script("/api/embeddings", odd);  // the first node of the scan
  const std::string other = add_node("Other");
  ::testing::internal::CaptureStderr();
  backfill_desc_embeddings(pool_, server_);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM zelva_graha WHERE desc_embedded IS NULL"), 1);
  auto waiting = pool_.query("SELECT id FROM zelva_graha WHERE desc_embedded IS NULL");
  ASSERT_TRUE(waiting.ok() && !waiting->empty());
  const std::string failed = storage::as_text(waiting->rows.front()[0]).value_or("");
  EXPECT_NE(err.find("[cosine_routing] embed failed for " + failed + ": embed_error:json: "), std::string::npos) << err;
  EXPECT_TRUE(desc_embedding_of(failed).empty());
  EXPECT_FALSE(desc_embedding_of(failed == other ? node_ : other).empty());
  backfill_desc_embeddings(pool_, server_);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM zelva_graha WHERE desc_embedded IS NULL"), 0);
}

TEST_F(ExtractionWorkerTest, TheDescriptionPassStopsAtAServerThatCannotServe) {
  for (int i = 0; i < 5; ++i) {
    const std::string top = add_node("Node " + std::to_string(i));
    for (int j = 0; j < 3; ++j) add_node("Child " + std::to_string(j), top);
  }
  const auto missing = [&] { return int_of("SELECT COUNT(*) FROM zelva_graha WHERE desc_embedded IS NULL"); };

  // Busy, short of memory, model missing: one request, one log line, the rest waits.
  for (int status : {503, 500, 404}) {
    FakeReply busy;
    busy.status = status;
    fake_.script("/api/embeddings", busy);
    const auto before = fake_.requests_to("/api/embeddings").size();
    ::testing::internal::CaptureStderr();
    backfill_desc_embeddings(pool_, server_);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(fake_.requests_to("/api/embeddings").size(), before + 1) << status;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(missing(), 21) << status;
  }

  // No server at all: the same.
  ModelServer gone = server_;
  gone.base_url = "http://127.0.0.1:1";
  ::testing::internal::CaptureStderr();
  backfill_desc_embeddings(pool_, gone);
  const std::string gone_err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(gone_err.begin(), gone_err.end(), '\n'), 1) << gone_err;
  EXPECT_EQ(missing(), 21);

  // A hung server: the first time-out ends the pass.
  FakeReply hung;
  hung.delay_before_headers = std::chrono::seconds(30);
  fake_.script("/api/embeddings", hung);
  ::testing::internal::CaptureStderr();
  backfill_desc_embeddings(pool_, fake_.model_server(std::chrono::milliseconds(200)));
  const std::string err = ::testing::internal::GetCapturedStderr();
  fake_.release_delays();
  EXPECT_NE(err.find("embed_error:no reply within 200 ms: "), std::string::npos) << err;
  EXPECT_EQ(err.find("embed_offline"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(missing(), 21);

  // The pass starts no request once its time is up.
  const auto before = fake_.requests_to("/api/embeddings").size();
  backfill_desc_embeddings(pool_, server_, std::chrono::milliseconds(0));
  EXPECT_EQ(fake_.requests_to("/api/embeddings").size(), before);

  // The server is back: every node gets its embedding.
  backfill_desc_embeddings(pool_, server_);
  EXPECT_EQ(missing(), 0);
}

TEST_F(ExtractionWorkerTest, RefusedDescriptionsWaitAndTheirLinesAreBounded) {
  for (int i = 0; i < 7; ++i) {
    const std::string top = add_node("Node " + std::to_string(i));
    for (int j = 0; j < 4; ++j) add_node("Child " + std::to_string(j), top);
  }
  const auto missing = [&] { return int_of("SELECT COUNT(*) FROM zelva_graha WHERE desc_embedded IS NULL"); };
  const auto lines = [](const std::string& err) {
    std::size_t n = 0;
    for (auto at = err.find("[cosine_routing] embed failed for "); at != std::string::npos;
         at = err.find("[cosine_routing] embed failed for ", at + 1)) {
      ++n;
    }
    return n;
  };
  // Thirty seconds of refusals: a cycle every 5 s, and wake-ups between.
  FakeReply unreadable;
  unreadable.body = "not json";
  FakeReply empty;
  empty.body = R"({"embedding":[]})";
  for (const FakeReply& refusal : {status_reply(400), unreadable, empty}) {
    forget_extraction_memory_for_testing();
    fake_.reset();
    fake_.script("/api/embeddings", refusal, -1);
    ::testing::internal::CaptureStderr();
    const auto start = elapsed();
    while (elapsed() - start <= 30s) {
      ASSERT_TRUE(cycle().ok());
      ASSERT_TRUE(cycle().ok());
      advance(5s);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    const auto requests = fake_.requests_to("/api/embeddings").size();
    // Two passes (at the start, and once the pass's first wait is over), each
    // stopping at its refusals; each refused node named once.
    EXPECT_LE(requests, 2 * kRefusalsPerPass) << err;
    EXPECT_GE(requests, 1u);
    EXPECT_LE(lines(err), requests) << err;
    EXPECT_EQ(missing(), 36);
  }

  // The server embeds again: every node gets its description, in later passes.
  fake_.reset();
  for (int i = 0; i < 20 && missing() > 0; ++i) {
    advance(1h);
    ASSERT_TRUE(cycle().ok());
  }
  EXPECT_EQ(missing(), 0);
}

TEST_F(ExtractionWorkerTest, AChildRefusedItsEmbeddingIsAskedAgainAfterAWaitAndABusyServerIsAskedAfterGrowingWaits) {
  ASSERT_TRUE(cycle().ok());  // the node's description embedding, before the child
  const std::string root = add_root_patra(node_, "Mara repaired the old bicycle.");
  ASSERT_TRUE(pool_.execute("UPDATE zelva_patra SET extraction_status = 'extracted' WHERE id = ?", {root}).ok());
  ASSERT_TRUE(pool_
                  .execute("INSERT INTO zelva_patra (id, graha_id, raw_text, is_root, parent_patra_id,"
                           " extraction_status) SELECT 'p_child', graha_id, raw_text, 0, id, 'extracted'"
                           " FROM zelva_patra WHERE id = ?",
                           {root})
                  .ok());
  const auto unembedded = [&] {
    return int_of("SELECT COUNT(*) FROM zelva_patra WHERE id = 'p_child' AND text_embedding IS NULL");
  };
  const auto asked = [&] { return fake_.requests_to("/api/embeddings").size(); };
  FakeReply unreadable;
  unreadable.body = "not json";
  FakeReply empty;
  empty.body = R"({"embedding":[]})";
  // Refused for its own text, or the server busy: a minute of cycles every
  // 5 s, with wake-ups between, asks at most twice (at once, and once the
  // first wait is over); then it is served without a restart.
  for (const FakeReply& answer : {status_reply(400), unreadable, empty, status_reply(503)}) {
    SCOPED_TRACE(answer.body.value_or(std::to_string(answer.status.value_or(0))));
    ASSERT_TRUE(pool_.execute("UPDATE zelva_patra SET text_embedding = NULL WHERE id = 'p_child'").ok());
    forget_extraction_memory_for_testing();
    fake_.reset();
    fake_.script("/api/embeddings", answer, -1);
    ::testing::internal::CaptureStderr();
    const auto start = elapsed();
    while (elapsed() - start < 60s) {
      ASSERT_TRUE(cycle().ok());
      ASSERT_TRUE(cycle().ok());
      advance(5s);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_GE(asked(), 1u);
    EXPECT_LE(asked(), 2u);
    // Named once, not at every ask.
    const auto named = err.find("[ashru_extractor] backfill embedding of p_child failed: ");
    EXPECT_NE(named, std::string::npos) << err;
    EXPECT_EQ(err.find("[ashru_extractor] backfill embedding of p_child failed: ", named + 1), std::string::npos)
        << err;
    EXPECT_EQ(unembedded(), 1);

    fake_.reset();
    advance(1h);
    ASSERT_TRUE(cycle().ok());
    EXPECT_EQ(unembedded(), 0);
  }
}

TEST_F(ExtractionWorkerTest, AnEmptyQueueOnlyBackfills) {
  listen();
  set_settings("gemma3-27b", "Teodan");  // would step down on this machine
  ASSERT_TRUE(cycle().ok());
  EXPECT_EQ(fake_.requests_to("/api/generate").size(), 0u);
  EXPECT_EQ(fake_.requests_to("/api/embeddings").size(), 1u);  // the node's description
  EXPECT_EQ(last_model_safety_state(), std::nullopt);
  EXPECT_TRUE(events().empty());
}

TEST_F(ExtractionWorkerTest, ExtractsWaitingRootItemsWithTheStoreSettings) {
  set_settings("gemma3-1b", "Teodan");
  const std::string a = add_root_patra(node_, "I wrote the plan.", "2026-01-01 10:00:00");
  const std::string clear = add_root_patra(node_, "Mara read it.", "2026-01-01 10:00:01", /*seal=*/false);
  ASSERT_TRUE(cycle().ok());

  EXPECT_EQ(status_of(a), "extracted");
  EXPECT_EQ(status_of(clear), "extracted");  // a clear text of an older version
  EXPECT_EQ(int_of("SELECT extracted_at IS NOT NULL FROM zelva_patra WHERE id = ?", {a}), 1);
  EXPECT_EQ(generation_models(), (std::vector<std::string>{"gemma3:1b", "gemma3:1b"}));
  EXPECT_EQ(text_of("SELECT karta_actor FROM zelva_ashru a JOIN zelva_patra p ON p.id = a.patra_id "
                    "WHERE p.parent_patra_id = ?",
                    {a}),
            "Teodan");
  // Child items are never queued themselves.
  ASSERT_TRUE(cycle().ok());
  EXPECT_EQ(fake_.requests_to("/api/generate").size(), 2u);
}

TEST_F(ExtractionWorkerTest, DefaultsWithoutSettingsRow) {
  const std::string a = add_root_patra(node_, "We met.");
  ASSERT_TRUE(cycle().ok());
  EXPECT_EQ(generation_models(), (std::vector<std::string>{"gemma3:4b"}));
  const std::string prompt = nlohmann::json::parse(fake_.requests_to("/api/generate")[0].body)["prompt"];
  EXPECT_NE(prompt.find("\nACTIVE_USER: User\n"), std::string::npos);
  EXPECT_EQ(status_of(a), "extracted");

  // A blank name counts as none; a name with spaces around it is taken as stored.
  set_settings(std::nullopt, "  ");
  add_root_patra(node_, "We left.");
  ASSERT_TRUE(cycle().ok());
  std::string last = nlohmann::json::parse(fake_.requests_to("/api/generate").back().body)["prompt"];
  EXPECT_NE(last.find("\nACTIVE_USER: User\n"), std::string::npos);
  EXPECT_EQ(generation_models().back(), "gemma3:4b");  // a NULL model is the default too

  set_settings("gemma3-4b", " Ana ");
  add_root_patra(node_, "We came back.");
  ASSERT_TRUE(cycle().ok());
  last = nlohmann::json::parse(fake_.requests_to("/api/generate").back().body)["prompt"];
  EXPECT_NE(last.find("\nACTIVE_USER:  Ana \n"), std::string::npos);
}

TEST_F(ExtractionWorkerTest, OutcomesOfItemsThatCannotBeExtracted) {
  const std::string empty = add_root_patra(node_, "", "2026-01-01 10:00:00", /*seal=*/false);
  const std::string blank = add_root_patra(node_, " \n\t ", "2026-01-01 10:00:01");
  const std::string garbled = add_root_patra(node_, "A text.", "2026-01-01 10:00:02");
  fake_.set_generator([](const std::string&, const std::string&) { return std::string("I cannot help."); });

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(cycle().ok());
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(status_of(empty), "failed");
  EXPECT_EQ(status_of(blank), "failed");
  EXPECT_EQ(status_of(garbled), "failed");
  EXPECT_EQ(fake_.requests_to("/api/generate").size(), 1u);  // only the readable item reached the model
  EXPECT_NE(
      err.find("[ashru_extractor] root " + garbled + ": failed (v4 parse failed; raw response head: I cannot help.)\n"),
      std::string::npos)
      << err;
  EXPECT_NE(err.find("[ashru_extractor] root " + empty + ": failed (no text)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[ashru_extractor] root " + blank + ": failed (blank text)\n"), std::string::npos) << err;

  // Failed items are never tried again.
  ASSERT_TRUE(cycle().ok());
  EXPECT_EQ(fake_.requests_to("/api/generate").size(), 1u);
}

TEST_F(ExtractionWorkerTest, ASealedTextThatCannotBeOpenedNeverReachesTheModel) {
  const std::string sealed = add_root_patra(node_, "A private note.");
  // The key is gone (a store from another machine, or a reset keyring).
  ASSERT_TRUE(home_.credentials().remove(platform::kCredentialService, storage::kContentKeyAccount).ok());

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(cycle().ok());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status_of(sealed), "failed");
  EXPECT_EQ(fake_.requests_to("/api/generate").size(), 0u);
  EXPECT_NE(err.find("[ashru_extractor] root " + sealed + ": failed (open sealed text: "), std::string::npos) << err;
}

TEST_F(ExtractionWorkerTest, AnUnavailableCredentialStoreLeavesItemsOfflineUntilItAnswers) {
  const std::string sealed = add_root_patra(node_, "I flew to Berlin.");
  // The keyring is locked (or no session bus): the key cannot be asked for.
  home_.credentials().fail_reads("the keyring is locked");

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(cycle().ok());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status_of(sealed), "offline");
  EXPECT_EQ(fake_.requests_to("/api/generate").size(), 0u);
  EXPECT_NE(err.find("[ashru_extractor] root " + sealed + ": offline (open sealed text: keychain get: "),
            std::string::npos)
      << err;

  // The keyring is unlocked again: the item is taken up and filed.
  home_.credentials().fail_reads(std::nullopt);
  ASSERT_TRUE(cycle().ok());
  EXPECT_EQ(status_of(sealed), "extracted");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM zelva_patra WHERE parent_patra_id = ?", {sealed}), 1);
}

// A store that cannot be written for now (its disk is full): the item is
// fine, so it keeps waiting, the log says so, and it is filed once there is
// room again.
class ExtractionOnAFullDisk : public ExtractionWorkerTest {
 protected:
  zelva::testing::FaultyDisk disk_;  // made before the store: every connection goes through it
};

TEST_F(ExtractionOnAFullDisk, TheItemStaysWaitingAndIsFiledOnceThereIsRoom) {
  const std::string item = add_root_patra(node_, "I flew to Berlin.");
  disk_.fail_writes_after(0, pool_.path().filename().string());
  ::testing::internal::CaptureStderr();
  auto ended = cycle();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_GT(disk_.refusals(), 0u);
  disk_.heal();

  ASSERT_TRUE(ended.ok()) << ended.error();
  EXPECT_EQ(status_of(item), "pending");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM zelva_patra WHERE parent_patra_id = ?", {item}), 0);
  EXPECT_EQ(err.find("root " + item + ": failed"), std::string::npos) << err;
  EXPECT_NE(err.find("root " + item + ": stays pending, tried again later (database or disk is full"),
            std::string::npos)
      << err;

  ASSERT_TRUE(cycle().ok());
  EXPECT_EQ(status_of(item), "extracted");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM zelva_patra WHERE parent_patra_id = ?", {item}), 1);
}

// A fact the store has no room for while its item's other rows fit: the item
// keeps waiting with nothing of it stored, and once there is room it is filed
// with every fact, none of them twice.
TEST_F(ExtractionWorkerTest, AFactThatCannotBeWrittenLeavesItsItemWaitingUntilItIs) {
  const std::string item = add_root_patra(node_, "I packed for Berlin.");
  // A fact far larger than the room left; the child item needs a page or two.
  const std::string luggage(64 * 1024, 'x');
  fake_.set_generator([&](const std::string&, const std::string&) {
    nlohmann::ordered_json fact_small = {{"karta_actor", "Teodan"}, {"kriya_verb", "flew"}, {"karma_object", "Berlin"}};
    nlohmann::ordered_json fact_large = {
        {"karta_actor", "Teodan"}, {"kriya_verb", "packed"}, {"karma_object", luggage}};
    nlohmann::ordered_json group = {{"topic_summary", "Berlin"},
                                    {"source_text", "I packed for Berlin."},
                                    {"ashrus", nlohmann::ordered_json::array({fact_small, fact_large})}};
    return nlohmann::ordered_json{{"groups", nlohmann::ordered_json::array({group})}}.dump();
  });
  // The worker's store on one connection whose file may not grow by more than a few pages.
  auto one = storage::open_encrypted_pool(pool_.path(), 1);
  ASSERT_TRUE(one.ok()) << one.error();
  const auto pages = int_of("PRAGMA page_count");
  ASSERT_TRUE(pages.has_value());
  ASSERT_TRUE(one->query("PRAGMA max_page_count = " + std::to_string(*pages + 6)).ok());

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(run_extraction_cycle(*one, env_).ok());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status_of(item), "offline");
  EXPECT_NE(err.find("[ashru_extractor] root " + item + ": offline (insert fact: database or disk is full)"),
            std::string::npos)
      << err;
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM zelva_patra WHERE parent_patra_id = ?", {item}), 0);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM zelva_ashru"), 0);

  // Room again: the item is filed whole.
  ASSERT_TRUE(one->query("PRAGMA max_page_count = 1073741823").ok());
  ASSERT_TRUE(run_extraction_cycle(*one, env_).ok());
  EXPECT_EQ(status_of(item), "extracted");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM zelva_patra WHERE parent_patra_id = ?", {item}), 1);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM zelva_ashru"), 2);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM zelva_ashru WHERE length(karma_object) = ?",
                   {static_cast<std::int64_t>(luggage.size())}),
            1);
  EXPECT_EQ(int_of("SELECT MAX(harmonic_weight) FROM zelva_ashru"), 1);
  one->close();
}

TEST_F(ExtractionWorkerTest, UnreachableModelServerLeavesItemsOfflineForALaterCycle) {
  const std::string old = add_root_patra(node_, "Old note.", "2026-01-01 09:00:00");
  env_.server.base_url = "http://127.0.0.1:1";
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(cycle().ok());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status_of(old), "offline");
  EXPECT_NE(err.find("[ashru_extractor] root " + old + ": offline (ollama_offline:"), std::string::npos) << err;

  // Five newer items arrive; the older offline one still comes first.
  std::vector<std::string> newer;
  for (int i = 0; i < 5; ++i) {
    newer.push_back(
        add_root_patra(node_, "New note " + std::to_string(i) + ".", "2026-01-02 10:00:0" + std::to_string(i)));
  }
  env_.server = server_;
  advance(kFirstServerWait);  // the store's wait after the absent server
  ASSERT_TRUE(cycle().ok());
  EXPECT_EQ(status_of(old), "extracted");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(status_of(newer[static_cast<std::size_t>(i)]), "extracted") << i;
  EXPECT_EQ(status_of(newer[4]), "pending");  // five per cycle
  ASSERT_TRUE(cycle().ok());
  EXPECT_EQ(status_of(newer[4]), "extracted");
}

TEST_F(ExtractionWorkerTest, AnAbsentServerOrAMissingModelIsSaidOnceAndAskedAfterGrowingWaits) {
  FakeReply missing = status_reply(404);
  missing.body = R"({"error":"model 'gemma3:4b' not found, try pulling it first"})";
  const auto lines = [](const std::string& err) {
    std::size_t n = 0;
    for (auto at = err.find("[ashru_extractor] root "); at != std::string::npos;
         at = err.find("[ashru_extractor] root ", at + 1)) {
      ++n;
    }
    return n;
  };
  for (const bool absent : {true, false}) {
    SCOPED_TRACE(absent ? "no server" : "the model missing");
    forget_extraction_memory_for_testing();
    fake_.reset();
    const std::string item = add_root_patra(node_, "Teodan planned the trip.");
    ExtractionEnvironment gone = env_;
    if (absent) {
      gone.server.base_url = "http://127.0.0.1:" + std::to_string(zelva::testing::closed_loopback_port());
    } else {
      fake_.script("/api/generate", missing, -1);  // listed in /api/tags all the same
    }
    // Two minutes: a cycle every 5 s, and a wake-up between.
    ::testing::internal::CaptureStderr();
    const auto start = elapsed();
    while (elapsed() - start < 120s) {
      ASSERT_TRUE(run_extraction_cycle(pool_, gone).ok());
      ASSERT_TRUE(run_extraction_cycle(pool_, gone).ok());
      advance(5s);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines(err), 1u) << err;
    // Tries spaced by the waits growing from 5 s: at 0, 5, 15, 35 and 75 s.
    EXPECT_LE(fake_.requests_to("/api/generate").size(), 5u);
    EXPECT_LE(fake_.requests_to("/api/tags").size(), 5u);
    EXPECT_EQ(status_of(item), "offline");

    // The server serves again: the item is taken up once the store's wait is over.
    fake_.reset();
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 100 && status_of(item) != "extracted"; ++i) {
      ASSERT_TRUE(cycle().ok());
      advance(5s);
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status_of(item), "extracted");
  }
}

TEST_F(ExtractionWorkerTest, AQueueThatCannotBeReadEndsTheCycle) {
  pool_.close();
  auto done = cycle();
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().rfind("scan pending patras: ", 0), 0u) << done.error();
}

TEST_F(ExtractionWorkerTest, ModelChoiceStepsDownWhileMemoryIsShort) {
  struct Case {
    const char* configured;
    double total_gb, free_gb;
    const char* active;
  };
  const Case cases[] = {
      {"gemma3:1b", 16, 0.5, "gemma3:1b"},     // needs 1.5 GB: never checked
      {"gemma3:27b", 32, 12.0, "gemma3:12b"},  // 27b needs 20, 12b 10
      {"gemma3:27b", 32, 20.0, "gemma3:27b"},  // need plus one is enough
      {"gemma3:4b", 16, 5.0, "gemma3:4b"},    {"gemma3:4b", 16, 4.9, "gemma3:1b"},
      {"gemma3:4b", 16, 2.0, "gemma3:1b"},    // the last rung without a check
      {"llama3:8b", 64, 60.0, "llama3:8b"},   // outside the ladder: itself when it fits
      {"llama3:8b", 16, 4.0, "gemma3:1b"},    // else the ladder below its need
      {"gemma3:12b", 16, 0.0, "gemma3:12b"},  // no free figure: the installed 16 GB
      {"gemma3:27b", 16, 0.0, "gemma3:12b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_safe_model(c.configured, machine(c.total_gb, c.free_gb)), c.active)
        << c.configured << " with " << c.free_gb << " GB free";
  }
}

TEST_F(ExtractionWorkerTest, FallbackAndUpgradeAreEachReportedOnce) {
  listen();
  const auto plenty = machine(64, 40);
  const auto short_of = machine(32, 12);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(choose_safe_model("gemma3:27b", plenty), "gemma3:27b");  // first decision: no event
  EXPECT_EQ(choose_safe_model("gemma3:1b", short_of), "gemma3:1b");  // small: nothing recorded
  EXPECT_EQ(last_model_safety_state(), std::make_pair(std::string("gemma3:27b"), std::string("gemma3:27b")));
  EXPECT_TRUE(events().empty());

  EXPECT_EQ(choose_safe_model("gemma3:27b", short_of), "gemma3:12b");
  EXPECT_EQ(choose_safe_model("gemma3:27b", short_of), "gemma3:12b");  // same decision: no new event
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string line =
      "[ashru_extractor] hardware safety: 'gemma3:27b' (needs 19.0 GB) → 'gemma3:12b' (free RAM 12.0 GB, "
      "threshold 20.0 GB)\n";
  EXPECT_EQ(err, line + line);  // logged in every cycle that steps down

  EXPECT_EQ(choose_safe_model("gemma3:27b", plenty), "gemma3:27b");
  EXPECT_EQ(choose_safe_model("gemma3:27b", plenty), "gemma3:27b");

  const auto got = events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "model_safety_event");
  EXPECT_EQ(got[0].payload.dump(),
            R"({"kind":"fallback","chosen_tag":"gemma3:27b","active_tag":"gemma3:12b","available_ram_gb":12.0,)"
            R"("needed_ram_gb":20.0,"reason":"System is busy (12.0 GB free, 20.0 GB needed). ZELVA temporarily )"
            R"(switched to gemma3:12b for stability. Close some apps and we'll return to gemma3:27b automatically."})");
  EXPECT_EQ(got[1].payload["kind"], "upgrade");
  EXPECT_EQ(got[1].payload["active_tag"], "gemma3:27b");
  EXPECT_EQ(got[1].payload["reason"], "System has freed up (40.0 GB free) — back to gemma3:27b for full quality.");

  // Changing the configured tag while no fallback is in force: no event.
  EXPECT_EQ(choose_safe_model("gemma3:12b", plenty), "gemma3:12b");
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(ExtractionWorkerTest, CycleUsesTheSteppedDownModelAndTheFirstHandleStays) {
  listen();
  EXPECT_FALSE(set_extractor_app_handle([](const std::string&, const nlohmann::ordered_json&) { return ok(); }));
  set_settings("gemma3-27b", "Teodan");
  env_.machine_root = machine(32, 12);
  fake_.set_models({"gemma3:27b", "gemma3:12b", "nomic-embed-text:latest"});
  add_root_patra(node_, "Teodan planned the trip.");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(cycle().ok());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(generation_models(), (std::vector<std::string>{"gemma3:12b"}));
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].payload["kind"], "fallback");
}

TEST_F(ExtractionWorkerTest, AMissingConfiguredModelFallsBackToTheNearestInstalledOne) {
  listen();
  fake_.set_models({"gemma3:1b", "nomic-embed-text"});
  set_settings("gemma3-4b", "Teodan");
  const std::string a = add_root_patra(node_, "Teodan planned the trip.", "2026-01-01 10:00:00");
  ASSERT_TRUE(cycle().ok());
  const std::string b = add_root_patra(node_, "Mara booked the hotel.", "2026-01-01 10:00:01");
  ASSERT_TRUE(cycle().ok());

  EXPECT_EQ(status_of(a), "extracted");
  EXPECT_EQ(status_of(b), "extracted");
  EXPECT_EQ(generation_models(), (std::vector<std::string>{"gemma3:1b", "gemma3:1b"}));
  ASSERT_EQ(events().size(), 1u);  // announced once
  EXPECT_EQ(events()[0].payload["kind"], "fallback");
  EXPECT_EQ(events()[0].payload["chosen_tag"], "gemma3:4b");
  EXPECT_EQ(events()[0].payload["active_tag"], "gemma3:1b");
  EXPECT_EQ(events()[0].payload["reason"],
            "'gemma3:4b' is not installed in Ollama — ZELVA is using 'gemma3:1b' instead.");

  // The configured model arrives: it is used from now on, and said to be installed now.
  fake_.set_models({"gemma3:1b", "gemma3:4b", "nomic-embed-text"});
  add_root_patra(node_, "Teodan packed.", "2026-01-01 10:00:02");
  ASSERT_TRUE(cycle().ok());
  EXPECT_EQ(generation_models().back(), "gemma3:4b");
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[1].payload["kind"], "installed");
  EXPECT_EQ(events()[1].payload["active_tag"], "gemma3:4b");
  EXPECT_EQ(events()[1].payload["reason"], "gemma3:4b is installed now — ZELVA extracts with it from now on.");
}

TEST_F(ExtractionWorkerTest, WithoutAGenerationModelItemsWaitOfflineUntilOneIsPulled) {
  listen();
  fake_.set_models({"nomic-embed-text:latest"});
  const std::string a = add_root_patra(node_, "Teodan planned the trip.");
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(cycle().ok());
  const std::string none = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(none, "[ashru_extractor] root " + a +
                      ": offline (ollama_offline:no generation model installed on the model server)\n");
  EXPECT_EQ(status_of(a), "offline");
  EXPECT_TRUE(fake_.requests_to("/api/generate").empty());
  EXPECT_TRUE(events().empty());
  ::testing::internal::CaptureStderr();

  // The server lists the model but answers 404 for it (removed meanwhile): still waiting.
  fake_.set_models({"gemma3:4b", "nomic-embed-text:latest"});
  FakeReply missing;
  missing.status = 404;
  fake_.script("/api/generate", missing);
  ASSERT_TRUE(cycle().ok());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status_of(a), "offline");
  EXPECT_NE(
      err.find("[ashru_extractor] root " + a + ": offline (gemma_error:status 404 Not Found: scripted status 404)"),
      std::string::npos)
      << err;

  advance(kFirstServerWait);
  ASSERT_TRUE(cycle().ok());
  EXPECT_EQ(status_of(a), "extracted");
  EXPECT_EQ(generation_models().back(), "gemma3:4b");
}

TEST_F(ExtractionWorkerTest, InstalledWorkerExtractsOnItsOwnThread) {
  // Each finished cycle is announced, so the test waits for cycles, not time.
  std::mutex mu;
  std::condition_variable cv;
  int cycles = 0;
  const ExtractionEnvironment env = env_;
  set_extraction_cycle(
      [&](const storage::DbPool& pool, const std::atomic<bool>& /*stop*/) {
        auto s = run_extraction_cycle(pool, env);
        std::lock_guard lock(mu);
        ++cycles;
        cv.notify_all();
        return s;
      },
      std::chrono::milliseconds(1));
  const std::string item = add_root_patra(node_, "Teodan booked the hotel.");
  spawn_extractor(pool_);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return cycles >= 2; }));
  }
  reset_extractors_for_testing();  // the worker's thread has ended
  EXPECT_EQ(status_of(item), "extracted");
  EXPECT_EQ(fake_.requests_to("/api/generate").size(), 1u);
}

// The store's file moved away while a note waits, and back: the note is
// taken by the same worker, the store never opened again, within the pause
// of the file's return.
TEST_F(ExtractionWorkerTest, ANoteWaitingWhileTheStoreFileWasAwayIsTakenOnceItIsBack) {
  const std::string item = add_root_patra(node_, "Teodan booked the hotel.");
  const auto file = pool_.path();
  const auto away = file.parent_path() / "away.db";
  std::filesystem::rename(file, away);
  install_extraction_worker(env_, std::chrono::milliseconds(5));
  spawn_extractor(pool_);
  // While away: the worker waits, and nothing makes the file again.
  EXPECT_FALSE(has_extractor(file));
  EXPECT_EQ(extractor_threads_running(), 1u);
  std::filesystem::rename(away, file);
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (status_of(item) != "extracted" && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(status_of(item), "extracted");
  EXPECT_TRUE(has_extractor(file));
  reset_extractors_for_testing();
}

TEST_F(ExtractionWorkerTest, ABusyServerLeavesItemsOfflineUntilItAnswersTriedAfterGrowingWaits) {
  struct Case {
    FakeReply reply;
    std::string logged;  // what the item's wait is logged with
  };
  std::vector<Case> cases;
  // Real servers answer 503 while busy and 500 when the model does not fit in memory.
  for (int status : {503, 500, 502, 504}) {
    cases.push_back({status_reply(status), "gemma_error:status " + std::to_string(status) + " " +
                                               std::string(platform::reason_phrase(status)) + ": scripted status " +
                                               std::to_string(status)});
  }
  // A reply the server broke: the body is not an object with a `response` text.
  const auto broken = [](std::string body) {
    FakeReply r;
    r.body = std::move(body);
    return r;
  };
  cases.push_back({broken(R"({"model":"gemma3:4b","response":"{\"groups\": [)"), "gemma_error:json: "});
  cases.push_back({broken("<html><body><h1>502 Bad Gateway</h1></body></html>"), "gemma_error:json: "});
  cases.push_back({broken(R"({"error":"unexpected server error"})"), "gemma_error:json: missing field `response`"});
  cases.push_back(
      {broken(R"({"response":{"groups":[]}})"), "gemma_error:json: field `response`: expected a string, got object"});
  for (const Case& c : cases) {
    const std::string item = add_root_patra(node_, "Teodan planned the trip.");
    fake_.script("/api/generate", c.reply, 2);
    const auto tries = [&] { return fake_.requests_to("/api/generate").size(); };
    const auto before = tries();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(cycle().ok());
    EXPECT_EQ(status_of(item), "offline") << c.logged;
    // Wake-ups before the wait is over send nothing, however many.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(cycle().ok());
    EXPECT_EQ(tries(), before + 1) << c.logged;
    // The item waits twice the store's first wait.
    advance(kFirstServerWait);
    ASSERT_TRUE(cycle().ok());
    EXPECT_EQ(tries(), before + 1) << c.logged;
    advance(kFirstServerWait);
    ASSERT_TRUE(cycle().ok());
    EXPECT_EQ(status_of(item), "offline") << c.logged;
    EXPECT_EQ(tries(), before + 2) << c.logged;
    // The next wait is twice as long.
    advance(2 * kFirstServerWait);
    ASSERT_TRUE(cycle().ok());
    EXPECT_EQ(tries(), before + 2) << c.logged;
    advance(2 * kFirstServerWait);
    ASSERT_TRUE(cycle().ok());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status_of(item), "extracted") << c.logged;
    // The server's own reason is kept.
    EXPECT_NE(err.find("[ashru_extractor] root " + item + ": offline (" + c.logged), std::string::npos) << err;
    EXPECT_EQ(int_of("SELECT COUNT(*) FROM zelva_patra WHERE parent_patra_id = ?", {item}), 1) << c.logged;
  }
}

TEST_F(ExtractionWorkerTest, EightItemsOutlastTwoMinutesOfABusyServer) {
  std::vector<std::string> items;
  for (int i = 0; i < 8; ++i) {
    items.push_back(add_root_patra(node_, "Note " + std::to_string(i) + " about the garden.",
                                   fmt::format("2026-01-01 10:00:{:02}", i)));
  }
  fake_.script("/api/generate", status_reply(503), -1);
  ::testing::internal::CaptureStderr();
  // A cycle every 5 s, and a wake-up between (new notes arriving elsewhere).
  while (elapsed() < 120s) {
    ASSERT_TRUE(cycle().ok());
    ASSERT_TRUE(cycle().ok());
    advance(5s);
  }
  const auto busy_tries = fake_.requests_to("/api/generate").size();
  EXPECT_LE(busy_tries, 12u);  // spaced by time: 120 s of waits growing from 5 s
  for (const auto& item : items) EXPECT_NE(status_of(item), "failed") << item;

  fake_.reset();  // healthy again
  for (int i = 0; i < 200 && int_of("SELECT COUNT(*) FROM zelva_patra WHERE extraction_status = 'extracted' AND "
                                    "is_root = 1") < 8;
       ++i) {
    ASSERT_TRUE(cycle().ok());
    advance(5s);
  }
  ::testing::internal::GetCapturedStderr();
  for (const auto& item : items) EXPECT_EQ(status_of(item), "extracted") << item;
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM zelva_patra WHERE extraction_status = 'failed'"), 0);
}

TEST_F(ExtractionWorkerTest, AnItemFailsOnlyAfterItsServerErrorsLastedTheLimitAndComesBackAtTheNextStart) {
  const std::string item = add_root_patra(node_, "Teodan planned the trip.", "2026-01-01 10:00:00");
  FakeReply memory = status_reply(500);
  memory.body = R"j({"error":"model requires more system memory (5.6 GiB) than is available (3.1 GiB)"})j";
  fake_.script("/api/generate", memory, -1);

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(cycle().ok());
  // Tried again and again for just under the limit: it keeps waiting.
  while (elapsed() + 1min < kServerErrorLimit) {
    advance(1min);
    ASSERT_TRUE(cycle().ok());
    ASSERT_EQ(status_of(item), "offline") << elapsed().count();
  }
  const auto tries = fake_.requests_to("/api/generate").size();
  EXPECT_LE(tries, 16u);  // the waits grew up to five minutes
  EXPECT_GE(tries, 6u);
  // Once its errors have lasted the limit, the next try that fails fails it.
  advance(10min);
  ASSERT_TRUE(cycle().ok());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status_of(item), "failed");
  EXPECT_EQ(int_of("SELECT failed_by_server FROM zelva_patra WHERE id = ?", {item}), 1);
  EXPECT_NE(err.find("[ashru_extractor] root " + item +
                     ": failed (gemma_error:status 500 Internal Server Error: model requires more system memory "
                     "(5.6 GiB) than is available (3.1 GiB))"),
            std::string::npos)
      << err;

  // Nothing takes it up again in this run, healthy server or not.
  fake_.reset();
  advance(1h);
  ASSERT_TRUE(cycle().ok());
  EXPECT_EQ(status_of(item), "failed");
  EXPECT_TRUE(fake_.requests_to("/api/generate").empty());

  // The next start of the program does.
  forget_extraction_memory_for_testing();
  ASSERT_TRUE(cycle().ok());
  EXPECT_EQ(status_of(item), "extracted");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM zelva_patra WHERE failed_by_server IS NOT NULL"), 0);
}

TEST_F(ExtractionWorkerTest, AHungServerIsNamedAsSuchAndOtherItemsGoOnMeanwhile) {
  const std::string item = add_root_patra(node_, "Teodan planned the trip.", "2026-01-01 10:00:00");
  const std::string later = add_root_patra(node_, "Mara booked the hotel.", "2026-01-01 10:00:01");
  FakeReply hung;
  hung.delay_before_headers = 30s;
  fake_.script("/api/generate", hung, 1);
  ExtractionEnvironment env = env_;
  env.server = fake_.model_server(300ms);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(run_extraction_cycle(pool_, env).ok());
  fake_.release_delays();
  EXPECT_EQ(status_of(item), "offline");
  EXPECT_EQ(status_of(later), "pending");  // waits behind the hung server
  advance(kFirstServerWait);
  // The hung item waits out its own wait; the later one is taken meanwhile.
  fake_.script("/api/generate", status_reply(503), 1);
  ASSERT_TRUE(run_extraction_cycle(pool_, env).ok());
  EXPECT_EQ(status_of(later), "offline");
  advance(2 * kLongestServerWait);
  ASSERT_TRUE(run_extraction_cycle(pool_, env).ok());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status_of(item), "extracted");
  EXPECT_EQ(status_of(later), "extracted");
  EXPECT_NE(err.find("[ashru_extractor] root " + item + ": offline (gemma_error:no reply within 300 ms: "),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("ollama_offline"), std::string::npos) << err;
}

TEST_F(ExtractionWorkerTest, OnlyAnAnswerThatCannotBeUsedFailsAtOnce) {
  // No server at all is never a reason to give up on an item.
  const std::string waiting = add_root_patra(node_, "Teodan planned the trip.", "2026-01-01 10:00:00");
  ExtractionEnvironment gone = env_;
  gone.server.base_url = "http://127.0.0.1:1";
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(run_extraction_cycle(pool_, gone).ok());
    advance(kServerErrorLimit);
  }
  EXPECT_EQ(status_of(waiting), "offline");
  ASSERT_TRUE(cycle().ok());
  EXPECT_EQ(status_of(waiting), "extracted");

  // A request the server refuses for good.
  const std::string refused = add_root_patra(node_, "Mara booked the hotel.");
  fake_.script("/api/generate", status_reply(400));
  ASSERT_TRUE(cycle().ok());
  // A well-formed reply whose `response` text the extraction cannot use.
  const std::string unusable = add_root_patra(node_, "Teodan packed the car.");
  FakeReply prose;
  prose.body = R"({"model":"gemma3:4b","response":"I would rather talk about the weather.","done":true})";
  fake_.script("/api/generate", prose);
  ASSERT_TRUE(cycle().ok());
  EXPECT_EQ(status_of(unusable), "failed");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status_of(refused), "failed");
  EXPECT_NE(err.find("[ashru_extractor] root " + refused +
                     ": failed (gemma_error:status 400 Bad Request: scripted status 400)"),
            std::string::npos)
      << err;
}

TEST_F(ExtractionWorkerTest, ChildItemsWhoseEmbeddingFailedGetItOnceTheServerIsBack) {
  const std::string item =
      add_root_patra(node_, "Teodan planted tomatoes in the garden.\n\nMara repaired the old bicycle.");
  // Every embedding of this extraction fails: the routing text's and the child items'.
  fake_.script("/api/embeddings", status_reply(500), 4);
  // So does the back-fill's first try in the same cycle: it stops there.
  fake_.script("/api/embeddings", status_reply(503), 1);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(cycle().ok());
  EXPECT_EQ(status_of(item), "extracted");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM zelva_patra WHERE parent_patra_id = ? AND text_embedding IS NULL", {item}), 2);

  // The back-fill waits before it asks again.
  const auto asked = fake_.requests_to("/api/embeddings").size();
  ASSERT_TRUE(cycle().ok());
  EXPECT_EQ(fake_.requests_to("/api/embeddings").size(), asked);

  // The embedding request drops the connection; then the server recovers.
  FakeReply dropped;
  dropped.close_mid_body = true;
  fake_.script("/api/embeddings", dropped);
  advance(kFirstPassWait);
  ASSERT_TRUE(cycle().ok());
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM zelva_patra WHERE parent_patra_id = ? AND text_embedding IS NULL", {item}), 2);
  advance(2 * kFirstPassWait);
  ASSERT_TRUE(cycle().ok());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM zelva_patra WHERE parent_patra_id = ? AND text_embedding IS NULL", {item}), 0);
  auto rows = pool_.query("SELECT id, text_embedding FROM zelva_patra WHERE parent_patra_id = ?", {item});
  ASSERT_TRUE(rows.ok());
  for (const auto& row : rows->rows) {
    const std::string child = storage::as_text(row[0]).value_or("");
    EXPECT_EQ(decode_f32_blob(storage::as_blob(row[1]).value_or(storage::Blob())), embedding_of(opened_text(child)));
  }

  // Search finds the item by its children.
  auto hits = server::smart_cosine_search(pool_, "tomatoes garden", std::nullopt, server_);
  ASSERT_TRUE(hits.ok()) << hits.error();
  ASSERT_FALSE(hits->empty());
  EXPECT_EQ(hits->front().id, item);

  // Once none is missing, later cycles do not look again.
  const auto embeds = fake_.requests_to("/api/embeddings").size();
  ASSERT_TRUE(cycle().ok());
  EXPECT_EQ(fake_.requests_to("/api/embeddings").size(), embeds);
}

TEST_F(ExtractionWorkerTest, AHungEmbeddingCostsOneTimeOutPerTryAndTheItemIsExtractedOnceItAnswers) {
  ASSERT_TRUE(cycle().ok());  // the node's description embedding, before any item
  // A server that takes several requests at once, so that each one asked for reaches it.
  FakeModelServer::Options options;
  options.workers = 8;
  FakeModelServer hanging(options);
  ExtractionEnvironment hung_env = env_;
  hung_env.server = hanging.model_server();
  hung_env.server.embed_timeout = 1s;
  FakeReply hung;
  hung.delay_before_headers = 60s;
  // The embeddings answered before they hang: none (the first group's routing
  // text hangs), one (its source text hangs), two (the second group's routing text).
  for (int answered : {0, 1, 2}) {
    SCOPED_TRACE(answered);
    const std::string item =
        add_root_patra(node_, "Teodan planted tomatoes in the garden.\n\nMara repaired the old bicycle.");
    // A node without a description embedding: the cycle's description pass is not run after the time-out.
    add_node("Garden " + std::to_string(answered));
    hanging.reset();
    if (answered > 0) hanging.script("/api/embeddings", FakeReply{}, answered);
    hanging.script("/api/embeddings", hung, -1);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(run_extraction_cycle(pool_, hung_env).ok());
    hanging.release_delays();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // No embedding is asked for after the one that went unanswered.
    EXPECT_EQ(hanging.requests_to("/api/embeddings").size(), static_cast<std::size_t>(answered) + 1);
    EXPECT_EQ(status_of(item), "offline");
    EXPECT_EQ(int_of("SELECT COUNT(*) FROM zelva_patra WHERE parent_patra_id = ?", {item}), 0);
    EXPECT_NE(err.find("[ashru_extractor] root " + item + ": offline (embed_error:no reply within 1 s: "),
              std::string::npos)
        << err;

    // Once the store's wait is over, the next cycle (the item still resting)
    // sends the server nothing, not even a back-fill's request.
    advance(kFirstServerWait);
    ASSERT_TRUE(run_extraction_cycle(pool_, hung_env).ok());
    EXPECT_EQ(hanging.requests_to("/api/embeddings").size(), static_cast<std::size_t>(answered) + 1);
    EXPECT_EQ(hanging.requests_to("/api/generate").size(), 1u);

    // The server answers again: once the item's wait is over, it is filed
    // with both groups, each embedded.
    ASSERT_TRUE(cycle().ok());
    EXPECT_EQ(status_of(item), "offline");  // still waiting
    advance(2 * kLongestServerWait);
    ASSERT_TRUE(cycle().ok());
    EXPECT_EQ(status_of(item), "extracted");
    EXPECT_EQ(
        int_of("SELECT COUNT(*) FROM zelva_patra WHERE parent_patra_id = ? AND text_embedding IS NOT NULL", {item}), 2);
    EXPECT_EQ(int_of("SELECT COUNT(*) FROM zelva_graha WHERE desc_embedded IS NULL"), 0);
  }
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM zelva_patra WHERE failed_by_server IS NOT NULL"), 0);
}

TEST_F(ExtractionWorkerTest, NoInstalledModelAboveWhatMemoryAllowsIsUsed) {
  env_.machine_root = machine(8, 3);  // 3 GiB free: only gemma3:1b fits
  // A model outside the ladder, too large too, is no less installed.
  fake_.set_model_details("llama3:70b", {.size = 42'949'672'960, .family = "", .generates = true});
  for (const char* large : {"llama3:70b", "gemma3:27b"}) {
    SCOPED_TRACE(large);
    reset_model_safety_for_testing();
    forget_extraction_memory_for_testing();
    fake_.reset();
    {
      std::lock_guard lock(events_mu_);
      events_.clear();
    }
    listen();
    fake_.set_models({large, "nomic-embed-text:latest"});
    const std::string item = add_root_patra(node_, std::string("Teodan planned the trip with ") + large + ".");
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(cycle().ok());
    const std::string err = ::testing::internal::GetCapturedStderr();
    // A model is installed, only too large: said so, once, not at every cycle.
    EXPECT_EQ(err.find("no generation model installed"), std::string::npos) << err;
    const std::string line = "[ashru_extractor] root " + item +
                             ": offline (ollama_offline:no installed generation model fits in the memory free now; "
                             "items wait until one does)\n";
    std::size_t lines = 0;
    for (auto at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << err;
    EXPECT_EQ(status_of(item), "offline");
    EXPECT_TRUE(fake_.requests_to("/api/generate").empty());
    ASSERT_EQ(events().size(), 1u);  // said once; the model to pull only in the reason
    EXPECT_EQ(events()[0].payload.dump(),
              R"({"kind":"cannot_run","chosen_tag":"gemma3:4b","active_tag":null,"available_ram_gb":3.0,)"
              R"("needed_ram_gb":5.0,"reason":"No installed model can be used with 3.0 GB free. Pull gemma3:1b so )"
              R"(that ZELVA can extract your notes."})");

    // The model to pull arrives.
    fake_.set_models({large, "gemma3:1b", "nomic-embed-text:latest"});
    ASSERT_TRUE(cycle().ok());
    EXPECT_EQ(status_of(item), "extracted");
    EXPECT_EQ(generation_models(), (std::vector<std::string>{"gemma3:1b"}));
  }
}

TEST_F(ExtractionWorkerTest, TheModelChosenInSetUpIsTheOneExtractionAsksFor) {
  env_.data_dir = home_.data_dir();
  env_.machine_root = machine(32, 24);
  set_settings("gemma3-4b", "Teodan");
  fake_.set_models({"gemma3:4b", "gemma3:12b", "nomic-embed-text:latest"});
  ASSERT_TRUE(save_chosen_model(home_.data_dir(), "gemma3:12b").ok());
  EXPECT_EQ(read_chosen_model(home_.data_dir()), "gemma3:12b");
  add_root_patra(node_, "Teodan planned the trip.");
  ASSERT_TRUE(cycle().ok());
  EXPECT_EQ(generation_models(), (std::vector<std::string>{"gemma3:12b"}));
}

// The set-up's progress events, in order.
class Stages : public platform::EventEmitter {
 public:
  Status emit(const std::string&, const nlohmann::ordered_json& payload) override {
    all.push_back(payload);
    last = payload;
    return ok();
  }
  std::vector<nlohmann::ordered_json> all;
  nlohmann::ordered_json last;
};

// An engine set-up on the worker's data folder, model server and machine.
EngineSetup ExtractionWorkerTest::set_up_like_the_worker() const {
  EngineSetup setup;
  setup.data_dir = env_.data_dir;
  setup.log_dir = home_.home() / "state";
  setup.server = env_.server;
  setup.machine_root = env_.machine_root;
  return setup;
}

// The set-up ends "done" for an installed model of any name (the page's
// chooser hands its choice of an installed model to the set-up too): the
// worker then asks for that very model, with no step-down and no notice.
TEST_F(ExtractionWorkerTest, TheModelASetUpEndsWithIsTheOneExtractionAsksFor) {
  listen();
  env_.data_dir = home_.data_dir();
  env_.machine_root = machine(32, 16);
  set_settings("gemma3-4b", "Teodan");
  const EngineSetup setup = set_up_like_the_worker();
  for (const std::string tag : {"gemma3:4b-it-qat", "llama3.2:3b", "gemma3:12b"}) {
    fake_.set_models({tag, "nomic-embed-text:latest"});
    auto stages = std::make_shared<Stages>();
    run_engine_bootstrap(stages, tag, setup);
    EXPECT_EQ(stages->last.dump(), R"({"model":")" + tag + R"(","stage":"done"})");
    const std::string item = add_root_patra(node_, "Teodan planned the trip with " + tag + ".");
    ASSERT_TRUE(cycle().ok());
    EXPECT_EQ(status_of(item), "extracted") << tag;
    EXPECT_EQ(generation_models().back(), tag);
    EXPECT_EQ(last_extraction_model(), tag);
  }
  EXPECT_TRUE(events().empty());
}

// A model chosen despite the memory warning: the set-up pulls and records
// it, but its "done" names the installed model extraction steps down to, or,
// when none can run, it ends "failed" with the reason and never "done".
TEST_F(ExtractionWorkerTest, ASetUpOfAModelTooLargeForFreeMemoryIsDoneOnlyWithTheModelExtractionRuns) {
  listen();
  env_.data_dir = home_.data_dir();
  env_.machine_root = machine(16, 6);  // 12b needs 10 GB free, 4b 5 GB
  set_settings("gemma3-4b", "Teodan");
  const EngineSetup setup = set_up_like_the_worker();
  const auto set_up = [&](const std::string& tag) {
    auto stages = std::make_shared<Stages>();
    run_engine_bootstrap(stages, tag, setup);
    return stages->all;
  };

  // A smaller model installed: "done" names it, and the worker asks for it.
  fake_.set_models({"gemma3:4b", "nomic-embed-text:latest"});
  auto got = set_up("gemma3:12b");
  EXPECT_TRUE(model_installed("gemma3:12b", fake_.models()));
  EXPECT_EQ(read_chosen_model(home_.data_dir()), "gemma3:12b");
  EXPECT_EQ(got.back().dump(), R"({"model":"gemma3:4b","stage":"done"})");
  EXPECT_EQ(last_extraction_model(), "gemma3:4b");  // what the status names until a cycle runs
  const std::string first = add_root_patra(node_, "Teodan planned the trip.");
  ASSERT_TRUE(cycle().ok());
  EXPECT_EQ(status_of(first), "extracted");
  EXPECT_EQ(generation_models(), (std::vector<std::string>{"gemma3:4b"}));
  ASSERT_EQ(events().size(), 1u);  // the set-up's step-down, told once
  EXPECT_EQ(events()[0].payload["chosen_tag"], "gemma3:12b");
  EXPECT_EQ(events()[0].payload["active_tag"], "gemma3:4b");

  // Only the chosen model installed: no "done"; the reason names what to pull.
  fake_.set_models({"nomic-embed-text:latest"});
  got = set_up("gemma3:12b");
  for (const auto& event : got) EXPECT_NE(event["stage"], "done") << event.dump();
  EXPECT_EQ(got.back().dump(),
            R"({"message":"No installed model can be used with 6.0 GB free. Pull gemma3:4b so that ZELVA can )"
            R"(extract your notes.","stage":"failed"})");
  EXPECT_EQ(read_chosen_model(home_.data_dir()), "gemma3:12b");
  EXPECT_EQ(last_extraction_model(), std::nullopt);
  const std::string second = add_root_patra(node_, "Mara booked the hotel.");
  ASSERT_TRUE(cycle().ok());
  EXPECT_EQ(status_of(second), "offline");
  EXPECT_EQ(generation_models().size(), 1u);

  // Once memory allows it, the chosen model extracts.
  env_.machine_root = machine(32, 24);
  ASSERT_TRUE(cycle().ok());
  EXPECT_EQ(status_of(second), "extracted");
  EXPECT_EQ(generation_models().back(), "gemma3:12b");
}

TEST_F(ExtractionWorkerTest, OnlyALargerModelInstalledWithMemoryToSpareExtracts) {
  listen();
  env_.machine_root = machine(32, 16);
  set_settings("gemma3-4b", "Teodan");  // nothing chosen: the store's default
  fake_.set_models({"gemma3:12b", "nomic-embed-text:latest"});
  const std::string item = add_root_patra(node_, "Teodan planned the trip.");
  ASSERT_TRUE(cycle().ok());
  EXPECT_EQ(status_of(item), "extracted");
  EXPECT_EQ(generation_models(), (std::vector<std::string>{"gemma3:12b"}));
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].payload["active_tag"], "gemma3:12b");
  EXPECT_EQ(events()[0].payload["reason"],
            "'gemma3:4b' is not installed in Ollama — ZELVA is using 'gemma3:12b' instead.");

  // Memory short of 12b: nothing it could run; the notice names what fits.
  env_.machine_root = machine(32, 6);
  const std::string later = add_root_patra(node_, "Mara booked the hotel.");
  ASSERT_TRUE(cycle().ok());
  EXPECT_EQ(status_of(later), "offline");
  EXPECT_EQ(last_extraction_model(), std::nullopt);
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[0].payload["kind"], "substitute");  // a larger model is no step down
  // The chosen model stays named; the model to pull is only in the reason.
  EXPECT_EQ(events()[1].payload["kind"], "cannot_run");
  EXPECT_EQ(events()[1].payload["chosen_tag"], "gemma3:4b");
  EXPECT_TRUE(events()[1].payload["active_tag"].is_null());
  EXPECT_EQ(events()[1].payload["reason"],
            "No installed model can be used with 6.0 GB free. Pull gemma3:4b so that ZELVA can extract your notes.");
}

TEST_F(ExtractionWorkerTest, FullCyclesFollowEachOtherWithoutPausesAndNewItemsWakeTheWorker) {
  for (int i = 0; i < 200; ++i) {
    add_root_patra(node_, "Note " + std::to_string(i) + " about the garden.",
                   fmt::format("2026-01-01 10:{:02}:{:02}", i / 60, i % 60));
  }
  std::mutex mu;
  std::condition_variable cv;
  int cycles = 0;
  const ExtractionEnvironment env = env_;
  // A pause this long would outlast the test: every cycle must follow at once.
  set_extraction_cycle(
      [&](const storage::DbPool& pool, const std::atomic<bool>& /*stop*/) {
        auto s = run_extraction_cycle(pool, env);
        std::lock_guard lock(mu);
        ++cycles;
        cv.notify_all();
        return s;
      },
      std::chrono::hours(1));
  const auto waiting = [&] {
    return int_of("SELECT COUNT(*) FROM zelva_patra WHERE extraction_status IN ('pending', 'offline')").value_or(-1);
  };
  spawn_extractor(pool_);
  {
    std::unique_lock lock(mu);
    // 200 items, five per cycle, then one cycle that finds nothing.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(120), [&] { return cycles >= 41; })) << cycles;
  }
  EXPECT_EQ(waiting(), 0);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM zelva_patra WHERE extraction_status = 'extracted' AND is_root = 1"), 200);

  // The worker pauses now; a new item wakes it.
  tree::NewNode later{.nabha_id = nabha_id_, .parent_id = node_, .depth = 1, .name = "Later"};
  later.item = tree::NewItem{.text = "Mara booked the hotel.", .display_name = "Later", .tokens = 5};
  const auto placed = tree::insert_node(pool_, later);
  ASSERT_TRUE(placed.ok()) << placed.error();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return cycles >= 42; })) << cycles;
  }
  EXPECT_EQ(status_of(placed->item_id), "extracted");
}

// An item corrected while it waited is never sent, nor the child items of a
// corrected item back-filled: only the correction is extracted.
TEST_F(ExtractionWorkerTest, ACorrectedItemIsNeverSent) {
  fake_.script("/api/generate", status_reply(503));
  const std::string old = add_root_patra(node_, "Teodan booked the Lisbon hotel.");
  ASSERT_TRUE(cycle().ok());
  ASSERT_EQ(status_of(old), "offline");

  const std::string correction = add_root_patra(node_, "Teodan booked the Porto hotel.");
  ASSERT_TRUE(pool_.execute("UPDATE zelva_patra SET supersedes_patra_id = ? WHERE id = ?", {old, correction}).ok());
  // A child of the corrected item, stored without its embedding.
  auto sealed = storage::encrypt_content("Lisbon hotel booked.");
  ASSERT_TRUE(sealed.ok());
  ASSERT_TRUE(pool_
                  .execute("INSERT INTO zelva_patra (id, graha_id, raw_text, parent_patra_id, is_root, "
                           "extraction_status) VALUES ('child_of_old', ?, ?, ?, 0, 'extracted')",
                           {node_, *sealed, old})
                  .ok());
  // The server serves again; as at a new start, the child back-fill looks for children without embeddings.
  forget_extraction_memory_for_testing();
  fake_.reset();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(cycle().ok());
    advance(kLongestServerWait * 2);
  }
  EXPECT_EQ(status_of(correction), "extracted");
  EXPECT_EQ(status_of(old), "offline");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM zelva_patra WHERE id = 'child_of_old' AND text_embedding IS NULL"), 1);
  for (const auto& r : fake_.requests()) EXPECT_EQ(r.body.find("Lisbon"), std::string::npos) << r.path;
}

// An item corrected while the model works on it has nothing filed: the
// answer that comes after the correction is dropped, and nothing of the old
// text is found, listed or counted.
TEST_F(ExtractionWorkerTest, AnItemCorrectedDuringItsExtractionHasNothingFiled) {
  const std::string old = add_root_patra(node_, "He booked the Lisbon hotel.");
  FakeReply held;
  held.delay_before_headers = 10min;
  fake_.script("/api/generate", held);
  ::testing::internal::CaptureStderr();
  std::thread worker([&] { EXPECT_TRUE(cycle().ok()); });
  ASSERT_TRUE(fake_.wait_for_holding(1));
  const std::string correction = add_root_patra(node_, "He booked the Porto hotel.");
  ASSERT_TRUE(pool_.execute("UPDATE zelva_patra SET supersedes_patra_id = ? WHERE id = ?", {old, correction}).ok());
  fake_.release_delays();
  worker.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM zelva_patra WHERE parent_patra_id = ?", {old}), 0);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM zelva_ashru"), 0);
  EXPECT_NE(status_of(old), "extracted");
  EXPECT_NE(err.find("[ashru_extractor] root " + old + ": corrected during its extraction; nothing filed from it"),
            std::string::npos)
      << err;
  // The correction is extracted as any item.
  ASSERT_TRUE(cycle().ok());
  EXPECT_EQ(status_of(correction), "extracted");
  EXPECT_GT(int_of("SELECT COUNT(*) FROM zelva_ashru"), 0);
}

// A note that met no server waits, the clock standing still, until a look at
// the server's models finds it answering: then it is taken at once.
TEST_F(ExtractionWorkerTest, ANoteWaitingForAnAbsentServerIsTakenOnceALookFindsIt) {
  const int port = zelva::testing::closed_loopback_port();
  ExtractionEnvironment env = env_;
  env.server.base_url = "http://127.0.0.1:" + std::to_string(port);
  const std::string item = add_root_patra(node_, "Teodan booked the hotel.");
  ASSERT_TRUE(run_extraction_cycle(pool_, env).ok());
  ASSERT_EQ(status_of(item), "offline");
  ASSERT_TRUE(run_extraction_cycle(pool_, env).ok());
  EXPECT_EQ(status_of(item), "offline");

  // The server comes up at its address; the watch sees it.
  FakeModelServer::Options options;
  options.port = port;
  FakeModelServer appeared(options);
  ExtractionModelWatching how;
  how.server = env.server;
  how.machine_root = env.machine_root;
  ASSERT_TRUE(look_at_extraction_model(how).has_value());
  ASSERT_TRUE(run_extraction_cycle(pool_, env).ok());
  EXPECT_EQ(status_of(item), "extracted");
  EXPECT_EQ(appeared.requests_to("/api/generate").size(), 1u);
}

// Models outside the ladder: an embedding model (by its family, or by its
// refusal when asked) and one larger than free memory allows (by its listed
// size) are never chosen; the note waits, and is taken once a model that can
// run is there.
TEST_F(ExtractionWorkerTest, AModelThatCannotGenerateOrDoesNotFitIsNeverChosenAndTheNoteWaits) {
  env_.machine_root = machine(16, 8);
  fake_.set_model_details("all-minilm:latest", {.size = 45'000'000, .family = "bert", .generates = false});
  fake_.set_model_details("llama3:70b", {.size = 42'500'000'000, .family = "llama"});
  fake_.set_model_details("mystery:latest", {.size = 1'000'000'000, .family = "mystery", .generates = false});
  std::vector<std::string> models = {"all-minilm:latest", "llama3:70b", "nomic-embed-text:latest"};
  fake_.set_models(models);
  const std::string item = add_root_patra(node_, "Teodan booked the hotel.");
  const auto cycles = [&] {
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(cycle().ok());
      advance(kLongestServerWait);
    }
  };
  cycles();
  EXPECT_TRUE(fake_.requests_to("/api/generate").empty());
  EXPECT_EQ(status_of(item), "offline");

  // One the list does not mark refuses when asked: the note waits, the model is not asked again.
  models.emplace_back("mystery:latest");
  fake_.set_models(models);
  cycles();
  EXPECT_EQ(generation_models(), std::vector<std::string>{"mystery:latest"});
  EXPECT_EQ(status_of(item), "offline");
  EXPECT_EQ(models_refusing_to_generate(), std::vector<std::string>{"mystery:latest"});

  models.emplace_back("gemma3:1b");
  fake_.set_models(models);
  cycles();
  EXPECT_EQ(status_of(item), "extracted");
  EXPECT_EQ(generation_models().back(), "gemma3:1b");
}

}  // namespace
}  // namespace zelva::ai

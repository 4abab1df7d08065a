// Leaving ends the person's extraction before the answer: a sign-out or a
// wipe in the middle of a cycle, with notes waiting and a slow model, leaves
// no worker running and no generation request starting after it answers; a
// generation under way is cut off rather than waited for.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "ai/extraction_worker.h"
#include "ai/extractor_registry.h"
#include "fakes/fake_model_server.h"
#include "identity/session_persistence.h"
#include "storage/content_cipher.h"
#include "storage/store_lifecycle.h"
#include "tree/store_commands.h"
#include "tree/tree_fixture.h"

namespace zelva::tree {
namespace {

using namespace std::chrono_literals;
using testing::TreeTest;

class LeavingTest : public TreeTest {
 protected:
  void TearDown() override {
    ai::reset_extractors_for_testing();
    ai::forget_extraction_memory_for_testing();
  }
};

// The two ways a person leaves, each for a person of their own.
struct Leaving {
  const char* what;
  const char* subject;
  std::function<void(AppState&)> leave;
};
const Leaving kLeavings[] = {
    {"sign-out", "1001", [](AppState& state) { identity::sign_out(state); }},
    {"wipe", "1002",
     [](AppState& state) {
       auto wiped = wipe_and_clean_all_zelvas(state);
       EXPECT_TRUE(wiped.ok()) << wiped.error();
     }},
};

TEST_F(LeavingTest, SignOutAndWipeEndTheExtractionBeforeTheyAnswer) {
  constexpr int kNotes = 12;
  for (const Leaving& c : kLeavings) {
    SCOPED_TRACE(c.what);
    open_new_store(sign_in(c.subject), c.what);
    const std::string node = insert_node(insert_nabha("personal"), std::nullopt, 0, 1);
    for (int i = 0; i < kNotes; ++i) {
      auto sealed = storage::encrypt_content("Teodan booked hotel number " + std::to_string(i) + ".");
      ASSERT_TRUE(sealed.ok()) << sealed.error();
      ASSERT_TRUE(store()
                      .execute("INSERT INTO zelva_patra (id, graha_id, raw_text) VALUES (?, ?, ?)",
                               {"p_" + std::to_string(i), node, *sealed})
                      .ok());
    }

    // Each generation takes a while: the leaving comes in the middle of a cycle.
    zelva::testing::FakeModelServer fake;
    zelva::testing::FakeReply slow;
    slow.delay_before_headers = 150ms;
    fake.script("/api/generate", slow, -1);
    ai::ExtractionEnvironment env;
    env.server = fake.model_server(30s);
    ai::install_extraction_worker(env, 1h);
    ai::spawn_extractor(store());
    const auto generations = [&] { return fake.requests_to("/api/generate").size(); };
    for (int i = 0; i < 3000 && generations() < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(generations(), 2u);

    c.leave(*state_);
    const std::size_t sent = generations();
    // Every worker has ended: nothing can start a request any more.
    EXPECT_EQ(ai::extractor_threads_running(), 0u);
    EXPECT_EQ(ai::extractor_count(), 0u);
    EXPECT_LT(sent, static_cast<std::size_t>(kNotes));
    fake.release_delays();
    EXPECT_EQ(generations(), sent);
    ai::reset_extractors_for_testing();
  }
}

// The model server holds the generation of the one waiting note: the leaving
// cuts it off and answers while the server still holds it, and the note is
// left waiting as it was, neither failed nor marked offline.
TEST_F(LeavingTest, SignOutAndWipeCutOffTheGenerationUnderWay) {
  for (const Leaving& c : kLeavings) {
    SCOPED_TRACE(c.what);
    const bool store_stays = c.what == std::string_view("sign-out");  // the note can be read afterwards
    open_new_store(sign_in(c.subject), c.what);
    const std::string node = insert_node(insert_nabha("personal"), std::nullopt, 0, 1);
    auto sealed = storage::encrypt_content("Teodan booked the hotel.");
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    ASSERT_TRUE(
        store().execute("INSERT INTO zelva_patra (id, graha_id, raw_text) VALUES ('p_0', ?, ?)", {node, *sealed}).ok());
    std::optional<storage::DbPool> pool;
    if (store_stays) pool = store();

    // The hold and the time-out only bound a broken test: a leaving that
    // waited for the reply would answer only once the hold had ended.
    zelva::testing::FakeModelServer fake;
    zelva::testing::FakeReply held;
    held.delay_before_headers = 2min;
    fake.script("/api/generate", held, -1);
    ai::ExtractionEnvironment env;
    env.server = fake.model_server(1h);
    ai::install_extraction_worker(env, 1h);
    ai::spawn_extractor(store());
    ASSERT_TRUE(fake.wait_for_holding(1));

    c.leave(*state_);
    EXPECT_EQ(fake.holding(), 1u);  // the leaving answered while the server still held the request
    EXPECT_EQ(ai::extractor_threads_running(), 0u);
    if (pool) {
      auto status = pool->query("SELECT extraction_status FROM zelva_patra WHERE id = 'p_0'");
      ASSERT_TRUE(status.ok()) << status.error();
      ASSERT_EQ(status->rows.size(), 1u);
      EXPECT_EQ(storage::as_text(status->rows[0][0]).value_or(""), "pending");
    }
    fake.release_delays();
    EXPECT_EQ(fake.requests_to("/api/generate").size(), 1u);
    ai::reset_extractors_for_testing();
  }
}

// The threads of this process named `name`.
int threads_named(const std::string& name) {
  int found = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string seen;
    std::getline(comm, seen);
    if (seen == name) ++found;
  }
  return found;
}

// A sign-in looks at the person's other stores in the background and starts
// the workers of those with notes waiting: a sign-out or a wipe that comes
// meanwhile ends that look before it answers, and no worker of the person
// is left running, nor is one started afterwards.
TEST_F(LeavingTest, LeavingEndsTheSignInsLookAtTheOtherStores) {
  for (const Leaving& c : kLeavings) {
    SCOPED_TRACE(c.what);
    const std::string user = sign_in(c.subject);
    // The other store holds a note waiting; the one opened last does not.
    open_new_store(user, "Other");
    const std::string node = insert_node(insert_nabha("personal"), std::nullopt, 0, 1);
    auto sealed = storage::encrypt_content("Teodan booked the hotel.");
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    ASSERT_TRUE(
        store().execute("INSERT INTO zelva_patra (id, graha_id, raw_text) VALUES ('p_0', ?, ?)", {node, *sealed}).ok());
    open_new_store(user, "Opened");
    state_->active_zelva.set(std::nullopt);
    zelva::testing::FakeModelServer fake;
    ai::ExtractionEnvironment env;
    env.server = fake.model_server(30s);
    ai::install_extraction_worker(env, 1h);

    // The look starts as the sign-in opens the store, and waits to open the
    // other one while the stores' lifecycle is held here.
    std::thread leaving;
    {
      platform::MutexLock lifecycle(storage::store_lifecycle_mutex());
      auto opened = storage::open_user_zelva(state_->master_pool, state_->data_dir, user);
      ASSERT_TRUE(opened.ok()) << opened.error();
      ASSERT_TRUE(opened->has_value());
      state_->active_zelva.set(**opened);
      ASSERT_EQ(threads_named("store-waiting"), 1);
      leaving = std::thread([&] { c.leave(*state_); });
    }
    leaving.join();
    EXPECT_EQ(threads_named("store-waiting"), 0);
    EXPECT_EQ(ai::extractor_threads_running(), 0u);
    EXPECT_EQ(ai::extractor_count(), 0u);
    ai::reset_extractors_for_testing();
  }
}

}  // namespace
}  // namespace zelva::tree

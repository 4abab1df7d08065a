#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "ai/extractor_registry.h"
#include "support/temp_home.h"

namespace zelva::ai {
namespace {

namespace fs = std::filesystem;
using zelva::testing::TempHome;

class ExtractorRegistryTest : public ::testing::Test {
 protected:
  void TearDown() override { reset_extractors_for_testing(); }

  storage::DbPool open(const fs::path& path) {
    auto pool = storage::open_encrypted_pool(path, 2);
    EXPECT_TRUE(pool.ok()) << pool.error();
    return pool.ok() ? *pool : storage::DbPool();
  }

  // Waits (bounded) until `done` holds.
  template <class F>
  static bool eventually(F done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  TempHome home_;
};

TEST_F(ExtractorRegistryTest, OneWorkerPerStoreFileWithoutACycle) {
  const fs::path a = home_.data_dir() / "zelvas" / "a.db";
  const storage::DbPool pool_a = open(a);
  const storage::DbPool pool_a_again = open(home_.data_dir() / "zelvas" / ".." / "zelvas" / "a.db");
  const storage::DbPool pool_b = open(home_.data_dir() / "zelvas" / "b.db");

  spawn_extractor(pool_a);
  spawn_extractor(pool_a);
  spawn_extractor(pool_a_again);  // the same file under another spelling
  EXPECT_EQ(extractor_count(), 1u);
  EXPECT_TRUE(has_extractor(a));
  spawn_extractor(pool_b);
  EXPECT_EQ(extractor_count(), 2u);

  // A registered store whose file is gone has no live worker; it may get a new one.
  fs::remove(a);
  EXPECT_FALSE(has_extractor(a));
  EXPECT_EQ(extractor_count(), 1u);
}

TEST_F(ExtractorRegistryTest, WorkerRunsTheCycleAloneAndWaitsForItsFileWhileItIsAway) {
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::atomic<int> cycles{0};
  std::atomic<int> without_file{0};  // cycles begun while the store file was away
  std::atomic<bool> hold{false};
  std::atomic<bool> held{false};
  set_extraction_cycle(
      [&](const storage::DbPool& pool, const std::atomic<bool>& /*stop*/) -> Result<CycleEnd> {
        {
          std::lock_guard lock(mu);
          threads.insert(std::this_thread::get_id());
        }
        if (!fs::exists(pool.path())) ++without_file;
        ++cycles;
        while (hold.load()) {
          held.store(true);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ZELVA_TRY(pool.query("SELECT 1"));
        if (cycles.load() % 2 == 0) return fail("model server asleep");
        return CycleEnd::Pause;
      },
      std::chrono::milliseconds(5));

  const fs::path file = home_.data_dir() / "zelvas" / "s.db";
  {
    const storage::DbPool pool = open(file);
    spawn_extractor(pool);
    spawn_extractor(pool);
    spawn_extractor(pool);
  }
  ASSERT_TRUE(eventually([&] { return cycles.load() >= 4; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(threads.size(), 1u);
  }
  EXPECT_EQ(extractor_count(), 1u);

  // The store file is moved away during a cycle. The worker's lines go to a
  // file read while it runs.
  const fs::path log = home_.home() / "worker.log";
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int into = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(into, 0);
  ::dup2(into, 2);
  const auto logged = [&](const std::string& line) {
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find(line) != std::string::npos;
  };
  hold = true;
  ASSERT_TRUE(eventually([&] { return held.load(); }));
  const fs::path away = file.parent_path() / "moved-away.db";
  fs::rename(file, away);
  hold = false;
  const std::string gone = "[ashru_extractor] store file gone, waiting for it: " + file.string();
  const bool said_gone = eventually([&] { return logged(gone); });
  // Wake-ups while it is away start no cycle and do not make the file again.
  for (int i = 0; i < 3; ++i) wake_extractor(file);
  EXPECT_FALSE(has_extractor(file));
  EXPECT_FALSE(fs::exists(file));
  // Back: the same worker takes it up again, without the store being opened again.
  const int before_back = cycles.load();
  fs::rename(away, file);
  const bool went_on = eventually([&] { return cycles.load() >= before_back + 2; });
  const bool said_back = eventually([&] { return logged("[ashru_extractor] store file back: " + file.string()); });
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(into);
  EXPECT_TRUE(said_gone);
  EXPECT_TRUE(went_on);
  EXPECT_TRUE(said_back);
  EXPECT_EQ(without_file.load(), 0);
  EXPECT_EQ(extractor_count(), 1u);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(threads.size(), 1u);
  }
  // A wipe ends the workers before it removes their files: none makes its file again.
  end_extractors();
  EXPECT_EQ(extractor_threads_running(), 0u);
  fs::remove(file);
  EXPECT_FALSE(fs::exists(file));
}

// The end of the program: a worker between cycles ends and is joined before
// stop_extractors returns; one still in a cycle (a slow model call) is not
// waited for past the bound and ends by itself later.
TEST_F(ExtractorRegistryTest, TheEndOfTheProgramJoinsTheWorkersBetweenCycles) {
  std::atomic<bool> release{false};
  std::atomic<int> held{0};
  const fs::path busy = home_.data_dir() / "zelvas" / "busy.db";
  set_extraction_cycle(
      [&](const storage::DbPool& pool, const std::atomic<bool>& /*stop*/) -> Result<CycleEnd> {
        if (pool.path().filename() == busy.filename()) {
          ++held;
          while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return CycleEnd::Pause;
      },
      std::chrono::hours(1));
  {
    const storage::DbPool quiet = open(home_.data_dir() / "zelvas" / "quiet.db");
    const storage::DbPool slow = open(busy);
    spawn_extractor(quiet);
    spawn_extractor(slow);
  }
  ASSERT_TRUE(eventually([&] { return held.load() == 1; }));

  stop_extractors();
  EXPECT_EQ(extractor_threads_running(), 1u) << "the worker between cycles ended before the end went on";

  release = true;
  ASSERT_TRUE(eventually([&] { return extractor_threads_running() == 0; }));
}

}  // namespace
}  // namespace zelva::ai

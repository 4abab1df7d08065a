#include "ai/extractor_registry.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "storage/content_key_check.h"

namespace zelva::ai {
namespace {

namespace fs = std::filesystem;

struct Worker {
  std::uint64_t generation = 0;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> woken;  // new items arrived since the cycle began
};

struct Registry {
  platform::Mutex mu;
  std::condition_variable cv;  // pauses, stops and thread ends
  std::map<fs::path, Worker> workers GUARDED_BY(mu);
  ExtractionCycle cycle GUARDED_BY(mu);
  std::chrono::milliseconds pause GUARDED_BY(mu) = kCyclePause;
  std::uint64_t next_generation GUARDED_BY(mu) = 1;
  int threads_alive GUARDED_BY(mu) = 0;
  bool stopped GUARDED_BY(mu) = false;  // the program is ending: no new worker threads
  // Every worker thread not yet joined, by its worker's generation; those in
  // `ended` have left the registry and are joined by the next spawn or the reset.
  std::map<std::uint64_t, std::thread> threads GUARDED_BY(mu);
  std::vector<std::uint64_t> ended GUARDED_BY(mu);
};

// Never destroyed: worker threads may still use it while the program ends
// (it ends without waiting for a cycle under way).
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

fs::path key_for(const fs::path& file) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(file, ec);
  return ec ? file.lexically_normal() : canonical;
}

// A worker is live while its store file exists; a worker thread whose file
// is gone waits for it, and one replaced in the map ends at its next turn.
bool is_live(const fs::path& key) { return file_exists(key); }

bool still_registered(Registry& r, const fs::path& key, std::uint64_t generation) REQUIRES(r.mu) {
  auto it = r.workers.find(key);
  return it != r.workers.end() && it->second.generation == generation;
}

// Joins the threads that have left the registry: none of them waits for the lock.
void join_ended(Registry& r) REQUIRES(r.mu) {
  for (const auto generation : r.ended) {
    auto it = r.threads.find(generation);
    if (it == r.threads.end()) continue;
    it->second.join();
    r.threads.erase(it);
  }
  r.ended.clear();
}

void run_worker(storage::DbPool pool, const fs::path& key, std::uint64_t generation,
                std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> woken) {
  Registry& r = registry();
  std::string refused;  // the content key's last refusal, logged once
  bool away = false;    // the store file is not there: said once
  while (!stop->load()) {
    ExtractionCycle cycle;
    std::chrono::milliseconds pause;
    {
      platform::MutexLock lock(r.mu);
      if (!still_registered(r, key, generation)) break;
      cycle = r.cycle;
      pause = r.pause;
    }
    woken->store(false);
    // A store file moved away may come back: the worker opens nothing (so
    // that nothing makes it again, empty) and looks again after each pause
    // or wake-up. A wipe ends the worker before it removes the file.
    const bool there = file_exists(key);
    if (there != !away) {
      away = !there;
      std::fprintf(stderr, "[ashru_extractor] store file %s: %s\n", there ? "back" : "gone, waiting for it",
                   platform::to_valid_utf8(key.string()).c_str());
    }
    if (!there) {
      platform::MutexLock lock(r.mu);
      lock.wait_for(r.cv, pause, [&] { return stop->load() || woken->load(); });
      continue;
    }
    CycleEnd end = CycleEnd::Pause;
    // Items wait while the content key is missing or not the texts' own:
    // extraction seals what it files, and must not seal it under a stray key.
    Status content_key = cycle ? storage::check_content_key() : ok();
    if (!content_key.ok()) {
      if (content_key.error() != refused) {
        std::fprintf(stderr, "[ashru_extractor] paused: %s\n", content_key.error().c_str());
      }
      refused = content_key.error();
    } else if (cycle) {
      refused.clear();
      auto done = cycle(pool, *stop);
      if (done.ok()) {
        end = *done;
      } else {
        std::fprintf(stderr, "[ashru_extractor] cycle error: %s\n", done.error().c_str());
      }
    }
    if (end == CycleEnd::Again) continue;
    platform::MutexLock lock(r.mu);
    lock.wait_for(r.cv, pause, [&] { return stop->load() || woken->load(); });
  }
  pool = storage::DbPool();  // release the store before leaving the registry
  platform::MutexLock lock(r.mu);
  if (still_registered(r, key, generation)) r.workers.erase(key);
  --r.threads_alive;
  r.ended.push_back(generation);
  r.cv.notify_all();
}

}  // namespace

void set_extraction_cycle(ExtractionCycle cycle, std::chrono::milliseconds pause) {
  Registry& r = registry();
  platform::MutexLock lock(r.mu);
  r.cycle = std::move(cycle);
  r.pause = pause;
}

void spawn_extractor(const storage::DbPool& pool) {
  if (!pool.valid()) return;
  Registry& r = registry();
  const fs::path key = key_for(pool.path());
  platform::MutexLock lock(r.mu);
  if (auto it = r.workers.find(key); it != r.workers.end() && is_live(key)) return;

  Worker w;
  w.generation = r.next_generation++;
  w.stop = std::make_shared<std::atomic<bool>>(false);
  w.woken = std::make_shared<std::atomic<bool>>(false);
  // Without a cycle the worker is only registered: there is nothing to run.
  if (r.cycle && !r.stopped) {
    join_ended(r);
    auto thread = platform::spawn_named_thread(
        "ashru-extractor",
        [pool = storage::DbPool(pool), key, generation = w.generation, stop = w.stop, woken = w.woken]() mutable {
          run_worker(std::move(pool), key, generation, std::move(stop), std::move(woken));
        });
    if (!thread.ok()) {
      // Not registered: the next spawn for this store tries again.
      std::fprintf(stderr, "[ashru_extractor] worker not started: %s\n", thread.error().c_str());
      return;
    }
    ++r.threads_alive;
    r.threads.emplace(w.generation, std::move(thread).value());
  }
  r.workers[key] = std::move(w);
}

void wake_extractor(const fs::path& store_file) {
  Registry& r = registry();
  const fs::path key = key_for(store_file);
  {
    platform::MutexLock lock(r.mu);
    auto it = r.workers.find(key);
    if (it == r.workers.end()) return;
    it->second.woken->store(true);
  }
  r.cv.notify_all();
}

void wake_extractors() {
  Registry& r = registry();
  {
    platform::MutexLock lock(r.mu);
    for (auto& [key, w] : r.workers) w.woken->store(true);
  }
  r.cv.notify_all();
}

bool has_extractor(const fs::path& store_file) {
  Registry& r = registry();
  const fs::path key = key_for(store_file);
  platform::MutexLock lock(r.mu);
  auto it = r.workers.find(key);
  return it != r.workers.end() && is_live(key);
}

std::size_t extractor_count() {
  Registry& r = registry();
  platform::MutexLock lock(r.mu);
  std::size_t n = 0;
  for (const auto& entry : r.workers) n += is_live(entry.first) ? 1 : 0;
  return n;
}

std::size_t extractor_threads_running() {
  Registry& r = registry();
  platform::MutexLock lock(r.mu);
  return static_cast<std::size_t>(r.threads_alive);
}

void end_extractors() {
  Registry& r = registry();
  platform::MutexLock lock(r.mu);
  for (auto& [key, w] : r.workers) w.stop->store(true);
  r.cv.notify_all();
  // The threads running now; one spawned meanwhile (a store opened by
  // someone who signed in since) is not waited for.
  std::vector<std::uint64_t> running;
  for (const auto& [generation, thread] : r.threads) running.push_back(generation);
  lock.wait(r.cv, [&]() REQUIRES(r.mu) {
    for (const std::uint64_t generation : running) {
      const bool ended =
          !r.threads.contains(generation) || std::find(r.ended.begin(), r.ended.end(), generation) != r.ended.end();
      if (!ended) return false;
    }
    return true;
  });
  join_ended(r);
  std::erase_if(r.workers, [](const auto& entry) { return entry.second.stop->load(); });
}

void stop_extractors() {
  Registry& r = registry();
  platform::MutexLock lock(r.mu);
  r.stopped = true;
  for (auto& [key, w] : r.workers) w.stop->store(true);
  r.cv.notify_all();
  // Workers between items end at once and are joined here; one still waiting
  // on the model server is not waited for past kStopWait: it is detached, to
  // end with the program (the registry is never destroyed).
  (void)lock.wait_for(r.cv, kStopWait, [&]() REQUIRES(r.mu) { return r.threads_alive == 0; });
  join_ended(r);
  for (auto& [generation, thread] : r.threads) thread.detach();
  r.threads.clear();
}

void reset_extractors_for_testing() {
  Registry& r = registry();
  platform::MutexLock lock(r.mu);
  for (auto& [key, w] : r.workers) w.stop->store(true);
  r.cv.notify_all();
  lock.wait(r.cv, [&]() REQUIRES(r.mu) { return r.threads_alive == 0; });
  join_ended(r);
  r.workers.clear();
  r.stopped = false;
  r.cycle = nullptr;
  r.pause = kCyclePause;
}

}  // namespace zelva::ai

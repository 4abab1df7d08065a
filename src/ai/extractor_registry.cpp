#include "ai/extractor_registry.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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
  std::mutex mu;
  std::condition_variable cv;  // pauses, stops and thread ends
  std::map<fs::path, Worker> workers;
  ExtractionCycle cycle;
  std::chrono::milliseconds pause = kCyclePause;
  std::uint64_t next_generation = 1;
  int threads_alive = 0;
  bool stopped = false;  // the program is ending: no new worker threads
};

// Never destroyed: detached worker threads may still use it while the
// program ends.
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
// is gone ends at its next turn, and one replaced in the map ends as well.
bool is_live(const fs::path& key) { return file_exists(key); }

bool still_registered(Registry& r, const fs::path& key, std::uint64_t generation) {
  auto it = r.workers.find(key);
  return it != r.workers.end() && it->second.generation == generation;
}

void run_worker(storage::DbPool pool, const fs::path& key, std::uint64_t generation,
                std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> woken) {
  Registry& r = registry();
  std::string refused;  // the content key's last refusal, logged once
  while (!stop->load() && file_exists(key)) {
    ExtractionCycle cycle;
    std::chrono::milliseconds pause;
    {
      std::lock_guard lock(r.mu);
      if (!still_registered(r, key, generation)) break;
      cycle = r.cycle;
      pause = r.pause;
    }
    woken->store(false);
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
      auto done = cycle(pool);
      if (done.ok()) {
        end = *done;
      } else {
        std::fprintf(stderr, "[ashru_extractor] cycle error: %s\n", done.error().c_str());
      }
    }
    if (end == CycleEnd::Again) continue;
    std::unique_lock lock(r.mu);
    r.cv.wait_for(lock, pause, [&] { return stop->load() || woken->load(); });
  }
  pool = storage::DbPool();  // release the store before leaving the registry
  std::lock_guard lock(r.mu);
  if (still_registered(r, key, generation)) r.workers.erase(key);
  --r.threads_alive;
  r.cv.notify_all();
}

}  // namespace

void set_extraction_cycle(ExtractionCycle cycle, std::chrono::milliseconds pause) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.cycle = std::move(cycle);
  r.pause = pause;
}

void spawn_extractor(const storage::DbPool& pool) {
  if (!pool.valid()) return;
  Registry& r = registry();
  const fs::path key = key_for(pool.path());
  std::lock_guard lock(r.mu);
  if (auto it = r.workers.find(key); it != r.workers.end() && is_live(key)) return;

  Worker w;
  w.generation = r.next_generation++;
  w.stop = std::make_shared<std::atomic<bool>>(false);
  w.woken = std::make_shared<std::atomic<bool>>(false);
  // Without a cycle the worker is only registered: there is nothing to run.
  if (r.cycle && !r.stopped) {
    ++r.threads_alive;
    std::thread(run_worker, pool, key, w.generation, w.stop, w.woken).detach();
  }
  r.workers[key] = std::move(w);
}

void wake_extractor(const fs::path& store_file) {
  Registry& r = registry();
  const fs::path key = key_for(store_file);
  {
    std::lock_guard lock(r.mu);
    auto it = r.workers.find(key);
    if (it == r.workers.end()) return;
    it->second.woken->store(true);
  }
  r.cv.notify_all();
}

bool has_extractor(const fs::path& store_file) {
  Registry& r = registry();
  const fs::path key = key_for(store_file);
  std::lock_guard lock(r.mu);
  auto it = r.workers.find(key);
  return it != r.workers.end() && is_live(key);
}

std::size_t extractor_count() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::size_t n = 0;
  for (const auto& entry : r.workers) n += is_live(entry.first) ? 1 : 0;
  return n;
}

std::size_t extractor_threads_running() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return static_cast<std::size_t>(r.threads_alive);
}

void stop_extractors() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.stopped = true;
  for (auto& [key, w] : r.workers) w.stop->store(true);
  r.cv.notify_all();
}

void reset_extractors_for_testing() {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  for (auto& [key, w] : r.workers) w.stop->store(true);
  r.cv.notify_all();
  r.cv.wait(lock, [&] { return r.threads_alive == 0; });
  r.workers.clear();
  r.stopped = false;
  r.cycle = nullptr;
  r.pause = kCyclePause;
}

}  // namespace zelva::ai

#include "ai/extraction_model_watch.h"

#include <condition_variable>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

#include "ai/engine_bootstrap.h"
#include "ai/hardware_fit.h"
#include "ai/model_choice.h"
#include "ai/model_safety.h"
#include "platform/mutex.h"
#include "platform/threads.h"

namespace zelva::ai {
namespace {

struct Watch {
  platform::Mutex mu;
  std::condition_variable cv;
  bool stopping GUARDED_BY(mu) = false;
  std::thread thread GUARDED_BY(mu);
};

// Never destroyed: the end of the program may stop the watch at any time.
Watch& watch() {
  static auto* w = new Watch;
  return *w;
}

void run_watch(const ExtractionModelWatching& how) {
  Watch& w = watch();
  for (;;) {
    (void)look_at_extraction_model(how);
    platform::MutexLock lock(w.mu);
    if (lock.wait_for(w.cv, how.pause, [&]() REQUIRES(w.mu) { return w.stopping; })) return;
  }
}

}  // namespace

std::string configured_extraction_model(const std::filesystem::path& data_dir) {
  if (!data_dir.empty()) {
    if (auto chosen = read_chosen_model(data_dir)) return std::move(*chosen);
  }
  if (auto last = last_model_safety_state()) return std::move(last->first);
  return std::string(kDefaultModel);
}

std::optional<std::string> look_at_extraction_model(const ExtractionModelWatching& how) {
  const std::string configured = configured_extraction_model(how.data_dir);
  std::optional<std::vector<std::string>> installed;
  if (auto names = list_installed_models(how.server); names.ok()) installed = std::move(names).value();
  auto active = extraction_model_for(configured, installed, effective_free_ram_gb(how.machine_root));
  record_extraction_model(active);
  return active;
}

Status start_extraction_model_watch(ExtractionModelWatching how) {
  stop_extraction_model_watch();
  Watch& w = watch();
  platform::MutexLock lock(w.mu);
  w.stopping = false;
  auto thread = platform::spawn_named_thread("model-watch", [how = std::move(how)] { run_watch(how); });
  if (!thread.ok()) return thread.failure();
  w.thread = std::move(thread).value();
  return ok();
}

void stop_extraction_model_watch() {
  Watch& w = watch();
  std::thread ending;
  {
    platform::MutexLock lock(w.mu);
    w.stopping = true;
    ending = std::move(w.thread);
  }
  w.cv.notify_all();
  if (ending.joinable()) ending.join();
}

std::optional<std::string> expected_extraction_model(const std::filesystem::path& data_dir,
                                                     const std::filesystem::path& machine_root) {
  if (auto known = worked_out_extraction_model()) return std::move(*known);
  return memory_ceiling(configured_extraction_model(data_dir), effective_free_ram_gb(machine_root));
}

}  // namespace zelva::ai

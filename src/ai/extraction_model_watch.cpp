/*
 * Works out, in the background, which generation model extraction would use for each configured
 * model tag, and records each answer so the status can name it before any item waits. A start
 * takes a fresh run number and spawns one thread, which looks, then sleeps on the condition
 * variable for the pause until its run number is replaced. A stop zeroes the number under the
 * mutex, takes the thread out, wakes it and joins it outside the lock. The expected_* functions
 * prefer a recorded answer and otherwise estimate from free memory.
 */
#include "ai/extraction_model_watch.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

#include "ai/engine_bootstrap.h"
#include "ai/extractor_registry.h"
#include "ai/hardware_fit.h"
#include "ai/listed_models.h"
#include "ai/model_choice.h"
#include "ai/model_safety.h"
#include "platform/mutex.h"
#include "platform/threads.h"

namespace zelva::ai {
namespace {

// State shared by the starter, the stopper and the watch thread; the stopper signals `cv`.
struct Watch {
  platform::Mutex mu;
  std::condition_variable cv;
  // The run of the watch now going on (0: none); a run whose number is no
  // longer this one ends.
  std::uint64_t running GUARDED_BY(mu) = 0;
  // Counts every run ever started, so each new run gets a number no earlier thread holds (1, 2, …;
  // never 0). A leftover thread therefore sees `running != run` and ends.
  std::uint64_t last_run GUARDED_BY(mu) = 0;
  std::thread thread GUARDED_BY(mu);
};

// Never destroyed: the end of the program may stop the watch at any time.
Watch& watch() {
  static auto* w = new Watch;
  return *w;
}

void run_watch(const ExtractionModelWatching& how, std::uint64_t run) {
  Watch& w = watch();
  bool answered = true;  // the start wakes nobody
  for (;;) {
    // A counter taken before and after the look tells whether this look got an answer. For
    // example, 5 before and 6 after means the server answered; if the previous look had none, the
    // extractors are woken.
    const std::uint64_t before = server_answers_seen();
    (void)look_at_extraction_model(how);
    // A server that answers again ends the waits of the stores it left
    // unanswered at once, not at their next cycle.
    const bool answers = server_answers_seen() != before;
    if (answers && !answered) wake_extractors();
    answered = answers;
    platform::MutexLock lock(w.mu);
    // The predicate holds once a stop zeroes `running` or a new run replaces it, and the loop then
    // ends. A timeout returns false and leads to the next look.
    if (lock.wait_for(w.cv, how.pause, [&]() REQUIRES(w.mu) { return w.running != run; })) return;
  }
}

}  // namespace

std::vector<std::string> configured_extraction_models(const std::filesystem::path& data_dir) {
  std::vector<std::optional<std::string>> settings = recorded_store_model_settings();
  // The setting-less store goes last, so its tag is kept even when no store recorded a setting.
  // The find below keeps only the first of equal tags, in order.
  settings.emplace_back(std::nullopt);
  std::vector<std::string> out;
  for (const auto& setting : settings) {
    std::string configured = configured_extraction_model(data_dir, setting);
    if (std::find(out.begin(), out.end(), configured) == out.end()) out.push_back(std::move(configured));
  }
  return out;
}

std::optional<std::string> look_at_extraction_model(const ExtractionModelWatching& how) {
  std::optional<std::vector<std::string>> installed;
  // A failed listing leaves `installed` unset rather than empty, so an unreachable server is not
  // taken for one holding no models.
  if (auto names = list_installed_models(how.server); names.ok()) installed = std::move(names).value();
  const double free_gb = effective_free_ram_gb(how.machine_root);
  const std::string plain = configured_extraction_model(how.data_dir, std::nullopt);
  std::optional<std::string> answer;
  for (const std::string& tag : configured_extraction_models(how.data_dir)) {
    auto active = extraction_model_for(tag, installed, free_gb);
    record_extraction_model(tag, active);
    // The list holds each tag once, so `answer` comes from the single entry equal to the
    // setting-less store's tag.
    if (tag == plain) answer = std::move(active);
  }
  return answer;
}

Status start_extraction_model_watch(ExtractionModelWatching how) {
  Watch& w = watch();
  platform::MutexLock lock(w.mu);
  if (w.running != 0) return fail("model watch: already running");
  // A watch still being stopped has ended its run: its thread is joined by its stop.
  if (w.thread.joinable()) return fail("model watch: still stopping");
  // `running` is set only after the spawn succeeds, so a failed spawn leaves the watch stopped and
  // a later start can try again; the used number is simply skipped.
  const std::uint64_t run = ++w.last_run;
  auto thread = platform::spawn_named_thread("model-watch", [how = std::move(how), run] { run_watch(how, run); });
  if (!thread.ok()) return thread.failure();
  w.running = run;
  w.thread = std::move(thread).value();
  return ok();
}

void stop_extraction_model_watch() {
  Watch& w = watch();
  std::thread ending;
  {
    platform::MutexLock lock(w.mu);
    w.running = 0;
    // The thread is taken out under the lock but joined outside it, because run_watch takes the
    // same mutex to wait and would otherwise never end.
    ending = std::move(w.thread);
  }
  // Notified after the lock is released, so the woken thread can take the mutex and see `running
  // == 0` at once.
  w.cv.notify_all();
  if (ending.joinable()) ending.join();
}

std::optional<std::string> expected_store_extraction_model(const std::filesystem::path& data_dir,
                                                           const std::optional<std::string>& store_setting,
                                                           const std::filesystem::path& machine_root) {
  const std::string configured = configured_extraction_model(data_dir, store_setting);
  // A recorded answer wins, even an empty one. Only a tag with nothing recorded falls back to what
  // free memory allows.
  if (auto known = worked_out_extraction_model(configured)) return std::move(*known);
  return memory_ceiling(configured, effective_free_ram_gb(machine_root));
}

std::optional<std::string> expected_extraction_model(const std::filesystem::path& data_dir,
                                                     const std::filesystem::path& machine_root) {
  return expected_store_extraction_model(data_dir, std::nullopt, machine_root);
}

}  // namespace zelva::ai

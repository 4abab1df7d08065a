#include "ai/engine_keeper.h"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "platform/detached_process.h"
#include "platform/http_client.h"
#include "platform/mutex.h"
#include "platform/strict_json.h"
#include "platform/threads.h"

namespace zelva::ai {
namespace {

using Clock = std::chrono::steady_clock;

// How often a watcher looks whether it is still wanted while its engine runs.
constexpr std::chrono::milliseconds kWatchSlice{250};
constexpr std::chrono::milliseconds kAnswerTimeout{2'000};

struct Keeper {
  platform::Mutex mu;
  std::condition_variable cv;
  std::optional<EngineKeeping> how GUARDED_BY(mu);
  // Bumped by every engine handed over and by turning the keeper off: a
  // watcher whose number is no longer the current one ends.
  std::uint64_t generation GUARDED_BY(mu) = 0;
  int watchers GUARDED_BY(mu) = 0;
  int failures GUARDED_BY(mu) = 0;  // the current watcher's failed starts in a row
};

// Never destroyed: watcher threads may still use it while the program ends.
Keeper& keeper() {
  static auto* k = new Keeper;
  return *k;
}

bool current(std::uint64_t generation) {
  Keeper& k = keeper();
  platform::MutexLock lock(k.mu);
  return k.how && k.generation == generation;
}

// Waits `pause` unless the watcher stops being wanted first; whether it still is.
bool pause_while_current(std::uint64_t generation, std::chrono::milliseconds pause) {
  Keeper& k = keeper();
  platform::MutexLock lock(k.mu);
  lock.wait_for(k.cv, pause, [&]() REQUIRES(k.mu) { return !k.how || k.generation != generation; });
  return k.how && k.generation == generation;
}

void log_line(const std::string& line) { std::fprintf(stderr, "[engine] %s\n", line.c_str()); }

EngineInstall install_of(const EngineKeeping& how) {
  return engine_install_for(how.data_dir, how.log_dir, how.server.base_url);
}

// What asking the model server for its version came to.
enum class Answer {
  kVersion,  // a version text
  kSilent,   // no reply in time: a server is there, busy
  kNone,     // nothing listens, or what answers is no model server
};

Answer ask_version(const EngineKeeping& how) {
  auto client = platform::HttpClient::create({.timeout = kAnswerTimeout});
  if (!client.ok()) return Answer::kNone;
  platform::HttpRequest request;
  request.url = how.server.url("/api/version");
  request.read_error_body = true;
  auto reply = client->send(request);
  if (!reply.ok()) return reply.is(ErrorKind::kTimedOut) ? Answer::kSilent : Answer::kNone;
  if (reply->body_error) return Answer::kNone;
  auto j = platform::read_json_strict(reply->body);
  const bool version = j.ok() && j->is_object() && j->contains("version") && (*j)["version"].is_string();
  return version ? Answer::kVersion : Answer::kNone;
}

// Whether the model server answers /api/version with a version text.
bool server_ready(const EngineKeeping& how) { return ask_version(how) == Answer::kVersion; }

// "Ollama exited with status N" and the last line it logged, if any.
std::string ended_text(const StartedEngine& engine, int status) {
  std::string why = "Ollama " + platform::describe_exit(status);
  if (const std::string line = last_log_line(engine); !line.empty()) why += ": " + line;
  return why;
}

// Waits until the server answers; fails with why when the engine ends first
// or the deadline passes.
Status wait_ready(const EngineKeeping& how, const StartedEngine& engine) {
  const auto deadline = Clock::now() + how.readiness_deadline;
  for (;;) {
    if (server_ready(how)) return ok();
    if (auto status = engine.exit->status()) return fail(ended_text(engine, *status));
    if (Clock::now() >= deadline) return fail("Ollama did not answer in time");
    if (auto status = engine.exit->wait_for(how.readiness_pause)) return fail(ended_text(engine, *status));
  }
}

std::chrono::milliseconds pause_before(const EngineKeeping& how, int start) {
  auto pause = how.first_pause;
  for (int i = 1; i < start && pause < std::chrono::minutes(5); ++i) pause *= 2;
  return pause;
}

// Publishes the watcher's failed starts in a row.
void publish_failures(std::uint64_t generation, int failures) {
  Keeper& k = keeper();
  platform::MutexLock lock(k.mu);
  if (k.generation == generation) k.failures = failures;
}

// Asks the server every `answer_poll` until nothing answers; false when the
// watcher is no longer wanted first. After a run of `steady_after` the failed
// starts in a row are forgotten.
bool wait_until_silent(std::uint64_t generation, const EngineKeeping& how, SteadyTime running_since, int& failures) {
  for (;;) {
    if (!pause_while_current(generation, how.answer_poll)) return false;
    if (ask_version(how) == Answer::kNone) return true;
    if (failures > 0 && now_on(how.clock) - running_since >= how.steady_after) {
      failures = 0;
      publish_failures(generation, failures);
    }
  }
}

// Waits until `engine` ends and gives its exit status; nothing when the
// watcher is no longer wanted first. As above, a steady run forgets the
// failed starts.
std::optional<int> wait_for_end(std::uint64_t generation, const StartedEngine& engine, const EngineKeeping& how,
                                SteadyTime running_since, int& failures) {
  for (;;) {
    if (!current(generation)) return std::nullopt;
    if (auto status = engine.exit->wait_for(kWatchSlice)) return status;
    if (failures > 0 && now_on(how.clock) - running_since >= how.steady_after) {
      failures = 0;
      publish_failures(generation, failures);
    }
  }
}

// Watches the engine until it ends (a copy the keeper started: its process;
// else the server's answers), then starts the copy again; returns when no
// longer wanted or when the starts in a row are used up. When another server
// answers before a start, that one is watched instead.
void watch(std::uint64_t generation, std::optional<StartedEngine> engine, const EngineKeeping& how) {
  int failures = 0;
  SteadyTime running_since = now_on(how.clock);
  for (;;) {
    publish_failures(generation, failures);
    std::string why;
    if (engine) {
      const std::optional<int> status = wait_for_end(generation, *engine, how, running_since, failures);
      if (!status || !current(generation)) return;
      why = ended_text(*engine, *status);
    } else {
      if (!wait_until_silent(generation, how, running_since, failures)) return;
      why = "Ollama no longer answers";
    }
    if (now_on(how.clock) - running_since >= how.steady_after) failures = 0;
    for (;;) {
      if (failures >= how.max_restarts) {
        log_line(fmt::format("{}; not started again after {} tries in a row", why, failures));
        return;
      }
      ++failures;
      log_line(fmt::format("{}; starting it again (try {} of {})", why, failures, how.max_restarts));
      if (!pause_while_current(generation, pause_before(how, failures))) return;
      if (server_ready(how)) {
        log_line("a model server answers again; nothing started");
        engine.reset();
        break;
      }
      auto next = start_installed_engine(install_of(how));
      if (!next.ok()) {
        why = next.error();
        continue;
      }
      engine = std::move(next).value();
      if (Status ready = wait_ready(how, *engine); !ready.ok()) {
        why = ready.error();
        if (engine->exit->status()) continue;
        break;  // still starting, slowly: watched like a running one
      }
      log_line("Ollama runs again");
      break;
    }
    running_since = now_on(how.clock);
  }
}

void spawn_watcher(std::uint64_t generation, std::optional<StartedEngine> engine, EngineKeeping how) {
  Keeper& k = keeper();
  {
    platform::MutexLock lock(k.mu);
    ++k.watchers;
  }
  auto body = [generation, engine = std::move(engine), how = std::move(how)] {
    watch(generation, engine, how);
    Keeper& slots = keeper();
    {
      platform::MutexLock lock(slots.mu);
      --slots.watchers;
    }
    slots.cv.notify_all();
  };
  auto thread = platform::spawn_named_thread("engine-keeper", body);
  if (!thread.ok()) {
    log_line("cannot watch Ollama: " + thread.error());
    platform::MutexLock lock(k.mu);
    --k.watchers;
    return;
  }
  thread->detach();
}

// Hands the watching over to a new watcher of `engine` (none: of the server
// that answers) while the keeper is on; an older watcher ends.
void watch_engine(std::optional<StartedEngine> engine) {
  Keeper& k = keeper();
  std::uint64_t generation = 0;
  EngineKeeping how;
  {
    platform::MutexLock lock(k.mu);
    if (!k.how) return;
    generation = ++k.generation;
    k.failures = 0;
    how = *k.how;
  }
  k.cv.notify_all();  // an older watcher ends
  spawn_watcher(generation, std::move(engine), std::move(how));
}

}  // namespace

void enable_engine_keeper(EngineKeeping how) {
  Keeper& k = keeper();
  platform::MutexLock lock(k.mu);
  k.how = std::move(how);
}

void disable_engine_keeper() {
  Keeper& k = keeper();
  {
    platform::MutexLock lock(k.mu);
    k.how.reset();
    ++k.generation;
  }
  k.cv.notify_all();
}

void keep_engine_running(const StartedEngine& engine) {
  if (engine.exit) watch_engine(engine);
}

void start_installed_engine_in_background() {
  EngineKeeping how;
  {
    Keeper& k = keeper();
    platform::MutexLock lock(k.mu);
    if (!k.how) return;
    how = *k.how;
  }
  if (!engine_on_disk(how.data_dir)) return;
  auto thread = platform::spawn_named_thread("engine-start", [how] {
    if (server_ready(how)) {
      // A copy an earlier run started, most likely: kept running all the same.
      watch_engine(std::nullopt);
      return;
    }
    log_line("starting the installed Ollama");
    auto started = start_installed_engine(install_of(how));
    if (!started.ok()) {
      log_line(started.error());
      return;
    }
    if (Status ready = wait_ready(how, *started); !ready.ok()) log_line(ready.error());
    // Watched also when it ended already: then it is started again.
    keep_engine_running(*started);
  });
  if (!thread.ok()) {
    log_line("cannot start Ollama: " + thread.error());
    return;
  }
  thread->detach();
}

bool engine_keeper_watching() {
  Keeper& k = keeper();
  platform::MutexLock lock(k.mu);
  return k.watchers > 0;
}

int engine_keeper_failures() {
  Keeper& k = keeper();
  platform::MutexLock lock(k.mu);
  return k.failures;
}

}  // namespace zelva::ai

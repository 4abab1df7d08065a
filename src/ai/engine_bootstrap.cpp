#include "ai/engine_bootstrap.h"

#include <condition_variable>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

#include "ai/engine_installer.h"
#include "ai/engine_keeper.h"
#include "ai/engine_probe.h"
#include "ai/model_choice.h"
#include "ai/model_safety.h"
#include "platform/http_client.h"
#include "platform/mutex.h"
#include "platform/settings.h"
#include "platform/strict_json.h"
#include "platform/text.h"
#include "platform/threads.h"

namespace zelva::ai {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kDownloadingMessage = "Downloading local AI engine\u2026";
constexpr const char* kWaitingMessage = "Starting AI engine\u2026";

// The process-wide turn of the set-ups. Held as a flag, not as a locked
// mutex, so that no lock is held across the network calls of a set-up.
struct SetupTurn {
  platform::Mutex mu;
  std::condition_variable cv;
  bool busy GUARDED_BY(mu) = false;
};

SetupTurn& setup_turn() {
  static auto* turn = new SetupTurn;  // never destroyed: detached set-ups may still run at exit
  return *turn;
}

// Holds the turn for its lifetime.
class TurnHolder {
 public:
  TurnHolder() {
    SetupTurn& t = setup_turn();
    platform::MutexLock lock(t.mu);
    waited_ = t.busy;
    lock.wait(t.cv, [&]() REQUIRES(t.mu) { return !t.busy; });
    t.busy = true;
  }
  ~TurnHolder() {
    SetupTurn& t = setup_turn();
    {
      platform::MutexLock lock(t.mu);
      t.busy = false;
    }
    t.cv.notify_all();
  }
  TurnHolder(const TurnHolder&) = delete;
  TurnHolder& operator=(const TurnHolder&) = delete;
  // Whether another set-up held the turn when this one asked for it.
  bool waited() const { return waited_; }

 private:
  bool waited_ = false;
};

json stage(const char* name) {
  json j;
  j["stage"] = name;
  return j;
}

json failed(const std::string& message) {
  json j = stage("failed");
  j["message"] = message;
  return j;
}

bool server_has(const EngineProbe& probe, std::string_view model) {
  return model_installed(model, probe.installed_models);
}

// Why the started server ended, when it has: its exit and the last line it logged.
std::optional<std::string> engine_ended(const StartedEngine& engine, std::chrono::milliseconds wait) {
  if (!engine.exit) return std::nullopt;
  const auto status = engine.exit->wait_for(wait);
  if (!status) return std::nullopt;
  std::string why = "Ollama " + platform::describe_exit(*status);
  if (const std::string line = last_log_line(engine); !line.empty()) why += ": " + line;
  return why;
}

// Waits until the server answers /api/version with a version text; ends at
// once when the started server ends and no server answers (one started
// meanwhile by the program's keeper holds the port).
Status wait_until_ready(const EngineSetup& setup, const StartedEngine& engine) {
  auto client = platform::HttpClient::create({.timeout = setup.readiness_timeout});
  if (!client.ok()) return fail("client: " + client.error());
  const auto deadline = Clock::now() + setup.readiness_deadline;
  for (;;) {
    if (Clock::now() >= deadline) {
      return fail("Ollama did not become ready within " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(setup.readiness_deadline).count()) +
                  " seconds");
    }
    platform::HttpRequest request;
    request.url = setup.server.url("/api/version");
    request.read_error_body = true;
    if (auto reply = client->send(request); reply.ok() && !reply->body_error) {
      auto j = platform::read_json_strict(reply->body);
      if (j.ok() && j->is_object() && j->contains("version") && (*j)["version"].is_string()) return ok();
    }
    if (auto ended = engine_ended(engine, std::chrono::milliseconds(0))) return fail(*ended);
    // The pause ends early when the server ends; the server is asked once more then.
    (void)engine_ended(engine, setup.readiness_pause);
  }
}

// Pulls `model`, sending one "pulling_model" event per readable progress line.
Status pull_model(platform::EventEmitter* app, const std::string& model, const EngineSetup& setup) {
  // A large model takes long: the pull is given up only when it stalls.
  auto client = platform::HttpClient::create({.timeout = std::chrono::milliseconds(0),
                                              .connect_timeout = setup.pull_connect_timeout,
                                              .idle_timeout = setup.pull_idle_timeout});
  if (!client.ok()) return fail("client: " + client.error());

  bool succeeded = false;
  std::optional<std::string> server_error;
  nlohmann::ordered_json body;
  body["name"] = model;
  body["stream"] = true;
  auto reply =
      client->post_json(setup.server.url("/api/pull"), platform::dump_compact(body), [&](std::string_view raw) {
        const std::string line = platform::to_valid_utf8(raw);
        if (platform::trim(line).empty()) return true;
        auto progress = read_pull_progress(line);
        if (!progress) return true;
        if (progress->error) {
          server_error = *progress->error;
          return false;
        }
        json event = stage("pulling_model");
        event["model"] = model;
        event["ollama_status"] = progress->status.value_or("");
        event["bytes_done"] = progress->completed.value_or(0);
        event["bytes_total"] = progress->total.value_or(0);
        emit_engine_progress(app, event);
        succeeded = progress->status == "success";
        return !succeeded;
      });
  if (!reply.ok()) return fail("pull request: " + reply.error());
  if (!reply->success()) return fail("pull HTTP " + reply->status_text());
  if (server_error) return fail(*server_error);
  if (succeeded) return ok();
  if (reply->body_error) return fail("stream: " + *reply->body_error);
  // The stream ended without "success": believe only the server's model list.
  if (server_has(probe_engine(model, setup.server), model)) return ok();
  return fail("pull ended before success");
}

// The installer's view of a set-up, without the archive.
EngineInstall install_of(const EngineSetup& setup) {
  return engine_install_for(setup.data_dir, setup.log_dir, setup.server.base_url);
}

// The "failed" message of `install_engine`'s error: a server that could not
// be started (nothing was being installed) is not an install that failed.
std::string install_failure_message(const Error& error) {
  constexpr std::string_view kStart = "start Ollama: ";
  if (error.kind != ErrorKind::kNotStarted) return "Install failed: " + error.text;
  // The error's step is said once, by the message.
  const std::string_view cause = std::string_view(error.text).starts_with(kStart)
                                     ? std::string_view(error.text).substr(kStart.size())
                                     : std::string_view(error.text);
  return "AI engine didn't start: " + std::string(cause);
}

// Installs and starts the server, sending download progress on the way.
Result<StartedEngine> install_engine(platform::EventEmitter* app, const EngineSetup& setup) {
  auto settings = platform::load_settings();
  if (!settings.ok()) return fail(settings.error());
  EngineInstall install = install_of(setup);
  install.archive_url = settings->ollama_archive_url;
  install.archive_sha256 = settings->ollama_archive_sha256;
  install.on_download_start = [&] {
    json downloading = stage("downloading_ollama");
    downloading["message"] = kDownloadingMessage;
    emit_engine_progress(app, downloading);
  };
  // Sent again when the interval has passed since the last one, and once at the end of a known length.
  Clock::time_point last_sent = Clock::now();
  std::uint64_t last_done = 0;
  install.on_download = [&](std::uint64_t done, std::uint64_t total) {
    const auto now = Clock::now();
    const bool finished = total > 0 && done >= total && last_done != done;
    if (!finished && now - last_sent < setup.progress_interval) return;
    last_sent = now;
    last_done = done;
    json event = stage("downloading_ollama");
    event["message"] = kDownloadingMessage;
    event["bytes_done"] = done;
    event["bytes_total"] = total;
    emit_engine_progress(app, event);
  };
  return install_and_start_engine(install);
}

}  // namespace

std::optional<PullProgress> read_pull_progress(std::string_view line) {
  auto j = platform::read_json_strict(line);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  PullProgress p;
  if (auto it = j->find("status"); it != j->end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    p.status = it->get<std::string>();
  }
  for (auto [key, field] : {std::pair{"total", &p.total}, std::pair{"completed", &p.completed}}) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) continue;
    if (!it->is_number_unsigned()) return std::nullopt;
    *field = it->get<std::uint64_t>();
  }
  if (auto it = j->find("error"); it != j->end() && it->is_string()) p.error = it->get<std::string>();
  return p;
}

void emit_engine_progress(platform::EventEmitter* app, const json& progress) {
  if (!app) return;
  // `json` keeps its keys sorted; the ordered copy keeps that order.
  (void)app->emit(kEngineProgressEventName, nlohmann::ordered_json(progress));
}

void run_engine_bootstrap(const std::shared_ptr<platform::EventEmitter>& app, const std::string& model,
                          const EngineSetup& setup) {
  platform::EventEmitter* out = app.get();
  EngineProbe probe = probe_engine(model, setup.server);
  json detect = stage("detect");
  detect["installed_models"] = probe.installed_models;
  detect["ollama_version"] = probe.ollama_version ? json(*probe.ollama_version) : json(nullptr);
  emit_engine_progress(out, detect);

  // Two set-ups never install at once; the later one starts over from what the earlier left.
  TurnHolder turn;
  // What an unpack cut short (the program killed meanwhile) left behind.
  remove_stale_unpack_folders(setup.data_dir);
  if (turn.waited()) probe = probe_engine(model, setup.server);

  if (probe.state == EngineState::NeedsOllama) {
    // A copy in place is started as it is; "downloading_ollama" goes out only
    // when the archive is downloaded.
    auto installed =
        engine_on_disk(setup.data_dir) ? start_installed_engine(install_of(setup)) : install_engine(out, setup);
    if (!installed.ok()) {
      emit_engine_progress(out, failed(install_failure_message(installed.failure())));
      return;
    }
    json waiting = stage("waiting_ollama");
    waiting["message"] = kWaitingMessage;
    emit_engine_progress(out, waiting);
    if (Status ready = wait_until_ready(setup, *installed); !ready.ok()) {
      emit_engine_progress(out, failed("AI engine didn't start: " + ready.error()));
      return;
    }
    // Started again should it end while the program runs (when the keeper is on).
    if (!installed->exit || !installed->exit->status()) keep_engine_running(*installed);
  }

  probe = probe_engine(model, setup.server);
  // Routing and search need the embedding model: pulled first, so that the
  // last pull and "done" name the chosen model.
  std::vector<std::string> pulls;
  if (!server_has(probe, EMBEDDING_MODEL)) pulls.emplace_back(EMBEDDING_MODEL);
  if (probe.state != EngineState::Ready) pulls.push_back(model);
  for (const auto& m : pulls) {
    if (Status pulled = pull_model(out, m, setup); !pulled.ok()) {
      emit_engine_progress(out, failed("Model pull failed: " + pulled.error()));
      return;
    }
  }
  // Extraction uses the model set up from now on, as far as free memory allows.
  if (Status saved = save_chosen_model(setup.data_dir, model); !saved.ok()) {
    std::fprintf(stderr, "[engine] %s\n", saved.error().c_str());
  }
  // "done" names the model extraction will run, chosen as the worker chooses
  // it; a set-up after which none can run is not done.
  std::optional<std::vector<std::string>> installed;
  if (auto names = list_installed_models(setup.server); names.ok()) installed = std::move(names).value();
  std::string why_none;
  const std::optional<std::string> runs = choose_extraction_model(model, installed, setup.machine_root, &why_none);
  if (!runs) {
    emit_engine_progress(out, failed(why_none));
    return;
  }
  json done = stage("done");
  done["model"] = *runs;
  emit_engine_progress(out, done);
}

Status start_engine_bootstrap(std::shared_ptr<platform::EventEmitter> app,
                              const std::optional<std::string>& preferred_model, EngineSetup setup) {
  std::string model = preferred_model.value_or(std::string(kDefaultModel));
  auto thread = platform::spawn_named_thread(
      "engine-setup", [app = std::move(app), model = std::move(model), setup = std::move(setup)] {
        run_engine_bootstrap(app, model, setup);
      });
  if (!thread.ok()) return fail(thread.error());
  thread->detach();
  return ok();
}

}  // namespace zelva::ai

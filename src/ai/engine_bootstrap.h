// The engine set-up: brings the local model server to the point where it
// holds the chosen model and the embedding model, installing and starting
// the server first when it is missing, and reports every stage to the page as
// an "engine_progress" event (keys sorted):
//   "detect"             installed_models, ollama_version
//   "downloading_ollama" message; again with bytes_done, bytes_total while the archive downloads
//                        (only when the archive is downloaded, not when an installed copy is started)
//   "waiting_ollama"     message
//   "pulling_model"      bytes_done, bytes_total, model, ollama_status (one per progress line)
//   "done"               model
//   "failed"             message: "Install failed: {}", "AI engine didn't start: {}" or "Model pull failed: {}";
//                        or, when no installed model can run, the reason ("No installed model can be used …")
//
// "done" means extraction can run: the server holds the model and the
// embedding model under the names the worker asks for, and the model is
// recorded as the one extraction uses. Its "model" is the one extraction
// runs: the chosen model, or, while free memory does not allow it, the
// installed model the worker steps down to (`choose_extraction_model`, which
// also records it and tells the page of the step-down). When none of the
// installed models can run, the choice is recorded all the same (it runs once
// memory allows) but the set-up ends "failed" with the reason. A started
// server that ends before it answers ends the set-up at once with its exit
// and the last line it logged.
//
// Each set-up runs on a thread of its own. One process-wide turn orders them:
// a second set-up sends its own "detect", waits for the first to end without
// further events, probes again and goes on from there. Under the turn, what
// an interrupted unpack left in the install folder is removed first.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai/model_server.h"
#include "platform/event_emitter.h"
#include "platform/result.h"

namespace zelva::ai {

inline constexpr const char* kEngineProgressEventName = "engine_progress";

// Where a set-up works and how long it waits.
struct EngineSetup {
  std::filesystem::path data_dir;  // the server is installed below it
  std::filesystem::path log_dir;   // the installed server's output goes here
  ModelServer server;              // the model server the program was given
  // The machine whose free memory decides the model extraction runs (read under it).
  std::filesystem::path machine_root = "/";
  std::chrono::milliseconds readiness_deadline{60'000};
  std::chrono::milliseconds readiness_pause{1'000};
  std::chrono::milliseconds readiness_timeout{2'000};  // per readiness request
  // A pull is given up when it cannot connect within this, or when nothing
  // arrives for this long; a large model may take as long as it needs.
  std::chrono::milliseconds pull_connect_timeout{30'000};
  std::chrono::seconds pull_idle_timeout{300};
  // Download progress is sent again at most this often.
  std::chrono::milliseconds progress_interval{250};
};

// One line of the server's pull progress stream. Absent keys stay absent;
// `error` is the server's failure text.
struct PullProgress {
  std::optional<std::string> status;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> completed;
  std::optional<std::string> error;
};

// Reads one line strictly: an object whose "status" is a text and whose
// "total" and "completed" are unsigned integers when present (null counts as
// absent); other keys are ignored, "error" is kept when it is a text. A key
// given twice, a value of another type or trailing characters: nothing.
std::optional<PullProgress> read_pull_progress(std::string_view line);

// Sends one "engine_progress" event; a failure to deliver is dropped.
void emit_engine_progress(platform::EventEmitter* app, const nlohmann::json& progress);

// The whole set-up for `model`; every outcome goes out as events.
void run_engine_bootstrap(const std::shared_ptr<platform::EventEmitter>& app, const std::string& model,
                          const EngineSetup& setup);

// Starts `run_engine_bootstrap` for `preferred_model` (default `kDefaultModel`)
// on a thread of its own and returns at once; fails only when the thread
// cannot be created.
Status start_engine_bootstrap(std::shared_ptr<platform::EventEmitter> app,
                              const std::optional<std::string>& preferred_model, EngineSetup setup);

}  // namespace zelva::ai

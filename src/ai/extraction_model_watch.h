// Working out the model extraction will use before any item waits: at start
// and again whenever the server's models or the free memory change, so that
// what the page names is the model that runs, from its first look.
//
// One process-wide watch: start-up starts it once and the end of the program
// stops it, waiting for its thread. A look records its answer where the
// cycles and the engine set-up record theirs (`record_extraction_model`),
// quietly: no log line and no "model_safety_event" (the cycle that uses a
// changed model tells the page).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ai/model_server.h"
#include "platform/result.h"

namespace zelva::ai {

// The pause between two looks of the watch.
inline constexpr std::chrono::milliseconds kExtractionModelWatchPause{10'000};

// What the watch looks at.
struct ExtractionModelWatching {
  ModelServer server;
  std::filesystem::path data_dir;  // where the engine set-up records the chosen model
  std::filesystem::path machine_root = "/";
  std::chrono::milliseconds pause = kExtractionModelWatchPause;
};

// The models extraction is configured to use, by the cycles' rule
// (`configured_extraction_model` of model_choice.h), once each: for every
// store whose cycle recorded its own setting, the chosen model recorded in
// `data_dir`, else that store's setting, else the program's default; and,
// last, that of a store without a setting of its own.
std::vector<std::string> configured_extraction_models(const std::filesystem::path& data_dir);

// One look: the server's models (unknown when it cannot be asked) and the
// free memory give the model extraction would use now for each configured
// one (`extraction_model_for`), each recorded for its configured model. Returns
// the one for a store without a setting of its own (the chosen model, else the
// default); none when no installed model can run.
std::optional<std::string> look_at_extraction_model(const ExtractionModelWatching& how);

// Starts the watch on a thread of its own ("model-watch"), which looks at
// once and then after every pause; after a look that finds the server
// answering again it wakes every extraction worker. Errors: "model watch:
// already running" when a watch runs (stop it first), "model watch: still
// stopping" while another call stops it, the system's text when the thread
// cannot be created.
Status start_extraction_model_watch(ExtractionModelWatching how);

// Ends the watch and waits for its thread (a look under way ends first);
// nothing when no watch runs.
void stop_extraction_model_watch();

// The model the runtime status names as the one the notes of a store whose
// own setting is `store_setting` go to: the one last worked out for its
// configured model by a cycle, a set-up or the watch (none when that found
// none it could run); before any of them, what free memory (read under
// `machine_root`) allows of the configured model.
std::optional<std::string> expected_store_extraction_model(const std::filesystem::path& data_dir,
                                                           const std::optional<std::string>& store_setting,
                                                           const std::filesystem::path& machine_root = "/");

// As above, for a store without a setting of its own.
std::optional<std::string> expected_extraction_model(const std::filesystem::path& data_dir,
                                                     const std::filesystem::path& machine_root = "/");

}  // namespace zelva::ai

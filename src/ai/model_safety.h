// The extraction worker's memory safety: while the machine's free memory is
// short of what the configured generation model needs, extraction steps down
// to a smaller model, and the front end hears of each change ("fallback" when
// stepping down, "upgrade" when returning; see `choose_extraction_model` for
// the changes the server's models make).
//
// Process-wide state, shared by every worker: the last decision (configured
// tag, active tag) and the application's event sink. Each has its own mutex;
// the two are never held together, and neither across a wait or a call out.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace zelva::ai {

// The generation models from largest to smallest.
inline constexpr std::array<std::string_view, 4> MODEL_LADDER = {"gemma3:27b", "gemma3:12b", "gemma3:4b", "gemma3:1b"};

// The generation model taken where none has been chosen: by the engine
// set-up, as the extraction's configured tag, and by the page's chooser.
inline constexpr std::string_view kDefaultModel = MODEL_LADDER[2];
static_assert(kDefaultModel == "gemma3:4b");

// The front-end event that reports a change of the extraction model.
inline constexpr const char* kModelSafetyEventName = "model_safety_event";

// The kinds of "model_safety_event".
inline constexpr const char* kSafetyFallback = "fallback";      // a smaller model than the configured one
inline constexpr const char* kSafetySubstitute = "substitute";  // a model not smaller, the configured one missing
inline constexpr const char* kSafetyCannotRun = "cannot_run";   // no installed model can run
inline constexpr const char* kSafetyUpgrade = "upgrade";        // the configured model again, memory allowing
inline constexpr const char* kSafetyInstalled = "installed";    // the configured model, installed now

// The payload of "model_safety_event".
struct ModelSafetyEvent {
  std::string kind;                       // one of the kinds above
  std::string chosen_tag;                 // the configured tag
  std::optional<std::string> active_tag;  // the tag the cycle uses; none (null) when none can run
  double available_ram_gb = 0.0;
  double needed_ram_gb = 0.0;  // the configured tag's need plus 1
  std::string reason;
};

// The payload as JSON, fields in declared order.
nlohmann::ordered_json model_safety_event_json(const ModelSafetyEvent& event);

// How events reach the front end: sends event `name` with `payload` to every
// page; a failure is reported and ignored by the worker.
using ExtractorEventSink = std::function<Status(const std::string& name, const nlohmann::ordered_json& payload)>;

// Fills the process-wide application-handle slot through which the worker
// sends its events. Only the first sink stays (start-up's); returns whether
// `sink` was kept. Safe from any thread.
bool set_extractor_app_handle(ExtractorEventSink sink);

// The largest MODEL_LADDER tag whose need plus 1 GB fits `free_gb`, else
// "gemma3:1b" (the bottom rung is taken without a check).
std::string largest_fitting_model(double free_gb);

// The model a cycle uses instead of `configured` while free memory (measured
// under `machine_root`; the installed memory when the free figure is 0) is
// short: `configured` when its need plus 1 fits (or it needs 2 GB or less),
// else the largest ladder tag needing less that fits, "gemma3:1b" at the
// bottom without a check. A tag needing 2 GB or less is used as it is, with
// nothing recorded. Logs every step-down, records the decision and sends
// "model_safety_event" when it changes to or from a step-down.
std::string choose_safe_model(const std::string& configured, const std::filesystem::path& machine_root = "/");

// The model a cycle uses for `configured`: when the server's model list
// `installed` is known, `pick_extraction_model` among the installed models
// (`configured` when installed and memory allows it, else the nearest
// installed one that fits, stepping down first); when it is not known,
// `choose_safe_model`'s memory step-down (`extraction_model_for`). Nothing
// when no installed model fits; when a generation model is installed that
// memory does not allow, a "cannot_run" event then has no active tag and its
// reason names the model to pull. A change to or from a model other than
// `configured` is recorded and reported: "fallback" for a smaller one,
// "substitute" when `configured` is missing and the one used is not smaller
// (the reason says it is missing instead of blaming memory); the return to
// `configured` under the same configured tag is "upgrade", or "installed"
// when it was missing. A configured tag changed to the model already used is
// no change of model: no event. Every call records its answer for
// `last_extraction_model`. With `why_none`, a call that finds nothing says
// there why, in the words of that event's reason. The engine set-up asks it
// too, so that it names the model extraction runs.
std::optional<std::string> choose_extraction_model(const std::string& configured,
                                                   const std::optional<std::vector<std::string>>& installed,
                                                   const std::filesystem::path& machine_root = "/",
                                                   std::string* why_none = nullptr);

// Records `active` as the model extraction runs now for the configured model
// `configured` (none: none can run), without a log line or an event: what the
// watch of the extraction model (extraction_model_watch.h) works out between
// cycles. Stores configured alike share the answer; each configured model
// keeps its own.
void record_extraction_model(const std::string& configured, std::optional<std::string> active);

// The model the last extraction cycle of any store (or the last engine
// set-up, or the watch) chose to run; none before the first such choice, and
// when the last one found none it could run.
std::optional<std::string> last_extraction_model();

// As `last_extraction_model`, but none only before the first choice: the
// inner value is empty when the last choice found none it could run.
std::optional<std::optional<std::string>> worked_out_extraction_model();

// As above, for the configured model `configured` alone: what the last
// choice for it found (none before any).
std::optional<std::optional<std::string>> worked_out_extraction_model(const std::string& configured);

// The last recorded decision (configured, active), if any.
std::optional<std::pair<std::string, std::string>> last_model_safety_state();

// Empties the last decision and the application-handle slot. Only for tests.
void reset_model_safety_for_testing();

}  // namespace zelva::ai

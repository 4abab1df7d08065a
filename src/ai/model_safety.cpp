#include "ai/model_safety.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "ai/hardware_fit.h"
#include "ai/model_choice.h"

namespace zelva::ai {
namespace {

using Decision = std::pair<std::string, std::string>;  // (configured tag, active tag)

struct SafetySlots {
  std::mutex state_mu;
  std::optional<Decision> last;  // guarded by state_mu
  std::mutex handle_mu;
  ExtractorEventSink sink;  // guarded by handle_mu
};

// Never destroyed: detached worker threads may still use it while the program ends.
SafetySlots& slots() {
  static auto* s = new SafetySlots;
  return *s;
}

// Stores `now` as the last decision; returns the decision held before, or
// none when `now` was already the last one (nothing to report).
std::optional<std::optional<Decision>> record(const Decision& now) {
  SafetySlots& s = slots();
  std::lock_guard lock(s.state_mu);
  if (s.last == now) return std::nullopt;
  std::optional<Decision> before = std::move(s.last);
  s.last = now;
  return before;
}

void send(const ModelSafetyEvent& event) {
  ExtractorEventSink sink;
  {
    SafetySlots& s = slots();
    std::lock_guard lock(s.handle_mu);
    sink = s.sink;
  }
  // Called outside the lock: the sink may take its own time.
  if (sink) (void)sink(kModelSafetyEventName, model_safety_event_json(event));
}

}  // namespace

nlohmann::ordered_json model_safety_event_json(const ModelSafetyEvent& event) {
  nlohmann::ordered_json j;
  j["kind"] = event.kind;
  j["chosen_tag"] = event.chosen_tag;
  j["active_tag"] = event.active_tag;
  j["available_ram_gb"] = event.available_ram_gb;
  j["needed_ram_gb"] = event.needed_ram_gb;
  j["reason"] = event.reason;
  return j;
}

bool set_extractor_app_handle(ExtractorEventSink sink) {
  SafetySlots& s = slots();
  std::lock_guard lock(s.handle_mu);
  if (s.sink) return false;
  s.sink = std::move(sink);
  return static_cast<bool>(s.sink);
}

namespace {

// The memory step-down for `configured` needing `need`, with free memory `free`.
std::string step_down(const std::string& configured, double need, double free) {
  auto place = std::find(MODEL_LADDER.begin(), MODEL_LADDER.end(), configured);
  if (place == MODEL_LADDER.end()) place = MODEL_LADDER.end() - 1;
  while (place != MODEL_LADDER.end() - 1 && free < model_needed_ram_gb(*place) + 1.0) ++place;
  std::string active(*place);
  if (active != configured) {
    std::fprintf(stderr, "%s",
                 fmt::format("[ashru_extractor] hardware safety: '{}' (needs {:.1f} GB) → '{}' (free RAM {:.1f} "
                             "GB, threshold {:.1f} GB)\n",
                             configured, need, active, free, need + 1.0)
                     .c_str());
  }
  return active;
}

// Records the decision (configured, active) and sends the event it calls for:
// "fallback" on a change to another model, "upgrade" on the return from one.
void report(const std::string& configured, const std::string& active, double free, double threshold,
            bool configured_missing) {
  auto before = record({configured, active});
  if (!before) return;

  ModelSafetyEvent event{.kind = "",
                         .chosen_tag = configured,
                         .active_tag = active,
                         .available_ram_gb = free,
                         .needed_ram_gb = threshold,
                         .reason = ""};
  if (active != configured) {
    event.kind = "fallback";
    event.reason =
        configured_missing
            ? fmt::format("'{}' is not installed in Ollama — ZELVA is using '{}' instead.", configured, active)
            : fmt::format("System is busy ({:.1f} GB free, {:.1f} GB needed). ZELVA temporarily switched to {} "
                          "for stability. Close some apps and we'll return to {} automatically.",
                          free, threshold, active, configured);
  } else if (*before && (*before)->first != (*before)->second) {
    event.kind = "upgrade";
    event.reason = fmt::format("System has freed up ({:.1f} GB free) — back to {} for full quality.", free, active);
  } else {
    return;
  }
  send(event);
}

// Whether the last decision was a step-down from `configured`.
bool stepped_down_from(const std::string& configured) {
  SafetySlots& s = slots();
  std::lock_guard lock(s.state_mu);
  return s.last && s.last->first == configured && s.last->second != configured;
}

}  // namespace

std::string choose_safe_model(const std::string& configured, const std::filesystem::path& machine_root) {
  const double need = model_needed_ram_gb(configured);
  if (need <= 2.0) return configured;
  const double free = effective_free_ram_gb(machine_root);
  std::string active = step_down(configured, need, free);
  report(configured, active, free, need + 1.0, false);
  return active;
}

std::optional<std::string> choose_extraction_model(const std::string& configured,
                                                   const std::optional<std::vector<std::string>>& installed,
                                                   const std::filesystem::path& machine_root) {
  const double need = model_needed_ram_gb(configured);
  const bool small = need <= 2.0;
  const double free = effective_free_ram_gb(machine_root);
  std::string active = small ? configured : step_down(configured, need, free);
  const bool configured_missing = installed && !model_installed(configured, *installed);
  if (installed && !model_installed(active, *installed)) {
    auto nearest = nearest_installed_model(active, *installed);
    if (!nearest) return std::nullopt;
    active = std::move(*nearest);
  }
  // A small model used as configured is recorded only to end a step-down from it.
  if (small && active == configured && !stepped_down_from(configured)) return active;
  report(configured, active, free, need + 1.0, configured_missing);
  return active;
}

std::optional<std::pair<std::string, std::string>> last_model_safety_state() {
  SafetySlots& s = slots();
  std::lock_guard lock(s.state_mu);
  return s.last;
}

void reset_model_safety_for_testing() {
  SafetySlots& s = slots();
  {
    std::lock_guard lock(s.state_mu);
    s.last.reset();
  }
  std::lock_guard lock(s.handle_mu);
  s.sink = nullptr;
}

}  // namespace zelva::ai

#include "ai/model_safety.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "ai/hardware_fit.h"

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

std::string choose_safe_model(const std::string& configured, const std::filesystem::path& machine_root) {
  const double need = model_needed_ram_gb(configured);
  if (need <= 2.0) return configured;

  const double free = effective_free_ram_gb(machine_root);
  auto place = std::find(MODEL_LADDER.begin(), MODEL_LADDER.end(), configured);
  if (place == MODEL_LADDER.end()) place = MODEL_LADDER.end() - 1;
  while (place != MODEL_LADDER.end() - 1 && free < model_needed_ram_gb(*place) + 1.0) ++place;
  const std::string active(*place);
  const double threshold = need + 1.0;

  if (active != configured) {
    std::fprintf(stderr, "%s",
                 fmt::format("[ashru_extractor] hardware safety: '{}' (needs {:.1f} GB) → '{}' (free RAM {:.1f} "
                             "GB, threshold {:.1f} GB)\n",
                             configured, need, active, free, threshold)
                     .c_str());
  }

  auto before = record({configured, active});
  if (!before) return active;

  ModelSafetyEvent event{.kind = "",
                         .chosen_tag = configured,
                         .active_tag = active,
                         .available_ram_gb = free,
                         .needed_ram_gb = threshold,
                         .reason = ""};
  if (active != configured) {
    event.kind = "fallback";
    event.reason = fmt::format(
        "System is busy ({:.1f} GB free, {:.1f} GB needed). ZELVA temporarily switched to {} for stability. "
        "Close some apps and we'll return to {} automatically.",
        free, threshold, active, configured);
  } else if (*before && (*before)->first != (*before)->second) {
    event.kind = "upgrade";
    event.reason = fmt::format("System has freed up ({:.1f} GB free) — back to {} for full quality.", free, active);
  } else {
    return active;
  }
  send(event);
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

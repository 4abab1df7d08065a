#include "ai/model_safety.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "ai/hardware_fit.h"
#include "ai/listed_models.h"
#include "ai/model_choice.h"
#include "platform/mutex.h"

namespace zelva::ai {
namespace {

// Why a decision uses another model than the configured one.
enum class Cause {
  kNone,            // the configured model itself
  kMemory,          // free memory is short of what the configured model needs
  kNotInstalled,    // the configured model is not on the server; a smaller one is
  kCannotGenerate,  // the configured model is on the server but cannot generate
  kNothingFits,     // no installed model fits the free memory: none is active
};

struct Decision {
  std::string configured;
  std::string active;  // empty when none can run
  Cause cause = Cause::kNone;
  bool operator==(const Decision&) const = default;
};

struct SafetySlots {
  platform::Mutex state_mu;
  std::optional<Decision> last GUARDED_BY(state_mu);
  // The model extraction runs (none when none can), once a cycle, a set-up or
  // the watch has worked it out.
  std::optional<std::optional<std::string>> last_active GUARDED_BY(state_mu);
  // The same, by configured model.
  std::map<std::string, std::optional<std::string>> active_by_configured GUARDED_BY(state_mu);
  platform::Mutex handle_mu;
  ExtractorEventSink sink GUARDED_BY(handle_mu);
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
  platform::MutexLock lock(s.state_mu);
  if (s.last == now) return std::nullopt;
  std::optional<Decision> before = std::move(s.last);
  s.last = now;
  return before;
}

void send(const ModelSafetyEvent& event) {
  ExtractorEventSink sink;
  {
    SafetySlots& s = slots();
    platform::MutexLock lock(s.handle_mu);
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
  j["active_tag"] = event.active_tag ? nlohmann::ordered_json(*event.active_tag) : nlohmann::ordered_json(nullptr);
  j["available_ram_gb"] = event.available_ram_gb;
  j["needed_ram_gb"] = event.needed_ram_gb;
  j["reason"] = event.reason;
  return j;
}

bool set_extractor_app_handle(ExtractorEventSink sink) {
  SafetySlots& s = slots();
  platform::MutexLock lock(s.handle_mu);
  if (s.sink) return false;
  s.sink = std::move(sink);
  return static_cast<bool>(s.sink);
}

std::string largest_fitting_model(double free_gb) {
  for (std::string_view tag : MODEL_LADDER) {
    if (free_gb >= model_needed_ram_gb(tag) + 1.0) return std::string(tag);
  }
  return std::string(MODEL_LADDER.back());
}

namespace {

// Writes the line of a memory step-down from `configured` to `active`.
void log_step_down(const std::string& configured, const std::string& active, double need, double free) {
  std::fprintf(stderr, "%s",
               fmt::format("[ashru_extractor] hardware safety: '{}' (needs {:.1f} GB) → '{}' (free RAM {:.1f} "
                           "GB, threshold {:.1f} GB)\n",
                           configured, need, active, free, need + 1.0)
                   .c_str());
}

// The memory step-down for `configured` needing `need`, with free memory `free`.
std::string step_down(const std::string& configured, double need, double free) {
  std::string active = memory_ceiling(configured, free);
  if (active != configured) log_step_down(configured, active, need, free);
  return active;
}

// Why nothing can extract with `free` GB free, naming `pull`, the model to pull.
std::string nothing_fits_reason(double free, const std::string& pull) {
  return fmt::format(
      "No installed model can be used with {:.1f} GB free. Pull {} so that ZELVA can extract your notes.", free, pull);
}

// The event of a return to the configured model after the change `was`
// away from it; none after no change.
std::optional<ModelSafetyEvent> return_event(const Decision& was, ModelSafetyEvent event, double free) {
  switch (was.cause) {
    case Cause::kNone:
      return std::nullopt;
    case Cause::kMemory:
      event.kind = kSafetyUpgrade;
      event.reason =
          fmt::format("System has freed up ({:.1f} GB free) — back to {} for full quality.", free, event.chosen_tag);
      return event;
    case Cause::kNothingFits:
      event.kind = kSafetyUpgrade;
      event.reason =
          fmt::format("System has freed up ({:.1f} GB free) — ZELVA extracts with {} again.", free, event.chosen_tag);
      return event;
    case Cause::kNotInstalled:
      // Never used before: it is not a return.
      event.kind = kSafetyInstalled;
      event.reason = fmt::format("{} is installed now — ZELVA extracts with it from now on.", event.chosen_tag);
      return event;
    case Cause::kCannotGenerate:
      event.kind = kSafetyUpgrade;
      event.reason = fmt::format("{} can generate now — ZELVA extracts with it from now on.", event.chosen_tag);
      return event;
  }
  return std::nullopt;
}

// Records the decision and sends the event it calls for: a change to another
// model than the configured one is named for what it is ("fallback" to a
// smaller one, "substitute" for a missing one by one not smaller,
// "cannot_run" when none can run, `pull` being the model to pull); the
// configured model used again after such a change, with the configured tag
// unchanged, "upgrade" (or "installed" when it was missing). A configured tag
// that changed to the model used is no return: nothing is sent.
void report(const Decision& now, double free, double threshold, const std::string& pull = {}) {
  auto before = record(now);
  if (!before) return;

  ModelSafetyEvent event{.kind = kSafetyFallback,
                         .chosen_tag = now.configured,
                         .active_tag = now.active,
                         .available_ram_gb = free,
                         .needed_ram_gb = threshold,
                         .reason = ""};
  switch (now.cause) {
    case Cause::kMemory:
      event.reason = fmt::format(
          "System is busy ({:.1f} GB free, {:.1f} GB needed). ZELVA temporarily switched to {} for stability. "
          "Close some apps and we'll return to {} automatically.",
          free, threshold, now.active, now.configured);
      break;
    case Cause::kNotInstalled:
      if (model_needed_ram_gb(now.active) >= model_needed_ram_gb(now.configured)) event.kind = kSafetySubstitute;
      event.reason =
          fmt::format("'{}' is not installed in Ollama — ZELVA is using '{}' instead.", now.configured, now.active);
      break;
    case Cause::kCannotGenerate:
      if (model_needed_ram_gb(now.active) >= model_needed_ram_gb(now.configured)) event.kind = kSafetySubstitute;
      event.reason = fmt::format(
          "'{}' is installed in Ollama but cannot generate text — ZELVA is using '{}' instead (until ZELVA "
          "restarts).",
          now.configured, now.active);
      break;
    case Cause::kNothingFits:
      event.kind = kSafetyCannotRun;
      event.active_tag = std::nullopt;
      event.reason = nothing_fits_reason(free, pull);
      break;
    case Cause::kNone: {
      const std::optional<Decision>& was = *before;
      if (!was || was->configured != now.configured) return;
      auto back = return_event(*was, std::move(event), free);
      if (!back) return;
      event = std::move(*back);
      break;
    }
  }
  send(event);
}

// Whether the last decision was a change away from `configured`.
bool stepped_down_from(const std::string& configured) {
  SafetySlots& s = slots();
  platform::MutexLock lock(s.state_mu);
  return s.last && s.last->configured == configured && s.last->cause != Cause::kNone;
}

}  // namespace

std::string choose_safe_model(const std::string& configured, const std::filesystem::path& machine_root) {
  const double need = model_needed_ram_gb(configured);
  if (need <= 2.0) return configured;
  const double free = effective_free_ram_gb(machine_root);
  std::string active = step_down(configured, need, free);
  report({configured, active, active == configured ? Cause::kNone : Cause::kMemory}, free, need + 1.0);
  return active;
}

std::optional<std::string> choose_extraction_model(const std::string& configured,
                                                   const std::optional<std::vector<std::string>>& installed,
                                                   const std::filesystem::path& machine_root, std::string* why_none) {
  const double need = model_needed_ram_gb(configured);
  const double free = effective_free_ram_gb(machine_root);
  const bool fits = fits_free_memory(need, free);
  // With the server's models unknown, what memory allows; the extraction finds out the rest.
  std::optional<std::string> picked = extraction_model_for(configured, installed, free);
  record_extraction_model(configured, picked);
  if (!picked) {
    // Nothing to extract with: with a generation model installed that memory
    // does not allow, say which one to pull.
    const bool any =
        std::any_of(installed->begin(), installed->end(), [](const std::string& name) { return can_generate(name); });
    const std::string pull = memory_ceiling(configured, free);
    if (why_none) *why_none = nothing_fits_reason(free, pull);
    if (any) report({configured, "", Cause::kNothingFits}, free, need + 1.0, pull);
    return std::nullopt;
  }
  std::string active = std::move(*picked);
  if (!fits && active != configured) log_step_down(configured, active, need, free);
  // An installed model that refused to generate is not missing: it is named for what it is.
  const bool refuses = installed && model_installed(configured, *installed) && !can_generate(configured);
  const Cause cause = active == configured ? Cause::kNone
                      : !fits              ? Cause::kMemory
                      : refuses            ? Cause::kCannotGenerate
                                           : Cause::kNotInstalled;
  // A small model used as configured is recorded only to end a change away from it.
  if (need <= 2.0 && cause == Cause::kNone && !stepped_down_from(configured)) return active;
  report({configured, active, cause}, free, need + 1.0);
  return active;
}

void record_extraction_model(const std::string& configured, std::optional<std::string> active) {
  SafetySlots& s = slots();
  platform::MutexLock lock(s.state_mu);
  s.active_by_configured[configured] = active;
  s.last_active = std::move(active);
}

std::optional<std::string> last_extraction_model() {
  SafetySlots& s = slots();
  platform::MutexLock lock(s.state_mu);
  return s.last_active.value_or(std::nullopt);
}

std::optional<std::optional<std::string>> worked_out_extraction_model() {
  SafetySlots& s = slots();
  platform::MutexLock lock(s.state_mu);
  return s.last_active;
}

std::optional<std::optional<std::string>> worked_out_extraction_model(const std::string& configured) {
  SafetySlots& s = slots();
  platform::MutexLock lock(s.state_mu);
  auto it = s.active_by_configured.find(configured);
  if (it == s.active_by_configured.end()) return std::nullopt;
  return it->second;
}

std::optional<std::pair<std::string, std::string>> last_model_safety_state() {
  SafetySlots& s = slots();
  platform::MutexLock lock(s.state_mu);
  if (!s.last) return std::nullopt;
  return std::make_pair(s.last->configured, s.last->active);
}

void reset_model_safety_for_testing() {
  SafetySlots& s = slots();
  {
    platform::MutexLock lock(s.state_mu);
    s.last.reset();
    s.last_active.reset();
    s.active_by_configured.clear();
  }
  platform::MutexLock lock(s.handle_mu);
  s.sink = nullptr;
}

}  // namespace zelva::ai

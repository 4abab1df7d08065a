// Finding out whether the local model server runs and which models it holds.
//
// `probe_engine` sorts the server's answers into one of three states for the
// engine set-up; `detect_ollama` is the quicker check the page polls. Neither
// changes anything on the server, and neither reports an unreachable or
// confused server as an error: that is what they are there to tell.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/model_server.h"
#include "platform/result.h"

namespace zelva::ai {

// Whole-request time-outs of the two checks.
inline constexpr std::chrono::milliseconds kProbeTimeout{2'000};
inline constexpr std::chrono::milliseconds kDetectTimeout{800};

// The model probed when the page names none.
inline constexpr std::string_view kDefaultPreferredModel = "gemma4:e4b";

enum class EngineState { Ready, NeedsModel, NeedsOllama };

// "Ready", "NeedsModel" or "NeedsOllama".
std::string_view engine_state_name(EngineState state);

struct EngineProbe {
  std::vector<std::string> installed_models;  // in the server's order
  std::string model;                          // the wanted tag, as given
  std::optional<std::string> ollama_version;
  EngineState state = EngineState::NeedsOllama;
};

// Asks /api/version (any answer counts as a running server) and /api/tags
// (one malformed entry drops the whole list). Ready when the server holds
// `wanted` under the name extraction asks for (`model_installed`: the same
// tag, or the name with ":latest"). Never fails; a client that cannot be
// built counts as an unreachable server.
EngineProbe probe_engine(const std::string& wanted, const ModelServer& server = {},
                         std::chrono::milliseconds timeout = kProbeTimeout);

// Whether `installed` holds a generation model that extraction can use on
// this machine: one (of any name) that the free memory (read under
// `machine_root`) allows.
bool usable_generation_model(const std::vector<std::string>& installed, const std::filesystem::path& machine_root);

// {"reachable", "version", "models", "has_gemma4"}: reachable needs a 2xx
// version answer; malformed model entries are skipped one by one;
// "has_gemma4" (its name kept for the page) says whether
// `usable_generation_model`. Fails only when the HTTP client cannot be built.
Result<nlohmann::ordered_json> detect_ollama(const ModelServer& server = {},
                                             std::chrono::milliseconds timeout = kDetectTimeout,
                                             const std::filesystem::path& machine_root = "/");

// {"state", "ollama_version", "installed_models", "recommended_model",
// "engine_installed"} of a probe for `preferred_model` (default
// "gemma4:e4b"), echoed unchanged; "engine_installed" says whether a copy of
// the server that the program installed lies in `data_dir` (then the set-up
// starts it rather than downloading one).
nlohmann::ordered_json detect_engine_state(const std::optional<std::string>& preferred_model,
                                           const ModelServer& server = {}, const std::filesystem::path& data_dir = {});

}  // namespace zelva::ai

/*
 * Asks a model server over HTTP for its version and its installed models, and turns the answers
 * into reports. probe_engine reads the replies strictly and decides whether the wanted model is
 * installed. detect_ollama reads them leniently, treats any non-success status as unreachable, and
 * checks whether any listed model can generate and fits in free memory. detect_engine_state wraps
 * a probe in JSON and adds whether an installed copy is on disk.
 */
#include "ai/engine_probe.h"

#include <algorithm>
#include <utility>

#include "ai/engine_installer.h"
#include "ai/hardware_fit.h"
#include "ai/listed_models.h"
#include "ai/model_choice.h"
#include "ai/model_safety.h"
#include "platform/http_client.h"
#include "platform/strict_json.h"
#include "platform/text.h"

namespace zelva::ai {
namespace {

using platform::HttpClient;
using platform::HttpClientOptions;

// The "version" text of a version answer, read strictly: an object whose
// "version" is a string (other keys ignored, no key given twice).
std::optional<std::string> strict_version(const std::string& body) {
  auto j = platform::read_json_strict(body);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  auto it = j->find("version");
  if (it == j->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The model names of a tags answer, read strictly: "models" must be an array
// whose every element is an object with a string "name"; otherwise nothing.
std::optional<std::vector<std::string>> strict_model_names(const std::string& body) {
  auto j = platform::read_json_strict(body);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  auto models = j->find("models");
  if (models == j->end() || !models->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& m : *models) {
    // One element that is not an object with a string "name" drops the whole list, not just that
    // element.
    if (!m.is_object()) return std::nullopt;
    auto name = m.find("name");
    if (name == m.end() || !name->is_string()) return std::nullopt;
    names.push_back(name->get<std::string>());
  }
  return names;
}

// Generic reading of a tags answer: every element's string "name", others skipped.
std::vector<std::string> lenient_model_names(const std::string& body) {
  std::vector<std::string> names;
  // Parsed without exceptions: malformed text gives a discarded value, and an empty list is
  // returned.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return names;
  auto models = j.find("models");
  if (models == j.end() || !models->is_array()) return names;
  for (const auto& m : *models) {
    if (!m.is_object()) continue;
    auto name = m.find("name");
    if (name != m.end() && name->is_string()) names.push_back(name->get<std::string>());
  }
  return names;
}

// A reply whose body could not be read is not parsed; the fields that would come from it keep
// their defaults.
bool readable(const platform::HttpResponse& r) { return !r.body_error.has_value(); }

}  // namespace

std::string_view engine_state_name(EngineState state) {
  switch (state) {
    case EngineState::Ready:
      return "Ready";
    case EngineState::NeedsModel:
      return "NeedsModel";
    case EngineState::NeedsOllama:
      return "NeedsOllama";
  }
  // Reached only for a value outside the listed cases, which is reported as the server being
  // missing.
  return "NeedsOllama";
}

EngineProbe probe_engine(const std::string& wanted, const ModelServer& server, std::chrono::milliseconds timeout) {
  EngineProbe probe;
  probe.model = wanted;
  HttpClientOptions options;
  options.timeout = timeout;
  auto client = HttpClient::create(options);
  if (!client.ok()) return probe;  // treated like a server that cannot be reached

  platform::HttpRequest version_req;
  version_req.url = server.url("/api/version");
  version_req.read_error_body = true;
  auto version = client->send(version_req);
  // Only a failed exchange ends the probe here, returning it as first built. Because
  // read_error_body is set, an error status still goes on: strict_version decides from its body,
  // and the tags request is still sent.
  if (!version.ok()) return probe;
  if (readable(*version)) probe.ollama_version = strict_version(version->body);

  platform::HttpRequest tags_req;
  tags_req.url = server.url("/api/tags");
  tags_req.read_error_body = true;
  auto tags = client->send(tags_req);
  // If the request fails or the body is unreadable or malformed, installed_models keeps its
  // initial contents, and the state below is decided against that list.
  if (tags.ok() && readable(*tags)) {
    if (auto names = strict_model_names(tags->body)) probe.installed_models = std::move(*names);
  }

  // The name as extraction asks for it: the same tag, or the name with ":latest".
  probe.state = model_installed(wanted, probe.installed_models) ? EngineState::Ready : EngineState::NeedsModel;
  return probe;
}

bool usable_generation_model(const std::vector<std::string>& installed, const std::filesystem::path& machine_root) {
  const double free = effective_free_ram_gb(machine_root);
  return std::any_of(installed.begin(), installed.end(), [&](const std::string& name) {
    // Free memory is measured once for all names. With 8 GB free, a model that can generate but
    // needs 12 GB does not count.
    return can_generate(name) && fits_free_memory(model_needed_ram_gb(name), free);
  });
}

Result<nlohmann::ordered_json> detect_ollama(const ModelServer& server, std::chrono::milliseconds timeout,
                                             const std::filesystem::path& machine_root) {
  HttpClientOptions options;
  options.timeout = timeout;
  auto client = HttpClient::create(options);
  if (!client.ok()) return fail(client.error());

  nlohmann::ordered_json out;
  auto version = client->get(server.url("/api/version"));
  // Any failed request or non-success status gives the same four keys, with empty or false values,
  // so callers always see one shape.
  if (!version.ok() || !version->success()) {
    out["reachable"] = false;
    out["version"] = nullptr;
    out["models"] = nlohmann::ordered_json::array();
    out["has_gemma4"] = false;
    return out;
  }

  nlohmann::ordered_json version_text = nullptr;
  if (readable(*version)) {
    auto j = nlohmann::json::parse(version->body, nullptr, false);
    if (!j.is_discarded() && j.is_object()) {
      auto v = j.find("version");
      if (v != j.end() && v->is_string()) version_text = v->get<std::string>();
    }
  }

  std::vector<std::string> models;
  auto tags = client->get(server.url("/api/tags"));
  // Lenient reading here: one bad entry is skipped instead of emptying the list, as the strict
  // reader would.
  if (tags.ok() && tags->success() && readable(*tags)) models = lenient_model_names(tags->body);

  // Set from memory fit and generation ability of any listed model, not from matching a model
  // name.
  const bool has_gemma4 = usable_generation_model(models, machine_root);

  out["reachable"] = true;
  out["version"] = std::move(version_text);
  out["models"] = models;
  out["has_gemma4"] = has_gemma4;
  return out;
}

nlohmann::ordered_json detect_engine_state(const std::optional<std::string>& preferred_model, const ModelServer& server,
                                           const std::filesystem::path& data_dir) {
  // Without a preference, the default model is the one probed and recommended.
  const std::string wanted = preferred_model.value_or(std::string(kDefaultPreferredModel));
  const EngineProbe probe = probe_engine(wanted, server);
  nlohmann::ordered_json out;
  out["state"] = std::string(engine_state_name(probe.state));
  out["ollama_version"] =
      probe.ollama_version ? nlohmann::ordered_json(*probe.ollama_version) : nlohmann::ordered_json(nullptr);
  out["installed_models"] = probe.installed_models;
  // The tag came from the caller: at most kShownValueChars characters of it
  // are echoed.
  out["recommended_model"] = platform::shown_value(probe.model);
  // An empty data folder skips the disk check and reports false.
  out["engine_installed"] = !data_dir.empty() && engine_on_disk(data_dir);
  return out;
}

}  // namespace zelva::ai

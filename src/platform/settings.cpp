/*
 * Turns the settings file's JSON into a Settings struct. load_settings reads the whole file at
 * settings_path and hands its text to parse_settings. parse_settings copies each known key into a
 * struct that starts with the defaults, using read_string or read_strings. A key that is absent or
 * null keeps its default, unknown keys are ignored, and the first mistyped key stops parsing with
 * its error.
 */
#include "platform/settings.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/folders.h"

namespace zelva::platform {
namespace {

using nlohmann::json;

Status read_string(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return ok();
  if (!it->is_string()) return fail(std::string("settings: `") + key + "` must be a string");
  out = it->get<std::string>();
  return ok();
}

// Every element must be a string; for example, ["a", 1] fails on the 1.
Status read_strings(const json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return ok();
  if (!it->is_array()) return fail(std::string("settings: `") + key + "` must be an array of strings");
  std::vector<std::string> values;
  for (const auto& v : *it) {
    if (!v.is_string()) return fail(std::string("settings: `") + key + "` must be an array of strings");
    values.push_back(v.get<std::string>());
  }
  // `out` is assigned only once all elements have passed, never with a partial list.
  out = std::move(values);
  return ok();
}

}  // namespace

Result<Settings> parse_settings(const std::string& text) {
  // With exceptions off, malformed text yields a discarded value instead of throwing.
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return fail("settings: not a JSON object");
  Settings s;
  ZELVA_TRY(read_string(j, "google_client_id", s.google_client_id));
  ZELVA_TRY(read_string(j, "google_client_secret", s.google_client_secret));
  ZELVA_TRY(read_string(j, "google_auth_endpoint", s.google_auth_endpoint));
  ZELVA_TRY(read_string(j, "google_token_endpoint", s.google_token_endpoint));
  ZELVA_TRY(read_strings(j, "google_issuers", s.google_issuers));
  ZELVA_TRY(read_strings(j, "dev_emails", s.dev_emails));
  ZELVA_TRY(read_string(j, "ollama_download_page", s.ollama_download_page));
  ZELVA_TRY(read_string(j, "ollama_archive_url", s.ollama_archive_url));
  ZELVA_TRY(read_string(j, "ollama_archive_sha256", s.ollama_archive_sha256));
  ZELVA_TRY(read_strings(j, "allowed_origins", s.allowed_origins));
  return s;
}

Result<Settings> load_settings() {
  ZELVA_ASSIGN(auto path, settings_path());
  std::error_code ec;
  // A failed existence check (ec set) also counts as no file, so it gives the defaults.
  if (!std::filesystem::exists(path, ec)) return Settings{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("settings: cannot read " + path.string());
  std::stringstream ss;
  ss << in.rdbuf();
  auto parsed = parse_settings(ss.str());
  // The path is appended to the parse error, e.g. "settings: `dev_emails` must be an array of
  // strings (path)".
  if (!parsed.ok()) return fail(parsed.error() + " (" + path.string() + ")");
  return parsed;
}

}  // namespace zelva::platform

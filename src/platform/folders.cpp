/*
 * Works out the program's data, log and settings locations from XDG variables. Each function takes
 * a base folder from xdg_base, through ZELVA_ASSIGN, and appends the application identifier.
 */
#include "platform/folders.h"

#include <string>

#include "platform/environment.h"

namespace zelva::platform {
namespace {

// The XDG variable when it holds an absolute path, else HOME joined with the fallback.
Result<std::filesystem::path> xdg_base(const char* var, const char* home_fallback) {
  // A relative value is ignored rather than resolved against the working folder, exactly as if the
  // variable were unset.
  if (auto v = env_var(var); v && v->starts_with('/')) {
    return std::filesystem::path(*v);
  }
  auto home = env_var("HOME");
  if (!home || home->empty()) return fail("HOME not set");
  return std::filesystem::path(*home) / home_fallback;
}

}  // namespace

Result<std::filesystem::path> data_dir() {
  ZELVA_ASSIGN(auto base, xdg_base("XDG_DATA_HOME", ".local/share"));
  return base / kAppId;
}

Result<std::filesystem::path> log_dir() {
  ZELVA_ASSIGN(auto base, xdg_base("XDG_STATE_HOME", ".local/state"));
  return base / kAppId;
}

Result<std::filesystem::path> settings_path() {
  // An empty ZELVA_CONFIG counts as unset. The override names the settings file itself, so nothing
  // is appended to it.
  if (auto v = env_var("ZELVA_CONFIG"); v && !v->empty()) {
    return std::filesystem::path(*v);
  }
  ZELVA_ASSIGN(auto base, xdg_base("XDG_CONFIG_HOME", ".config"));
  return base / kAppId / "config.json";
}

}  // namespace zelva::platform

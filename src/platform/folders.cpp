#include "platform/folders.h"

#include <cstdlib>
#include <string>

namespace zelva::platform {
namespace {

// The XDG variable when it holds an absolute path, else HOME joined with the fallback.
Result<std::filesystem::path> xdg_base(const char* var, const char* home_fallback) {
  if (const char* v = std::getenv(var); v != nullptr && v[0] == '/') {
    return std::filesystem::path(v);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return fail("HOME not set");
  return std::filesystem::path(home) / home_fallback;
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
  if (const char* v = std::getenv("ZELVA_CONFIG"); v != nullptr && v[0] != '\0') {
    return std::filesystem::path(v);
  }
  ZELVA_ASSIGN(auto base, xdg_base("XDG_CONFIG_HOME", ".config"));
  return base / kAppId / "config.json";
}

}  // namespace zelva::platform

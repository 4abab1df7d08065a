// A private HOME and an in-memory credential store for a whole benchmark
// run, so that no benchmark touches the real home folder or keyring.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/credential_store.h"

namespace zelva::bench {

class InMemoryStore final : public platform::CredentialStore {
 public:
  Result<std::optional<std::string>> get(const std::string&, const std::string&) override {
    return std::optional<std::string>{};
  }
  Status set(const std::string&, const std::string&, const std::string&) override { return ok(); }
  Result<bool> remove(const std::string&, const std::string&) override { return false; }
};

// Makes a fresh temporary folder that is removed, with what it holds, when
// the benchmark program ends; answers it.
inline std::string make_private_dir() {
  static std::string made;  // one per program
  if (!made.empty()) return made;
  std::string dir = (std::filesystem::temp_directory_path() / "zelva-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  made = dir;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(made, ec);
  });
  return made;
}

// Makes a fresh temporary folder the HOME (XDG_* unset) and installs the
// in-memory credential store; answers the folder.
inline std::filesystem::path use_private_home() {
  std::string dir = make_private_dir();
  ::setenv("HOME", dir.c_str(), 1);
  for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) ::unsetenv(v);
  platform::set_credential_store(std::make_shared<InMemoryStore>());
  return dir;
}

}  // namespace zelva::bench

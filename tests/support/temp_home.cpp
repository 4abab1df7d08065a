#include "support/temp_home.h"

#include <cstdlib>
#include <stdexcept>

#include "platform/credential_store.h"
#include "platform/environment.h"
#include "platform/folders.h"
#include "storage/database_key.h"

namespace zelva::testing {

TempHome::TempHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zelva-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  home_ = pattern;
  saved_home_ = platform::env_var("HOME");
  platform::set_env_var("HOME", home_.string());
  for (const char* var : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "ZELVA_CONFIG"}) {
    platform::set_env_var(var, std::nullopt);
  }
  store_ = std::make_shared<FakeCredentialStore>();
  platform::set_credential_store(store_);
  storage::reset_database_key_cache_for_testing();
}

TempHome::~TempHome() {
  storage::reset_database_key_cache_for_testing();
  platform::set_credential_store(nullptr);
  platform::set_env_var("HOME", saved_home_);
  std::error_code ec;
  std::filesystem::remove_all(home_, ec);
}

std::filesystem::path TempHome::data_dir() const { return home_ / ".local/share" / platform::kAppId; }

}  // namespace zelva::testing

#include "support/temp_home.h"

#include <cstdlib>
#include <stdexcept>

#include "platform/credential_store.h"
#include "platform/folders.h"
#include "storage/database_key.h"

namespace zelva::testing {

TempHome::TempHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zelva-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  home_ = pattern;
  if (const char* h = std::getenv("HOME")) saved_home_ = h;
  ::setenv("HOME", home_.c_str(), 1);
  for (const char* var : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "ZELVA_CONFIG"}) {
    ::unsetenv(var);
  }
  store_ = std::make_shared<FakeCredentialStore>();
  platform::set_credential_store(store_);
  storage::reset_database_key_cache_for_testing();
}

TempHome::~TempHome() {
  storage::reset_database_key_cache_for_testing();
  platform::set_credential_store(nullptr);
  if (saved_home_) {
    ::setenv("HOME", saved_home_->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  std::error_code ec;
  std::filesystem::remove_all(home_, ec);
}

std::filesystem::path TempHome::data_dir() const {
  return home_ / ".local/share" / platform::kAppId;
}

}  // namespace zelva::testing

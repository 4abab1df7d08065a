#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "platform/credential_store.h"
#include "platform/environment.h"
#include "platform/folders.h"
#include "server/tools/store_access.h"
#include "storage/database_key.h"
#include "storage/db_pool.h"
#include "storage/store_lifecycle.h"

namespace zelva::testing {

namespace {

// The folder is named after the test that made it, so whatever is found left
// behind after a run says which test left it.
std::string folder_pattern() {
  std::string name = "zelva-test-";
  if (const auto* test = ::testing::UnitTest::GetInstance()->current_test_info(); test != nullptr) {
    name += (std::string(test->test_suite_name()) + "." + test->name()).substr(0, 64) + "-";
  }
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return (std::filesystem::temp_directory_path() / (name + "XXXXXX")).string();
}

}  // namespace

TempHome::TempHome() {
  std::string pattern = folder_pattern();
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
  // What the program keeps working on in the background ends first: a kept
  // store's opening or vector reading, a sign-in's look at the other stores,
  // or an idle checkpoint, that ran on after the home went would open its
  // files again, and a new connection makes the data folder anew (in the
  // home it read before it was restored).
  server::close_kept_store();
  storage::end_waiting_store_looks();
  storage::stop_idle_checkpoints();
  storage::reset_database_key_cache_for_testing();
  platform::set_credential_store(nullptr);
  platform::set_env_var("HOME", saved_home_);
  std::error_code ec;
  std::filesystem::remove_all(home_, ec);
}

std::filesystem::path TempHome::data_dir() const { return home_ / ".local/share" / platform::kAppId; }

}  // namespace zelva::testing

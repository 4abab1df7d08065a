// A temporary HOME for one test: XDG variables unset, an in-memory credential
// store installed, and the database-key cache emptied, so nothing touches the
// real home or keyring. Everything is removed and restored afterwards, once
// the background work that may still open the home's files has ended.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "fakes/fake_credential_store.h"

namespace zelva::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& home() const { return home_; }
  // The data folder under this HOME (what platform::data_dir() returns).
  std::filesystem::path data_dir() const;
  FakeCredentialStore& credentials() { return *store_; }
  std::shared_ptr<FakeCredentialStore> credentials_ptr() { return store_; }

 private:
  std::filesystem::path home_;
  std::shared_ptr<FakeCredentialStore> store_;
  std::optional<std::string> saved_home_;
};

}  // namespace zelva::testing

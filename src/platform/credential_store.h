// The platform's secure credential store, addressed by service and account.
//
// Reading an entry has three outcomes: its text, "no entry" (nothing stored),
// or an error. A locked store is an error, never "no entry": callers create new
// secrets on "no entry", and a passing lock must not make them do so. When the
// store cannot be asked (no session bus, no keyring service, a locked keyring)
// the error's kind is kCredentialsUnavailable (kCredentialsLocked, a narrower
// case of it, for a locked keyring).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/app_config.h"
#include "platform/result.h"

namespace zelva::platform {

// The service name every entry of the system is kept under.
inline constexpr const char* kCredentialService = platform::kIdentifier.data();

// A backend of the credential store. Implementations are thread-safe.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The entry's text, std::nullopt when no entry exists, or an error.
  virtual Result<std::optional<std::string>> get(const std::string& service, const std::string& account) = 0;
  // Creates or replaces the entry's text.
  virtual Status set(const std::string& service, const std::string& account, const std::string& secret) = 0;
  // Deletes the entry: true when one was deleted, false when none existed.
  virtual Result<bool> remove(const std::string& service, const std::string& account) = 0;
  // False for a store that lives only as long as the process (its entries
  // are missing at every start, which is then nothing to report).
  virtual bool outlives_process() const { return true; }
};

// The Secret Service backend (libsecret): schema "com.orvikalabs.zelva",
// attributes "service" and "account". Fails with a clear text when no session
// bus or Secret Service is reachable; never falls back to plain files.
std::shared_ptr<CredentialStore> make_secret_service_store();

// The process-wide backend; the Secret Service one unless replaced.
std::shared_ptr<CredentialStore> credential_store();

// Replaces the process-wide backend (tests install an in-memory fake).
void set_credential_store(std::shared_ptr<CredentialStore> store);

// One entry of the credential store under kCredentialService.
class KeychainEntry {
 public:
  KeychainEntry(std::shared_ptr<CredentialStore> store, std::string account)
      : store_(std::move(store)), account_(std::move(account)) {}

  const std::string& account() const { return account_; }
  // The stored text, std::nullopt for "no entry", or an error.
  Result<std::optional<std::string>> get_password() const { return store_->get(kCredentialService, account_); }
  Status set_password(const std::string& secret) const { return store_->set(kCredentialService, account_, secret); }
  // True when an entry was deleted, false for "no entry".
  Result<bool> delete_password() const { return store_->remove(kCredentialService, account_); }

 private:
  std::shared_ptr<CredentialStore> store_;
  std::string account_;
};

// Opens the entry for `account` on the process-wide backend.
Result<KeychainEntry> keychain_entry(const std::string& account);

}  // namespace zelva::platform

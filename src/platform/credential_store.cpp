/*
 * Holds the process-wide backend under a mutex and creates the Secret Service one on first use
 * unless another was set. An entry keeps whichever backend was current when it was opened.
 */
#include "platform/credential_store.h"

#include "platform/mutex.h"

namespace zelva::platform {
namespace {

Mutex g_store_mutex;
std::shared_ptr<CredentialStore> g_store GUARDED_BY(g_store_mutex);

}  // namespace

std::shared_ptr<CredentialStore> credential_store() {
  MutexLock lock(g_store_mutex);
  if (!g_store) g_store = make_secret_service_store();
  return g_store;
}

void set_credential_store(std::shared_ptr<CredentialStore> store) {
  MutexLock lock(g_store_mutex);
  g_store = std::move(store);
}

Result<KeychainEntry> keychain_entry(const std::string& account) {
  if (account.empty()) return fail("keychain entry: empty account");
  return KeychainEntry(credential_store(), account);
}

}  // namespace zelva::platform

/*
 * Keeps credentials in a map keyed by service and account, guarded by one mutex. get and set count
 * each call and return any injected failure before touching the map. remove can block on a
 * condition variable while deletes are held, and peek and put reach only entries under
 * kCredentialService.
 */
#include "fakes/fake_credential_store.h"

namespace zelva::testing {

Result<std::optional<std::string>> FakeCredentialStore::get(const std::string& service, const std::string& account) {
  std::lock_guard l(mu_);
  ++reads_;
  // The read is counted before the injected failure is returned, so failed reads show up in
  // reads().
  if (read_error_) return fail(read_error_kind_, *read_error_);
  auto it = entries_.find({service, account});
  // A missing entry is a success holding an empty optional, not an error.
  if (it == entries_.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

Status FakeCredentialStore::set(const std::string& service, const std::string& account, const std::string& secret) {
  std::lock_guard l(mu_);
  ++writes_;
  if (write_error_) return fail(*write_error_);
  entries_[{service, account}] = secret;
  return ok();
}

Result<bool> FakeCredentialStore::remove(const std::string& service, const std::string& account) {
  std::unique_lock l(mu_);
  if (holding_deletes_) {
    ++deletes_held_;
    changed_.notify_all();
    // The wait releases mu_, so other calls can proceed; the notify_all above wakes
    // wait_for_held_delete.
    changed_.wait(l, [this] { return !holding_deletes_; });
  }
  if (delete_error_) return fail(*delete_error_);
  return entries_.erase({service, account}) > 0;
}

std::optional<std::string> FakeCredentialStore::peek(const std::string& account) const {
  std::lock_guard l(mu_);
  auto it = entries_.find({platform::kCredentialService, account});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void FakeCredentialStore::put(const std::string& account, const std::string& secret) {
  std::lock_guard l(mu_);
  entries_[{platform::kCredentialService, account}] = secret;
}

}  // namespace zelva::testing

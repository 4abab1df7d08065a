// An in-memory credential store with injectable failures, for tests.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/credential_store.h"

namespace zelva::testing {

class FakeCredentialStore final : public platform::CredentialStore {
 public:
  Result<std::optional<std::string>> get(const std::string& service, const std::string& account) override;
  Status set(const std::string& service, const std::string& account, const std::string& secret) override;
  Result<bool> remove(const std::string& service, const std::string& account) override;

  // Direct access to the stored entries of kCredentialService.
  std::optional<std::string> peek(const std::string& account) const;
  void put(const std::string& account, const std::string& secret);

  // Failure injection: when set, the matching operation fails with this text
  // (a read with this kind).
  void fail_reads(std::optional<std::string> text, ErrorKind kind = ErrorKind::kNone) {
    std::lock_guard l(mu_);
    read_error_ = std::move(text);
    read_error_kind_ = kind;
  }
  void fail_writes(std::optional<std::string> text) {
    std::lock_guard l(mu_);
    write_error_ = std::move(text);
  }
  void fail_deletes(std::optional<std::string> text) {
    std::lock_guard l(mu_);
    delete_error_ = std::move(text);
  }

  // A slow keyring: from hold_deletes() on, every delete waits (without
  // holding the store) until release_deletes().
  void hold_deletes() {
    std::lock_guard l(mu_);
    holding_deletes_ = true;
  }
  void release_deletes() {
    {
      std::lock_guard l(mu_);
      holding_deletes_ = false;
    }
    changed_.notify_all();
  }
  // Waits until a delete is held; deletes held so far count.
  void wait_for_held_delete() {
    std::unique_lock l(mu_);
    changed_.wait(l, [this] { return deletes_held_ > 0; });
  }

  int reads() const {
    std::lock_guard l(mu_);
    return reads_;
  }
  int writes() const {
    std::lock_guard l(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::optional<std::string> read_error_, write_error_, delete_error_;
  ErrorKind read_error_kind_ = ErrorKind::kNone;
  int reads_ = 0, writes_ = 0;
  std::condition_variable changed_;
  bool holding_deletes_ = false;
  int deletes_held_ = 0;
};

}  // namespace zelva::testing

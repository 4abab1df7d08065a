/*
 * Keeps one check value per content key in master.db, a SHA-256 digest of a label and the key, and
 * compares keys against it. A single Keeper, guarded by one mutex, holds the installed master pool
 * and the value once it has been read. Until install_content_key_check runs, every check passes
 * and every state is kUnknown. verify_content_key records the first key it meets.
 * may_make_content_key refuses a new key once a value is recorded, or while any registered store
 * holds text with the sealed prefix. check_content_key combines the two for one stored key.
 */
#include "storage/content_key_check.h"

#include <openssl/evp.h>

#include <cstdio>
#include <optional>

#include "platform/credential_store.h"
#include "platform/mutex.h"
#include "storage/content_cipher.h"
#include "storage/database_key.h"
#include "storage/store_lifecycle.h"

namespace zelva::storage {
namespace {

// Prefixed to the key before hashing, so the digest differs from a plain SHA-256 of the key.
constexpr std::string_view kCheckLabel = "zelva content key check v1";

struct Keeper {
  platform::Mutex mu;
  std::optional<DbPool> master GUARDED_BY(mu);
  // An absent value is not cached: while no row exists, each call queries master.db again.
  std::optional<std::string> recorded GUARDED_BY(mu);  // once read or written, never changes
};

// Never destroyed: command threads may still seal while the program ends.
Keeper& keeper() {
  // Allocated and never deleted, so no destructor runs at exit.
  static auto* k = new Keeper;
  return *k;
}

std::string entry_name() {
  return std::string("the keyring entry ") + kContentKeyAccount + " (service " + platform::kCredentialService + ")";
}

// The recorded check value, read once from master.db.
Result<std::optional<std::string>> recorded_locked(Keeper& k) REQUIRES(k.mu) {
  if (k.recorded) return k.recorded;
  auto rows =
      k.master->query("SELECT check_value FROM zelva_key_checks WHERE account = ?", {std::string(kContentKeyAccount)});
  if (!rows.ok()) return fail("read key check: " + rows.error());
  // A check_value that is not text leaves nothing recorded.
  if (!rows->empty()) k.recorded = as_text(rows->rows.front()[0]);
  return k.recorded;
}

// Records `value` unless a value is there already; answers the value kept.
Result<std::string> record_locked(Keeper& k, const std::string& value) REQUIRES(k.mu) {
  // INSERT OR IGNORE keeps a row that another writer stored first. The re-read then answers that
  // row, and the caller compares its own value against it.
  auto written = k.master->execute("INSERT OR IGNORE INTO zelva_key_checks (account, check_value) VALUES (?, ?)",
                                   {std::string(kContentKeyAccount), value});
  if (!written.ok()) return fail("record key check: " + written.error());
  k.recorded.reset();
  ZELVA_ASSIGN(auto kept, recorded_locked(k));
  // Falls back to the value just written when the re-read finds no row.
  return kept.value_or(value);
}

// Whether a registered store holds a sealed text (a store file that cannot
// be opened or read counts as holding one: it may well).
bool any_store_holds_sealed_text(const DbPool& master) {
  auto rows = master.query("SELECT file_name FROM zelva_registry");
  // A registry that cannot be read counts as holding sealed text, which refuses a new key.
  if (!rows.ok()) return true;
  const auto data_dir = master.path().parent_path();
  for (const auto& row : rows->rows) {
    auto path = store_file_path(data_dir, as_text(row[0]).value_or(""));
    if (!path.ok()) continue;
    std::error_code ec;
    if (!std::filesystem::exists(*path, ec)) continue;
    auto pool = open_encrypted_pool(*path, 1);
    // Opened with one connection and closed on every path before the next store.
    if (!pool.ok()) return true;
    // A store made before it had items holds no sealed text.
    auto table = pool->query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'zelva_patra'");
    // Only a query that succeeds and finds no table skips the store. A failed query falls through
    // to the sealed-text query, which then fails and counts as sealed.
    if (table.ok() && table->empty()) {
      pool->close();
      continue;
    }
    // The prefix compared here is the magic that content_cipher writes. LIMIT 1 stops at the first
    // match.
    auto sealed = pool->query("SELECT 1 FROM zelva_patra WHERE substr(raw_text, 1, 4) = CAST('KE01' AS BLOB) LIMIT 1");
    pool->close();
    if (!sealed.ok()) return true;
    if (!sealed->empty()) return true;
  }
  return false;
}

}  // namespace

void install_content_key_check(DbPool master) {
  Keeper& k = keeper();
  platform::MutexLock lock(k.mu);
  k.master = std::move(master);
  // The cached value belongs to the previous database and must be read again from the new one.
  k.recorded.reset();
}

void reset_content_key_check_for_testing() {
  Keeper& k = keeper();
  platform::MutexLock lock(k.mu);
  k.master.reset();
  k.recorded.reset();
}

std::string content_key_check_value(const std::array<std::uint8_t, 32>& key) {
  std::string input(kCheckLabel);
  input.append(reinterpret_cast<const char*>(key.data()), key.size());
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // Hashes the label bytes, then the 32 key bytes; the 32-byte SHA-256 gives 64 hex digits.
  EVP_Digest(input.data(), input.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return to_hex(std::span<const std::uint8_t>(digest.data(), size));
}

Status verify_content_key(const std::array<std::uint8_t, 32>& key) {
  Keeper& k = keeper();
  platform::MutexLock lock(k.mu);
  if (!k.master) return ok();
  const std::string value = content_key_check_value(key);
  ZELVA_ASSIGN(auto recorded, recorded_locked(k));
  if (!recorded) {
    // The first key met is the one the texts so far were sealed with.
    auto kept = record_locked(k, value);
    if (!kept.ok()) {
      std::fprintf(stderr, "[ZELVA] content key check not recorded: %s\n", kept.error().c_str());
      // A value that could not be recorded is logged and the key passes; the next call tries to
      // record again.
      return ok();
    }
    recorded = *kept;
  }
  if (*recorded == value) return ok();
  return fail(ErrorKind::kCredentialsUnavailable,
              "content key: " + entry_name() +
                  " holds another key than the one this installation's texts are sealed with; nothing is "
                  "sealed until the original key is restored");
}

RecordedKey recorded_content_key_state(const std::array<std::uint8_t, 32>& key) {
  Keeper& k = keeper();
  platform::MutexLock lock(k.mu);
  if (!k.master) return RecordedKey::kUnknown;
  auto recorded = recorded_locked(k);
  // A read error is treated like no record: kUnknown, never a refusal.
  if (!recorded.ok() || !*recorded) return RecordedKey::kUnknown;
  return **recorded == content_key_check_value(key) ? RecordedKey::kThisKey : RecordedKey::kAnotherKey;
}

Status may_make_content_key() {
  Keeper& k = keeper();
  platform::MutexLock lock(k.mu);
  if (!k.master) return ok();
  ZELVA_ASSIGN(auto recorded, recorded_locked(k));
  // A recorded value refuses a new key even when no store holds sealed text.
  if (!recorded && !any_store_holds_sealed_text(*k.master)) return ok();
  return fail(ErrorKind::kCredentialsUnavailable,
              "content key: " + entry_name() +
                  " is missing; the texts sealed with it cannot be opened, and no new key is made over "
                  "them — restore the entry");
}

Status check_content_key() {
  {
    Keeper& k = keeper();
    platform::MutexLock lock(k.mu);
    // The lock is released before calling stored_content_key, verify_content_key and
    // may_make_content_key, each of which takes the same mutex itself.
    if (!k.master) return ok();
  }
  ZELVA_ASSIGN(auto stored, stored_content_key());
  if (stored) return verify_content_key(*stored);
  return may_make_content_key();
}

}  // namespace zelva::storage

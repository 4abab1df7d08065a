#include "storage/database_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/credential_store.h"
#include "platform/folders.h"
#include "platform/mutex.h"
#include "platform/secure_random.h"
#include "platform/text.h"
#include "storage/private_dir.h"

namespace zelva::storage {
namespace {

platform::Mutex g_key_mutex;
std::optional<std::string> g_key_cache GUARDED_BY(g_key_mutex);  // never cleared once set

std::string errno_text(int err) { return std::generic_category().message(err); }

Result<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(errno_text(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail("read failed");
  std::string text = ss.str();
  if (!platform::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

// A key found or made, and what must be written once it is proven.
struct Candidate {
  std::string key;
  bool write_file = false;   // the key file is missing or malformed
  bool write_entry = false;  // a new key: the credential entry too
  // For a key taken from the keyring: what the key file held instead.
  std::string file_state;
};

// The page size every database of the installation is written with
// (SQLCipher's default).
constexpr std::uintmax_t kPageBytes = 4096;

std::uintmax_t size_of(const std::filesystem::path& p) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(p, ec);
  return ec ? 0 : size;
}

std::filesystem::path with_suffix(const std::filesystem::path& p, const char* suffix) {
  std::filesystem::path out = p;
  out += suffix;
  return out;
}

// Whether a database file may hold data: more than its first page, or
// commits still in its log. A file of one page and an empty log holds no
// table at all (every table takes a page of its own): it is what an opening
// leaves when it ends after writing the file's header.
bool holds_data(const std::filesystem::path& p) {
  return size_of(p) > kPageBytes || size_of(with_suffix(p, "-wal")) > 0;
}

// The database files of the data folder, holding data or not.
std::vector<std::filesystem::path> database_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const char* name : {"master.db", "zelva.db"}) {
    if (std::filesystem::exists(dir / name, ec)) out.push_back(dir / name);
  }
  for (std::filesystem::directory_iterator it(dir / "zelvas", ec), end; !ec && it != end; it.increment(ec)) {
    const auto& p = it->path();
    if (p.extension() == ".db") out.push_back(p);
  }
  return out;
}

// The first database of the data folder that holds data, if any: a new key
// must never be made over it.
std::optional<std::filesystem::path> existing_database(const std::filesystem::path& dir) {
  for (const auto& p : database_files(dir)) {
    if (holds_data(p)) return p;
  }
  return std::nullopt;
}

// Removes a master.db that holds no data, with its side files, before a new
// key is made: sealed with a key that was never kept (a first start ended
// between writing the file's header and keeping its key), it could be opened
// by no key, and would keep the installation from ever starting.
Status remove_unkeyed_master(const std::filesystem::path& dir) {
  const auto master = dir / "master.db";
  std::error_code ec;
  // Anything but a plain file is left for the opening to name.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(master, ec))) return ok();
  for (const char* suffix : {"-wal", "-shm", "-journal", ""}) {
    const auto side = with_suffix(master, suffix);
    std::filesystem::remove(side, ec);
    if (ec) return fail("remove " + side.string() + ": " + ec.message());
  }
  std::fprintf(stderr, "[ZELVA] %s held no data and no key was kept for it; it is made again\n", master.c_str());
  return ok();
}

// What the credential entry holds: a key (trimmed), nothing, or a text of
// another form.
struct StoredCopy {
  enum class State { kKey, kMissing, kNotAKey } state = State::kMissing;
  std::string key;  // for kKey
};

Result<StoredCopy> stored_copy(const platform::KeychainEntry& entry) {
  auto stored = entry.get_password();
  if (!stored.ok()) return Error{"read keychain key: " + stored.error(), stored.error_kind()};
  if (!stored->has_value()) return StoredCopy{};
  // A stored key may carry a line end; it is the same key once trimmed.
  std::string key(platform::trim(**stored));
  if (!is_key_text(key)) return StoredCopy{StoredCopy::State::kNotAKey, {}};
  return StoredCopy{StoredCopy::State::kKey, std::move(key)};
}

// The keyring's copy as named in messages.
std::string keyring_copy() { return std::string("the keyring's copy (") + kDatabaseKeyAccount + ")"; }

// The database a refused key was tried on, as named in messages.
std::string database_named(const std::filesystem::path& database) {
  if (database.empty()) return "the database";
  return database.filename().string() + " (" + database.string() + ")";
}

// The refusal of a key that does not open the database: the source whose key
// was tried, what the other source held, and the opening's own error.
Error key_refused(const std::string& tried, const std::filesystem::path& database, const std::string& other,
                  const Error& opened) {
  return Error{tried + " does not open " + database_named(database) + ", and " + other +
                   " — the key is wrong or the file is damaged (" + opened.text + ")",
               opened.kind};
}

// Steps after the cache.
Result<Candidate> find_or_make_key(const std::filesystem::path& dir, const std::filesystem::path& key_path)
    REQUIRES(g_key_mutex) {
  std::error_code ec;
  std::optional<std::string> malformed;
  if (std::filesystem::exists(key_path, ec)) {
    auto text = read_text_file(key_path);
    if (!text.ok()) return fail("read key file: " + text.error());
    std::string key(platform::trim(*text));
    if (is_key_text(key)) return Candidate{std::move(key), false, false, {}};
    malformed = "sqlcipher key file at " + key_path.string() + " is malformed (expected 64 hex chars)";
  }

  auto entry = platform::keychain_entry(kDatabaseKeyAccount);
  // The keyring's error kind travels on: start-up tells an unreachable
  // keyring (the person's desktop session) from a fault.
  auto with_malformed = [&](const std::string& text) { return malformed ? *malformed + "; " + text : text; };
  if (!entry.ok()) return Error{with_malformed("read keychain key: " + entry.error()), entry.error_kind()};
  auto stored = stored_copy(*entry);
  if (!stored.ok()) return Error{with_malformed(stored.error()), stored.error_kind()};
  if (stored->state == StoredCopy::State::kKey) {
    if (malformed) {
      std::fprintf(stderr, "[ZELVA] %s; using the keyring's copy (%s)\n", malformed->c_str(), kDatabaseKeyAccount);
    }
    const std::string file_state =
        "the key file " + key_path.string() + (malformed ? " is malformed (expected 64 hex chars)" : " is missing");
    return Candidate{std::move(stored->key), true, false, file_state};
  }
  // A malformed file with no copy to fall back on is never replaced.
  if (malformed) return fail(*malformed);
  if (auto data = existing_database(dir)) {
    return fail("no database key: the key file " + key_path.string() + " and the keyring entry " + kDatabaseKeyAccount +
                " are both missing, and " + data->string() + " holds data sealed with that key; restore one of them");
  }
  ZELVA_TRY(remove_unkeyed_master(dir));
  ZELVA_ASSIGN(auto bytes, platform::random_bytes(32));
  return Candidate{to_hex(bytes), true, true, {}};
}

// Keeps a new key in the key file and the keyring, before any database is
// written with it: an installation ended at any point of its first start
// never holds data sealed with a key it has lost.
Status keep_new_key(const std::filesystem::path& key_path, const std::string& key) {
  // A new key that cannot be kept must not be used.
  ZELVA_TRY(write_key_file(key_path, key));
  auto entry = platform::keychain_entry(kDatabaseKeyAccount);
  Status mirrored = entry.ok() ? entry->set_password(key) : Status(entry.failure());
  // The key file holds the key; the mirror is a second copy.
  if (!mirrored.ok()) {
    std::fprintf(stderr, "[ZELVA] the database key was not mirrored into the keyring (%s): %s\n", kDatabaseKeyAccount,
                 mirrored.error().c_str());
  }
  return ok();
}

// The keyring's copy of the key, when the key file's key does not open the
// database and the copy is another key that does. Answers the copy, or the
// refusal naming the key file and what the keyring held.
Result<std::string> keyring_copy_that_opens(const KeyCheck& check, const std::filesystem::path& key_path,
                                            const std::filesystem::path& database, const std::string& file_key,
                                            const Error& file_failed) {
  const std::string tried = "the key file " + key_path.string();
  auto entry = platform::keychain_entry(kDatabaseKeyAccount);
  Result<StoredCopy> stored = entry.ok() ? stored_copy(*entry) : Result<StoredCopy>(entry.failure());
  if (!stored.ok())
    return key_refused(tried, database, keyring_copy() + " could not be read: " + stored.error(), file_failed);
  switch (stored->state) {
    case StoredCopy::State::kMissing:
      return key_refused(tried, database, std::string("the keyring holds no copy (") + kDatabaseKeyAccount + ")",
                         file_failed);
    case StoredCopy::State::kNotAKey:
      return key_refused(tried, database, keyring_copy() + " is not a key", file_failed);
    case StoredCopy::State::kKey:
      break;
  }
  if (stored->key == file_key) return key_refused(tried, database, keyring_copy() + " is the same key", file_failed);
  if (auto opened = check(stored->key); !opened.ok()) {
    return key_refused(tried, database, keyring_copy() + " does not open it either", file_failed);
  }
  return std::move(stored->key);
}

// Makes the keyring's copy the key file's key, once that key has opened the
// database: a copy that is missing or differs would fail the person the day
// the key file is lost. A keyring that cannot be read or written is logged.
void repair_keyring_copy(const std::string& key) {
  auto entry = platform::keychain_entry(kDatabaseKeyAccount);
  Result<StoredCopy> stored = entry.ok() ? stored_copy(*entry) : Result<StoredCopy>(entry.failure());
  if (!stored.ok()) {
    std::fprintf(stderr, "[ZELVA] %s was not compared with the key file: %s\n", keyring_copy().c_str(),
                 stored.error().c_str());
    return;
  }
  if (stored->state == StoredCopy::State::kKey && stored->key == key) return;
  const char* held = stored->state == StoredCopy::State::kMissing   ? "missing"
                     : stored->state == StoredCopy::State::kNotAKey ? "not a key"
                                                                    : "another key";
  if (auto written = entry->set_password(key); !written.ok()) {
    std::fprintf(stderr, "[ZELVA] %s is %s and was not written again from the key file: %s\n", keyring_copy().c_str(),
                 held, written.error().c_str());
    return;
  }
  // A store that lives only as long as the process starts with no copy.
  const bool expected =
      stored->state == StoredCopy::State::kMissing && !platform::credential_store()->outlives_process();
  if (!expected) {
    std::fprintf(stderr, "[ZELVA] %s was %s; it is written again from the key file\n", keyring_copy().c_str(), held);
  }
}

void sync_folder(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);  // the rename is done; a folder that cannot be synced keeps it all the same
  ::close(fd);
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

bool is_key_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

Status write_key_file(const std::filesystem::path& path, std::string_view key) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail("create key file: " + errno_text(ELOOP));
  std::filesystem::path temp = path;
  temp += ".tmp";
  ::unlink(temp.c_str());  // a leftover of an interrupted write
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("create key file: " + errno_text(errno));
  auto give_up = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail("write key: " + errno_text(err));
  };
  std::size_t done = 0;
  while (done < key.size()) {
    ssize_t n = ::write(fd, key.data() + done, key.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return give_up(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail("write key: " + errno_text(err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail("write key: " + errno_text(err));
  }
  sync_folder(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
  return ok();
}

Result<std::string> resolve_database_key(const KeyCheck& check, const std::filesystem::path& database) {
  platform::MutexLock lock(g_key_mutex);
  if (g_key_cache) return *g_key_cache;
  auto dir = platform::data_dir();
  if (!dir.ok()) return fail(dir.error());
  if (auto made = create_private_dir(*dir); !made.ok()) return fail("mkdir data dir: " + made.error());
  const auto key_path = *dir / kKeyFileName;

  ZELVA_ASSIGN(Candidate found, find_or_make_key(*dir, key_path));
  const bool from_file = !found.write_file && !found.write_entry;
  if (found.write_entry) {
    ZELVA_TRY(keep_new_key(key_path, found.key));
    found.write_file = false;
  }
  // Nothing is written for a found key that does not open the database.
  if (check) {
    if (auto opened = check(found.key); !opened.ok()) {
      if (found.write_entry || !opened.is(ErrorKind::kUnreadableDatabase)) return opened.failure();
      // The keyring's copy was tried, the key file holding none.
      if (!from_file) return key_refused(keyring_copy(), database, found.file_state, opened.failure());
      // A well-formed key file with another key: the keyring's copy may be the right one.
      ZELVA_ASSIGN(found.key, keyring_copy_that_opens(check, key_path, database, found.key, opened.failure()));
      std::fprintf(stderr, "[ZELVA] the key file %s does not open the database; using the keyring's copy (%s)\n",
                   key_path.c_str(), kDatabaseKeyAccount);
      found.write_file = true;
    } else if (from_file) {
      repair_keyring_copy(found.key);
    }
  }
  if (found.write_file) {
    if (auto written = write_key_file(key_path, found.key); !written.ok()) {
      std::fprintf(stderr, "[ZELVA] the key file %s was not written again from the keyring: %s\n", key_path.c_str(),
                   written.error().c_str());
    }
  }
  g_key_cache = found.key;
  return found.key;
}

Result<std::string> resolve_database_key() { return resolve_database_key(KeyCheck{}); }

void reset_database_key_cache_for_testing() {
  platform::MutexLock lock(g_key_mutex);
  g_key_cache.reset();
}

}  // namespace zelva::storage

#include "storage/database_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>

#include "platform/credential_store.h"
#include "platform/folders.h"
#include "platform/secure_random.h"
#include "platform/text.h"
#include "storage/private_dir.h"

namespace zelva::storage {
namespace {

std::mutex g_key_mutex;
std::optional<std::string> g_key_cache;  // guarded by g_key_mutex; never cleared once set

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

// Steps after the cache: runs with g_key_mutex held.
Result<std::string> resolve_uncached() {
  auto dir = platform::data_dir();
  if (!dir.ok()) return fail(dir.error());
  if (auto made = create_private_dir(*dir); !made.ok()) return fail("mkdir data dir: " + made.error());
  const auto key_path = *dir / kKeyFileName;

  std::error_code ec;
  if (std::filesystem::exists(key_path, ec)) {
    auto text = read_text_file(key_path);
    if (!text.ok()) return fail("read key file: " + text.error());
    std::string key(platform::trim(*text));
    if (!is_key_text(key)) {
      return fail("sqlcipher key file at " + key_path.string() +
                  " is malformed (expected 64 hex chars)");
    }
    return key;
  }

  auto entry = platform::keychain_entry(kDatabaseKeyAccount);
  if (!entry.ok()) return Error{"read keychain key: " + entry.error(), entry.error_kind()};
  auto stored = entry->get_password();
  if (!stored.ok()) return Error{"read keychain key: " + stored.error(), stored.error_kind()};
  if (stored->has_value()) {
    // A stored key may carry a line end; it is the same key once trimmed.
    std::string key(platform::trim(**stored));
    if (is_key_text(key)) {
      (void)write_key_file(key_path, key);  // the credential store still holds it
      return key;
    }
  }

  ZELVA_ASSIGN(auto bytes, platform::random_bytes(32));
  std::string key = to_hex(bytes);
  ZELVA_TRY(write_key_file(key_path, key));
  (void)entry->set_password(key);
  return key;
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
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("create key file: " + errno_text(errno));
  // An existing file keeps its old bits through O_CREAT; tighten them before writing.
  int rc;
  do {
    rc = ::fchmod(fd, 0600);
  } while (rc != 0 && errno == EINTR);
  std::size_t done = 0;
  while (done < key.size()) {
    ssize_t n = ::write(fd, key.data() + done, key.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail("write key: " + errno_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail("write key: " + errno_text(err));
  }
  ::close(fd);
  return ok();
}

Result<std::string> resolve_database_key() {
  std::lock_guard lock(g_key_mutex);
  if (g_key_cache) return *g_key_cache;
  ZELVA_ASSIGN(std::string key, resolve_uncached());
  g_key_cache = key;
  return key;
}

void reset_database_key_cache_for_testing() {
  std::lock_guard lock(g_key_mutex);
  g_key_cache.reset();
}

}  // namespace zelva::storage

/*
 * Installs the local model server from a configured archive and starts it.
 * install_and_start_engine first checks that the server address is on this computer and that a
 * SHA-256 is configured. Unless the installed copy's recorded digest already matches, it downloads
 * the archive to a ".partial" file while hashing it and keeps the file only on a match. It then
 * unpacks the archive into a fresh temporary folder, records the digest there and swaps that
 * folder in for the old copy. start_installed_engine launches "bin/ollama serve" detached and
 * notes the log file's size before the start, so last_log_line reads only the new output;
 * remove_stale_unpack_folders clears what an interrupted swap left in the shared install folder.
 */
#include "ai/engine_installer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>

#include "platform/archive_unpack.h"
#include "platform/detached_process.h"
#include "platform/http_client.h"
#include "platform/text.h"

namespace zelva::ai {
namespace {

namespace fs = std::filesystem;

// Returned before anything is downloaded whenever archive_sha256 is not 64 hex digits, so no
// archive is ever accepted unchecked.
constexpr const char* kNoDigest =
    "no digest configured for the engine archive (ollama_archive_sha256 in the settings file)";
// Kept inside the installed copy; together with the program it is what engine_on_disk counts as an
// install, and its first word decides whether install_and_start_engine downloads again.
constexpr const char* kDigestFile = ".archive-sha256";
constexpr int kMaxRedirects = 10;
constexpr std::chrono::seconds kConnectTimeout{30};

// Layout: data_dir/install/ollama is the copy in use; the ollama.new-*, ollama.old-* temporary
// folders and the archive sit beside it in data_dir/install, so each rename stays inside one
// folder.
fs::path install_dir_of(const fs::path& data_dir) { return data_dir / "install"; }
fs::path engine_dir_of(const fs::path& data_dir) { return install_dir_of(data_dir) / "ollama"; }

// Accepts either case; install_and_start_engine lowercases the value before comparing it with
// hex_of's lower-case output.
bool is_sha256_hex(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The last segment of the address's path (without query or fragment).
std::string archive_file_name(const std::string& url) {
  std::string path = url.substr(0, url.find_first_of("?#"));
  const std::size_t scheme = path.find("://");
  if (scheme != std::string::npos) {
    const std::size_t slash = path.find('/', scheme + 3);
    path = slash == std::string::npos ? std::string() : path.substr(slash);
  }
  const std::size_t last = path.find_last_of('/');
  std::string name = last == std::string::npos ? path : path.substr(last + 1);
  if (name.empty() || name == "." || name == "..") name = "ollama-archive";
  return name;
}

// Lets a unique_ptr free the digest context on every return path of download.
struct DigestCloser {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Two lower-case digits per byte, high nibble first: byte 0xa5 gives "a5".
std::string hex_of(const unsigned char* bytes, unsigned int size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

// The recorded digest of the installed copy, when it has one and its program.
std::optional<std::string> installed_digest(const fs::path& data_dir) {
  std::error_code ec;
  const fs::path dir = engine_dir_of(data_dir);
  // A link in place of the copy's folder counts as no installed copy; reading stops at the first
  // whitespace, and an empty record also gives nothing.
  if (fs::is_symlink(dir, ec) || !fs::is_directory(dir, ec)) return std::nullopt;
  if (!fs::is_regular_file(engine_program_path(data_dir), ec)) return std::nullopt;
  std::ifstream in(dir / kDigestFile);
  std::string digest;
  if (!(in >> digest)) return std::nullopt;
  return digest;
}

// Downloads the archive to `partial`, hashing it on the way. Returns the
// digest (lower-case hex) or the installer's text.
Result<std::string> download(const EngineInstall& install, const std::string& file, const fs::path& partial) {
  platform::HttpClientOptions options;
  options.timeout = std::chrono::milliseconds(0);  // a large archive may take long; a stalled one fails below
  options.connect_timeout = kConnectTimeout;
  options.idle_timeout = install.download_idle_timeout;
  options.max_redirects = kMaxRedirects;
  auto client = platform::HttpClient::create(options);
  if (!client.ok()) return fail("client: " + client.error());

  // The digest is fed the same chunks that are written, so it covers exactly the bytes of the
  // partial file.
  std::unique_ptr<EVP_MD_CTX, DigestCloser> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return fail("download " + file + ": SHA-256 unavailable");
  }
  std::ofstream out(partial, std::ios::binary | std::ios::trunc);
  if (!out) return fail("write archive: " + partial.string() + ": " + std::generic_category().message(errno));

  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool total_read = false;
  std::optional<std::string> write_error;
  platform::HttpRequest request;
  request.url = install.archive_url;
  request.on_chunk = [&](std::string_view chunk, const platform::HttpResponse& r) {
    if (!total_read) {  // the length is known once the headers are in
      total_read = true;
      if (auto length = r.header("content-length")) {
        std::uint64_t n = 0;
        // A missing or non-numeric length leaves total at 0, which on_download receives as an
        // unknown size.
        if (std::from_chars(length->data(), length->data() + length->size(), n).ec == std::errc()) total = n;
      }
    }
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // Returning false stops the transfer; the reason is kept and reported after send returns.
    if (!out) {
      write_error = partial.string() + ": " + std::generic_category().message(errno);
      return false;
    }
    EVP_DigestUpdate(digest.get(), chunk.data(), chunk.size());
    done += chunk.size();
    if (install.on_download) install.on_download(done, total);
    return true;
  };
  auto reply = client->send(request);
  // Closing flushes the last buffered bytes; the stream check after the reply checks catches a
  // flush that failed.
  out.close();
  if (!reply.ok()) return fail("download " + file + ": " + reply.error());
  if (write_error) return fail("write archive: " + *write_error);
  if (!reply->success()) return fail(file + " HTTP " + reply->status_text());
  if (reply->body_error) return fail("download " + file + ": " + *reply->body_error);
  if (!out) return fail("write archive: " + partial.string());

  std::array<unsigned char, EVP_MAX_MD_SIZE> bytes{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(digest.get(), bytes.data(), &size);
  return hex_of(bytes.data(), size);
}

// Unpacks `archive` into a fresh folder next to the installed copy, records
// `digest` in it, and moves it into place (the old copy is removed).
Status unpack_into_place(const EngineInstall& install, const std::string& file, const fs::path& archive,
                         const std::string& digest) {
  const fs::path install_dir = install_dir_of(install.data_dir);
  // mkdtemp fills in the XXXXXX in place, so the pattern becomes the path of the folder it
  // created.
  std::string pattern = (install_dir / "ollama.new-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return fail("unpack " + file + ": " + std::generic_category().message(errno));
  const fs::path fresh = pattern;
  std::error_code ec;
  // Every failure below removes the fresh folder; errors of the removal itself are ignored.
  auto discard = [&] { fs::remove_all(fresh, ec); };

  if (auto failure = platform::unpack_tar_archive(archive, fresh)) {
    discard();
    return fail((failure->unsafe ? "unsafe entry in " : "unpack ") + file + ": " + failure->text);
  }
  // An archive without the server program is no installation of it.
  const fs::path program = fresh / "bin" / "ollama";
  // The program must be a regular file (not a link) that its owner may execute.
  if (fs::is_symlink(program, ec) || !fs::is_regular_file(program, ec) ||
      (fs::status(program, ec).permissions() & fs::perms::owner_exec) == fs::perms::none) {
    discard();
    return fail(file + " holds no bin/ollama program");
  }
  {
    // The digest is written before the swap, so the copy is complete the moment it is moved into
    // place.
    std::ofstream record(fresh / kDigestFile, std::ios::trunc);
    record << digest << "\n";
    if (!record) {
      discard();
      return fail("unpack " + file + ": cannot record the archive digest");
    }
  }

  // Only our own folder is replaced: a link in its place is removed, never followed.
  const fs::path target = engine_dir_of(install.data_dir);
  std::optional<fs::path> old;
  if (fs::is_symlink(target, ec)) {
    fs::remove(target, ec);
  } else if (fs::exists(target, ec)) {
    // The old copy is moved into a temporary folder of its own as "ollama", so a failed swap can
    // rename it straight back and success removes it with that folder.
    std::string old_pattern = (install_dir / "ollama.old-XXXXXX").string();
    if (!::mkdtemp(old_pattern.data())) {
      discard();
      return fail("unpack " + file + ": " + std::generic_category().message(errno));
    }
    old = fs::path(old_pattern) / "ollama";
    fs::rename(target, *old, ec);
    if (ec) {
      discard();
      return fail("unpack " + file + ": " + ec.message());
    }
  }
  fs::rename(fresh, target, ec);
  if (ec) {
    // The message is taken before discard, which reuses `ec` and would overwrite it.
    const std::string why = ec.message();
    discard();
    if (old) fs::rename(*old, target, ec);  // the old copy goes back where it was
    return fail("unpack " + file + ": " + why);
  }
  // Removing the parent deletes the old copy together with its temporary folder.
  if (old) fs::remove_all(old->parent_path(), ec);
  return ok();
}

}  // namespace

EngineInstall engine_install_for(const fs::path& data_dir, const fs::path& log_dir,
                                 const std::string& server_base_url) {
  EngineInstall install;
  install.data_dir = data_dir;
  install.log_dir = log_dir;
  install.server_base_url = server_base_url;
  return install;
}

fs::path engine_program_path(const fs::path& data_dir) { return engine_dir_of(data_dir) / "bin" / "ollama"; }

Result<std::string> engine_listen_address(const std::string& base_url) {
  std::string rest = base_url;
  if (const std::size_t scheme = rest.find("://"); scheme != std::string::npos) rest = rest.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  std::string host = rest;
  std::string port = "11434";
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string::npos) return fail("invalid model server address " + base_url);
    host = rest.substr(0, close + 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else if (const std::size_t colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty() || port.empty() || port.find_first_not_of("0123456789") != std::string::npos) {
    return fail("invalid model server address " + base_url);
  }
  if (!platform::is_loopback_host(host)) return fail("the model server " + base_url + " is not on this computer");
  if (platform::ascii_lower(host) == "localhost") host = "127.0.0.1";
  return host + ":" + port;
}

// When the install folder is missing, the iterator reports through `ec` and the loop does nothing;
// a folder that cannot be removed is left and skipped.
void remove_stale_unpack_folders(const fs::path& data_dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(install_dir_of(data_dir), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("ollama.new-") && !name.starts_with("ollama.old-")) continue;
    std::error_code remove_ec;
    fs::remove_all(entry.path(), remove_ec);
  }
}

// Reads at most the last 4096 bytes written since log_start and returns the last non-blank line,
// trimmed, cut to 300 bytes and made valid UTF-8 since the cut may split a character. Example: a
// tail "a\nb\n\n" gives "b".
std::string last_log_line(const StartedEngine& engine) {
  constexpr std::size_t kTail = 4096;
  constexpr std::size_t kLongest = 300;
  std::ifstream in(engine.log_file, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const auto end = static_cast<std::uintmax_t>(std::max<std::streamoff>(in.tellg(), 0));
  // A log no longer than it was at start (or shrunk) holds nothing from this run.
  if (end <= engine.log_start) return {};
  const std::uintmax_t from = std::max<std::uintmax_t>(engine.log_start, end > kTail ? end - kTail : 0);
  in.seekg(static_cast<std::streamoff>(from));
  std::string tail(static_cast<std::size_t>(end - from), '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  tail.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  // The last line with something on it.
  std::string_view rest(tail);
  while (!rest.empty()) {
    const std::size_t nl = rest.find_last_of('\n', rest.size() - 1);
    const std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    const std::string_view trimmed = platform::trim(line);
    if (!trimmed.empty()) return platform::to_valid_utf8(trimmed.substr(0, kLongest));
    if (nl == std::string_view::npos) break;
    rest = rest.substr(0, nl);
  }
  return {};
}

Result<StartedEngine> install_and_start_engine(const EngineInstall& install) {
  const fs::path install_dir = install_dir_of(install.data_dir);
  std::error_code ec;
  fs::create_directories(install_dir, ec);
  if (ec) return fail("create install dir: " + ec.message());
  // Nothing is downloaded for a server that could not be started here.
  auto listen = engine_listen_address(install.server_base_url);
  // Only this failure is kNotStarted, so the caller reports a server that could not be started
  // rather than a failed install.
  if (!listen.ok()) return fail(ErrorKind::kNotStarted, "start Ollama: " + listen.error());
  // Downloaded code runs only after its digest matched the configured one.
  if (!is_sha256_hex(install.archive_sha256)) return fail(kNoDigest);
  const std::string expected = platform::ascii_lower(install.archive_sha256);

  // An absent record compares unequal to any digest, so a missing or changed copy is downloaded
  // again.
  if (installed_digest(install.data_dir) != expected) {
    if (install.on_download_start) install.on_download_start();
    const std::string file = archive_file_name(install.archive_url);
    const fs::path archive = install_dir / file;
    const fs::path partial = install_dir / (file + ".partial");
    auto got = download(install, file, partial);
    if (!got.ok()) {
      fs::remove(partial, ec);
      return fail(got.error());
    }
    if (*got != expected) {
      fs::remove(partial, ec);
      return fail("engine archive digest mismatch: expected " + expected + ", got " + *got);
    }
    // The archive gets its real name only after its digest matched, so the unpacked file is always
    // a verified one.
    fs::rename(partial, archive, ec);
    if (ec) {
      fs::remove(partial, ec);
      return fail("write archive: " + ec.message());
    }
    Status placed = unpack_into_place(install, file, archive, expected);
    fs::remove(archive, ec);  // the installed copy carries its digest; the archive is not needed again
    ZELVA_TRY(placed);
  }

  return start_installed_engine(install);
}

bool engine_on_disk(const fs::path& data_dir) { return installed_digest(data_dir).has_value(); }

Result<StartedEngine> start_installed_engine(const EngineInstall& install) {
  auto listen = engine_listen_address(install.server_base_url);
  if (!listen.ok()) return fail(ErrorKind::kNotStarted, "start Ollama: " + listen.error());
  // Starting needs both the program and its digest record.
  if (!engine_on_disk(install.data_dir)) return fail(ErrorKind::kNotStarted, "start Ollama: no installed copy");
  std::error_code ec;
  fs::create_directories(install.log_dir, ec);
  if (ec) return fail(ErrorKind::kNotStarted, "start Ollama: " + install.log_dir.string() + ": " + ec.message());
  StartedEngine engine;
  engine.log_file = install.log_dir / "ollama.log";
  // When the log does not exist yet, log_start stays 0 and the whole file counts as this run's.
  if (const auto size = fs::file_size(engine.log_file, ec); !ec) engine.log_start = size;
  const std::string program = engine_program_path(install.data_dir).string();
  // OLLAMA_HOST makes the server listen on the loopback address taken from the program's base URL.
  auto started = platform::start_detached_process({program, "serve"}, {{"OLLAMA_HOST", *listen}}, engine.log_file);
  if (!started.ok()) return fail(ErrorKind::kNotStarted, "start Ollama: " + program + ": " + started.error());
  engine.exit = started->exit;
  return engine;
}

}  // namespace zelva::ai

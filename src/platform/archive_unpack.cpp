/*
 * Unpacks a tar archive, plain or gzip, zstd or xz compressed, into an existing folder, refusing
 * entries that could reach outside it. Each name is checked by `relative_inside`, and by
 * `runs_through_link` against the symbolic links made so far. Regular files go through
 * `write_file`, symbolic links are checked on their text by `link_text_stays_inside`, and hard
 * links must name entries inside the target. After the last entry, every link is resolved on disk
 * and tested with `within`, and folder permissions held back until then are applied. Failures come
 * back built by `unsafe` (flag true) or `broken` (flag false). `std::nullopt` means success.
 */
#include "platform/archive_unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

namespace zelva::platform {
namespace {

namespace fs = std::filesystem;

UnpackFailure unsafe(const std::string& entry, const std::string& what) { return {true, entry + ": " + what}; }
UnpackFailure broken(std::string text) { return {false, std::move(text)}; }

std::string errno_text(int err) { return std::generic_category().message(err); }

// `name` as a path relative to the target, or an error text: no absolute
// path, no ".." component. Empty and "." components are dropped.
std::optional<fs::path> relative_inside(const std::string& name, std::string* why) {
  // Only a leading slash marks an absolute name, and components are split on '/' alone.
  if (!name.empty() && name.front() == '/') {
    *why = "absolute path";
    return std::nullopt;
  }
  fs::path out;
  std::size_t start = 0;
  // The `<=` bound lets a trailing empty component be read once. For example, "a//./b/" gives
  // "a/b", and "./" gives an empty path.
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Any ".." is refused, even one that would stay inside, such as "a/../b".
    if (part == "..") {
      *why = "path leads out of the folder";
      return std::nullopt;
    }
    if (!part.empty() && part != ".") out /= part;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

// Whether `rel`, or a folder above it, is one of the links made so far.
bool runs_through_link(const fs::path& rel, const std::set<fs::path>& links) {
  fs::path prefix;
  // This tests each leading prefix. With links {"a/l"}, "a/l/f" matches at "a/l", while "a/x" does
  // not.
  for (const auto& part : rel) {
    prefix /= part;
    if (links.contains(prefix)) return true;
  }
  return false;
}

// Whether the link target `to`, read from the folder of `rel`, stays inside
// the target by its text alone (the links it runs through are checked after
// unpacking, on disk).
bool link_text_stays_inside(const fs::path& rel, const std::string& to) {
  if (to.empty() || to.front() == '/') return false;
  int depth = 0;
  for (const auto& part : rel.parent_path()) {
    (void)part;
    ++depth;
  }
  std::size_t start = 0;
  while (start <= to.size()) {
    std::size_t slash = to.find('/', start);
    const std::string part = to.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") {
      // `depth` starts at the number of folders above the link, and each ".." must not take it
      // below zero. From "a/b/l", "../../x" goes 2→1→0→1 and passes, while "../../../x" reaches -1
      // and fails.
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

// Whether `p` lies inside (or is) the folder `root`; both canonical.
bool within(const fs::path& p, const fs::path& root) {
  auto r = root.begin();
  auto q = p.begin();
  // Comparison goes component by component, so "/t/ab" is not inside "/t/a" even though its text
  // starts with it.
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *q != *r) return false;
  }
  return true;
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::optional<UnpackFailure> write_file(archive* a, const fs::path& path, mode_t perm, la_int64_t length) {
  // O_EXCL and O_NOFOLLOW refuse an existing file or a link at the final name. A name listed twice
  // therefore fails instead of being overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm | S_IWUSR);
  if (fd < 0) return broken(path.filename().string() + ": " + errno_text(errno));
  std::optional<UnpackFailure> failure;
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    // Values below ARCHIVE_WARN are failures, while a warning still delivers its block.
    if (r < ARCHIVE_WARN) {
      failure = broken(archive_error_string(a) ? archive_error_string(a) : "read error");
      break;
    }
    // Each block is written at its own offset, so holes skipped in a sparse entry are never
    // written.
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
      failure = broken(path.filename().string() + ": " + errno_text(errno));
      break;
    }
    const char* p = static_cast<const char*>(block);
    while (size > 0) {
      const ssize_t n = ::write(fd, p, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failure = broken(path.filename().string() + ": " + errno_text(errno));
        break;
      }
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    if (failure) break;
  }
  // A sparse tail is not written as data: give the file its whole length.
  if (!failure && length >= 0 && ::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    failure = broken(path.filename().string() + ": " + errno_text(errno));
  }
  // The entry's own permission is set only after its data is in. An earlier failure keeps its own
  // text.
  if (::fchmod(fd, perm) != 0 && !failure) failure = broken(path.filename().string() + ": " + errno_text(errno));
  if (::close(fd) != 0 && !failure) failure = broken(path.filename().string() + ": " + errno_text(errno));
  return failure;
}

}  // namespace

std::optional<UnpackFailure> unpack_tar_archive(const fs::path& archive_path, const fs::path& target) {
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) return broken("libarchive: out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_filter_zstd(a.get());
  archive_read_support_filter_xz(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return broken(archive_error_string(a.get()) ? archive_error_string(a.get()) : "cannot open");
  }

  std::error_code ec;
  // The target must already exist. Destinations are built on its canonical path so that `within`
  // compares like with like.
  const fs::path root = fs::canonical(target, ec);
  if (ec) return broken(target.string() + ": " + ec.message());

  std::set<fs::path> links;                          // symbolic links made, relative to the root
  std::vector<std::pair<fs::path, mode_t>> folders;  // permissions given once every entry is in
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // Header failures below ARCHIVE_WARN end the unpacking, while warnings let the entry through.
    if (r < ARCHIVE_WARN) return broken(archive_error_string(a.get()) ? archive_error_string(a.get()) : "read error");

    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    std::string why;
    auto rel = relative_inside(name, &why);
    // Unpacking stops at the first unsafe entry, and nothing after it is read.
    if (!rel) return unsafe(name, why);
    const mode_t perm = archive_entry_perm(entry);
    // This is checked before the top-folder skip, so even that entry is refused when it carries
    // setuid or setgid.
    if ((perm & (S_ISUID | S_ISGID)) != 0) return unsafe(name, "setuid or setgid bit");
    if (rel->empty()) continue;  // the archive's own top folder
    if (runs_through_link(*rel, links)) return unsafe(name, "path runs through a link");
    const fs::path dest = root / *rel;

    const mode_t type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    // A file or link may come before its folder's own entry, so its parents are created here.
    if (type != AE_IFDIR) {
      fs::create_directories(dest.parent_path(), ec);
      if (ec) return broken(name + ": " + ec.message());
    }
    if (hardlink) {
      auto from = relative_inside(hardlink, &why);
      // A hard link must name a path inside the target and not the top folder itself.
      if (!from || from->empty()) return unsafe(name, "hard link " + (from ? std::string("to the folder") : why));
      // A source that is a symbolic link made here, or lies under one, is refused.
      if (runs_through_link(*from, links) || links.contains(*from)) {
        return unsafe(name, "hard link runs through a link");
      }
      if (::link((root / *from).c_str(), dest.c_str()) != 0) return broken(name + ": " + errno_text(errno));
      continue;
    }
    switch (type) {
      case AE_IFDIR:
        fs::create_directories(dest, ec);
        if (ec) return broken(name + ": " + ec.message());
        // Owner rwx is added so later entries can be written into the folder. The recorded mode is
        // applied only at the end.
        folders.emplace_back(dest, (perm & 0777) | S_IRWXU);  // always ours to replace later
        break;
      case AE_IFREG:
        if (auto failed = write_file(a.get(), dest, perm & 0777,
                                     archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1)) {
          return failed;
        }
        break;
      case AE_IFLNK: {
        const char* to = archive_entry_symlink(entry);
        if (!to || !link_text_stays_inside(*rel, to)) return unsafe(name, "link leads out of the folder");
        if (::symlink(to, dest.c_str()) != 0) return broken(name + ": " + errno_text(errno));
        // The link is recorded so that later entries and hard links cannot pass through it.
        links.insert(*rel);
        break;
      }
      default:
        return unsafe(name, "device node or special file");
    }
  }

  // Links through links can still lead out: follow each one on disk.
  for (const auto& link : links) {
    // A link that cannot be resolved counts as leading out, the same as one resolving outside the
    // root.
    const fs::path resolved = fs::weakly_canonical(root / link, ec);
    if (ec || !within(resolved, root)) return unsafe(link.string(), "link leads out of the folder");
  }
  // Folders last, so that a read-only folder did not stop its own entries.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    // Folders are set in reverse order of listing, so ones listed later get their final mode
    // before the ones listed earlier.
    fs::permissions(it->first, static_cast<fs::perms>(it->second), ec);
    if (ec) return broken(it->first.filename().string() + ": " + ec.message());
  }
  return std::nullopt;
}

}  // namespace zelva::platform

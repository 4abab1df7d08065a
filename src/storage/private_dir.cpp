/*
 * Narrows permissions on the program's own folders and files by clearing their group and other
 * bits. A missing folder is created at 0700. A sweep covers the data folder, its store folder and
 * the regular files directly inside them. The single-path calls return errors; the sweep only logs
 * them.
 */
#include "storage/private_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "storage/store_lifecycle.h"

namespace zelva::storage {
namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

// Clears the group and other bits of `path` when any is set; a symbolic link
// is never followed. A missing path is no error.
Status take_others_bits(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? ok() : fail(errno_text(errno));
  // Links are left alone, and so is a mode that is already private. Masking with 07700 keeps the
  // owner and special bits, so 0755 becomes 0700 and 0644 becomes 0600.
  if (S_ISLNK(st.st_mode) || (st.st_mode & 077) == 0) return ok();
  if (::chmod(path.c_str(), st.st_mode & 07700) != 0) return fail(errno_text(errno));
  return ok();
}

void keep_private_or_log(const std::filesystem::path& path) {
  if (auto kept = take_others_bits(path); !kept.ok()) {
    std::fprintf(stderr, "[ZELVA] %s stays readable by other accounts: %s\n", path.c_str(), kept.error().c_str());
  }
}

}  // namespace

Status create_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // An existing folder is only tightened, never recreated.
  if (std::filesystem::is_directory(dir, ec)) return take_others_bits(dir);
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  // If the name is already taken (EEXIST), the check below still fails when it is not a folder.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text(errno));
  if (!std::filesystem::is_directory(dir, ec)) return fail("not a directory: " + dir.string());
  return take_others_bits(dir);
}

Status keep_file_private(const std::filesystem::path& file) { return take_others_bits(file); }

void keep_installation_private(const std::filesystem::path& data_dir) {
  for (const auto& dir : {data_dir, data_dir / kZelvasFolder}) {
    keep_private_or_log(dir);
    std::error_code ec;
    // increment(ec) ends the listing of a folder on error instead of throwing.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      // is_regular_file follows links, so the is_symlink test keeps links to files out of the
      // sweep.
      if (it->is_regular_file(type_ec) && !it->is_symlink(type_ec)) keep_private_or_log(it->path());
    }
  }
}

}  // namespace zelva::storage

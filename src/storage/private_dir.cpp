#include "storage/private_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace zelva::storage {

Status create_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return ok();
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(std::generic_category().message(errno));
  if (!std::filesystem::is_directory(dir, ec)) return fail("not a directory: " + dir.string());
  return ok();
}

}  // namespace zelva::storage

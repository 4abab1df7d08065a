#include "platform/open_file_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace zelva::platform {
namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

OpenFileLimit limit_of(const rlimit& limit) {
  return OpenFileLimit{static_cast<std::uint64_t>(limit.rlim_cur), static_cast<std::uint64_t>(limit.rlim_max)};
}

}  // namespace

Result<OpenFileLimit> open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail("getrlimit: " + errno_text(errno));
  return limit_of(limit);
}

Result<OpenFileLimit> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail("getrlimit: " + errno_text(errno));
  if (limit.rlim_cur == limit.rlim_max) return limit_of(limit);
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return fail("setrlimit: " + errno_text(errno));
  return limit_of(limit);
}

}  // namespace zelva::platform

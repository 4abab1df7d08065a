#include "platform/open_file_limit.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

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

bool is_out_of_descriptors(int error_number) { return error_number == EMFILE || error_number == ENFILE; }

bool descriptors_exhausted() {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    ::close(probe);
    return false;
  }
  return is_out_of_descriptors(errno);
}

std::string out_of_descriptors(std::string_view what) {
  auto limit = open_file_limit();
  const std::string bound = limit.ok() ? fmt::format("; the limit is {}", limit->soft) : std::string();
  return fmt::format(
      "cannot open {}: ZELVA has run out of file descriptors (too many files and connections open at once{}); try "
      "again once fewer requests are under way",
      what, bound);
}

}  // namespace zelva::platform

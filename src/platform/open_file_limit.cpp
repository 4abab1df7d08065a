#include "platform/open_file_limit.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace zelva::platform {
namespace {

// How often the open descriptors are counted at least (in connections).
constexpr std::size_t kRecountEvery = 64;
// What one connection may open besides its own socket, counted for each
// accepted since the last count: a request to the model server, a store file.
constexpr std::size_t kOpenedPerConnection = 3;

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

std::optional<std::size_t> open_descriptor_count() {
  std::error_code ec;
  std::filesystem::directory_iterator entry("/proc/self/fd", ec);
  if (ec) return std::nullopt;
  std::size_t count = 0;
  for (; entry != std::filesystem::directory_iterator(); entry.increment(ec)) {
    if (ec) return std::nullopt;
    ++count;
  }
  if (ec || count == 0) return std::nullopt;
  return count - 1;  // the folder's own descriptor
}

bool DescriptorReserve::spent(int newest) {
  auto limit = open_file_limit();
  if (!limit.ok() || newest < 0) return false;
  const std::uint64_t soft = limit->soft;
  const std::uint64_t reserve = std::min<std::uint64_t>(reserve_, soft / 4);
  // Every descriptor below the newest is taken: the kernel gives the lowest free one.
  if (static_cast<std::uint64_t>(newest) + 1 + reserve > soft) return true;
  const std::uint64_t guessed = counted_ + 1 + (since_count_ + 1) * (1 + kOpenedPerConnection);
  if (counted_once_ && since_count_ < kRecountEvery && guessed + reserve <= soft) {
    ++since_count_;
    return false;
  }
  const auto count = open_descriptor_count();
  // Out of descriptors to list them with: spent. Not listed for another cause: not known to be.
  if (!count) return descriptors_exhausted();
  counted_ = *count;
  counted_once_ = true;
  since_count_ = 0;
  return counted_ + reserve > soft;
}

}  // namespace zelva::platform

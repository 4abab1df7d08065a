/*
 * Lowers the soft limit on open files, then opens /dev/null until open fails, keeping each
 * descriptor. The destructor closes them all and restores the saved limit. give_back_one frees one
 * slot at a time, and in_force probes with a throwaway open.
 */
#include "support/descriptor_shortage.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zelva::testing {
namespace {

// A limit low enough to fill quickly and high enough for what the test
// opened before.
constexpr rlim_t kLoweredLimit = 512;

}  // namespace

DescriptorShortage::DescriptorShortage() {
  if (::getrlimit(RLIMIT_NOFILE, &saved_) == 0) {
    rlimit lowered = saved_;
    // min leaves a limit already below 512 as it is, and the hard limit is untouched, so restoring
    // the saved soft limit needs no privilege.
    lowered.rlim_cur = std::min(saved_.rlim_cur, kLoweredLimit);
    lowered_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    taken_.push_back(fd);
  }
}

DescriptorShortage::~DescriptorShortage() {
  for (const int fd : taken_) ::close(fd);
  if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
}

bool DescriptorShortage::give_back_one() {
  if (taken_.empty()) return false;
  ::close(taken_.back());
  taken_.pop_back();
  return true;
}

bool DescriptorShortage::in_force() const {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  // A failure with any errno other than EMFILE does not count as a shortage.
  return errno == EMFILE;
}

}  // namespace zelva::testing

// A process that has used up its descriptors, for as long as the object
// lives: the soft limit of open files is lowered and every descriptor left
// under it is taken, so that the next open of a file or a socket fails with
// EMFILE. The limit and the descriptors are given back when it ends.
//
// It holds for the whole process: make one while no other thread of the test
// needs to open anything, and keep what must be open (a store's connection, a
// listening server) opened before it.
#pragma once

#include <sys/resource.h>

#include <vector>

namespace zelva::testing {

class DescriptorShortage {
 public:
  DescriptorShortage();
  ~DescriptorShortage();
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;

  // True when the next open fails for want of a descriptor.
  bool in_force() const;

  // Gives back the highest descriptor taken, so that exactly one open (an
  // accepted connection, say) finds one; false when none is left to give.
  bool give_back_one();

 private:
  rlimit saved_{};
  bool lowered_ = false;
  std::vector<int> taken_;
};

}  // namespace zelva::testing

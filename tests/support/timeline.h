// Events noted from several threads, kept in the order they happened, for
// tests that show which of two things came first.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace zelva::testing {

class Timeline {
 public:
  void note(const std::string& event) {
    std::lock_guard lock(mu_);
    events_.push_back(event);
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

}  // namespace zelva::testing

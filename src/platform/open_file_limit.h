// The process's limit of open files. A desktop starts programs with a soft
// limit of 1,024 descriptors, which a crowd of local clients, their model
// requests and the store connections that serve them can pass; the program
// raises it to the hard limit when it starts.
#pragma once

#include <cstdint>

#include "platform/result.h"

namespace zelva::platform {

// The soft and hard limits of open files (RLIMIT_NOFILE); "unlimited" is the
// largest value.
struct OpenFileLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};

// The limits now. Error: "getrlimit: {}" with the system's text.
Result<OpenFileLimit> open_file_limit();

// Raises the soft limit to the hard limit and answers the limits then in
// force. Error: "getrlimit: {}" or "setrlimit: {}" with the system's text;
// the limit is then left as it was.
Result<OpenFileLimit> raise_open_file_limit();

}  // namespace zelva::platform

// The process's limit of open files. A desktop starts programs with a soft
// limit of 1,024 descriptors, which a crowd of local clients, their model
// requests and the store connections that serve them can pass; the program
// raises it to the hard limit when it starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// Whether `error_number` (an errno value) says no descriptor was left to open
// a file or a socket with: the process's limit (EMFILE) or the system's (ENFILE).
bool is_out_of_descriptors(int error_number);

// Whether the process cannot open a socket now for want of a descriptor (it
// opens one and closes it at once). For a failure whose cause the library
// that met it does not tell (libcurl reports only "Couldn't connect").
bool descriptors_exhausted();

// What a failure to open `what` for want of descriptors says: "cannot open
// {what}: ZELVA has run out of file descriptors (too many files and
// connections open at once; the limit is {}); try again once fewer requests
// are under way". It names the program's shortage, never the peer or the file.
std::string out_of_descriptors(std::string_view what);

// How many descriptors the process has open now (those listed under
// /proc/self/fd); none when they cannot be listed (no descriptor is left to
// list them with, among other causes).
std::optional<std::size_t> open_descriptor_count();

// Keeps a reserve of descriptors for the rest of the program (the keyring's
// library, the stores, the log), for a server that opens one for each
// connection it accepts: once fewer than the reserve remain free under the
// soft limit, the connection just accepted is to be answered that the
// program is short of descriptors and closed, rather than served. One thread.
class DescriptorReserve {
 public:
  // `reserve` descriptors, at most a quarter of the soft limit.
  explicit DescriptorReserve(std::size_t reserve) : reserve_(reserve) {}

  // Whether, with `newest` the descriptor just opened, fewer than the
  // reserve remain free. Cheap: the descriptors are counted only now and
  // then, or when the last count, with what may have been opened since,
  // comes near the limit.
  bool spent(int newest);

 private:
  std::size_t reserve_;
  std::size_t counted_ = 0;      // open at the last count
  std::size_t since_count_ = 0;  // connections accepted since
  bool counted_once_ = false;
};

}  // namespace zelva::platform

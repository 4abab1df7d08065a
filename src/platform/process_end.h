// The end of the process without its exit handlers.
#pragma once

namespace zelva::platform {

// The status of a run that ended well but leaked memory (LeakSanitizer's own).
inline constexpr int kLeakExitCode = 23;

// Ends the process at once with `code` (_exit: no destructor or exit handler
// runs, no thread is joined). In an AddressSanitizer build LeakSanitizer
// first looks for memory nothing points to any more, which it would otherwise
// never do (it runs at exit); a leak is reported on standard error and turns
// the status 0 into kLeakExitCode.
[[noreturn]] void end_process(int code);

}  // namespace zelva::platform

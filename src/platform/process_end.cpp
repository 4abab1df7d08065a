/*
 * Ends the process with _exit. When either compiler reports an AddressSanitizer build,
 * LeakSanitizer's check runs first, and a leak found turns only status 0 into kLeakExitCode.
 */
#include "platform/process_end.h"

#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELVA_LEAK_CHECK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZELVA_LEAK_CHECK 1
#endif
#ifdef ZELVA_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace zelva::platform {

void end_process(int code) {
#ifdef ZELVA_LEAK_CHECK
  if (__lsan_do_recoverable_leak_check() != 0 && code == 0) code = kLeakExitCode;
#endif
  _exit(code);
}

}  // namespace zelva::platform

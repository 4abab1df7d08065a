// Fatal errors: the program cannot go on.
//
// `fatal` hands the error to the installed hook (the crash log, installed by
// start-up) and aborts the process at once: no clean-up runs and no thread
// survives. Without a hook the error goes to standard error in a plain form.
// Uncaught exceptions end the same way once `install_terminate_handler` ran.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace zelva::platform {

// Where in the source a fatal error was raised. Defaulted at the call site
// through the compiler's builtins (GCC and Clang both have them), so static
// checkers that cannot parse the standard library's source location still
// read this header.
struct SourcePlace {
  const char* file;
  unsigned line;

  static constexpr SourcePlace here(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    return SourcePlace{file, line};
  }
};

// What a fatal error carries to the hook.
struct FatalError {
  std::optional<std::string> message;   // none when the error carried no text
  std::optional<std::string> location;  // "file:line"; none when unknown
  std::string thread;                   // thread_name_for_report() of the raising thread
};

// Receives every fatal error, on the raising thread, before the abort.
using FatalHook = std::function<void(const FatalError&)>;

// Installs `hook` as the process-wide handler (replacing any earlier one).
// Called once at start-up, before other threads exist.
void set_fatal_hook(FatalHook hook);

// Reports `message` raised at `where` and aborts the process.
[[noreturn]] void fatal(const std::string& message, SourcePlace where = SourcePlace::here());

// Makes an uncaught exception a fatal error: its what() text as the message
// ("<no message>" for one that carries none), no location.
void install_terminate_handler();

// The fallback text of a fatal error when no hook is installed.
std::string default_fatal_report(const FatalError& error);

}  // namespace zelva::platform

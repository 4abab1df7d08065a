#include "platform/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "platform/threads.h"

namespace zelva::platform {
namespace {

// Written once at start-up before other threads run, read afterwards.
FatalHook& hook_slot() {
  static FatalHook* hook = new FatalHook();  // never destroyed: fatal errors may come during exit
  return *hook;
}

[[noreturn]] void report_and_abort(const FatalError& error) {
  if (hook_slot()) {
    hook_slot()(error);
  } else {
    std::string text = default_fatal_report(error);
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void set_fatal_hook(FatalHook hook) { hook_slot() = std::move(hook); }

std::string default_fatal_report(const FatalError& error) {
  return "thread '" + error.thread + "' hit a fatal error at " + error.location.value_or("<unknown>") + ":\n" +
         error.message.value_or("<no message>") + "\n";
}

// A source file's name relative to the project: the build maps absolute
// paths away, and a build that compiles through relative paths (a compiler
// cache with a base folder) leaves "../" in front.
namespace {
std::string_view project_relative(std::string_view file) {
  while (file.starts_with("../") || file.starts_with("./")) file.remove_prefix(file.find('/') + 1);
  return file;
}
}  // namespace

void fatal(const std::string& message, SourcePlace where) {
  FatalError error;
  error.message = message;
  error.location = std::string(project_relative(where.file)) + ":" + std::to_string(where.line);
  error.thread = thread_name_for_report();
  report_and_abort(error);
}

void install_terminate_handler() {
  std::set_terminate([] {
    FatalError error;
    error.thread = thread_name_for_report();
    if (auto current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        error.message = e.what();
      } catch (...) {
      }
    }
    report_and_abort(error);
  });
}

}  // namespace zelva::platform

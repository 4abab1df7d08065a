/*
 * Records fatal errors in an append-only crash log and on standard error, and lets the window show
 * them. install_crash_log sets a fatal hook that writes the block built by crash_block. Then, on
 * the main thread only, it copies the notice callback and the collected cause lines under their
 * own mutexes and passes the composed text to that callback. write_crash_log_line logs a line at
 * once and also keeps it as a cause for that later notice.
 */
#include "shell/crash_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string_view>

#include "platform/folders.h"
#include "platform/mutex.h"
#include "platform/threads.h"

namespace zelva::shell {

std::optional<std::filesystem::path> crash_log_path() {
  auto dir = platform::data_dir();
  if (!dir.ok()) return std::nullopt;
  return *dir / "zelva.crashlog";
}

std::string crash_block(const platform::FatalError& error, std::int64_t epoch_seconds) {
  const std::string rule(41, '=');
  std::string block = "\n" + rule + "\n";
  // A negative time is written as epoch_0.
  block += "ZELVA PANIC @ epoch_" + std::to_string(epoch_seconds < 0 ? 0 : epoch_seconds) + "\n";
  block += "thread:   " + error.thread + "\n";
  block += "location: " + error.location.value_or("<unknown>") + "\n";
  block += "message:  " + error.message.value_or("<no message>") + "\n";
  block += rule + "\n";
  return block;
}

namespace {

// Writes `text` to standard error and appends it to `crash_log`.
void write_both(const std::filesystem::path& crash_log, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  // With O_APPEND, each write lands at the current end of the file. The 0666 mode is reduced by
  // the process umask.
  int fd = ::open(crash_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::string_view rest = text;
  while (!rest.empty()) {
    // Writes are repeated for short counts and stop at the first error or zero-byte write, leaving
    // the rest unwritten.
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace

void crash_log_hook(const std::filesystem::path& crash_log, const platform::FatalError& error) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  write_both(crash_log, crash_block(error, std::chrono::duration_cast<std::chrono::seconds>(now).count()));
}

namespace {

platform::Mutex g_causes_mu;
std::vector<std::string>& cause_lines() REQUIRES(g_causes_mu) {
  static auto* lines = new std::vector<std::string>;  // never destroyed: read while the process ends
  return *lines;
}

}  // namespace

void write_crash_log_line(const std::string& line) {
  {
    platform::MutexLock lock(g_causes_mu);
    cause_lines().push_back(line);
  }
  // The line is kept as a cause before the path is looked up, so it reaches the notice even when
  // no crash log path can be formed.
  auto path = crash_log_path();
  if (!path) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  write_both(*path, line + "\n");
}

namespace {

platform::Mutex g_notice_mu;
FatalNotice& notice_slot() REQUIRES(g_notice_mu) {
  static auto* slot = new FatalNotice;  // never destroyed: read while the process ends
  return *slot;
}

}  // namespace

void set_fatal_notice(FatalNotice notice) {
  platform::MutexLock lock(g_notice_mu);
  notice_slot() = std::move(notice);
}

std::string fatal_notice_text(const platform::FatalError& error, const std::optional<std::filesystem::path>& crash_log,
                              const std::vector<std::string>& causes) {
  std::string text = "ZELVA could not go on and has to stop.\n\n";
  // A cause already told by the error's own message is not told twice.
  for (const auto& cause : causes) {
    // A cause compared with an empty message never matches, so every cause is shown when the error
    // has no message.
    if (cause != error.message) text += cause + "\n\n";
  }
  text += error.message.value_or("<no message>");
  if (crash_log) text += "\n\nThe same report is kept in " + crash_log->string() + ".";
  text += "\n\nClose this window to quit.";
  return text;
}

void install_crash_log() {
  platform::install_terminate_handler();
  auto path = crash_log_path();
  if (!path) return;
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  platform::set_fatal_hook([p = *path](const platform::FatalError& e) {
    crash_log_hook(p, e);
    // A desktop user never sees standard error: the window says it too.
    if (!platform::is_main_thread()) return;
    FatalNotice notice;
    {
      platform::MutexLock lock(g_notice_mu);
      notice = notice_slot();
    }
    std::vector<std::string> causes;
    {
      platform::MutexLock lock(g_causes_mu);
      causes = cause_lines();
    }
    // An empty notice, as set by default, shows nothing.
    if (notice) notice(fatal_notice_text(e, p, causes));
  });
}

}  // namespace zelva::shell

/*
 * Tests the session log, the crash log and the formatting they share. UTC timestamps are built
 * from epoch seconds. Each session start writes a banner line into a log folder resolved from the
 * environment, with owner-only modes. A link or folder in the log's place is never followed, and
 * writing goes to a file of its own beside it. The log rotates at a size limit. Crash blocks, the
 * fatal notice and thread names are checked directly, and death tests check that a fatal error or
 * an uncaught exception writes the block to stderr and to the crash log before the process ends.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/environment.h"
#include "platform/fatal.h"
#include "platform/threads.h"
#include "shell/crash_log.h"
#include "shell/log_file.h"
#include "support/temp_home.h"

namespace zelva::shell {
namespace {

// Returns the whole file as bytes, or empty text when the file cannot be opened.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates or truncates the file so that it holds exactly n bytes.
void write_bytes(const std::filesystem::path& p, std::size_t n) {
  std::ofstream out(p, std::ios::binary);
  out << std::string(n, 'x');
}

// Negative seconds are clamped to the epoch. The cases cover leap days in 2000 and 2024, and 2100,
// which has no Feb 29. For example, 951782400 / 86400 = 11016 days, and 1970 to 2000 is 30*365+7 =
// 10957 days, so 59 more days past Jan 1 lands on Feb 29.
TEST(UtcTimestamp, CivilDatesFromSeconds) {
  struct {
    std::int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-5, "1970-01-01T00:00:00Z"},  // a clock before 1970
      {1748770205, "2025-06-01T09:30:05Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1709251199, "2024-02-29T23:59:59Z"},
      {4107542400, "2100-03-01T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_timestamp_at(c.seconds), c.text) << c.seconds;
  // The live clock must give the same fixed-width shape.
  EXPECT_TRUE(std::regex_match(utc_timestamp(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

// The whole file must match one line: a timestamp, the banner with a second timestamp and this
// process's pid, then a newline.
TEST(SessionLog, StartWritesOneBannerLineInTheLogFolder) {
  testing::TempHome home;
  start_session_log();
  const auto log = home.home() / ".local/state/com.orvikalabs.zelva/zelva.log";
  const std::string text = read_all(log);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, std::regex("(\\S+Z) ═══ ZELVA session start · (\\S+Z) · pid (\\d+) ═══\n")))
      << text;
  EXPECT_EQ(std::stol(m[3]), static_cast<long>(::getpid()));
  EXPECT_EQ(log_dir(), log.parent_path());
}

// Under any umask the log folder is 0700 and the log 0600, those an earlier
// start left open to others included.
TEST(SessionLog, TheLogFolderAndTheLogAreTheOwnersAlone) {
  // Each pass runs in a fresh home: once with the folder and log made by the start, once with them
  // already there and open to everyone.
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "left open by an earlier start" : "made now");
    testing::TempHome home;
    const auto dir = home.home() / ".local/state/com.orvikalabs.zelva";
    const auto log = dir / "zelva.log";
    if (earlier) {
      std::filesystem::create_directories(dir);
      std::ofstream(log) << "an earlier line\n";
      // As made under umask 000.
      std::filesystem::permissions(dir, std::filesystem::perms::all);
      std::filesystem::permissions(
          log, std::filesystem::perms::all & ~(std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec |
                                               std::filesystem::perms::others_exec));
    }
    // With umask 0 nothing masks the modes at creation, so owner-only modes can come only from the
    // log code setting them itself.
    const mode_t umask_before = ::umask(0);
    start_session_log();
    ::umask(umask_before);
    EXPECT_EQ(std::filesystem::status(dir).permissions(), std::filesystem::perms::owner_all);
    EXPECT_EQ(std::filesystem::status(log).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
}

// A link (or a folder) in the log's place is never followed, and the session
// still logs: to a file of its own beside it, which one line on stderr names
// once. Whether it was there at the start or put there later.
TEST(SessionLog, ALinkInTheLogsPlaceIsNotFollowedAndTheSessionLogsBesideIt) {
  struct Case {
    const char* name;
    bool folder;  // a folder, not a link
    bool at_start;
  };
  // In the later-link case, the banner was already written to the real log before the link
  // appeared, so the own file holds no banner.
  for (const Case& c : {Case{"a link found at the start", false, true}, Case{"a link put there later", false, false},
                        Case{"a folder found at the start", true, true}}) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    const auto dir = home.home() / ".local/state/com.orvikalabs.zelva";
    const auto log = dir / "zelva.log";
    const auto own = dir / "zelva-own.log";
    const auto elsewhere = home.home() / "elsewhere.txt";
    // An empty target, so any write that followed the link would show up in it.
    std::ofstream(elsewhere) << "";
    const auto take_the_place = [&] {
      // A file is removed first, because a link or folder cannot be created over an existing path.
      std::filesystem::remove(log);
      if (c.folder) {
        std::filesystem::create_directory(log);
      } else {
        std::filesystem::create_symlink(elsewhere, log);
      }
    };
    std::filesystem::create_directories(dir);
    if (c.at_start) take_the_place();
    ::testing::internal::CaptureStderr();
    start_session_log();
    if (!c.at_start) take_the_place();
    write_log_line("one");
    write_log_line("two");
    const std::string said = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(read_all(elsewhere), "");
    // The notice appears exactly once, even though two lines were written after the switch.
    EXPECT_EQ(said, "[ZELVA] " + log.string() +
                        " is a link or a folder, which the log never follows: the log goes to " + own.string() + "\n");
    const std::string text = read_all(own);
    EXPECT_NE(text.find(" one\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" two\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("ZELVA session start") != std::string::npos, c.at_start) << text;
    EXPECT_EQ(std::filesystem::status(own).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
}

TEST(SessionLog, LogFolderWithoutHomeLiesBelowTheWorkingFolder) {
  testing::TempHome home;
  // With HOME unset, the folder is relative to the working folder.
  zelva::platform::set_env_var("HOME", std::nullopt);
  EXPECT_EQ(log_dir(), std::filesystem::path(".") / ".local/state/com.orvikalabs.zelva");
  // A HOME that is not UTF-8 is treated as if unset.
  zelva::platform::set_env_var("HOME", std::string("/tmp/\xff\xfe"));  // not UTF-8
  EXPECT_EQ(log_dir(), std::filesystem::path(".") / ".local/state/com.orvikalabs.zelva");
  // XDG_STATE_HOME takes precedence and is used without the `.local/state` part. It is cleared
  // afterwards so later tests resolve from HOME.
  zelva::platform::set_env_var("XDG_STATE_HOME", std::string("/var/state"));
  EXPECT_EQ(log_dir(), std::filesystem::path("/var/state/com.orvikalabs.zelva"));
  zelva::platform::set_env_var("XDG_STATE_HOME", std::nullopt);
}

TEST(SessionLog, RotatesAtExactlyTheLimit) {
  testing::TempHome home;
  const auto dir = home.home() / ".local/state/com.orvikalabs.zelva";
  std::filesystem::create_directories(dir);
  const auto log = dir / "zelva.log";
  const auto old = dir / "zelva.log.old";

  // One byte short: kept at start, rotated once the session line is appended.
  write_bytes(log, kLogRotateBytes - 1);
  rotate_log_if_large(log);
  EXPECT_EQ(std::filesystem::file_size(log), kLogRotateBytes - 1);
  start_session_log();
  EXPECT_FALSE(std::filesystem::exists(log));
  EXPECT_GT(std::filesystem::file_size(old), kLogRotateBytes);

  // Exactly the limit: rotated before the line, which begins a new log and replaces the old one.
  write_bytes(log, kLogRotateBytes);
  start_session_log();
  EXPECT_EQ(std::filesystem::file_size(old), kLogRotateBytes);
  EXPECT_NE(read_all(log).find("ZELVA session start"), std::string::npos);
  EXPECT_LT(std::filesystem::file_size(log), 200u);
}

TEST(SessionLog, AnUnwritableFolderIsIgnored) {
  testing::TempHome home;
  // The log folder's place is taken by a file: nothing is written, nothing fails.
  std::filesystem::create_directories(home.home() / ".local/state");
  // A regular file where the log folder belongs makes folder creation fail; the start and the
  // writes must swallow that failure.
  std::ofstream(home.home() / ".local/state/com.orvikalabs.zelva") << "not a folder";
  EXPECT_NO_THROW(start_session_log());
  EXPECT_NO_THROW(write_log_line("ignored"));
  // The file in the folder's place is left as it was, and nothing else appears beside it.
  const auto blocker = home.home() / ".local/state/com.orvikalabs.zelva";
  EXPECT_TRUE(std::filesystem::is_regular_file(blocker));
  EXPECT_EQ(read_all(blocker), "not a folder");
  std::vector<std::filesystem::path> beside;
  // Only the blocking file may be listed; no stray log or folder is created next to it.
  for (const auto& e : std::filesystem::directory_iterator(home.home() / ".local/state")) beside.push_back(e.path());
  EXPECT_EQ(beside, std::vector<std::filesystem::path>{blocker});
}

TEST(CrashLog, BlockLayout) {
  // The message's embedded newline is kept as it is inside the block.
  platform::FatalError e{"boom\nsecond line", "src/shell/startup.cpp:42", "zelva-task-3"};
  EXPECT_EQ(crash_block(e, 1700000000),
            "\n=========================================\n"
            "ZELVA PANIC @ epoch_1700000000\n"
            "thread:   zelva-task-3\n"
            "location: src/shell/startup.cpp:42\n"
            "message:  boom\nsecond line\n"
            "=========================================\n");
  // The -1 time prints as epoch_0. A missing location or message prints as a placeholder.
  platform::FatalError bare{std::nullopt, std::nullopt, "<unnamed>"};
  const std::string block = crash_block(bare, -1);
  EXPECT_NE(block.find("ZELVA PANIC @ epoch_0\n"), std::string::npos);
  EXPECT_NE(block.find("location: <unknown>\n"), std::string::npos);
  EXPECT_NE(block.find("message:  <no message>\n"), std::string::npos);
}

// A message equal to one of the causes is printed once, not again after the causes. After them
// come the crash-log path and the closing line.
TEST(CrashLog, TheNoticeTellsEachCauseOnceBeforeTheMessage) {
  const platform::FatalError e{"the key does not open master.db", std::nullopt, "main"};
  EXPECT_EQ(fatal_notice_text(e, std::filesystem::path("/d/zelva.crashlog"),
                              {"the disk is full", "the key does not open master.db"}),
            "ZELVA could not go on and has to stop.\n\n"
            "the disk is full\n\n"
            "the key does not open master.db\n\n"
            "The same report is kept in /d/zelva.crashlog.\n\n"
            "Close this window to quit.");
}

TEST(CrashLog, ThreadNames) {
  // The main thread reports "main", a plain std::thread reports "<unnamed>", and a thread spawned
  // with a name reports that name.
  EXPECT_EQ(platform::thread_name_for_report(), "main");
  std::string unnamed, named;
  std::thread([&] { unnamed = platform::thread_name_for_report(); }).join();
  auto t = platform::spawn_named_thread("zelva-task-1", [&] { named = platform::thread_name_for_report(); });
  ASSERT_TRUE(t.ok());
  t->join();
  EXPECT_EQ(unnamed, "<unnamed>");
  EXPECT_EQ(named, "zelva-task-1");
}

using CrashLogDeathTest = ::testing::Test;

TEST_F(CrashLogDeathTest, FatalErrorWritesTheBlockToStderrAndTheCrashLogThenAborts) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this HOME
  testing::TempHome home;
  const auto crash_log = home.data_dir() / "zelva.crashlog";
  // The expected location names this test file, so the location comes from the call to `fatal`.
  // The thread is unnamed because it is a plain std::thread.
  EXPECT_DEATH(
      {
        install_crash_log();
        std::thread([] { platform::fatal("worker gave up"); }).join();
      },
      "ZELVA PANIC @ epoch_[0-9]+\nthread:   <unnamed>\nlocation: .*logs_test.cpp:[0-9]+\nmessage:  worker gave up");
  const std::string text = read_all(crash_log);
  EXPECT_NE(text.find("message:  worker gave up\n"), std::string::npos) << text;
  // The crash log starts with the block itself, including its leading newline, so the block is
  // written to the file as well as to stderr before the abort.
  EXPECT_EQ(text.rfind("\n=========================================\nZELVA PANIC", 0), 0u);
}

TEST_F(CrashLogDeathTest, UncaughtExceptionIsFatalWithoutLocation) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this HOME
  testing::TempHome home;
  EXPECT_DEATH(
      {
        install_crash_log();
        std::thread([] { throw 42; }).join();
      },
      "location: <unknown>\nmessage:  <no message>");
}

}  // namespace
}  // namespace zelva::shell

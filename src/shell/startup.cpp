#include "shell/startup.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ai/engine_keeper.h"
#include "ai/extraction_model_watch.h"
#include "ai/extractor_registry.h"
#include "platform/fatal.h"
#include "platform/installation_lock.h"
#include "platform/loopback_port.h"
#include "platform/open_file_limit.h"
#include "platform/process_end.h"
#include "server/tools/store_access.h"
#include "shell/command_args.h"
#include "shell/crash_log.h"
#include "shell/dispatcher.h"
#include "shell/log_file.h"
#include "storage/content_key_check.h"
#include "storage/database_key.h"
#include "storage/db_pool.h"
#include "storage/migration.h"
#include "storage/private_dir.h"
#include "storage/store_lifecycle.h"
#include "storage/store_removal.h"

namespace zelva::shell {
namespace {

// How long the end of the program waits for statements under way to finish.
constexpr std::chrono::seconds kSettleWait{10};

// How long a second start waits for the installation's lock: a moment when
// the program that holds it plainly runs, a while when it is ending (it holds
// the lock while it settles its files) or its holder is not known.
constexpr platform::LockWaits kSecondStartWaits{std::chrono::seconds(1), std::chrono::seconds(10)};

// Centres, shows and focuses every window, and centres it again 100 ms later
// (a window manager may place a new window after it is first shown).
void place_windows(const platform::AppHandle& app) {
  for (const auto& window : app->windows()) {
    (void)window->center();
    (void)window->show();
    (void)window->set_focus();
    command_pool().submit([window] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      (void)window->center();
    });
  }
}

// The one line on standard error of a start that the person's environment
// ends: what is missing and how to provide it.
void write_environment_line(std::string line) {
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';  // a cause quoted from a library stays on the line
  }
  std::fprintf(stderr, "[ZELVA] %s\n", line.c_str());
  std::fflush(stderr);
}

// Ends start-up because the person's environment lacks what the program
// needs: its line, then the exit status kEnvironmentExitCode. No crash block:
// nothing in the program failed.
[[noreturn]] void end_for_environment(std::string line) {
  write_environment_line(std::move(line));
  end_program(kEnvironmentExitCode);
}

// Ends a second start: the line on standard error, and, since a person who
// started the window again reads no standard error, the same in the window
// until the person closes it (a host without a window shows nothing).
[[noreturn]] void end_second_start(const platform::AppHandle& app, const std::filesystem::path& data_dir) {
  write_environment_line("cannot start: ZELVA is already running on the data folder " + data_dir.string() +
                         "; close it and start ZELVA again");
  app->show_fatal_notice(second_start_notice_text(data_dir));
  end_program(kEnvironmentExitCode);
}

// Says so at start-up when the disk of the data folder has (almost) no room:
// the stores open, but nothing new can be saved.
void report_full_disk(const std::filesystem::path& data_dir) {
  std::error_code ec;
  const auto space = std::filesystem::space(data_dir, ec);
  if (ec || space.available >= storage::kRoomNeeded) return;
  write_crash_log_line("the disk holding " + data_dir.string() + " is full (" + std::to_string(space.available) +
                       " bytes free): nothing new can be saved until space is freed");
}

// Whether master.db is not there, or holds no byte: the opening makes a new one.
bool master_missing_or_empty(const std::filesystem::path& master_path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(master_path, ec);
  return ec == std::errc::no_such_file_or_directory || (!ec && size == 0);
}

}  // namespace

void start_logs() {
  install_crash_log();
  start_session_log();
}

void setup(const platform::AppHandle& app, const StartupOptions& options, SessionRestore& session_restore) {
  auto data_dir = app->app_data_dir();
  if (!data_dir.ok()) platform::fatal("app data dir: " + data_dir.error());
  std::error_code ec;
  std::filesystem::create_directories(*data_dir, ec);  // a failure shows when the lock file is made
  // One program per installation: a second start ends here, before the
  // database key is looked up or anything in the data folder is made.
  auto held = platform::hold_installation_lock(*data_dir, kSecondStartWaits);
  if (!held.ok()) platform::fatal("installation lock: " + held.error());
  if (!*held) end_second_start(app, *data_dir);
  // Any program on the local server's port, on either loopback address (a
  // client that says "localhost" may reach either), ends start-up before
  // anything is opened.
  if (options.local_server_port != 0) {
    if (auto taken = platform::taken_loopback_address(options.local_server_port)) {
      end_for_environment("cannot start: " + *taken +
                          " is in use by another program (is ZELVA already running?); close it and start ZELVA again");
    }
  }
  // A fatal error from here on is shown in the window before the program ends.
  std::weak_ptr<platform::AppHost> weak = app;
  set_fatal_notice([weak](const std::string& text) {
    if (auto host = weak.lock()) host->show_fatal_notice(text);
  });
  install_layer_hooks(options, *data_dir);
  // Linux keeps no saved window state, so there is nothing to remove first.
  place_windows(app);

  // Other accounts read nothing of an installation, whatever the umask it was made under.
  storage::keep_installation_private(*data_dir);
  report_full_disk(*data_dir);
  // A server the program installed is started when none answers.
  ai::start_installed_engine_in_background();

  if (auto converted = convert_single_file_installation(*data_dir); !converted.ok()) {
    platform::fatal("V0.4 → V0.5 migration failed: " + debug_quoted(converted.error()));
  }

  const auto master_path = *data_dir / storage::kMasterFileName;
  // A master.db made anew beside the store files of an earlier one lists none
  // of them: they are left where they are, and the person is told.
  const bool made_anew = master_missing_or_empty(master_path);
  bool held_registry = false;
  auto master = storage::open_master(master_path, &held_registry);
  // One that holds no registry (made by a program that lost the earlier one)
  // lists none of them either.
  const std::vector<std::filesystem::path> unlisted = made_anew || (master.ok() && !held_registry)
                                                          ? storage::store_files_in(*data_dir)
                                                          : std::vector<std::filesystem::path>{};
  // A refused key is named with its source and what the other source held.
  if (master.is(ErrorKind::kUnreadableDatabase)) write_crash_log_line(master.error());
  if (master.is(ErrorKind::kCredentialsUnavailable)) {
    end_for_environment("cannot start: the desktop's keyring (Secret Service) cannot be reached (" + master.error() +
                        "); start ZELVA in a desktop session whose keyring, such as GNOME Keyring, is running "
                        "and unlocked");
  }
  if (!master.ok()) platform::fatal(master.error());

  if (auto started = storage::start_idle_checkpoints(); !started.ok()) {
    // The end of the program still settles every file.
    std::fprintf(stderr, "[ZELVA] idle checkpoints not started: %s\n", started.error().c_str());
  }
  storage::install_content_key_check(*master);
  if (auto removed = storage::remove_unfinished_creations(*master, *data_dir); !removed.ok()) {
    std::fprintf(stderr, "[ZELVA] leftover store files not looked for: %s\n", removed.error().c_str());
  } else if (*removed > 0) {
    std::fprintf(stderr, "[ZELVA] removed %zu store file(s) left by creations cut short\n", *removed);
  }

  // A wipe cut short (the program ended between removing the rows and the
  // files) is finished before anyone signs in, and said once.
  std::optional<std::string> wipe_finished;
  if (auto finished = storage::finish_interrupted_wipes(*master, *data_dir, std::nullopt); !finished.ok()) {
    std::fprintf(stderr, "[ZELVA] wipes cut short not looked for: %s\n", finished.error().c_str());
  } else {
    for (const auto& stays : finished->kept) std::fprintf(stderr, "[ZELVA] wipe not finished: %s\n", stays.c_str());
    wipe_finished = storage::wipe_finished_text(*finished);
    if (wipe_finished) std::fprintf(stderr, "[ZELVA] %s\n", wipe_finished->c_str());
  }

  auto state = std::make_shared<AppState>();
  state->data_dir = *data_dir;
  state->master_pool = std::move(master).value();
  state->wipe_finished.set(wipe_finished);
  app->manage(state);
  // The host keeps the first state registered; go on with that one.
  state = app->state();

  if (!unlisted.empty()) {
    const std::string text = "master.db (" + master_path.string() +
                             ") was missing, empty or without its registry and has been made anew: the " +
                             std::to_string(unlisted.size()) + " Zelva file(s) in " +
                             (*data_dir / storage::kZelvasFolder).string() +
                             " are left as they are but listed nowhere; to get them back, close ZELVA, put back the "
                             "master.db that lists them and start ZELVA again";
    std::fprintf(stderr, "[ZELVA] %s\n", text.c_str());
    state->restore_problem.set(text);
  }

  hand_app_to_extractor(app);
  session_restore.start(app, *state);
  if (auto started = start_local_server(*state, options); !started.ok()) {
    // A port another program took after the check above ends start-up the same way.
    if (started.is(ErrorKind::kMissingEnvironment)) {
      end_for_environment("cannot start: " + started.error() +
                          " (is ZELVA already running?); close it and start ZELVA again");
    }
    platform::fatal("failed to spawn thread: " + started.error());
  }
}

int run_program(const std::shared_ptr<platform::AppHost>& host, const StartupOptions& options) {
  start_logs();
  // Local clients, their model requests and the store connections serving
  // them may need more descriptors than a desktop's default soft limit.
  if (auto raised = platform::raise_open_file_limit(); !raised.ok()) {
    std::fprintf(stderr, "[ZELVA] open-file limit not raised: %s\n", raised.error().c_str());
  }
  SessionRestore session_restore;
  auto code = host->run(invoke_handler(host), [options, &session_restore](const platform::AppHandle& app) {
    setup(app, options, session_restore);
  });
  session_restore.stop();  // a restore still under way changes nothing once the application has ended
  if (code.is(ErrorKind::kMissingEnvironment)) end_for_environment("cannot start: " + code.error());
  if (!code.ok()) platform::fatal("error while running the application: " + code.error());
  return *code;
}

std::string second_start_notice_text(const std::filesystem::path& data_dir) {
  return "ZELVA is already running.\n\nIts window is open on this computer, on the data folder " + data_dir.string() +
         ". Use that window, or close it and start ZELVA again.\n\nClose this window to quit.";
}

void end_program(int code) {
  // A start from now on waits for this program to end rather than give up at once.
  platform::mark_installation_ending();
  // Every commit reaches its database file before the process goes: the
  // workers stop taking items, the pools refuse new work, and each file is
  // checkpointed and closed (a file copied alone then holds everything).
  storage::end_waiting_store_looks();
  ai::stop_extractors();
  ai::stop_extraction_model_watch();
  // The tools' store: its background openings and vector load end first.
  server::close_kept_store();
  storage::close_every_pool(kSettleWait);
  std::fflush(stdout);
  std::fflush(stderr);
  platform::end_process(code);  // with a leak check in sanitizer builds
}

}  // namespace zelva::shell

// zelva-harness: runs the program's real start-up with the headless host and
// drives its commands by name, for tests and outside checks. Not installed.
//
// Input, one JSON object per line on standard input:
//   {"cmd": NAME, "args": {...}}            ("args" may be left out; an "id"
//                                            member is echoed in the answer)
// Output, one JSON object per line on standard output:
//   {"ok": VALUE} or {"err": TEXT}          the answer of each call
//   {"event": NAME, "payload": VALUE}       each event sent to the page
// Answers of task commands come in the order the tasks finish. The harness
// ends at the end of its input, once every call it read has been answered.
//
// SIGTERM, SIGINT and SIGHUP end it the way the end of its input does: every
// database is checkpointed and closed, and the status is 128 + the signal.
//
// Flags:
//   --model-server URL    the local model server's address (default http://localhost:11434)
//   --server-port N       the local server's port (default 4096; 0: any free port)
//   --opener COMMAND      opens addresses by running COMMAND with the address
//                         (default: the desktop's handler)
//   --credentials real|memory   the desktop's credential store (default) or
//                         an in-memory one, for runs without a keyring
//   -h, --help            prints the usage and the flags, and ends (status 0)
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <system_error>
#include <thread>

#include "platform/credential_store.h"
#include "platform/mutex.h"
#include "platform/opener.h"
#include "platform/strict_json.h"
#include "platform/threads.h"
#include "shell/headless_host.h"
#include "shell/startup.h"

namespace {

using zelva::platform::Json;

// Credentials kept in memory for the life of the process.
class MemoryCredentialStore final : public zelva::platform::CredentialStore {
 public:
  zelva::Result<std::optional<std::string>> get(const std::string& service, const std::string& account) override {
    zelva::platform::MutexLock lock(mu_);
    auto it = entries_.find({service, account});
    if (it == entries_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  zelva::Status set(const std::string& service, const std::string& account, const std::string& secret) override {
    zelva::platform::MutexLock lock(mu_);
    entries_[{service, account}] = secret;
    return zelva::ok();
  }
  zelva::Result<bool> remove(const std::string& service, const std::string& account) override {
    zelva::platform::MutexLock lock(mu_);
    return entries_.erase({service, account}) > 0;
  }
  bool outlives_process() const override { return false; }

 private:
  zelva::platform::Mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> entries_ GUARDED_BY(mu_);
};

// Writes whole lines to standard output from any thread.
void write_line(const Json& j) {
  static zelva::platform::Mutex mu;
  const std::string text = j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  zelva::platform::MutexLock lock(mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

constexpr const char* kUsage =
    "usage: zelva-harness [--model-server URL] [--server-port N] [--opener COMMAND] [--credentials real|memory]\n";

// What --help prints: the usage, each flag, and what goes in and out.
constexpr const char* kHelp =
    "  --model-server URL    the local model server's address (default http://localhost:11434)\n"
    "  --server-port N       the local server's port (default 4096; 0: any free port)\n"
    "  --opener COMMAND      opens addresses by running COMMAND with the address\n"
    "                        (default: the desktop's handler)\n"
    "  --credentials real|memory   the desktop's credential store (default) or an\n"
    "                        in-memory one, for runs without a keyring\n"
    "  -h, --help            prints this and ends\n"
    "Reads one command a line on standard input ({\"cmd\": NAME, \"args\": {...}});\n"
    "answers each, and tells each event, one JSON object a line on standard output.\n";

[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr, "zelva-harness: %s\n%s", problem.c_str(), kUsage);
  std::exit(2);  // NOLINT(concurrency-mt-unsafe): only while reading the arguments, before any thread
}

// The write end of the pipe that hands a caught signal to its watcher.
int g_signal_pipe = -1;

void on_signal(int signal) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal);
  (void)::write(g_signal_pipe, &byte, 1);
  errno = saved;
}

void handle_end_signals(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &action, nullptr);
}

// Ends `shell` as the end of the input would once SIGTERM, SIGINT or SIGHUP
// arrives (the window does the same); a second one ends the process at once.
void end_on_signals(const std::shared_ptr<zelva::shell::HeadlessHost>& shell) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "zelva-harness: signals end the process at once (no pipe: %s)\n",
                 std::generic_category().message(errno).c_str());
    return;
  }
  g_signal_pipe = fds[1];
  auto watcher = zelva::platform::spawn_named_thread("harness-signals", [shell, read_end = fds[0]] {
    unsigned char signal = 0;
    ssize_t got = 0;
    while ((got = ::read(read_end, &signal, 1)) < 0 && errno == EINTR) {
    }
    if (got != 1) return;
    handle_end_signals(SIG_DFL);
    shell->exit(128 + signal);
  });
  if (!watcher.ok()) {
    std::fprintf(stderr, "zelva-harness: signals end the process at once (%s)\n", watcher.error().c_str());
    return;
  }
  watcher->detach();
  handle_end_signals(on_signal);
}

}  // namespace

int main(int argc, char** argv) {
  zelva::shell::StartupOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::printf("%s%s", kUsage, kHelp);
      return 0;
    }
    if (i + 1 >= argc) usage("missing value for " + flag);
    const std::string value = argv[++i];
    if (flag == "--model-server") {
      options.model_server = value;
    } else if (flag == "--server-port") {
      char* end = nullptr;
      long port = std::strtol(value.c_str(), &end, 10);
      if (end == value.c_str() || *end != '\0' || port < 0 || port > 65535) usage("bad port " + value);
      options.local_server_port = static_cast<std::uint16_t>(port);
    } else if (flag == "--opener") {
      zelva::platform::set_opener(zelva::platform::make_command_opener(value));
    } else if (flag == "--credentials") {
      if (value == "memory") {
        zelva::platform::set_credential_store(std::make_shared<MemoryCredentialStore>());
      } else if (value != "real") {
        usage("unknown credential store " + value);
      }
    } else {
      usage("unknown flag " + flag);
    }
  }

  auto shell = zelva::shell::HeadlessHost::create(
      [](const std::string& url) { return zelva::platform::opener()->open_uri(url); },
      [](const std::string& name, const Json& payload) {
        Json line;
        line["event"] = name;
        line["payload"] = payload;
        write_line(line);
      });

  end_on_signals(shell);

  zelva::platform::Mutex mu;
  std::condition_variable cv;
  int pending = 0;  // guarded by mu
  auto reader = zelva::platform::spawn_named_thread("harness-input", [&] {
    std::string text;
    while (std::getline(std::cin, text)) {
      if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
      // Lines are read strictly (a key given twice, a lone surrogate or anything
      // after the value is refused); a refused line is still answered with its
      // id when a lenient reading finds one.
      auto strict = zelva::platform::read_json_strict(text);
      const bool strict_ok = strict.ok();
      const std::string refused = strict_ok ? std::string() : strict.error();
      nlohmann::json input = strict_ok ? std::move(strict).value() : nlohmann::json::parse(text, nullptr, false);
      Json id;
      if (input.is_object() && input.contains("id")) id = input["id"];
      if (!strict_ok) input = nullptr;
      auto answer = [id](zelva::platform::CommandAnswer a) {
        Json line;
        if (!id.is_null()) line["id"] = id;
        if (a.ok()) {
          line["ok"] = std::move(a).value();
        } else {
          line["err"] = a.error();
        }
        write_line(line);
      };
      {
        zelva::platform::MutexLock lock(mu);
        ++pending;
      }
      auto reply = [&, answer](zelva::platform::CommandAnswer a) {
        answer(std::move(a));
        zelva::platform::MutexLock lock(mu);
        --pending;
        cv.notify_all();
      };
      if (!strict_ok) {
        // Answered on the loop too, so that answers keep the order of the input.
        shell->post([reply, why = refused] { reply(zelva::fail("harness: " + why)); });
        continue;
      }
      if (!input.is_object() || !input.contains("cmd") || !input["cmd"].is_string()) {
        shell->post([reply] { reply(zelva::fail("harness: each line must be a JSON object with a \"cmd\" text")); });
        continue;
      }
      zelva::platform::CommandCall call;
      call.name = input["cmd"].get<std::string>();
      call.args = input.contains("args") ? input["args"] : nlohmann::json::object();
      call.reply = reply;
      shell->deliver(std::move(call));
    }
    zelva::platform::MutexLock lock(mu);
    lock.wait(cv, [&] { return pending == 0; });
    shell->exit(0);
  });
  if (!reader.ok()) {
    std::fprintf(stderr, "zelva-harness: cannot read its input: %s\n", reader.error().c_str());
    return 1;
  }
  reader->detach();

  zelva::shell::end_program(zelva::shell::run_program(shell, options));
}

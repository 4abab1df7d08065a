/*
 * Opens addresses and reveals files, through the desktop or through a named command, behind the
 * Opener interface, with one process-wide opener held under a mutex. DesktopOpener launches GIO's
 * default handler for an address. It reveals a file by asking the session's file manager over
 * D-Bus, and opens the containing folder when that gets no answer. CommandOpener spawns the given
 * program with the address as its one argument, closes our other descriptors in the child and
 * waits for it to exit. opener() builds the desktop opener on first use unless set_opener
 * installed another, and file_uri builds the percent-encoded addresses both openers use.
 */
#include "platform/opener.h"

#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/environment.h"
#include "platform/mutex.h"

namespace zelva::platform {
namespace {

std::string take_gerror(GError* error) {
  // Copies the message, or a fixed text when there is none, then frees the error. Callers hand
  // over ownership.
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

class DesktopOpener : public Opener {
 public:
  Status open_uri(const std::string& uri) override {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      return fail(take_gerror(error));
    }
    return ok();
  }

  Status reveal(const std::filesystem::path& path) override {
    if (show_items(path)) return ok();
    // No file manager answered: open the folder that holds the item instead.
    std::filesystem::path folder = path;
    std::error_code ec;
    // A path that is not a directory, or cannot be checked, falls back to its parent folder. A
    // folder path opens itself.
    if (!std::filesystem::is_directory(path, ec)) folder = path.parent_path();
    return open_uri(file_uri(folder));
  }

 private:
  // Asks the session's file manager to show `path`; false when none answers.
  static bool show_items(const std::filesystem::path& path) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
      // The error is freed and dropped: no bus simply means the folder fallback is used.
      take_gerror(error);
      return false;
    }
    const std::string uri = file_uri(path);
    const char* uris[] = {uri.c_str(), nullptr};
    // Waits up to 5000 ms. A timeout or no owner of the name comes back as a null reply, which
    // counts as no answer.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    // The bus reference is released before the reply is checked, so both outcomes release it.
    g_object_unref(bus);
    if (reply == nullptr) {
      take_gerror(error);
      return false;
    }
    g_variant_unref(reply);
    return true;
  }
};

class CommandOpener : public Opener {
 public:
  explicit CommandOpener(std::string command) : command_(std::move(command)) {}

  Status open_uri(const std::string& uri) override { return run(uri); }
  Status reveal(const std::filesystem::path& path) override { return run(file_uri(path)); }

 private:
  Status run(const std::string& arg) const {
    // argv points into command_ and arg. Both outlive the spawn, because run waits for the child.
    std::vector<char*> argv = {const_cast<char*>(command_.c_str()), const_cast<char*>(arg.c_str()), nullptr};
    std::vector<std::string> environment = env_entries();
    // The opened program gets standard input, output and error only: a
    // descriptor of ours it kept (the local server's listening socket, a
    // store file) would outlive us in a program that runs on.
    posix_spawn_file_actions_t actions{};
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return fail(std::generic_category().message(rc));
    // Descriptors from 3 upward are closed in the child. If this action cannot be added, no
    // process is started.
    int rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    if (rc == 0) {
      // posix_spawnp searches PATH and returns an error number rather than setting errno.
      rc = posix_spawnp(&pid, command_.c_str(), &actions, nullptr, argv.data(), null_terminated(environment).data());
    }
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail(std::generic_category().message(rc));
    int status = 0;
    // A wait interrupted by a signal is retried. Any other wait failure is reported.
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return fail(std::generic_category().message(errno));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ok();
    // Example: exit code 4 gives "{command} exited with status 4", and a kill by signal 9 gives
    // "{command} ended by signal 9".
    if (WIFEXITED(status)) return fail(fmt::format("{} exited with status {}", command_, WEXITSTATUS(status)));
    return fail(fmt::format("{} ended by signal {}", command_, WTERMSIG(status)));
  }

  std::string command_;
};

Mutex g_mu;
std::shared_ptr<Opener> g_opener GUARDED_BY(g_mu);

}  // namespace

std::shared_ptr<Opener> make_desktop_opener() { return std::make_shared<DesktopOpener>(); }

std::shared_ptr<Opener> make_command_opener(std::string command) {
  return std::make_shared<CommandOpener>(std::move(command));
}

std::shared_ptr<Opener> opener() {
  MutexLock lock(g_mu);
  // Built on first use, so a set_opener that runs before any call means the desktop opener is
  // never made.
  if (!g_opener) g_opener = make_desktop_opener();
  // Returns a copy of the shared pointer, so a caller keeps a live opener even if set_opener
  // replaces it meanwhile.
  return g_opener;
}

void set_opener(std::shared_ptr<Opener> o) {
  MutexLock lock(g_mu);
  g_opener = std::move(o);
}

std::string file_uri(const std::filesystem::path& path) {
  const std::string abs = std::filesystem::absolute(path).string();
  std::string out = "file://";
  for (unsigned char c : abs) {
    if (std::isalnum(c) != 0 || std::strchr("/-._~!$&'()*+,;=:@", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace zelva::platform

// Opening addresses and revealing files in the desktop's own handlers.
//
// The desktop opener uses GIO's default handler for addresses and the file
// manager's D-Bus interface (org.freedesktop.FileManager1.ShowItems) to
// reveal a file, falling back to opening its folder. Tests and the harness
// swap in another opener with set_opener.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/result.h"

namespace zelva::platform {

class Opener {
 public:
  virtual ~Opener() = default;

  // Opens `uri` with the desktop's default handler for its scheme; does not
  // wait for the handler. Fails with the system's text.
  virtual Status open_uri(const std::string& uri) = 0;

  // Shows `path` selected in the file manager. Fails with the system's text.
  virtual Status reveal(const std::filesystem::path& path) = 0;
};

// The desktop's opener (GIO and the file manager over D-Bus).
std::shared_ptr<Opener> make_desktop_opener();

// An opener that runs `command` (found through PATH, no shell) with one
// argument, the address, and waits for it; revealing passes the path's
// file:// address. It gets no descriptor of ours beyond 0, 1 and 2. A non-zero exit is "{command} exited with status
// {n}".
std::shared_ptr<Opener> make_command_opener(std::string command);

// The process-wide opener: the desktop's unless set_opener replaced it.
std::shared_ptr<Opener> opener();

// Replaces the process-wide opener (start-up, tests).
void set_opener(std::shared_ptr<Opener> o);

// "file://" followed by the absolute path, percent-encoded where needed.
std::string file_uri(const std::filesystem::path& path);

}  // namespace zelva::platform

// Installing the local model server on Linux: its release archive is
// downloaded into the data folder's install folder, checked against the
// expected SHA-256 digest, unpacked into a fresh folder that then takes the
// place of the old copy, and the server started from there.
//
// Layout under <data folder>/install/:
//   ollama/bin/ollama     the server program, started as `ollama serve`
//   ollama/.archive-sha256  the digest of the archive it came from
//   {file}.partial        the archive while it downloads (removed afterwards)
//
// Error texts (the caller wraps them): "create install dir: {}",
// "client: {}", "download {file}: {}", "{file} HTTP {status}",
// "no digest configured for the engine archive (ollama_archive_sha256 in the
// settings file)", "engine archive digest mismatch: expected {}, got {}",
// "write archive: {}", "unpack {file}: {}", "unsafe entry in {file}: {}",
// "{file} holds no bin/ollama program", "start Ollama: {}", with {file} the
// archive's file name from its address.
//
// Not for concurrent use on one data folder: the engine set-up runs it under
// its own process-wide lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/detached_process.h"
#include "platform/result.h"

namespace zelva::ai {

// What one installation needs.
struct EngineInstall {
  std::filesystem::path data_dir;  // the install folder lives below it
  std::filesystem::path log_dir;   // the server's output goes to ollama.log here
  std::string archive_url;         // https (plain http only to a loopback host)
  std::string archive_sha256;      // expected digest, 64 hex digits
  std::string server_base_url;     // the model server the program was given; the server binds its host and port
  // Called once before the archive is downloaded (not when an installed copy is only started).
  std::function<void()> on_download_start;
  // Called while the archive downloads: bytes so far, and the reply's length (0 when unknown).
  std::function<void(std::uint64_t done, std::uint64_t total)> on_download;
  // Gives up a download during which nothing arrives for this long.
  std::chrono::seconds download_idle_timeout{60};
};

// The installation of the copy below `data_dir`, its output going to
// `log_dir`, for the model server at `server_base_url`: no archive and no
// progress callbacks (enough to start a copy in place).
EngineInstall engine_install_for(const std::filesystem::path& data_dir, const std::filesystem::path& log_dir,
                                 const std::string& server_base_url);

// <data folder>/install/ollama/bin/ollama.
std::filesystem::path engine_program_path(const std::filesystem::path& data_dir);

// The "host:port" the server binds for the model server at `base_url`
// ("localhost" becomes 127.0.0.1; the port defaults to 11434). Fails for an
// address that is not on the loopback interface.
Result<std::string> engine_listen_address(const std::string& base_url);

// The started server: its end as our reaper sees it, and its log file with
// the length it had before the start (what follows is this run's output).
struct StartedEngine {
  std::shared_ptr<const platform::ProcessExit> exit;
  std::filesystem::path log_file;
  std::uintmax_t log_start = 0;
};

// Removes the folders that an unpack interrupted before it finished leaves
// in the install folder (`ollama.new-*`, `ollama.old-*`). Only while no
// installation runs: the engine set-up calls it under its lock.
void remove_stale_unpack_folders(const std::filesystem::path& data_dir);

// Installs the server when no copy made from an archive with the expected
// digest is in place (else keeps that copy), then starts it. Ends at the
// first failing step with its text; nothing is downloaded for an address
// that is not on this computer, and nothing is run before the digest matched.
Result<StartedEngine> install_and_start_engine(const EngineInstall& install);

// Whether a copy installed from an archive is in place (its program and the
// record of the archive's digest), whatever the configured digest.
bool engine_on_disk(const std::filesystem::path& data_dir);

// Starts the copy in place as `install_and_start_engine` does, without
// looking at the configured archive. Errors: "start Ollama: {}" (also when no
// copy is in place).
Result<StartedEngine> start_installed_engine(const EngineInstall& install);

// The last line the server wrote to its log since `engine.log_start` (at most
// 300 bytes of it), or the empty text.
std::string last_log_line(const StartedEngine& engine);

}  // namespace zelva::ai

// What the machine has: processor name and memory, read from /proc and /sys.
//
// Every reader takes the root folder the files are read under ("/" on a
// running system, a fixture folder in tests). No child processes run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zelva::platform {

// The operating system and processor architecture the program was built for.
inline constexpr const char* kBuildOs = "linux";
#if defined(__x86_64__)
inline constexpr const char* kBuildArch = "x86_64";
#elif defined(__aarch64__)
inline constexpr const char* kBuildArch = "aarch64";
#else
inline constexpr const char* kBuildArch = "unknown";
#endif

// The first "model name" of proc/cpuinfo, trimmed; none when the file cannot
// be read, is not UTF-8 or names no model.
std::optional<std::string> read_cpu_brand(const std::filesystem::path& root);

// Installed memory in bytes: the online blocks of sys/devices/system/memory
// times its block size when that folder is present, else MemTotal of
// proc/meminfo; none when neither can be read.
std::optional<std::uint64_t> read_installed_memory(const std::filesystem::path& root);

// Free memory in bytes: MemAvailable of proc/meminfo; none when unreadable.
std::optional<std::uint64_t> read_available_memory(const std::filesystem::path& root);

}  // namespace zelva::platform

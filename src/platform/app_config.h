// The program's fixed configuration for its window host: who the application
// is and the one window it opens. Every value is a constant of the program;
// nothing here is read from disk.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zelva::platform {

// The product name; also the window title and the name the application reports.
inline constexpr std::string_view kProductName = "ZELVA";
// The version text (package.json's, passed in by the build); the status
// report gives the same text as `app_version`.
#ifndef ZELVA_VERSION
#error "ZELVA_VERSION is set by the build from package.json"
#endif
inline constexpr std::string_view kVersion = ZELVA_VERSION;
// The application identifier: names the data folder and the credential-store service.
inline constexpr std::string_view kIdentifier = "com.orvikalabs.zelva";
// The loopback server's fixed port; no other port is tried.
inline constexpr std::uint16_t kLocalServerPort = 4096;
inline constexpr std::string_view kAuthors = "Orvika Labs";
inline constexpr std::string_view kDescription =
    "A semantic hyper-tree database for AI memory with full-file SQLCipher encryption, "
    "a Pāṇinian kāraka role schema, always local.";
inline constexpr std::string_view kPackageName = "orvika_zelva";

// A semantic version: major.minor.patch, each a decimal number.
struct SemVer {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  friend constexpr bool operator==(const SemVer&, const SemVer&) = default;
};

// Reads "major.minor.patch" (decimal, no leading "+" or "-", no extra parts).
constexpr std::optional<SemVer> parse_semver(std::string_view text) {
  std::array<unsigned, 3> parts{};
  std::size_t part = 0;
  bool digit_seen = false;
  for (char c : text) {
    if (c == '.') {
      if (!digit_seen || ++part == parts.size()) return std::nullopt;
      digit_seen = false;
    } else if (c >= '0' && c <= '9') {
      if (parts[part] > 100'000'000u) return std::nullopt;
      parts[part] = parts[part] * 10 + static_cast<unsigned>(c - '0');
      digit_seen = true;
    } else {
      return std::nullopt;
    }
  }
  if (part != 2 || !digit_seen) return std::nullopt;
  return SemVer{parts[0], parts[1], parts[2]};
}

static_assert(parse_semver(kVersion) == SemVer{1, 5, 0});

// The one window the application opens. Sizes are logical pixels. It is created
// hidden; start-up centres, shows and focuses it.
struct WindowConfig {
  std::string_view label = "main";
  std::string_view title = kProductName;
  // A page of the application, served from the embedded table.
  std::string_view url = "index.html";
  int width = 1440;
  int height = 960;
  int min_width = 960;
  int min_height = 640;
  bool center = true;
  bool visible = false;
  bool resizable = true;
  bool decorations = true;
  // The front end handles its own zoom keys; the window adds none.
  bool zoom_hotkeys = false;
};

inline constexpr WindowConfig kMainWindow{};

}  // namespace zelva::platform

// The dashboard's status report and the front end's flavour setting, which is
// kept per store in the store's settings row.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/app_config.h"
#include "platform/result.h"
#include "storage/app_state.h"

namespace zelva::tree {

inline constexpr std::string_view kAppVersion = platform::kVersion;
inline constexpr std::uint16_t kLocalhostPort = platform::kLocalServerPort;

// The five flavours of the front end, in their listed order.
inline constexpr std::array<std::string_view, 5> kUiFlavors = {"original", "cosmic", "organic", "palace", "enterprise"};

// The application's and the active store's status; JSON keys in this order.
struct StatusReport {
  std::string app_version;
  std::optional<std::string> active_zelva_path;  // null when no store is active
  std::uint64_t active_zelva_size_bytes = 0;
  std::int64_t active_zelva_table_count = 0;
  bool schema_initialized = false;  // table count above 6
  std::string master_db_path;
  std::uint16_t localhost_port = kLocalhostPort;
  // Why the last session was not restored at start-up; null when it was, or
  // when someone has signed in since.
  std::optional<std::string> restore_problem;
  std::optional<std::string> wipe_finished;  // once: a wipe cut short was finished
  // Root items of the active store whose extraction failed (0 without one).
  std::int64_t extraction_failed = 0;
};

nlohmann::ordered_json to_json(const StatusReport& report);

// Measures afresh; never fails (unreadable sizes and failed counts give 0).
StatusReport get_status(AppState& state);

// Stores `flavor` (one of kUiFlavors exactly) in the active store's settings.
// Errors: "invalid flavor '{}' — must be one of: {}" (checked first), the
// active pool's, "set_ui_flavor: {}".
Status set_ui_flavor(AppState& state, std::string_view flavor);

// The active store's flavour; "original" when the row or value is missing.
// Errors: the active pool's, "get_ui_flavor: {}".
Result<std::string> get_ui_flavor(AppState& state);

}  // namespace zelva::tree

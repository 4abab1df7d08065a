#include "tree/active_store.h"

#include <filesystem>
#include <system_error>

namespace zelva::tree {

Result<storage::DbPool> active_pool(AppState& state) {
  auto active = state.active_zelva.get();
  if (!active) return fail("no active Zelva — open one first");
  return active->pool;
}

Status check_zelva_capacity(AppState& state) {
  constexpr std::uintmax_t kCap = 8ULL * 1024 * 1024 * 1024;
  auto active = state.active_zelva.get();
  if (!active) return ok();
  std::error_code ec;
  const auto size = std::filesystem::file_size(active->path, ec);
  if (ec || size < kCap) return ok();
  return fail(
      "This Zelva vault has reached maximum capacity (8 GB). Please create a new Zelva to continue "
      "storing memories. ZELVA caps each .db file to keep entry-level Macs fast.");
}

}  // namespace zelva::tree

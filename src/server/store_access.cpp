#include "server/store_access.h"

#include <system_error>

#include "storage/store_lifecycle.h"

namespace zelva::server {

Result<std::optional<std::string>> active_store_file_name(const storage::DbPool& master) {
  auto rows = master.query("SELECT file_name FROM zelva_registry WHERE is_active = 1 LIMIT 1");
  if (!rows.ok()) return fail("registry: " + rows.error());
  if (rows->empty()) return std::optional<std::string>();
  return std::optional<std::string>(storage::as_text(rows->rows.front()[0]).value_or(""));
}

Result<storage::DbPool> open_active_store(const storage::DbPool& master, const std::filesystem::path& data_dir) {
  ZELVA_ASSIGN(auto file_name, active_store_file_name(master));
  if (!file_name) return fail(kNoActiveStoreForTools);
  // A registry name that is not a plain file name never leads outside `zelvas`.
  ZELVA_ASSIGN(auto path, storage::store_file_path(data_dir, *file_name));
  // Checked before opening: opening would create a missing file.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return fail("Active Zelva file not found: " + path.string());
  return storage::open_encrypted_pool(path, kToolPoolConnections);
}

}  // namespace zelva::server

// `zelva_create`: a new store for the person the call runs for.
#include <string>

#include "platform/text.h"
#include "server/tools/create_tools.h"
#include "server/tools/dispatch.h"
#include "storage/store_lifecycle.h"

namespace zelva::server {

namespace {

constexpr const char* kNextStep =
    "call zelva_create_nabha with a name + template (empty/enterprise/developer) to add a workspace";

}  // namespace

Result<Json> handle_zelva_create(const storage::DbPool& master, const std::filesystem::path& data_dir,
                                 const std::string& owner, const Json& arguments) {
  ZELVA_ASSIGN(const std::string name, required_str_arg(arguments, "name"));
  // Store creation holds the store names' rule: the name is trimmed there.
  ZELVA_ASSIGN(storage::ActiveZelva created, storage::create_zelva_internal(master, data_dir, name, owner));

  // Read back what the new store holds, on a pool of its own.
  ZELVA_ASSIGN(storage::DbPool readback, storage::open_encrypted_pool(created.path, 1));
  std::int64_t seeded = 0;
  if (auto count = readback.query("SELECT COUNT(*) AS n FROM zelva_graha"); count.ok() && !count->empty()) {
    seeded = storage::as_int(count->rows.front()[0]).value_or(0);
  }
  Json default_nabha = nullptr;
  if (auto nabha = readback.query("SELECT id FROM zelva_nabhas WHERE zelva_id = ? LIMIT 1", {created.id});
      nabha.ok() && !nabha->empty()) {
    if (auto id = storage::as_text(nabha->rows.front()[0])) default_nabha = *id;
  }
  readback.close();

  const std::string file_name = created.path.filename().string();
  Json out;
  out["default_nabha_id"] = default_nabha;
  out["display_name"] = created.display_name;
  out["file_name"] = platform::is_valid_utf8(file_name) ? file_name : std::string();
  out["file_path"] = created.path.string();
  out["next_step"] = kNextStep;
  out["seeded_grahas"] = seeded;
  out["zelva_id"] = created.id;
  return out;
}

}  // namespace zelva::server

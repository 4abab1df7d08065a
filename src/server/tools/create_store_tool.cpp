// `zelva_create`: a new store for the user who last signed in on this machine.
#include <string>

#include "identity/session_persistence.h"
#include "platform/credential_store.h"
#include "platform/text.h"
#include "server/tools/create_tools.h"
#include "server/tools/dispatch.h"
#include "storage/store_lifecycle.h"
#include "tree/tree_limits.h"
#include "tree/tree_names.h"

namespace zelva::server {

namespace {

constexpr const char* kNextStep =
    "call zelva_create_nabha with a name + template (empty/enterprise/developer) to add a workspace";

// The owner of a new store: the user row of the subject that the credential
// store names as the last to sign in.
Result<std::string> signed_in_user_id(const storage::DbPool& master) {
  auto entry = platform::keychain_entry(identity::kLastSignedInSubAccount);
  if (!entry.ok()) return fail("keychain entry: " + entry.error());
  auto subject = entry->get_password();
  if (!subject.ok() || !subject->has_value()) {
    return fail("no signed-in user. Sign in via the ZELVA app first, then retry.");
  }
  auto rows = master.query("SELECT id FROM zelva_users WHERE google_id = ? LIMIT 1", {**subject});
  if (!rows.ok()) return fail("user lookup: " + rows.error());
  std::optional<std::string> id;
  if (!rows->empty()) id = storage::as_text(rows->rows.front()[0]);
  if (!id) return fail("signed-in user not found in master.zelva_users (race?)");
  return *id;
}

}  // namespace

Result<Json> handle_zelva_create(const storage::DbPool& master, const std::filesystem::path& data_dir,
                                 const Json& arguments) {
  ZELVA_ASSIGN(const std::string given, required_str_arg(arguments, "name"));
  ZELVA_ASSIGN(const std::string name, tree::validated_name(given, tree::kMaxStoreNameChars));
  ZELVA_ASSIGN(const std::string owner, signed_in_user_id(master));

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

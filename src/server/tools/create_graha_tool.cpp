// `zelva_create_graha`: one empty node at the top level of a nabha or under a
// parent named by its path of node names.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "platform/text.h"
#include "server/search/graha_paths.h"
#include "server/tools/create_tools.h"
#include "server/tools/dispatch.h"
#include "server/tools/store_access.h"
#include "tree/node_core.h"
#include "tree/tree_limits.h"
#include "tree/tree_names.h"

namespace zelva::server {

namespace {

// One step of the parent walk. The segment is matched case-insensitively because it is lowercased
// and compared with LOWER(name). The current parent is bound twice. When it is NULL, only the
// first clause can hold, so the search is among top-level nodes. Otherwise the second clause
// limits it to that parent's children.
constexpr const char* kWalkStep =
    "SELECT id, depth FROM zelva_graha WHERE nabha_id = ? AND LOWER(name) = ? "
    "AND ((? IS NULL AND parent_graha_id IS NULL) OR parent_graha_id = ?) LIMIT 1";

// The segments of a parent path: split at "/", "›" and ">", each trimmed,
// empty pieces dropped.
std::vector<std::string> path_segments(std::string_view path) {
  // U+203A is three bytes in UTF-8, so this separator is matched as a byte sequence and is skipped
  // over by its full width.
  static constexpr std::string_view kAngle = "\u203A";
  std::vector<std::string> segments;
  std::size_t start = 0;
  // Keeps the trimmed text from `start` up to `end`. For example, "Work › Projects//x" gives
  // {"Work", "Projects", "x"}, and the empty piece between the two slashes is dropped.
  auto take = [&](std::size_t end) {
    const auto piece = platform::trim(path.substr(start, end - start));
    if (!piece.empty()) segments.emplace_back(piece);
  };
  // Ordinary bytes move `i` forward by one. A separator closes the current piece, and the next
  // piece starts just past it.
  for (std::size_t i = 0; i < path.size();) {
    std::size_t width = 0;
    if (path[i] == '/' || path[i] == '>') {
      width = 1;
    } else if (path.substr(i, kAngle.size()) == kAngle) {
      width = kAngle.size();
    }
    if (width == 0) {
      ++i;
      continue;
    }
    take(i);
    i += width;
    start = i;
  }
  // Takes the text after the last separator, which is the whole path when there is none.
  take(path.size());
  return segments;
}

// The nabha a node goes into when the caller names none: the one named
// exactly "personal", else any nabha of the store.
Result<std::string> default_nabha(const storage::DbPool& store) {
  // A failed or empty "personal" lookup is not an error here. It falls through to any nabha.
  if (auto personal = store.query("SELECT id FROM zelva_nabhas WHERE name = 'personal' LIMIT 1");
      personal.ok() && !personal->empty()) {
    if (auto id = storage::as_text(personal->rows.front()[0])) return *id;
  }
  auto any = store.query("SELECT id FROM zelva_nabhas LIMIT 1");
  if (!any.ok()) return fail("nabha lookup: " + any.error());
  std::optional<std::string> id;
  if (!any->empty()) id = storage::as_text(any->rows.front()[0]);
  // Reached when the store has no nabha, or when the first row's id is not text.
  if (!id) return fail("no Nabha exists in this Zelva. Call zelva_create_nabha first.");
  return *id;
}

// A present but non-string value counts as absent. So a numeric "nabha_id" leads to the default
// nabha.
const Json* string_arg(const Json& arguments, const char* key) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return nullptr;
  return &*it;
}

}  // namespace

Result<Json> handle_zelva_create_graha(const storage::DbPool& master, const std::filesystem::path& data_dir,
                                       const std::string& owner, const Json& arguments) {
  ZELVA_ASSIGN(const storage::DbPool store, kept_active_store(master, data_dir, owner));
  return create_graha_in_nabha(store, arguments);
}

Result<Json> create_graha_in_nabha(const storage::DbPool& store, const Json& arguments) {
  ZELVA_ASSIGN(const std::string given, required_str_arg(arguments, "name"));
  ZELVA_ASSIGN(const std::string name, tree::validated_name(given, tree::kMaxNodeNameChars));

  const Json* parent_path = string_arg(arguments, "parent_path");
  std::string nabha_id;
  // The given id is used as it stands, and the parent walk below searches only inside it.
  if (const Json* given_nabha = string_arg(arguments, "nabha_id")) {
    nabha_id = given_nabha->get<std::string>();
  } else {
    ZELVA_ASSIGN(nabha_id, default_nabha(store));
  }

  // With no "parent_path", the node goes at the top level: no parent, depth 0.
  std::optional<std::string> parent_id;
  std::int64_t depth = 0;
  if (parent_path != nullptr) {
    const auto segments = path_segments(parent_path->get_ref<const std::string&>());
    if (segments.empty()) return fail("parent_path is empty after parsing");
    std::int64_t parent_depth = 0;
    // Each segment is looked up among the children of the one before it. For "Work/Projects", Work
    // is found among top-level nodes, then Projects under Work's id.
    for (const auto& segment : segments) {
      const storage::SqlValue parent = storage::sql_opt(parent_id);
      auto row = store.query(kWalkStep, {nabha_id, platform::to_lower(segment), parent, parent});
      if (!row.ok()) return fail("walk parent: " + row.error());
      if (row->empty()) return fail("parent_path segment '" + platform::shown_value(segment) + "' not found");
      parent_id = storage::as_text(row->rows.front()[0]).value_or("");
      parent_depth = storage::as_int(row->rows.front()[1]).value_or(0);
    }
    // The depth comes from the last parent's stored depth, not from the number of segments.
    depth = parent_depth + 1;
  }
  // The limits come back as flags on the placed node rather than as an error. They are checked
  // here in order: depth, then name length, then the parent's width.
  ZELVA_ASSIGN(const tree::PlacedNode placed, tree::insert_node(store, {nabha_id, parent_id, depth, name}));
  if (placed.too_deep()) return fail("Max depth reached (Grahas cap at depth 7).");
  if (placed.name_too_long()) return fail(fmt::format("name too long (max {} chars)", tree::kMaxNodeNameChars));
  if (placed.refused()) return fail("Parent is full (8 children max). ZELVA caps width at 8.");
  const std::string& graha_id = placed.id;
  const std::int64_t position = placed.position;

  Json out;
  out["depth"] = depth;
  // When the path cannot be walked back, "full_path" is empty, but the node has already been
  // created.
  out["full_path"] = graha_path_by_walk(store, graha_id).value_or("");
  out["graha_id"] = graha_id;
  out["nabha_id"] = nabha_id;
  out["position"] = position;
  return out;
}

}  // namespace zelva::server

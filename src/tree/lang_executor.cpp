#include "tree/lang_executor.h"

#include <optional>
#include <string>
#include <vector>

#include "platform/text.h"
#include "storage/content_cipher.h"
#include "tree/active_store.h"
#include "tree/lang_node_commands.h"
#include "tree/lang_reader.h"
#include "tree/lang_store_commands.h"
#include "tree/node_commands.h"

namespace zelva::tree {
namespace {

using Kind = LangCommandKind;

// The node names a command carries: looked up or given to a node.
std::vector<std::string*> node_names(LangCommand& cmd) {
  switch (cmd.kind) {
    case Kind::kListChildren:
    case Kind::kCreateSurya:
    case Kind::kSummary:
    case Kind::kDelete:
      return {&cmd.first};
    case Kind::kCreateGraha:
    case Kind::kRename:
      return {&cmd.first, &cmd.second};
    case Kind::kAdd:
    case Kind::kFind:
      return {&cmd.second};
    default:
      return {};
  }
}

// Holds the command's node names to the window's rule for a node name,
// quoted or not: trimmed, and refused when nothing is left.
std::optional<LangResult> trim_node_names(LangCommand& cmd) {
  for (std::string* name : node_names(cmd)) {
    *name = std::string(platform::trim(*name));
    // The window's refusal of a blank name. A long name is refused where it
    // is given, once the nodes it names are found.
    if (name->empty()) return plain_result(checked_node_name(*name).error());
  }
  return std::nullopt;
}

}  // namespace

Result<LangResult> execute_zelvalang(AppState& state, std::string_view query) {
  LangCommand cmd = read_query(query);
  if (auto refused = trim_node_names(cmd)) return *std::move(refused);
  switch (cmd.kind) {
    case Kind::kEmpty:
      return plain_result("empty query — try `help`");
    case Kind::kUnrecognized:
      return plain_result("Unrecognized command. Try `help` to see all commands.");
    case Kind::kHelp:
      return help_result();
    case Kind::kListZelvas:
      return lang_list_zelvas(state);
    case Kind::kCreateZelva:
      return lang_create_zelva(state, cmd.first, cmd.template_word);
    case Kind::kOpenZelva:
      return lang_open_zelva(state, cmd.first);
    case Kind::kCreateNabha:
      return lang_create_nabha(state, cmd.first, cmd.template_word);
    case Kind::kAdd:
      // A blank text is refused before the store is looked at.
      if (platform::trim(cmd.first).empty()) return plain_result("empty content");
      break;
    default:
      break;
  }
  // Node and fact commands work on the active store's pool; the content key
  // is read at most once for the whole command.
  const storage::ContentKeyScope content_key_scope;
  ZELVA_ASSIGN(const storage::DbPool pool, active_pool(state));
  switch (cmd.kind) {
    case Kind::kListSuryas:
      return lang_list_suryas(pool);
    case Kind::kListChildren:
      return lang_list_children(pool, cmd.first);
    case Kind::kCreateSurya:
      return lang_create_surya(pool, cmd.first);
    case Kind::kCreateGraha:
      return lang_create_graha(pool, cmd.first, cmd.second);
    case Kind::kSummary:
      return lang_summary(pool, cmd.first);
    case Kind::kAdd:
      return lang_add(pool, cmd.first, cmd.second);
    case Kind::kFind:
      return lang_find(pool, cmd.first, cmd.second);
    case Kind::kRename:
      return lang_rename(pool, cmd.first, cmd.second);
    case Kind::kDelete:
      return lang_delete(pool, cmd.first);
    default:
      return plain_result("Unrecognized command. Try `help` to see all commands.");
  }
}

Result<nlohmann::ordered_json> run_zelvalang(AppState& state, std::string_view query) {
  ZELVA_ASSIGN(const LangResult result, execute_zelvalang(state, query));
  return to_json(result);
}

}  // namespace zelva::tree

// The forty commands of the front end. To build a command, give its row a
// body; until then the row answers like an unknown name.
#include "shell/command_table.h"

#include "shell/shell_commands.h"
#include "tree/lang_executor.h"

namespace zelva::shell {
namespace {

constexpr Runs sync = Runs::sync;
constexpr Runs task = Runs::task;

ArgSpec text(const char* name) { return {name, ArgType::text}; }
ArgSpec opt_text(const char* name) { return {name, ArgType::optional_text}; }
ArgSpec boolean(const char* name) { return {name, ArgType::boolean}; }

// A body that takes the state and answers a value without failing.
template <class F>
CommandBody value_of(F fn) {
  return [fn](const CommandContext& c) -> CommandAnswer { return fn(*c.state, c.args); };
}

std::vector<CommandRow> build_rows() {
  // clang-format off
  std::vector<CommandRow> rows = {
    // The shell's own commands.
    {"get_debug_info", sync, {}, value_of([](AppState& s, auto&) { return get_debug_info(s); })},
    {"get_server_toggles", sync, {}, value_of([](AppState& s, auto&) { return server_toggles(s); })},
    {"set_api_enabled", sync, {boolean("enabled")}, value_of([](AppState& s, auto& a) { return set_api_enabled(s, bool_arg(a, "enabled")); })},
    {"set_mcp_enabled", sync, {boolean("enabled")}, value_of([](AppState& s, auto& a) { return set_mcp_enabled(s, bool_arg(a, "enabled")); })},
    {"open_db_in_finder", sync, {}, with_state([](AppState& s, auto&) { return open_db_in_finder(s); })},
    {"open_ollama_install", sync, {}, stateless([](auto&) { return open_ollama_install(); }), false},
    {"get_hardware_capabilities", sync, {}, stateless([](auto&) -> CommandAnswer { return get_hardware_capabilities(); }), false},
    // Sign-in and session.
    {"start_sign_in", task, {}, {}},
    {"get_signed_in_user", task, {}, {}},
    {"sign_out", task, {}, {}},
    // Stores.
    {"create_zelva", task, {text("displayName"), opt_text("template")}, {}},
    {"open_zelva", task, {text("zelvaId")}, {}},
    {"list_zelvas", task, {}, {}},
    {"get_active_zelva_summary", task, {}, {}},
    {"wipe_and_clean_all_zelvas", task, {}, {}},
    // Nabhas.
    {"create_nabha", task, {text("name"), opt_text("template")}, {}},
    {"list_nabhas", task, {}, {}},
    // Nodes.
    {"list_suryas", task, {}, {}},
    {"list_children", task, {opt_text("parentId")}, {}},
    {"create_graha_under", task, {opt_text("parentId"), text("name")}, {}},
    {"rename_graha", task, {text("grahaId"), text("newName")}, {}},
    {"delete_graha", task, {text("grahaId")}, {}},
    // Facts.
    {"list_facts_under_surya", task, {text("suryaId")}, {}},
    {"add_fact_under_surya", task, {text("suryaId"), text("content")}, {}},
    {"add_fact_under_node", task, {text("parentId"), text("content")}, {}},
    // Store settings and status.
    {"get_status", task, {}, {}},
    {"get_ui_flavor", task, {}, {}},
    {"set_ui_flavor", task, {text("flavor")}, {}},
    // Command language.
    {"run_zelvalang", task, {text("query")}, with_state([](AppState& s, auto& a) { return tree::run_zelvalang(s, text_arg(a, "query")); })},
    // Local AI.
    {"detect_ollama", task, {}, {}, false},
    {"detect_engine_state", task, {opt_text("preferredModel")}, {}, false},
    {"start_engine_bootstrap", task, {opt_text("preferredModel")}, {}},
    {"get_model_runtime_status", sync, {}, stateless([](auto&) -> CommandAnswer { return get_model_runtime_status(); }), false},
    {"get_extraction_queue", task, {}, {}},
    {"compute_path_embeddings", task, {boolean("force")}, {}},
    {"suggest_route_for", task, {text("content")}, {}},
    {"list_unresolved_ashrus", task, {}, {}},
    {"resolve_pronoun", task, {text("ashruId"), text("name")}, {}},
    {"list_known_names", task, {opt_text("prefix")}, {}},
    // Developer SQL console.
    {"dev_sql_query", task, {text("db"), text("sql")}, {}},
  };
  // clang-format on
  return rows;
}

}  // namespace

const std::vector<CommandRow>& command_table() {
  static const std::vector<CommandRow> rows = build_rows();
  return rows;
}

const CommandRow* find_command(const std::vector<CommandRow>& table, std::string_view name) {
  for (const auto& row : table) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

}  // namespace zelva::shell

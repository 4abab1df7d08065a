// The forty commands of the front end. To build a command, give its row a
// body; until then the row answers like an unknown name.
#include "shell/command_table.h"

#include "ai/engine_probe.h"
#include "ai/path_embeddings.h"
#include "ai/review_inbox.h"
#include "identity/session_persistence.h"
#include "identity/sign_in.h"
#include "server/http/dev_sql.h"
#include "server/tools/store_access.h"
#include "shell/json_answer.h"
#include "shell/shell_commands.h"
#include "tree/item_commands.h"
#include "tree/lang_executor.h"
#include "tree/nabha_commands.h"
#include "tree/node_commands.h"
#include "tree/store_commands.h"
#include "tree/store_status.h"

namespace zelva::shell {
namespace {

// Short names so each row's second column reads as sync or task.
constexpr Runs sync = Runs::sync;
constexpr Runs task = Runs::task;

// Spec builders for the rows' argument lists; check_args reports failures in the order the specs
// appear in a row.
ArgSpec text(const char* name) { return {name, ArgType::text}; }
ArgSpec opt_text(const char* name) { return {name, ArgType::optional_text}; }
ArgSpec boolean(const char* name) { return {name, ArgType::boolean}; }

// Ends the session, then closes what the tools kept open of the memory
// (connections and decoded embeddings): from here on the tools refuse, and
// nothing of the memory stays open for them.
void sign_out_everywhere(AppState& state) {
  identity::sign_out(state);
  // The kept store is closed only after the session has ended, following sign_out.
  server::close_kept_store();
}

// Wipes the person's stores, then closes what the tools kept open of them,
// as a sign-out does: a tool call under way reads, sends and answers nothing
// of a wiped store from here on.
Result<std::int64_t> wipe_everywhere(AppState& state) {
  auto wiped = tree::wipe_and_clean_all_zelvas(state);
  // The kept store is closed whether the wipe succeeded or failed, and the wipe's own result, a
  // count or an error, is returned unchanged.
  server::close_kept_store();
  return wiped;
}

// A body that takes the state and answers a value without failing.
template <class F>
CommandBody value_of(F fn) {
  // Dereferences c.state without a check, so it suits only rows that leave needs_state at its
  // default of true. The function's return value is converted to a CommandAnswer as it stands.
  return [fn](const CommandContext& c) -> platform::CommandAnswer { return fn(*c.state, c.args); };
}

// Each row is a name, how it runs, its argument specs in reading order, and its body, with
// needs_state defaulting to true. Argument names are the camelCase JSON keys the page sends. Rows
// ending in false run without requiring state, and their bodies either ignore it or handle a null
// state themselves: detect_engine_state falls back to an empty data folder, and
// get_model_runtime_status receives the raw pointer. Each row shown has a body, so none of them
// answers with not_available_text.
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
    {"get_hardware_capabilities", sync, {}, stateless([](auto&) -> platform::CommandAnswer { return get_hardware_capabilities(); }), false},
    // Sign-in and session.
    {"start_sign_in", task, {}, [](const CommandContext& c) -> platform::CommandAnswer {
       // The opener captures the application handle by value. When there is no application, it
       // returns a failed status with the text "no URL opener" instead of opening anything.
       return identity::start_sign_in(*c.state, [app = c.app](const std::string& url) { return app ? app->open_url(url) : Status(fail("no URL opener")); }); }},
    {"get_signed_in_user", task, {}, value_of([](AppState& s, auto&) { return identity::get_signed_in_user(s); })},
    {"sign_out", task, {}, value_of([](AppState& s, auto&) { sign_out_everywhere(s); return platform::Json(nullptr); })},
    // Stores.
    {"create_zelva", task, {text("displayName"), opt_text("template")}, with_state([](AppState& s, auto& a) { return answer(tree::create_zelva(s, text_arg(a, "displayName"), optional_text_arg(a, "template"))); })},
    {"open_zelva", task, {text("zelvaId")}, with_state([](AppState& s, auto& a) { return answer(tree::open_zelva(s, text_arg(a, "zelvaId"))); })},
    {"list_zelvas", task, {}, with_state([](AppState& s, auto&) { return answer(tree::list_zelvas(s)); })},
    {"get_active_zelva_summary", task, {}, with_state([](AppState& s, auto&) { return answer(tree::get_active_zelva_summary(s)); })},
    {"wipe_and_clean_all_zelvas", task, {}, with_state([](AppState& s, auto&) { return answer(wipe_everywhere(s)); })},
    // Nabhas.
    {"create_nabha", task, {text("name"), opt_text("template")}, with_state([](AppState& s, auto& a) { return answer(tree::create_nabha(s, text_arg(a, "name"), optional_text_arg(a, "template"))); })},
    {"list_nabhas", task, {}, with_state([](AppState& s, auto&) { return answer(tree::list_nabhas(s)); })},
    // Nodes.
    {"list_suryas", task, {}, with_state([](AppState& s, auto&) { return answer(tree::list_suryas(s)); })},
    {"list_children", task, {opt_text("parentId")}, with_state([](AppState& s, auto& a) { return answer(tree::list_children(s, optional_text_arg(a, "parentId"))); })},
    {"create_graha_under", task, {opt_text("parentId"), text("name"), opt_text("nabhaId")}, with_state([](AppState& s, auto& a) { return answer(tree::create_graha_under(s, optional_text_arg(a, "parentId"), text_arg(a, "name"), optional_text_arg(a, "nabhaId"))); })},
    {"rename_graha", task, {text("grahaId"), text("newName")}, with_state([](AppState& s, auto& a) { return answer(tree::rename_graha(s, text_arg(a, "grahaId"), text_arg(a, "newName"))); })},
    {"delete_graha", task, {text("grahaId")}, with_state([](AppState& s, auto& a) { return answer(tree::delete_graha(s, text_arg(a, "grahaId"))); })},
    // Facts.
    {"list_facts_under_surya", task, {text("suryaId")}, with_state([](AppState& s, auto& a) { return answer(tree::list_facts_under_surya(s, text_arg(a, "suryaId"))); })},
    {"add_fact_under_surya", task, {text("suryaId"), text("content")}, with_state([](AppState& s, auto& a) { return answer(tree::add_fact_under_surya(s, text_arg(a, "suryaId"), text_arg(a, "content"))); })},
    {"add_fact_under_node", task, {text("parentId"), text("content")}, with_state([](AppState& s, auto& a) { return answer(tree::add_fact_under_node(s, text_arg(a, "parentId"), text_arg(a, "content"))); })},
    // Store settings and status.
    {"get_status", task, {}, value_of([](AppState& s, auto&) { return tree::to_json(tree::get_status(s)); })},
    {"get_ui_flavor", task, {}, with_state([](AppState& s, auto&) { return answer(tree::get_ui_flavor(s)); })},
    {"set_ui_flavor", task, {text("flavor")}, with_state([](AppState& s, auto& a) { return answer(tree::set_ui_flavor(s, text_arg(a, "flavor"))); })},
    // Command language.
    {"run_zelvalang", task, {text("query")}, with_state([](AppState& s, auto& a) { return tree::run_zelvalang(s, text_arg(a, "query")); })},
    // Local AI.
    {"detect_ollama", task, {}, stateless([](auto&) { return ai::detect_ollama(ai::program_model_server()); }), false},
    {"detect_engine_state", task, {opt_text("preferredModel")}, [](const CommandContext& c) -> platform::CommandAnswer { return ai::detect_engine_state(optional_text_arg(c.args, "preferredModel"), ai::program_model_server(), c.state ? c.state->data_dir : std::filesystem::path()); }, false},
    {"start_engine_bootstrap", task, {opt_text("preferredModel")}, [](const CommandContext& c) -> platform::CommandAnswer { return start_engine_bootstrap(c.app, *c.state, optional_text_arg(c.args, "preferredModel")); }},
    {"get_model_runtime_status", sync, {}, [](const CommandContext& c) -> platform::CommandAnswer { return get_model_runtime_status(c.state.get()); }, false},
    {"get_extraction_queue", task, {}, with_state([](AppState& s, auto&) { return ai::get_extraction_queue(s); })},
    {"compute_path_embeddings", task, {boolean("force")}, with_state([](AppState& s, auto& a) { return ai::compute_path_embeddings(s, bool_arg(a, "force"), ai::program_model_server()); })},
    {"suggest_route_for", task, {text("content")}, with_state([](AppState& s, auto& a) { return ai::suggest_route_for(s, text_arg(a, "content"), ai::program_model_server()); })},
    {"list_unresolved_ashrus", task, {}, with_state([](AppState& s, auto&) { return ai::list_unresolved_ashrus(s); })},
    {"resolve_pronoun", task, {text("ashruId"), text("name")}, with_state([](AppState& s, auto& a) { return ai::resolve_pronoun(s, text_arg(a, "ashruId"), text_arg(a, "name")); })},
    {"list_known_names", task, {opt_text("prefix")}, with_state([](AppState& s, auto& a) { return ai::list_known_names(s, optional_text_arg(a, "prefix")); })},
    // Developer SQL console.
    {"dev_sql_query", task, {text("db"), text("sql")}, with_state([](AppState& s, auto& a) { return server::dev_sql_query(s, text_arg(a, "db"), text_arg(a, "sql")); })},
  };
  // clang-format on
  return rows;
}

}  // namespace

// A function-local static is built once, on the first call, with its initialisation made
// thread-safe by the language. Every caller then shares the same table for the rest of the
// program.
const std::vector<CommandRow>& command_table() {
  static const std::vector<CommandRow> rows = build_rows();
  return rows;
}

// A linear scan over the table; find_command returns null when no row matches.
const CommandRow* find_command(const std::vector<CommandRow>& table, std::string_view name) {
  for (const auto& row : table) {
    // The first row with the name wins, so a later row with a duplicate name could never be found.
    if (row.name == name) return &row;
  }
  return nullptr;
}

}  // namespace zelva::shell

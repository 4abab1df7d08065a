// The table of the program's forty front-end commands.
//
// Each row names a command, says whether it runs on the calling thread
// (sync) or as a task on the command pool, lists its arguments in reading
// order, and holds its body. A row whose body is not built yet has an empty
// body and is answered with not_available_text. The rows live in one place,
// command_table.cpp; a body is added there by filling in its row.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app_host.h"
#include "shell/command_args.h"
#include "storage/app_state.h"

namespace zelva::shell {

enum class Runs { sync, task };

// What a body receives: the application (events, opener), its state (never
// null once setup has registered it) and the checked arguments.
struct CommandContext {
  platform::AppHandle app;
  std::shared_ptr<AppState> state;
  const nlohmann::json& args;
};

// A command body: its success value or its error text.
using CommandBody = std::function<platform::CommandAnswer(const CommandContext&)>;

struct CommandRow {
  std::string_view name;
  Runs runs;
  std::vector<ArgSpec> args;
  CommandBody body;         // empty until the command is built
  bool needs_state = true;  // takes AppState before its JSON arguments
};

// The answer of a row whose body this build does not have yet.
inline std::string not_available_text(std::string_view name) {
  return "Command " + std::string(name) + " is not available yet in this build";
}

// The forty rows, in a fixed order.
const std::vector<CommandRow>& command_table();

// The row of `table` named exactly `name` (byte for byte), or null.
const CommandRow* find_command(const std::vector<CommandRow>& table, std::string_view name);

// Adapts a body of a lower layer that takes the state and the checked
// arguments: fn(AppState&, const nlohmann::json&) -> Result<Json>.
template <class F>
CommandBody with_state(F fn) {
  return [fn = std::move(fn)](const CommandContext& c) -> platform::CommandAnswer { return fn(*c.state, c.args); };
}

// Adapts a body that needs only the checked arguments: fn(const nlohmann::json&) -> Result<Json>.
template <class F>
CommandBody stateless(F fn) {
  return [fn = std::move(fn)](const CommandContext& c) -> platform::CommandAnswer { return fn(c.args); };
}

}  // namespace zelva::shell

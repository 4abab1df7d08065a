#include "shell/dispatcher.h"

#include <algorithm>
#include <exception>
#include <thread>

namespace zelva::shell {
namespace {

// Checks the arguments and runs the body; every outcome is one answer.
platform::CommandAnswer run_command(const CommandRow& row, const platform::CommandCall& call,
                                    const platform::AppHandle& app) {
  std::shared_ptr<AppState> state = app ? app->state() : nullptr;
  if (row.needs_state && !state) {
    return fail("state not managed for field `state` on command `" + std::string(row.name) +
                "`. You must call `.manage()` before using this command");
  }
  auto checked = check_args(row.name, row.args, call.args, call.bytes_payload);
  if (!checked.ok()) return fail(checked.error());
  try {
    return row.body(CommandContext{app, std::move(state), call.args});
  } catch (const std::exception& e) {
    return fail(std::string(row.name) + ": " + e.what());
  } catch (...) {
    return fail(std::string(row.name) + ": unexpected failure");
  }
}

}  // namespace

platform::TaskPool& command_pool() {
  // Never destroyed: tasks still running when the program ends get no answer.
  static auto* pool =
      new platform::TaskPool(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 4, 16), "zelva-task");
  return *pool;
}

bool dispatch(platform::CommandCall call, const platform::AppHandle& app, platform::TaskPool& pool,
              const std::vector<CommandRow>& table) {
  const CommandRow* row = find_command(table, call.name);
  if (row == nullptr) return false;
  if (!row->body) {
    // A command of the table whose body this build does not have yet: a
    // clear refusal, never a made-up value.
    if (call.reply) call.reply(fail(not_available_text(row->name)));
    return true;
  }
  if (row->runs == Runs::sync) {
    auto answer = run_command(*row, call, app);
    if (call.reply) call.reply(std::move(answer));
    return true;
  }
  pool.submit([row, call = std::move(call), app]() mutable {
    auto answer = run_command(*row, call, app);
    if (call.reply) call.reply(std::move(answer));
  });
  return true;
}

platform::CommandHandler invoke_handler(std::weak_ptr<platform::AppHost> app) {
  return [app = std::move(app)](platform::CommandCall call) {
    return dispatch(std::move(call), app.lock(), command_pool());
  };
}

}  // namespace zelva::shell

// The command dispatcher: the one entry point of every page call.
//
// It finds the command by its exact name in the command table, checks its
// arguments and runs its body: synchronous commands on the calling thread
// before it returns, task commands on the command pool. Every handled call is
// answered exactly once; a body's failure or an unexpected exception becomes
// the error answer, never a crash.
#pragma once

#include <memory>

#include "platform/app_host.h"
#include "platform/task_pool.h"
#include "shell/command_table.h"

namespace zelva::shell {

// The pool that runs task commands (made on first use, alive until exit).
platform::TaskPool& command_pool();

// Handles `call` for the application `app` with the rows of `table`; false
// when no row with a body has exactly the call's name. `pool` runs task
// commands; `table` must outlive their tasks.
bool dispatch(platform::CommandCall call, const platform::AppHandle& app, platform::TaskPool& pool,
              const std::vector<CommandRow>& table = command_table());

// The dispatcher as the host's command handler, bound to `app` (held weakly,
// so the host that holds the handler does not keep itself alive).
platform::CommandHandler invoke_handler(std::weak_ptr<platform::AppHost> app);

}  // namespace zelva::shell

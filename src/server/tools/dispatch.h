// "tools/call": reads a call's tool name and arguments, maps older tool names
// to the current ones, opens the caller's active store for the tools that
// receive it ready-made, runs the tool and wraps its value or error text into
// the tool result the protocol expects.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/result.h"
#include "server/json_value.h"
#include "storage/db_pool.h"

namespace zelva::server {

// The text under `key` of `arguments`, unchanged (not trimmed, possibly
// empty). Error: "missing or non-string argument '{}'" with the key.
Result<std::string> required_str_arg(const Json& arguments, const std::string& key);

// {"content":[{"text":<text>,"type":"text"}],"isError":<is_error>}.
Json tool_result_envelope(const std::string& text, bool is_error);

// Runs one "tools/call" with its "params" for `owner`, the user id of the
// signed-in person: the tools reach only that person's stores. Every outcome
// of a named tool, failures included, is a tool result; the only error is
// "missing 'name'". The tool's time budget counts from `arrived`, when the
// call reached the server.
Result<Json> handle_tools_call(const Json& params, const storage::DbPool& master, const std::filesystem::path& data_dir,
                               const std::string& owner,
                               std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now());

// When the tool call that runs on the calling thread reached the server; now
// when no call runs on it.
std::chrono::steady_clock::time_point tool_call_arrival();

}  // namespace zelva::server

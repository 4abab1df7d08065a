// The tool that answers a question in prose from the memory: a search, at
// most eight numbered snippets, one generation request to the local model.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "ai/model_server.h"
#include "platform/result.h"
#include "server/json_value.h"
#include "storage/db_pool.h"

namespace zelva::server {

// The model the tool asks for.
inline constexpr std::string_view kConverseModel = "gemma3:1b";
// The whole call's time: the search's embedding, the model list and the
// generation share it, so that the call ends well inside the 60 s an MCP
// client waits by default and the client reads this tool's own error text.
inline constexpr std::chrono::seconds kConverseBudget{40};
// Most snippets shown to the model.
inline constexpr std::size_t kConverseMaxSnippets = 8;

// The prompt for `question` (trimmed) over the snippet lines "[n] (path) preview\n".
std::string converse_prompt(std::string_view snippet_lines, std::string_view question);

// POSTs `request` to the server's /api/generate with its own client and a
// time-out of `timeout`; answers the reply's "response" text (empty when it
// has none). Errors begin with "converse:" ("client: ", "request failed: ",
// "status ", "json: "); `model` is named in the request-failed advice.
Result<std::string> ollama_generate(const ai::ModelServer& server, const Json& request, std::string_view model,
                                    std::chrono::milliseconds timeout = kConverseBudget);

// `zelva_converse`: takes the tools' pool of the active store, searches it
// for "question" (in "scope" when that is a string) and answers {"answer",
// "citations", "model", "note", "top_k"}, all within kConverseBudget counted
// from the call's arrival at the server. The snippets are the first eight
// matches that quote an item, and "citations" holds those items' ids in
// snippet order; when the search matched nothing (its overview or scope
// summary is no answer), the fixed no-memory answer comes back without asking
// the model, unless the model server could not embed the question: that is
// an error ("converse:request failed: …" when it did not answer). The model is
// kConverseModel, or the nearest one the server holds when it lacks that one;
// "model" names the one asked.
Result<Json> handle_zelva_converse(const storage::DbPool& master, const std::filesystem::path& data_dir,
                                   const std::string& owner, const Json& arguments, const ai::ModelServer& server);
// The same with the program's model server.
Result<Json> handle_zelva_converse(const storage::DbPool& master, const std::filesystem::path& data_dir,
                                   const std::string& owner, const Json& arguments);

}  // namespace zelva::server

#include "server/tools/converse_tool.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "ai/hardware_fit.h"
#include "ai/model_choice.h"
#include "ai/model_client.h"
#include "ai/path_embeddings.h"
#include "platform/http_client.h"
#include "platform/text.h"
#include "server/tools/dispatch.h"
#include "server/tools/model_server_address.h"
#include "server/tools/search_tool.h"
#include "server/tools/store_access.h"
#include "server/tools/text_limits.h"

namespace zelva::server {
namespace {

constexpr std::string_view kInstruction =
    "You are ZELVA, a personal-memory assistant. Answer the user's question USING ONLY the numbered memory "
    "snippets below. If the snippets don't contain the answer, say so plainly. Cite the snippet numbers in square "
    "brackets, e.g. [1] or [2,3].\n\n";

constexpr const char* kNoMemoryAnswer =
    "I couldn't find anything in your ZELVA memory about that. Try ingesting some context first with "
    "zelva_ingest_patra, or rephrase the question.";

std::string text_of(const Json& entry, const char* key) {
  if (!entry.is_object()) return {};
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// What the search found, or nothing when it found no match (its overview or
// scope summary stands in for matches and says so with "fallback").
const Json* found_matches(const Json& found) {
  if (!found.is_object()) return nullptr;
  if (auto fallback = found.find("fallback"); fallback != found.end() && *fallback == true) return nullptr;
  auto it = found.find("matches");
  if (it == found.end() || !it->is_array() || it->empty()) return nullptr;
  return &*it;
}

// The item an entry quotes: a ranked hit is an item ("id"); a text match
// names its node in "id" and its item in "patra_id". Empty when it has none.
std::string item_of(const Json& entry) {
  if (std::string item = text_of(entry, "patra_id"); !item.empty()) return item;
  if (text_of(entry, "kind") == "smart_cosine") return text_of(entry, "id");
  return {};
}

// The model to ask, by extraction's rule (`pick_extraction_model`): the
// wanted one when the server holds it, it can generate and free memory allows
// it, else the nearest installed one that can and fits. An unreadable list,
// or one with no such model, leaves the wanted one (the request then reports
// what is wrong).
std::string model_to_ask(const ai::ModelServer& server, std::chrono::milliseconds timeout) {
  auto installed = ai::list_installed_models(server, timeout);
  if (!installed.ok()) return std::string(kConverseModel);
  return ai::pick_extraction_model(kConverseModel, *installed, ai::effective_free_ram_gb())
      .value_or(std::string(kConverseModel));
}

// The advice of a request that got no reply. Only a model server that could
// not be reached is said to be away: a connection the program could not open
// for want of descriptors, or a reply that did not come in time, says what it
// was.
std::string request_failed(const Error& failure, std::string_view model) {
  if (failure.kind != ErrorKind::kNone && failure.kind != ErrorKind::kOffline) {
    return "converse:request failed: " + failure.text;
  }
  return fmt::format("converse:request failed: {}. Is Ollama running? Start Ollama and pull `{}` ({}).", failure.text,
                     model, ai::MODEL_SERVER_HOME_PAGE);
}

// What is left of the call's time, counted from `start`, at least 1 ms (a
// zero time-out would mean none).
class Budget {
 public:
  Budget(std::chrono::steady_clock::time_point start, std::chrono::milliseconds total) : end_(start + total) {}
  std::chrono::milliseconds left(std::chrono::milliseconds at_most) const {
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
    return std::clamp(rest, std::chrono::milliseconds(1), at_most);
  }

 private:
  std::chrono::steady_clock::time_point end_;
};

}  // namespace

std::string converse_prompt(std::string_view snippet_lines, std::string_view question) {
  std::string prompt(kInstruction);
  prompt += "MEMORY SNIPPETS:\n";
  prompt += snippet_lines;
  prompt += fmt::format("\nUSER QUESTION: {}\n\nANSWER (cite snippet numbers):", question);
  return prompt;
}

Result<std::string> ollama_generate(const ai::ModelServer& server, const Json& request, std::string_view model,
                                    std::chrono::milliseconds timeout) {
  platform::HttpClientOptions options;
  options.timeout = timeout;
  auto client = platform::HttpClient::create(options);
  if (!client.ok()) return fail("converse:client: " + client.error());
  platform::HttpRequest post;
  post.method = "POST";
  post.url = server.url("/api/generate");
  post.headers = {{"Content-Type", "application/json"}};
  post.body = request.dump();
  post.read_error_body = true;  // the server says why it refuses
  auto reply = client->send(post);
  if (!reply.ok()) return fail(request_failed(reply.failure(), model));
  if (!reply->success()) return fail("converse:status " + ai::refusal_text(*reply));
  if (reply->body_error) return fail("converse:json: " + *reply->body_error);
  try {
    return text_of(Json::parse(reply->body), "response");
  } catch (const Json::exception& e) {
    return fail(std::string("converse:json: ") + e.what());
  }
}

Result<Json> handle_zelva_converse(const storage::DbPool& master, const std::filesystem::path& data_dir,
                                   const std::string& owner, const Json& arguments, const ai::ModelServer& server) {
  // Counted from the call's arrival, so that time spent waiting for a
  // handler is part of it.
  const Budget budget(tool_call_arrival(), kConverseBudget);
  // The tools' shared pool: a burst of calls opens no more connections than it holds.
  ZELVA_ASSIGN(const storage::DbPool store, kept_active_store(master, data_dir, owner));

  ZELVA_ASSIGN(const std::string given, required_str_arg(arguments, "question"));
  const std::string question(platform::trim(given));
  if (question.empty()) return fail("question cannot be empty");
  ZELVA_TRY(check_input_size("question", question));

  Json search_args;
  search_args["query"] = question;
  if (auto it = arguments.find("scope"); it != arguments.end() && it->is_string()) search_args["scope"] = *it;
  ai::ModelServer searching = server;
  searching.embed_timeout = budget.left(server.embed_timeout);
  std::optional<Error> embedding_failure;
  ZELVA_ASSIGN(const Json found, handle_zelva_search_memory(store, search_args, searching, &embedding_failure));

  // Only entries that quote an item become snippets, so that every citation
  // is the item id of the snippet of its number.
  std::string lines;
  Json citations = Json::array();
  if (const Json* matches = found_matches(found)) {
    for (const Json& entry : *matches) {
      if (citations.size() >= kConverseMaxSnippets) break;
      std::string item = item_of(entry);
      if (item.empty()) continue;
      lines +=
          fmt::format("[{}] ({}) {}\n", citations.size() + 1, text_of(entry, "parent_path"), text_of(entry, "preview"));
      citations.push_back(std::move(item));
    }
  }
  // Nothing found by a search that could not embed the question is no
  // answer: the memory may well hold one.
  if (citations.empty() && embedding_failure) {
    if (embedding_failure->kind == ErrorKind::kOffline) {
      return fail(request_failed(*embedding_failure, kConverseModel));
    }
    return fail("converse:" + embedding_failure->text);
  }
  Json out;
  if (citations.empty()) {
    out["answer"] = kNoMemoryAnswer;
    out["citations"] = Json::array();
    out["model"] = kConverseModel;
    out["note"] = "no memory hits — Gemma was not invoked";
    out["top_k"] = 0;
    return out;
  }
  const std::size_t shown = citations.size();

  // Nothing read of a store that a sign-out or a wipe closed meanwhile is sent.
  ZELVA_TRY(check_not_closed_since_admitted());
  const std::string model = model_to_ask(server, budget.left(ai::kInstalledModelsTimeout));
  Json request;
  request["model"] = model;
  request["prompt"] = converse_prompt(lines, question);
  request["stream"] = false;
  ZELVA_ASSIGN(const std::string generated,
               ollama_generate(server, request, model, budget.left(std::chrono::milliseconds(kConverseBudget))));
  const std::string answer(platform::trim(generated));
  // Nor is it quoted when the store was closed while the model answered.
  ZELVA_TRY(check_not_closed_since_admitted());
  if (answer.empty()) return fail("converse:empty answer from Gemma — try a more specific question");

  out["answer"] = answer;
  out["citations"] = std::move(citations);
  out["model"] = model;
  out["note"] = "prose generated locally via Ollama — your ZELVA data never left your computer";
  out["top_k"] = shown;
  return out;
}

Result<Json> handle_zelva_converse(const storage::DbPool& master, const std::filesystem::path& data_dir,
                                   const std::string& owner, const Json& arguments) {
  return handle_zelva_converse(master, data_dir, owner, arguments, tool_model_server());
}

}  // namespace zelva::server

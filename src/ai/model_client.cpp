#include "ai/model_client.h"

#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

#include "ai/cosine_routing.h"
#include "platform/http_client.h"
#include "platform/strict_json.h"
#include "platform/text.h"

namespace zelva::ai {
namespace {

using nlohmann::json;

// The generation reply: an object with exactly one `response` text; other keys
// are skipped.
Result<std::string> read_generate_reply(const std::string& body) {
  ZELVA_ASSIGN(json reply, platform::read_json_strict(body));
  if (!reply.is_object()) return fail("expected a JSON object, got " + platform::json_type_name(reply));
  auto it = reply.find("response");
  if (it == reply.end()) return fail("missing field `response`");
  if (!it->is_string()) return fail("field `response`: expected a string, got " + platform::json_type_name(*it));
  return it->get<std::string>();
}

// The embedding reply: an object with exactly one `embedding` list of numbers,
// each read as a 32-bit float; other keys are skipped.
Result<std::vector<float>> read_embed_reply(const std::string& body) {
  ZELVA_ASSIGN(json reply, platform::read_json_strict(body));
  if (!reply.is_object()) return fail("expected a JSON object, got " + platform::json_type_name(reply));
  auto it = reply.find("embedding");
  if (it == reply.end()) return fail("missing field `embedding`");
  if (!it->is_array()) return fail("field `embedding`: expected a list, got " + platform::json_type_name(*it));
  const auto& list = it->get_ref<const json::array_t&>();
  std::vector<float> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const json& v = list[i];
    if (!v.is_number()) {
      return fail("field `embedding`, element " + std::to_string(i) + ": expected a number, got " +
                  platform::json_type_name(v));
    }
    out.push_back(static_cast<float>(v.get<double>()));
  }
  return out;
}

// Why `vector` cannot be compared with others: an element beyond the range
// of a float, or a length (norm) beyond it, which no search or routing
// scores; nothing when it can.
std::optional<std::string> unusable_vector(const std::vector<float>& vector) {
  for (std::size_t i = 0; i < vector.size(); ++i) {
    if (!std::isfinite(vector[i])) return "element " + std::to_string(i) + " is not a finite float";
  }
  if (!std::isfinite(routing_norm(vector))) return std::string("its length is beyond the range of a float");
  return std::nullopt;
}

// The longest reason of the server's kept in an error text.
constexpr std::size_t kLongestReason = 300;

// A POST of `body` as JSON to `url`; the body of a refusal is read for its
// reason. The server's `stop` cancels it.
Result<platform::HttpResponse> post(platform::HttpClient& client, const ModelServer& server, const std::string& url,
                                    std::string body) {
  platform::HttpRequest request;
  request.cancel = server.stop;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.read_error_body = true;
  return client.send(request);
}

// What follows the prefix of a request's error when the server did not answer in time.
constexpr std::string_view kNoReplyWithin = "no reply within ";

// The error of a request that got no status: a time-out means a server that
// is there but did not answer in time (worth a few more tries, and named as
// such); a connection the program could not open for want of descriptors is
// its own shortage, named as such; a request cancelled by the server's `stop`
// is no fault of the server's; other failures mean the server is not there.
Error no_answer(const Error& failure, std::string_view offline_prefix, std::string_view answered_prefix,
                std::chrono::milliseconds timeout) {
  if (failure.kind == ErrorKind::kStopped) {
    return Error{std::string(offline_prefix) + "stopped during the request: " + failure.text, ErrorKind::kStopped};
  }
  if (failure.kind == ErrorKind::kOutOfDescriptors) {
    return Error{std::string(answered_prefix) + "request: " + failure.text, ErrorKind::kOutOfDescriptors};
  }
  if (failure.kind == ErrorKind::kTimedOut) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    const std::string limit = seconds > 0 ? std::to_string(seconds) + " s" : std::to_string(timeout.count()) + " ms";
    return Error{std::string(answered_prefix) + std::string(kNoReplyWithin) + limit + ": " + failure.text,
                 ErrorKind::kTimedOut};
  }
  return Error{std::string(offline_prefix) + "request: " + failure.text, ErrorKind::kOffline};
}

}  // namespace

std::string refusal_text(const platform::HttpResponse& reply) {
  std::string text = reply.status_text();
  if (reply.body_error) return text;
  auto body = platform::read_json_strict(reply.body);
  if (!body.ok() || !body->is_object()) return text;
  auto error = body->find("error");
  if (error == body->end() || !error->is_string()) return text;
  std::string reason = platform::to_valid_utf8(platform::trim(error->get_ref<const std::string&>()));
  for (char& c : reason) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  if (reason.size() > kLongestReason) reason = platform::to_valid_utf8(reason.substr(0, kLongestReason)) + "…";
  if (!reason.empty()) text += ": " + reason;
  return text;
}

bool went_unanswered(const Error& failure) {
  return failure.kind == ErrorKind::kOffline || failure.kind == ErrorKind::kOutOfDescriptors ||
         failure.kind == ErrorKind::kTimedOut || failure.kind == ErrorKind::kStopped;
}

bool refuses_to_generate(const platform::HttpResponse& reply) {
  if (reply.status != 400 || reply.body_error) return false;
  auto body = platform::read_json_strict(reply.body);
  if (!body.ok() || !body->is_object()) return false;
  auto error = body->find("error");
  return error != body->end() && error->is_string() &&
         error->get_ref<const std::string&>().find(kDoesNotSupportGenerate) != std::string::npos;
}

bool is_busy_status(int status) { return status >= 500 || status == 408 || status == 429; }

ErrorKind status_error_kind(int status) {
  if (status == 404) return ErrorKind::kModelMissing;
  return is_busy_status(status) ? ErrorKind::kBusy : ErrorKind::kNone;
}

std::string generate_request_body(const std::string& model, const std::string& prompt) {
  json body;
  body["model"] = model;
  body["options"]["num_ctx"] = 8192u;
  body["options"]["temperature"] = 0.1;
  body["prompt"] = prompt;
  body["stream"] = false;
  return platform::dump_compact(body);
}

std::string embed_request_body(const std::string& text) {
  json body;
  body["model"] = std::string(EMBEDDING_MODEL);
  body["prompt"] = text;
  return platform::dump_compact(body);
}

Result<std::string> generate_text(const std::string& model, const std::string& prompt, const ModelServer& server) {
  if (server.stopped()) return fail(ErrorKind::kStopped, "ollama_offline:stopped before the request");
  auto client = platform::HttpClient::create({.timeout = server.generate_timeout});
  if (!client) return fail(ErrorKind::kOffline, "ollama_offline:client build: " + client.error());
  auto reply = post(*client, server, server.url("/api/generate"), generate_request_body(model, prompt));
  if (!reply) return no_answer(reply.failure(), "ollama_offline:", "gemma_error:", server.generate_timeout);
  if (!reply->success()) {
    // The model itself cannot generate (an embedding model): no item is at fault.
    const ErrorKind kind = refuses_to_generate(*reply) ? ErrorKind::kModelUnusable : status_error_kind(reply->status);
    return fail(kind, "gemma_error:status " + refusal_text(*reply));
  }
  // A body cut off (time-out, server restarted) is no answer of the model's,
  // nor one that is not an object with a `response` text (JSON cut short, a
  // page of a proxy, only an "error"): the server broke it, and it may answer
  // well on another try. What the model wrote in `response` is judged later.
  if (reply->body_error) return fail(ErrorKind::kBusy, "gemma_error:json: " + *reply->body_error);
  auto text = read_generate_reply(reply->body);
  if (!text) return fail(ErrorKind::kBusy, "gemma_error:json: " + text.error());
  return std::move(text).value();
}

Result<std::vector<float>> embed_text(const std::string& text, const ModelServer& server) {
  if (server.stopped()) return fail(ErrorKind::kStopped, "embed_offline:stopped before the request");
  auto client = platform::HttpClient::create({.timeout = server.embed_timeout});
  if (!client) return fail(ErrorKind::kOffline, "embed_offline:client: " + client.error());
  auto reply = post(*client, server, server.url("/api/embeddings"), embed_request_body(text));
  if (!reply) return no_answer(reply.failure(), "embed_offline:", "embed_error:", server.embed_timeout);
  if (!reply->success()) return fail(status_error_kind(reply->status), "embed_error:status " + refusal_text(*reply));
  if (reply->body_error) return fail(ErrorKind::kBusy, "embed_error:json: " + *reply->body_error);
  auto vector = read_embed_reply(reply->body);
  if (!vector) return fail("embed_error:json: " + vector.error());
  if (vector->empty()) return fail("embed_error:empty vector");
  if (auto unusable = unusable_vector(*vector)) return fail("embed_error:unusable vector: " + *unusable);
  return std::move(vector).value();
}

}  // namespace zelva::ai

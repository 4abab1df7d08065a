// The model server calls on which fact extraction, routing and search rest:
// one text generation and one text embedding.
//
// Every error text begins with a machine prefix:
//   "ollama_offline:" / "embed_offline:"  no server to answer (connection refused);
//   "gemma_error:"    / "embed_error:"    the server answered, but unusably, or
//                                         took the request and did not answer in time
//                                         ("no reply within {limit}: ...").
// A refusal keeps the server's own reason: "gemma_error:status 500 Internal
// Server Error: model requires more system memory ...".
// Callers act on the error's kind, which says whether trying again may help:
//   kOffline       no server answered (connection refused): retry later, for as long as it takes;
//   kBusy          the server was busy, short of memory or restarting (500, 502, 503, 504,
//                  408, 429), or its reply was cut off or is not the reply it asks for
//                  (a generation whose body is not an object with a `response`
//                  text): worth a few more tries;
//   kTimedOut      the server took the request and did not answer in time: as kBusy;
//   kModelMissing  the server lacks the model (404): it may be pulled later;
//   kModelUnusable the model cannot generate (400 "... does not support generate",
//                  an embedding model): another model is needed, the text is fine;
//   kStopped       the server's `stop` was set: no request was sent, or the one
//                  under way was cancelled ("…:stopped during the request: …");
//   no kind        the reply cannot be used, and asking again will not change it
//                  (an embedding with an element or length that is not finite, too).
// Each call builds its own HTTP client and keeps nothing between calls, so any
// number of threads may call at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ai/model_server.h"
#include "platform/http_client.h"
#include "platform/result.h"

namespace zelva::ai {

// The request body of a non-streamed generation, keys sorted:
// {"model":…,"options":{"num_ctx":8192,"temperature":0.1},"prompt":…,"stream":false}.
std::string generate_request_body(const std::string& model, const std::string& prompt);

// The request body of an embedding: {"model":"nomic-embed-text","prompt":…}.
std::string embed_request_body(const std::string& text);

// The status of a refused request with the server's own reason when its body
// gives one ({"error": "..."}, as the model server answers), on one line and
// cut to 300 bytes: "500 Internal Server Error: model requires more system
// memory (5.6 GiB) than is available". The request must have asked for the
// body of a refusal (`read_error_body`).
std::string refusal_text(const platform::HttpResponse& reply);

// Whether an HTTP status says the server cannot serve for now (any 5xx, 408, 429).
bool is_busy_status(int status);

// The kind of a model-server reply with status `status` outside 2xx.
ErrorKind status_error_kind(int status);

// Whether `failure` is a request the server never answered: none there
// (connection refused), no reply within the time limit, no connection
// opened for want of descriptors, or none sent (or the one sent cancelled)
// once stopped. Another request now would cost the same wait, or fail the
// same way.
bool went_unanswered(const Error& failure);

// What the model server says when asked to generate with a model that cannot
// (an embedding model), in a 400 refusal: "\"all-minilm:latest\" does not support generate".
inline constexpr std::string_view kDoesNotSupportGenerate = "does not support generate";

// Whether `reply` is the server's refusal to generate with a model that cannot.
bool refuses_to_generate(const platform::HttpResponse& reply);

// Asks `model` for the completion of `prompt` (one request, no streaming) and
// returns the reply's `response` text unchanged, also when empty.
Result<std::string> generate_text(const std::string& model, const std::string& prompt, const ModelServer& server = {});

// Embeds `text` with the embedding model; the vector has at least one element,
// every one finite, and a finite length.
Result<std::vector<float>> embed_text(const std::string& text, const ModelServer& server = {});

}  // namespace zelva::ai

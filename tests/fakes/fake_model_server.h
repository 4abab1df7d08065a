// A fake of the local model server for tests: the server's HTTP wire format on a
// free loopback port, with scripted failures and deterministic answers.
//
// Endpoints, in the real server's shapes: GET /api/version, GET /api/tags,
// POST /api/generate (streamed unless "stream" is false), POST /api/embeddings,
// POST /api/embed, POST /api/pull (NDJSON progress; the model then appears in
// /api/tags). Generation, embedding and pull require the model to be installed,
// as the real server does ("model … not found, try pulling it first").
//
// Default answers:
//  - embeddings are `fake_embedding` of the text: texts that share words score
//    higher by cosine, identically on every machine;
//  - generation answers an extraction prompt with the reply format that prompt
//    asks for (`fake_extraction_reply`: one group per paragraph, one fact per
//    sentence); any other prompt gets `fake_prose_reply`.
//
// Every request is recorded (method, path, body) for assertions. A test scripts
// failures per path with `script`; scripts are used in the order given.
//
// Control endpoints under /__fake/ let another process script a running fake
// (see tests/fakes/program): POST /__fake/script (a FakeReply as JSON plus
// "path" and "times"), GET /__fake/requests, POST /__fake/models
// {"models": [...]}, POST /__fake/reset.
//
// The server answers one request at a time (one worker, unless the options
// ask for more), so a scripted delay holds back the next request; `release_delays` and the destructor end every
// delay at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/model_server.h"

namespace zelva::testing {

class LoopbackServer;
class ReplyWriter;
struct LoopbackRequest;

// A scripted answer for one request. Fields left unset keep the fake's normal
// answer.
struct FakeReply {
  // Status sent instead of the normal one; without `body` the body is the
  // real server's error object {"error": "..."}.
  std::optional<int> status;
  // Raw body sent instead of the normal one (malformed JSON, duplicate keys, …).
  std::optional<std::string> body;
  // Streamed endpoints (/api/pull, streamed /api/generate): the lines sent,
  // each followed by a line feed, instead of the normal ones.
  std::optional<std::vector<std::string>> lines;
  // Bytes sent after the last line, without a line feed.
  std::string unterminated_tail;
  // Extra reply headers (e.g. a Location for a redirect).
  std::vector<std::pair<std::string, std::string>> headers;
  // Wait before the status and headers are sent.
  std::chrono::milliseconds delay_before_headers{0};
  // Wait after the headers and the first half of the body.
  std::chrono::milliseconds delay_in_body{0};
  // Send the headers and the first half of the body, then drop the connection.
  bool close_mid_body = false;

  static FakeReply from_json(const nlohmann::json& j);
};

// One request as the fake received it.
struct RecordedRequest {
  std::string method;
  std::string path;  // the request target without its query
  std::string body;
  std::string content_type;
};

// What /api/tags lists of one model beyond its name, and whether it generates.
struct FakeModelDetails {
  std::uint64_t size = 3'328'599'654;  // bytes (3.1 GiB, a 4b model's)
  std::string family;                  // empty: the name before its ":"
  // False: /api/generate answers 400 "\"{name}\" does not support generate", as
  // real servers do for embedding models.
  bool generates = true;
};

class FakeModelServer {
 public:
  struct Options {
    std::string version = "0.6.5";
    // Installed model tags, in /api/tags order.
    std::vector<std::string> models = {"gemma3:1b", "gemma3:4b", "nomic-embed-text:latest"};
    std::size_t dimension = 768;
    // Port to bind on 127.0.0.1; 0 picks a free one.
    int port = 0;
    // As real servers do: models without "embed" in their name answer
    // /api/embed and /api/embeddings with 400 "this model does not support embeddings".
    bool embed_models_only = false;
    // Requests answered at once; with one, a scripted delay holds back the next request.
    std::size_t workers = 1;
  };

  FakeModelServer();
  explicit FakeModelServer(Options options);
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT".
  std::string url() const;
  // The model server seen by the code under test: this fake's address, and
  // the given whole-exchange time-out for every call when one is given.
  ai::ModelServer model_server(std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

  // Answers the next `times` requests to `path` with `reply` (times < 0:
  // every later request), after any scripts queued before for that path.
  void script(const std::string& path, FakeReply reply, int times = 1);
  // Replaces the generation answer for every later request.
  void set_generator(std::function<std::string(const std::string& model, const std::string& prompt)> fn);
  // Embedding length of one model (others keep the default dimension).
  void set_dimension(const std::string& model, std::size_t dimension);
  // Turns the `embed_models_only` refusal on or off.
  void set_embed_models_only(bool on);
  // The installed models.
  void set_models(std::vector<std::string> models);
  // What /api/tags lists of the model `name`, and whether it generates.
  void set_model_details(const std::string& name, FakeModelDetails details);
  std::vector<std::string> models() const;

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  // Forgets recorded requests and scripts; restores the default generator.
  void reset();
  // Ends every delay now running or still to come until the next `script`.
  void release_delays();
  // The requests held by a scripted delay now (a request stays held after
  // its client went away, until the delay ends).
  std::size_t holding() const;
  // Waits until `count` requests are held by a scripted delay; false when
  // they were not within `limit` (a bound for a broken test, not a measure).
  bool wait_for_holding(std::size_t count, std::chrono::milliseconds limit = std::chrono::minutes(2));

 private:
  void route(const LoopbackRequest& req, ReplyWriter& res);
  void answer(const std::string& path, const nlohmann::json& body, bool body_ok, ReplyWriter& res);
  void control(const std::string& path, const LoopbackRequest& req, ReplyWriter& res);
  std::optional<FakeReply> next_script(const std::string& path);
  bool has_model(const std::string& name) const;
  FakeModelDetails details_of(const std::string& name) const;
  bool refuses_embeddings(const std::string& model) const;
  std::size_t dimension_of(const std::string& model) const;
  // Waits up to `d`; returns early when delays are released or the fake stops.
  void wait(std::chrono::milliseconds d);
  void send(ReplyWriter& res, int status, const std::string& body, const std::vector<std::string>& lines,
            const std::string& tail, const std::string& content_type, const std::optional<FakeReply>& s);

  Options options_;
  std::unique_ptr<LoopbackServer> server_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::uint64_t release_generation_ = 0;
  std::size_t holding_ = 0;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, std::deque<std::pair<FakeReply, int>>> scripts_;
  std::map<std::string, std::size_t> dimensions_;
  std::map<std::string, FakeModelDetails> details_;
  std::function<std::string(const std::string&, const std::string&)> generator_;
};

// Deterministic embedding of `text`: lower-cased words and their character
// trigrams hashed (FNV-1a, signed) into `dimension` slots, L2-normalised. The
// empty text gives the empty vector, as the real server does.
std::vector<float> fake_embedding(std::string_view text, std::size_t dimension);

// The answer to an extraction prompt: the text between the INPUT_TEXT rule and
// the TASK heading, one group per paragraph (paragraphs are separated by blank
// lines), one fact per sentence: actor = first word (first-person words become
// the ACTIVE_USER name; third-person words are left unresolved), verb = second
// word, object = the rest. Empty when the prompt holds no INPUT_TEXT section.
std::string fake_extraction_reply(const std::string& prompt);

// The answer to any other prompt: a short sentence citing snippet [1] when the
// prompt holds numbered snippets.
std::string fake_prose_reply(const std::string& prompt);

}  // namespace zelva::testing

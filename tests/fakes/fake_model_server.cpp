/*
 * Serves the fake model server's HTTP endpoints on a loopback port and builds its deterministic
 * answers. Each request goes from `route` (record it, parse the body) to `answer` (pick the
 * endpoint's normal reply, then lay any queued script over it) to `send` (write it whole, in
 * halves, or as lines, with optional delays or a dropped connection). Scripts, recorded requests,
 * models and the generator all sit under `mu_`, shared between test threads and the server's
 * workers. Delays park in `wait` on `cv_`, so `release_delays`, `wait_for_holding` and the
 * destructor can end or observe them.
 */
#include "fakes/fake_model_server.h"

#include "support/loopback_server.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>

#include "platform/strict_json.h"

namespace zelva::testing {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kJson = "application/json; charset=utf-8";
constexpr const char* kNdjson = "application/x-ndjson";
constexpr const char* kCreatedAt = "2025-01-01T00:00:00.000000Z";

std::string error_body(const std::string& message) { return json{{"error", message}}.dump(); }

std::string not_found(const std::string& model) {
  return error_body("model \"" + model + "\" not found, try pulling it first");
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_word_byte(unsigned char c) { return std::isalnum(c) || c >= 0x80; }

// Splits on any byte that is neither ASCII alphanumeric nor 0x80 or above, so multi-byte UTF-8
// letters stay inside words: "don't stop" gives "don", "t", "stop".
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  for (char ch : text) {
    if (is_word_byte(static_cast<unsigned char>(ch))) {
      cur += ch;
    } else if (!cur.empty()) {
      words.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

std::string_view trim_view(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Paragraphs of `text`: runs of non-blank lines.
std::vector<std::string> paragraphs_of(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (trim_view(line).empty()) {
      if (!trim_view(cur).empty()) out.emplace_back(trim_view(cur));
      cur.clear();
    } else {
      if (!cur.empty()) cur += '\n';
      cur += line;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (!trim_view(cur).empty()) out.emplace_back(trim_view(cur));
  return out;
}

// Sentences of a paragraph, each with its closing mark.
std::vector<std::string> sentences_of(std::string_view para) {
  std::vector<std::string> out;
  std::string cur;
  // Line feeds become spaces, and every '.', '!' or '?' closes the current sentence: "Hi.\nBye!"
  // gives "Hi." and "Bye!"; text after the last mark becomes one more sentence.
  for (char c : para) {
    cur += (c == '\n') ? ' ' : c;
    if (c == '.' || c == '!' || c == '?') {
      if (!trim_view(cur).empty()) out.emplace_back(trim_view(cur));
      cur.clear();
    }
  }
  if (!trim_view(cur).empty()) out.emplace_back(trim_view(cur));
  return out;
}

std::string strip_punctuation(std::string_view s) {
  while (!s.empty() && std::ispunct(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  while (!s.empty() && std::ispunct(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  return std::string(s);
}

ordered_json fact_of(const std::string& sentence, const std::string& user) {
  static const std::vector<std::string> first = {"i", "me", "my", "myself", "we", "us", "our"};
  static const std::vector<std::string> third = {"he", "she", "they", "him", "her", "them"};
  std::vector<std::string> tokens;
  {
    std::string cur;
    for (char c : sentence) {
      if (std::isspace(static_cast<unsigned char>(c))) {
        if (!cur.empty()) tokens.push_back(std::move(cur));
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) tokens.push_back(std::move(cur));
  }
  ordered_json actor = nullptr, verb = nullptr, object = nullptr;
  ordered_json unresolved = false, pronoun = nullptr, role = nullptr;
  // The first token is compared lower-cased against both lists after its punctuation is stripped,
  // so "We," counts as first person; any other non-empty token becomes the actor as written.
  if (!tokens.empty()) {
    std::string a = strip_punctuation(tokens[0]);
    std::string al = lower_ascii(a);
    if (std::find(first.begin(), first.end(), al) != first.end()) {
      actor = user;
    } else if (std::find(third.begin(), third.end(), al) != third.end()) {
      unresolved = true;
      pronoun = al;
      role = "karta_actor";
    } else if (!a.empty()) {
      actor = a;
    }
  }
  if (tokens.size() > 1) {
    std::string v = lower_ascii(strip_punctuation(tokens[1]));
    if (!v.empty()) verb = v;
  }
  if (tokens.size() > 2) {
    std::string rest;
    for (std::size_t i = 2; i < tokens.size(); ++i) {
      if (!rest.empty()) rest += ' ';
      rest += tokens[i];
    }
    rest = strip_punctuation(rest);
    if (!rest.empty()) object = rest;
  }
  ordered_json f;
  f["karta_actor"] = actor;
  f["karma_object"] = object;
  f["kriya_verb"] = verb;
  f["karana_instrument"] = nullptr;
  f["sampradana_recipient"] = nullptr;
  f["apadana_source"] = nullptr;
  f["adhikarana_location"] = nullptr;
  f["kala_time"] = nullptr;
  // Only a sentence whose very last byte is '?' counts as a question; sentences_of keeps that mark
  // at the end.
  f["vakya_type"] = (!sentence.empty() && sentence.back() == '?') ? "QUESTION" : "ASSERTION";
  f["gurut_personal"] = 5;
  f["pronoun_unresolved"] = unresolved;
  f["original_pronoun"] = pronoun;
  f["unresolved_role"] = role;
  return f;
}

// The model name of a request: "model", or the older "name".
std::string model_of(const json& body) {
  if (body.contains("model") && body["model"].is_string()) return body["model"].get<std::string>();
  if (body.contains("name") && body["name"].is_string()) return body["name"].get<std::string>();
  return {};
}

// Streams unless "stream" is the boolean false: a missing key or the string "false" still streams.
bool wants_stream(const json& body) {
  return !(body.contains("stream") && body["stream"].is_boolean() && !body["stream"].get<bool>());
}

// Without a family, the family is the name before its first ':', e.g. "nomic-embed-text:latest"
// gives "nomic-embed-text"; with no ':' the whole name is used.
json model_entry(const std::string& name, const FakeModelDetails& details) {
  const std::string family = details.family.empty() ? name.substr(0, name.find(':')) : details.family;
  return json{{"name", name},
              {"model", name},
              {"modified_at", "2025-01-01T00:00:00Z"},
              {"size", details.size},
              {"digest", "sha256:" + std::string(64, 'a')},
              {"details",
               {{"parent_model", ""},
                {"format", "gguf"},
                {"family", family},
                {"families", json::array({family})},
                {"parameter_size", "1B"},
                {"quantization_level", "Q4_K_M"}}}};
}

// Three progress lines report 0, 400 and 1000 of 1000 bytes; the status shows the 12 characters
// after the 7-character "sha256:" prefix.
std::vector<std::string> default_pull_lines(const std::string&) {
  const std::string digest = "sha256:" + std::string(64, 'b');
  std::vector<std::string> lines;
  lines.push_back(json{{"status", "pulling manifest"}}.dump());
  const std::uint64_t total = 1000;
  for (std::uint64_t done : {std::uint64_t{0}, std::uint64_t{400}, total}) {
    lines.push_back(
        json{{"status", "pulling " + digest.substr(7, 12)}, {"digest", digest}, {"total", total}, {"completed", done}}
            .dump());
  }
  lines.push_back(json{{"status", "verifying sha256 digest"}}.dump());
  lines.push_back(json{{"status", "writing manifest"}}.dump());
  lines.push_back(json{{"status", "success"}}.dump());
  return lines;
}

// Only a strictly parsed object whose "status" is exactly "success" counts.
bool says_success(const std::string& line) {
  auto j = platform::read_json_strict(line);
  return j && j->is_object() && j->contains("status") && (*j)["status"] == "success";
}

}  // namespace

// Absent keys keep the defaults; a key with the wrong JSON type throws from get, which `control`
// turns into a 400.
FakeReply FakeReply::from_json(const json& j) {
  FakeReply r;
  if (j.contains("status")) r.status = j["status"].get<int>();
  if (j.contains("body")) r.body = j["body"].get<std::string>();
  if (j.contains("lines")) r.lines = j["lines"].get<std::vector<std::string>>();
  if (j.contains("unterminated_tail")) r.unterminated_tail = j["unterminated_tail"].get<std::string>();
  if (j.contains("delay_before_headers_ms")) {
    r.delay_before_headers = std::chrono::milliseconds(j["delay_before_headers_ms"].get<int>());
  }
  if (j.contains("delay_in_body_ms")) r.delay_in_body = std::chrono::milliseconds(j["delay_in_body_ms"].get<int>());
  if (j.contains("close_mid_body")) r.close_mid_body = j["close_mid_body"].get<bool>();
  if (j.contains("headers")) {
    for (const auto& [name, value] : j["headers"].items()) r.headers.emplace_back(name, value.get<std::string>());
  }
  return r;
}

// Each feature is hashed; bit 40 of the hash picks the sign and the hash modulo `dimension` picks
// the slot. Words weigh 1.0 and their trigrams 0.5, e.g. "cat" adds "w:cat" plus "t:#ca", "t:cat",
// "t:at#".
std::vector<float> fake_embedding(std::string_view text, std::size_t dimension) {
  if (text.empty() || dimension == 0) return {};
  std::vector<double> acc(dimension, 0.0);
  auto add = [&](std::string_view feature, double weight) {
    const std::uint64_t h = fnv1a(feature);
    const double sign = ((h >> 40) & 1u) ? -1.0 : 1.0;
    acc[h % dimension] += sign * weight;
  };
  const std::vector<std::string> words = words_of(lower_ascii(text));
  for (const std::string& w : words) {
    add("w:" + w, 1.0);
    const std::string padded = "#" + w + "#";
    for (std::size_t i = 0; i + 3 <= padded.size(); ++i) add("t:" + padded.substr(i, 3), 0.5);
  }
  // Text with no word bytes at all (such as "!!!") still gets one feature from its raw bytes, so
  // it never maps to the zero vector by default.
  if (words.empty()) add("x:" + std::string(text), 1.0);
  double norm = 0.0;
  for (double v : acc) norm += v * v;
  norm = std::sqrt(norm);
  std::vector<float> out(dimension, 0.0f);
  if (norm == 0.0) {  // every feature cancelled out: fall back to one slot
    out[fnv1a(text) % dimension] = 1.0f;
    return out;
  }
  for (std::size_t i = 0; i < dimension; ++i) out[i] = static_cast<float>(acc[i] / norm);
  return out;
}

// The input is cut between the first start marker and the last end marker; a missing or earlier
// end marker means the input runs to the end of the prompt.
std::string fake_extraction_reply(const std::string& prompt) {
  static const std::string rule =
      "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80"
      "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80";
  const std::string start_marker = "INPUT_TEXT\n" + rule + "\n";
  const std::string end_marker = "\n\nTASK\n" + rule;
  std::size_t start = prompt.find(start_marker);
  if (start == std::string::npos) return {};
  start += start_marker.size();
  std::size_t end = prompt.rfind(end_marker);
  if (end == std::string::npos || end < start) end = prompt.size();
  const std::string input = prompt.substr(start, end - start);

  std::string user = "User";
  const std::string user_marker = "ACTIVE_USER: ";
  // The name runs to the next line feed; with none, substr clamps the length and takes the rest of
  // the prompt.
  if (std::size_t u = prompt.find(user_marker); u != std::string::npos) {
    u += user_marker.size();
    user = prompt.substr(u, prompt.find('\n', u) - u);
  }

  ordered_json groups = ordered_json::array();
  for (const std::string& para : paragraphs_of(input)) {
    ordered_json group;
    std::vector<std::string> words;
    // The topic summary is the paragraph's first six words, joined by single spaces.
    for (const std::string& w : words_of(para)) {
      if (words.size() == 6) break;
      words.push_back(w);
    }
    std::string summary;
    for (const std::string& w : words) summary += (summary.empty() ? "" : " ") + w;
    group["topic_summary"] = summary;
    group["source_text"] = para;
    ordered_json facts = ordered_json::array();
    for (const std::string& s : sentences_of(para)) facts.push_back(fact_of(s, user));
    group["ashrus"] = facts;
    groups.push_back(group);
  }
  ordered_json reply;
  reply["groups"] = groups;
  // Pretty-printed with two spaces and keys in insertion order; invalid UTF-8 is replaced rather
  // than making dump throw.
  return reply.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::string fake_prose_reply(const std::string& prompt) {
  // A line feed followed by "[1] (" is taken as a sign of numbered snippets in the prompt.
  if (prompt.find("\n[1] (") != std::string::npos) return "According to your memory, see [1].";
  return "This is the fake model's answer.";
}

FakeModelServer::FakeModelServer() : FakeModelServer(Options{}) {}

FakeModelServer::FakeModelServer(Options options) : options_(std::move(options)) {
  // A negative port is clamped to 0 (any free port); a bind failure throws, so a constructed fake
  // always has a running server and a known port.
  auto server = LoopbackServer::start(static_cast<std::uint16_t>(std::max(options_.port, 0)), options_.workers,
                                      [this](const LoopbackRequest& req, ReplyWriter& res) { route(req, res); });
  if (!server.ok()) throw std::runtime_error("fake model server: bind failed: " + server.error());
  server_ = std::move(server).value();
  port_ = server_->port();
}

// Sets `stopping_` and wakes every waiter before destroying the server, so any handler parked in
// `wait` returns at once instead of sitting out its delay.
FakeModelServer::~FakeModelServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_.reset();
}

std::string FakeModelServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// The one time-out, when given, is set on both generation and embedding; otherwise
// `ai::ModelServer`'s own defaults stay.
ai::ModelServer FakeModelServer::model_server(std::optional<std::chrono::milliseconds> timeout) const {
  ai::ModelServer s;
  s.base_url = url();
  if (timeout) {
    s.generate_timeout = *timeout;
    s.embed_timeout = *timeout;
  }
  return s;
}

void FakeModelServer::script(const std::string& path, FakeReply reply, int times) {
  std::lock_guard lock(mu_);
  scripts_[path].emplace_back(std::move(reply), times);
}

void FakeModelServer::set_generator(std::function<std::string(const std::string&, const std::string&)> fn) {
  std::lock_guard lock(mu_);
  generator_ = std::move(fn);
}

void FakeModelServer::set_dimension(const std::string& model, std::size_t dimension) {
  std::lock_guard lock(mu_);
  dimensions_[model] = dimension;
}

void FakeModelServer::set_embed_models_only(bool on) {
  std::lock_guard lock(mu_);
  options_.embed_models_only = on;
}

// The check is a substring test on the name: "nomic-embed-text:latest" passes, "gemma3:1b" is
// refused while the option is on.
bool FakeModelServer::refuses_embeddings(const std::string& model) const {
  std::lock_guard lock(mu_);
  return options_.embed_models_only && model.find("embed") == std::string::npos;
}

void FakeModelServer::set_models(std::vector<std::string> models) {
  std::lock_guard lock(mu_);
  options_.models = std::move(models);
}

void FakeModelServer::set_model_details(const std::string& name, FakeModelDetails details) {
  std::lock_guard lock(mu_);
  details_[name] = std::move(details);
}

FakeModelDetails FakeModelServer::details_of(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = details_.find(name);
  return it == details_.end() ? FakeModelDetails{} : it->second;
}

std::vector<std::string> FakeModelServer::models() const {
  std::lock_guard lock(mu_);
  return options_.models;
}

std::vector<RecordedRequest> FakeModelServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeModelServer::requests_to(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void FakeModelServer::reset() {
  std::lock_guard lock(mu_);
  requests_.clear();
  scripts_.clear();
  generator_ = nullptr;
}

void FakeModelServer::release_delays() {
  {
    std::lock_guard lock(mu_);
    ++release_generation_;
  }
  cv_.notify_all();
}

std::size_t FakeModelServer::holding() const {
  std::lock_guard lock(mu_);
  return holding_;
}

// `wait` notifies `cv_` whenever a request starts holding, which is what wakes this predicate.
bool FakeModelServer::wait_for_holding(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return holding_ >= count; });
}

// Zero or negative delays return at once and never count as holding. The generation is captured at
// entry, so `release_delays` ends only waits already begun; `stopping_` ends any.
void FakeModelServer::wait(std::chrono::milliseconds d) {
  if (d.count() <= 0) return;
  std::unique_lock lock(mu_);
  const std::uint64_t gen = release_generation_;
  ++holding_;
  cv_.notify_all();
  cv_.wait_for(lock, d, [&] { return stopping_ || release_generation_ != gen; });
  --holding_;
}

// A positive count is decremented and the entry popped at zero (times 2: the first use leaves 1,
// the second removes it); a count of zero or below is never decremented, so that reply answers
// every later request to the path.
std::optional<FakeReply> FakeModelServer::next_script(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = scripts_.find(path);
  if (it == scripts_.end() || it->second.empty()) return std::nullopt;
  auto& [reply, times] = it->second.front();
  FakeReply out = reply;
  if (times > 0 && --times == 0) it->second.pop_front();
  return out;
}

// A bare name also matches its ":latest" tag, so "llama" finds "llama:latest" but not "llama:1b".
bool FakeModelServer::has_model(const std::string& name) const {
  std::lock_guard lock(mu_);
  for (const auto& m : options_.models) {
    if (m == name || m == name + ":latest") return true;
  }
  return false;
}

std::size_t FakeModelServer::dimension_of(const std::string& model) const {
  std::lock_guard lock(mu_);
  auto it = dimensions_.find(model);
  return it == dimensions_.end() ? options_.dimension : it->second;
}

// Control requests under /__fake/ are not recorded, so test assertions see only the client's
// traffic.
void FakeModelServer::route(const LoopbackRequest& req, ReplyWriter& res) {
  std::string path = req.path();
  {
    std::lock_guard lock(mu_);
    if (path.rfind("/__fake/", 0) != 0) {
      requests_.push_back({req.method, path, req.body, req.header("Content-Type")});
    }
  }
  if (path.rfind("/__fake/", 0) == 0) {
    control(path, req, res);
    return;
  }
  json body;
  bool body_ok = true;
  // Only POST bodies are parsed; a GET leaves `body` null with `body_ok` true. Bad JSON or a
  // non-object POST body makes every endpoint except version and tags answer 400.
  if (req.method == "POST") {
    auto parsed = platform::read_json_strict(req.body);
    body_ok = parsed.ok() && parsed->is_object();
    if (body_ok) body = std::move(parsed).value();
  }
  answer(path, body, body_ok, res);
}

void FakeModelServer::answer(const std::string& path, const json& body, bool body_ok, ReplyWriter& res) {
  // The script is taken before the normal answer is built, so its delay before headers runs first
  // and it is consumed even when the endpoint then refuses the request.
  std::optional<FakeReply> s = next_script(path);
  if (s) wait(s->delay_before_headers);

  int status = 200;
  std::string out;
  std::vector<std::string> lines;
  bool streamed = false;

  auto refuse_embeddings = [&](const std::string& model) {
    if (!refuses_embeddings(model)) return false;
    status = 400;
    out = error_body("this model does not support embeddings");
    return true;
  };
  // The model server's answers to a request without a model or for a model it does not have.
  auto refuse_model = [&](const std::string& model) {
    if (model.empty()) {
      status = 400;
      out = error_body("model is required");
      return true;
    }
    if (!has_model(model)) {
      status = 404;
      out = not_found(model);
      return true;
    }
    return false;
  };
  if (path == "/api/version") {
    out = json{{"version", options_.version}}.dump();
  } else if (path == "/api/tags") {
    json models = json::array();
    for (const auto& m : this->models()) models.push_back(model_entry(m, details_of(m)));
    out = json{{"models", models}}.dump();
  } else if (!body_ok) {
    status = 400;
    out = error_body("invalid character in request body");
  } else if (path == "/api/generate") {
    const std::string model = model_of(body);
    const std::string prompt =
        body.contains("prompt") && body["prompt"].is_string() ? body["prompt"].get<std::string>() : "";
    // When the model is missing or unknown, refuse_model sets the 400 or 404 here, this branch is
    // skipped, and the next test calls it again with the same result; the "does not support
    // generate" check applies only to installed models.
    if (!refuse_model(model) && !details_of(model).generates) {
      status = 400;
      out = error_body("\"" + model + "\" does not support generate");
    } else if (!refuse_model(model)) {
      std::function<std::string(const std::string&, const std::string&)> gen;
      {
        std::lock_guard lock(mu_);
        gen = generator_;
      }
      // With no generator, an empty extraction reply (no INPUT_TEXT section) falls back to the
      // prose reply.
      std::string text = gen ? gen(model, prompt) : fake_extraction_reply(prompt);
      if (!gen && text.empty()) text = fake_prose_reply(prompt);
      json done{{"model", model},
                {"created_at", kCreatedAt},
                {"response", ""},
                {"done", true},
                {"done_reason", "stop"},
                {"context", json::array({1, 2, 3})},
                {"total_duration", 1200000},
                {"load_duration", 100000},
                {"prompt_eval_count", 26},
                {"prompt_eval_duration", 300000},
                {"eval_count", 40},
                {"eval_duration", 700000}};
      if (wants_stream(body)) {
        streamed = true;
        // The text goes out in 16-byte pieces, each its own line, then the closing line: a 40-byte
        // text gives pieces of 16, 16 and 8 bytes; an empty text gives only the closing line.
        for (std::size_t i = 0; i < text.size(); i += 16) {
          lines.push_back(json{
              {"model", model},
              {"created_at", kCreatedAt},
              {"response", text.substr(i, 16)},
              {"done", false}}.dump(-1, ' ', false, json::error_handler_t::replace));
        }
        lines.push_back(done.dump());
      } else {
        done["response"] = text;
        out = done.dump(-1, ' ', false, json::error_handler_t::replace);
      }
    }
  } else if (path == "/api/embeddings") {
    const std::string model = model_of(body);
    if (!refuse_model(model) && !refuse_embeddings(model)) {
      const std::string prompt =
          body.contains("prompt") && body["prompt"].is_string() ? body["prompt"].get<std::string>() : "";
      out = json{{"embedding", fake_embedding(prompt, dimension_of(model))}}.dump();
    }
  } else if (path == "/api/embed") {
    const std::string model = model_of(body);
    std::vector<std::string> inputs;
    // An empty string input yields no vectors at all, while an empty string inside an array yields
    // an empty vector; non-string array items are skipped.
    if (body.contains("input") && body["input"].is_string()) {
      if (!body["input"].get<std::string>().empty()) inputs.push_back(body["input"].get<std::string>());
    } else if (body.contains("input") && body["input"].is_array()) {
      for (const auto& v : body["input"]) {
        if (v.is_string()) inputs.push_back(v.get<std::string>());
      }
    }
    if (!refuse_model(model) && !refuse_embeddings(model)) {
      json vectors = json::array();
      for (const auto& in : inputs) vectors.push_back(fake_embedding(in, dimension_of(model)));
      out = json{
          {"model", model},
          {"embeddings", vectors},
          {"total_duration", 1400000},
          {"load_duration", 100000},
          {"prompt_eval_count",
           8}}.dump();
    }
  } else if (path == "/api/pull") {
    const std::string model = model_of(body);
    if (model.empty()) {
      status = 400;
      out = error_body("model is required");
    } else {
      // A scripted line list replaces the default progress, and a "success" line in it still
      // installs the model unless the script also forces a status.
      lines = (s && s->lines) ? *s->lines : default_pull_lines(model);
      bool success = false;
      for (const auto& l : lines) success = success || says_success(l);
      if (!(s && s->status) && success && !has_model(model)) {
        std::lock_guard lock(mu_);
        // A name without a tag is installed as "name:latest", matching how `has_model` resolves
        // bare names.
        options_.models.push_back(model.find(':') == std::string::npos ? model + ":latest" : model);
      }
      if (wants_stream(body)) {
        streamed = true;
      } else {
        // Unstreamed pull answers a success object if any line said success, otherwise the last
        // line, or "{}" when there were no lines.
        out = success ? json{{"status", "success"}}.dump() : lines.empty() ? std::string("{}") : lines.back();
        lines.clear();
      }
    }
  } else {
    status = 404;
    out = "404 page not found";
  }

  // Script fields override in order: a status alone also replaces the body with an error object
  // and stops streaming; a body forces a plain reply; lines force a streamed one even on endpoints
  // that normally answer plainly.
  if (s) {
    if (s->status) {
      status = *s->status;
      if (!s->body && !s->lines) {
        out = error_body("scripted status " + std::to_string(status));
        streamed = false;
      }
    }
    if (s->body) {
      out = *s->body;
      streamed = false;
    }
    if (s->lines) {
      lines = *s->lines;
      streamed = true;
    }
  }
  if (streamed) {
    send(res, status, {}, lines, s ? s->unterminated_tail : std::string(), kNdjson, s);
  } else {
    send(res, status, out, {}, {}, kJson, s);
  }
}

void FakeModelServer::send(ReplyWriter& res, int status, const std::string& body, const std::vector<std::string>& lines,
                           const std::string& tail, const std::string& content_type,
                           const std::optional<FakeReply>& s) {
  const HeaderList headers = s ? s->headers : HeaderList{};
  const auto delay = s ? s->delay_in_body : std::chrono::milliseconds(0);
  const bool close = s && s->close_mid_body;
  // A plain reply is any with no lines, no tail and a non-NDJSON type; an NDJSON reply with zero
  // lines still takes the chunked path.
  if (lines.empty() && tail.empty() && content_type != kNdjson) {
    if (delay.count() == 0 && !close) {
      res.send(status, content_type, body, headers);
      return;
    }
    // The whole length is announced; half of the body comes, then the rest
    // after the delay, or nothing more when the connection is dropped.
    const std::size_t half = body.size() / 2;
    if (!res.start(status, content_type, headers, body.size()) || !res.write(std::string_view(body).substr(0, half))) {
      return;
    }
    if (close) return res.drop();
    wait(delay);
    res.write(std::string_view(body).substr(half));
    return;
  }
  // A chunked body of lines: the first half, the delay (or the dropped
  // connection), the rest and the unterminated tail.
  if (!res.start(status, content_type, headers, std::nullopt)) return;
  // Lines are split rounding up: with 5 lines, 3 go out before the delay or drop and 2 after.
  const std::size_t half = (lines.size() + 1) / 2;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i == half && lines.size() > 1) {
      if (close) return res.drop();
      wait(delay);
    }
    if (!res.write(lines[i] + "\n")) return;
  }
  // With zero or one line there is no middle, so the delay or the drop comes after all lines and
  // before the tail.
  if (lines.size() <= 1) {
    if (close) return res.drop();
    wait(delay);
  }
  if (!tail.empty() && !res.write(tail)) return;
  res.finish();
}

void FakeModelServer::control(const std::string& path, const LoopbackRequest& req, ReplyWriter& res) {
  // An empty body counts as "{}" so bodiless control calls such as reset work; missing or mistyped
  // fields throw inside the try and become a 400 with the exception message.
  auto body = platform::read_json_strict(req.body.empty() ? std::string("{}") : req.body);
  if (!body || !body->is_object()) {
    res.send(400, kJson, error_body("bad control body"));
    return;
  }
  try {
    if (path == "/__fake/script") {
      script((*body)["path"].get<std::string>(), FakeReply::from_json(*body),
             body->contains("times") ? (*body)["times"].get<int>() : 1);
    } else if (path == "/__fake/models") {
      set_models((*body)["models"].get<std::vector<std::string>>());
    } else if (path == "/__fake/reset") {
      reset();
    } else if (path == "/__fake/release") {
      release_delays();
    } else if (path == "/__fake/requests") {
      json list = json::array();
      for (const auto& r : requests()) {
        list.push_back({{"method", r.method}, {"path", r.path}, {"body", r.body}, {"content_type", r.content_type}});
      }
      res.send(200, kJson, list.dump(-1, ' ', false, json::error_handler_t::replace));
      return;
    } else {
      res.send(404, kJson, error_body("unknown control path"));
      return;
    }
  } catch (const std::exception& ex) {
    res.send(400, kJson, error_body(ex.what()));
    return;
  }
  res.send(200, kJson, "{}");
}

}  // namespace zelva::testing

/*
 * Embeds node paths through the model server's /api/embed, stores the vectors on the nodes, and
 * scores a new text against the stored path vectors of depth 0 and 1 to suggest a node. In
 * embed_graha_paths, each node's path text is gathered into batches. The flush lambda sends each
 * batch in one embed_path_texts request, which goes through embed_request and read_embed_response,
 * and then writes the vectors in one transaction. score_routes first checks that some candidate
 * has a vector, then embeds the text once and scores each candidate row with cosine_similarity;
 * best_route picks the winner, and suggest_route joins the two. compute_path_embeddings and
 * suggest_route_for run these on the active store and return JSON.
 */
#include "ai/path_embeddings.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <span>
#include <utility>

#include "ai/cosine_routing.h"
#include "ai/model_client.h"
#include "platform/http_client.h"
#include "platform/strict_json.h"
#include "platform/text.h"
#include "storage/node_path.h"
#include "storage/store_lifecycle.h"

namespace zelva::ai {
namespace {

// Returned by score_routes when the count of depth 0–1 nodes with a vector is zero, before any
// request is sent.
constexpr const char* kNoPathEmbeddings =
    "No path embeddings yet. Run `compute_path_embeddings` first (Settings \u2192 Compute path "
    "embeddings, or POST that desktop command). Requires Ollama running with `nomic-embed-text`.";

// Used by compute_path_embeddings when nothing was computed and the recorded failure is kOffline
// or absent; a server that answered keeps its own text instead.
constexpr const char* kPassUnreachable =
    "Ollama unreachable or `nomic-embed-text` not pulled. Start Ollama and pull it with Settings \u2192 Change "
    "Cognitive Engine (the set-up pulls `nomic-embed-text` with the model you pick) to enable path embeddings.";

// The same filter as score_routes' count query, so the precondition check and the scan look at the
// same rows.
constexpr const char* kCandidatesSql =
    "SELECT id, name, embedding FROM zelva_graha WHERE embedding IS NOT NULL AND depth <= 1";

// Reads an /api/embed reply: an object whose "embeddings" is a list of lists
// of numbers (other keys ignored, no key given twice).
Result<std::vector<std::vector<float>>> read_embed_response(const std::string& body) {
  ZELVA_ASSIGN(auto j, platform::read_json_strict(body));
  if (!j.is_object()) return fail("invalid type: " + platform::json_type_name(j) + ", expected an object");
  auto it = j.find("embeddings");
  if (it == j.end()) return fail("missing field `embeddings`");
  if (!it->is_array()) return fail("`embeddings`: expected an array");
  std::vector<std::vector<float>> out;
  // A single bad inner list fails the whole reply, so callers never receive a partial list of
  // vectors.
  for (const auto& vec : *it) {
    if (!vec.is_array()) return fail("`embeddings`: expected an array of arrays");
    std::vector<float> v;
    v.reserve(vec.size());
    double sum = 0.0;
    for (const auto& x : vec) {
      if (!x.is_number()) return fail("`embeddings`: expected numbers");
      v.push_back(static_cast<float>(x.get<double>()));
      // The square is taken of the float-rounded value, summed in double: an in-range element such
      // as 3e38 squares to 9e76, which a double holds, so only a non-finite element makes the sum
      // non-finite.
      sum += static_cast<double>(v.back()) * static_cast<double>(v.back());
    }
    // A vector with an element beyond the range of a float, or a length
    // (norm) beyond it, cannot be compared: no routing scores it.
    if (!std::isfinite(sum)) return fail("`embeddings`: a vector with an element that is not a finite float");
    // Finite elements can still give a length beyond a float: two elements of 3e38 have length
    // about 4.2e38, above the float maximum of about 3.4e38.
    if (!std::isfinite(routing_norm(v))) {
      return fail("`embeddings`: a vector whose length is beyond the range of a float");
    }
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

namespace {

// One /api/embed request with `input` (a text or a list of texts); the
// reply's vectors.
Result<std::vector<std::vector<float>>> embed_request(nlohmann::ordered_json input, const ModelServer& server) {
  // A new client is made for each request, with the server's embedding timeout.
  platform::HttpClientOptions options;
  options.timeout = server.embed_timeout;
  auto client = platform::HttpClient::create(options);
  if (!client.ok()) return fail("http client: " + client.error());

  nlohmann::ordered_json body;
  body["model"] = std::string(PATH_EMBEDDING_MODEL);
  body["input"] = std::move(input);
  platform::HttpRequest request;
  request.method = "POST";
  request.url = server.url("/api/embed");
  request.headers = {{"Content-Type", "application/json"}};
  request.body = platform::dump_compact(body);
  // The body is read even on an error status, so that the server's reason can go into the message.
  request.read_error_body = true;

  auto reply = client->send(request);
  // Descriptor exhaustion and time-outs keep their own kind; every other transport failure becomes
  // kOffline, which compute_path_embeddings turns into kPassUnreachable.
  if (!reply.ok()) {
    // A connection the program could not open, or a reply that did not come
    // in time, is no server to start.
    if (reply.is(ErrorKind::kOutOfDescriptors) || reply.is(ErrorKind::kTimedOut)) {
      return fail(reply.failure().kind, "embed paths: " + reply.error());
    }
    return fail(ErrorKind::kOffline, "Ollama not reachable on " + server.authority() + " \u2014 " + reply.error() +
                                         ". Start Ollama (" + std::string(MODEL_SERVER_HOME_PAGE) + ") and pull `" +
                                         std::string(PATH_EMBEDDING_MODEL) + "`.");
  }
  if (!reply->success()) {
    // When the error body could not be read, only the status goes into the message.
    const std::string text_body = reply->body_error ? std::string() : reply->body;
    return fail(status_error_kind(reply->status), "Ollama returned " + reply->status_text() + ": " + text_body);
  }
  if (reply->body_error) return fail("parse ollama response: " + *reply->body_error);
  auto parsed = read_embed_response(reply->body);
  if (!parsed.ok()) return fail("parse ollama response: " + parsed.error());
  // An empty list fails here, so embed_path_text can take front() without a check.
  if (parsed->empty()) return fail("Ollama returned no embeddings");
  return parsed;
}

}  // namespace

Result<std::vector<float>> embed_path_text(const std::string& text, const ModelServer& server) {
  // A blank text is refused before any request; the text itself is sent untrimmed.
  if (platform::trim(text).empty()) return fail("empty text");
  ZELVA_ASSIGN(auto vectors, embed_request(text, server));
  return std::move(vectors.front());
}

Result<std::vector<std::vector<float>>> embed_path_texts(const std::vector<std::string>& texts,
                                                         const ModelServer& server) {
  // An empty list returns at once, without a request.
  if (texts.empty()) return std::vector<std::vector<float>>();
  for (const auto& text : texts) {
    if (platform::trim(text).empty()) return fail("empty text");
  }
  ZELVA_ASSIGN(auto vectors, embed_request(nlohmann::ordered_json(texts), server));
  // flush pairs vectors with ids by index, so a count mismatch fails the whole batch instead of
  // storing vectors on the wrong nodes.
  if (vectors.size() != texts.size()) {
    return fail("Ollama returned " + std::to_string(vectors.size()) + " embeddings for " +
                std::to_string(texts.size()) + " texts");
  }
  return vectors;
}

Result<std::string> graha_path_text(const storage::DbPool& pool, const std::string& graha_id) {
  const storage::NodePath path = storage::walk_node_path(pool, graha_id);
  // A failed lookup is an error here; a missing node gives an empty path, which embed_graha_paths
  // counts as failed.
  if (path.end == storage::NodePath::End::kFailedLookup) return fail("path: " + path.error);
  return path.joined();
}

Result<PathEmbeddingReport> embed_graha_paths(const storage::DbPool& pool, bool force, const ModelServer& server) {
  // Every node is listed up front; its embedding_model decides whether the node is skipped.
  auto rows = pool.query("SELECT id, embedding_model FROM zelva_graha");
  if (!rows.ok()) return fail("list grahas: " + rows.error());

  PathEmbeddingReport report;
  report.total = rows->rows.size();
  std::vector<std::string> ids;
  std::vector<std::string> paths;
  // Embeds the gathered paths in one request and stores their vectors in one
  // transaction (the store's write turn is taken only for that). False when
  // the pass should stop.
  const auto flush = [&]() -> bool {
    if (ids.empty()) return true;
    auto vectors = embed_path_texts(paths, server);
    if (!vectors.ok()) {
      // Only the first failure is kept; compute_path_embeddings reads its kind.
      if (!report.failure) report.failure = vectors.failure();
      // An unreachable server or a missing model fails every request alike:
      // give up after the first one rather than wait once per batch.
      if (report.computed == 0 && report.failed == 0) {
        report.failed = 1;
        return false;
      }
      // After some success, a failed request costs only its own batch, and the pass goes on.
      report.failed += ids.size();
      ids.clear();
      paths.clear();
      return true;
    }
    std::uint64_t computed = 0;
    auto stored = pool.transaction([&](storage::Connection& c) -> Result<std::uint64_t> {
      for (std::size_t i = 0; i < ids.size(); ++i) {
        // A failed or no-op row update does not abort the transaction; it is simply not counted.
        auto changed = c.execute(
            "UPDATE zelva_graha SET embedding = ?, embedding_model = ?, embedding_at = datetime('now') "
            "WHERE id = ?",
            {encode_f32_blob((*vectors)[i]), std::string(PATH_EMBEDDING_MODEL), ids[i]});
        // Only a stored vector counts as computed (a node deleted meanwhile changes no row).
        if (changed.ok() && *changed > 0) ++computed;
      }
      return computed;
    });
    // If the transaction as a whole fails, the entire batch counts as failed.
    const std::uint64_t done = stored.ok() ? *stored : 0;
    report.computed += done;
    report.failed += ids.size() - done;
    ids.clear();
    paths.clear();
    return true;
  };

  for (const auto& row : rows->rows) {
    const std::string id = storage::as_text(row[0]).value_or(std::string());
    const auto model = storage::as_text(row[1]);
    // A node with a NULL embedding_model is never skipped; force embeds every node whatever its
    // model.
    if (!force && model && *model == PATH_EMBEDDING_MODEL) {
      ++report.skipped;
      continue;
    }
    auto path = graha_path_text(pool, id);
    // A node whose path fails or is blank is counted as failed and never sent.
    if (!path.ok() || platform::trim(*path).empty()) {
      ++report.failed;
      continue;
    }
    ids.push_back(id);
    paths.push_back(std::move(*path));
    // When flush asks to stop, the report returns at once; nothing was computed then, so no
    // checkpoint is needed.
    if (ids.size() == PATH_EMBEDDING_BATCH && !flush()) return report;
  }
  // Sends the final partial batch; its result is already in the report.
  flush();
  // A batch of vectors is many pages: they go into the file now, not only the log.
  if (report.computed > 0) {
    if (auto settled = pool.checkpoint(); !settled.ok()) {
      std::fprintf(stderr, "[cosine_routing] after a batch of path embeddings: %s\n", settled.error().c_str());
    }
  }
  return report;
}

std::optional<std::tuple<std::string, std::string, float>> cosine_similarity(
    const std::vector<float>& query, const std::vector<storage::SqlValue>& row) {
  const auto blob = storage::as_blob(row[2]);
  // A blob shorter than one float yields no candidate.
  if (!blob || blob->size() < 4) return std::nullopt;
  // The blob is cut to a whole number of floats: a 10-byte blob reads as 8 bytes, two floats.
  const std::span<const std::uint8_t> whole(blob->data(), blob->size() / 4 * 4);
  const std::vector<float> stored = decode_f32_blob(whole);
  const float score = routing_cosine(query, stored);
  return std::make_tuple(storage::as_text(row[0]).value_or(std::string()),
                         storage::as_text(row[1]).value_or(std::string()), score);
}

Result<std::vector<RouteSuggestion>> score_routes(const storage::DbPool& pool, const std::string& text,
                                                  const ModelServer& server) {
  auto count = pool.query("SELECT COUNT(*) AS n FROM zelva_graha WHERE embedding IS NOT NULL AND depth <= 1");
  // A failed count query, a missing row, or a count of zero all give the same precondition error.
  if (!count.ok() || count->empty() || storage::as_int(count->rows.front()[0]).value_or(0) == 0) {
    return fail(kNoPathEmbeddings);
  }
  // The text is embedded only after the count check, so a store without path vectors sends no
  // request.
  ZELVA_ASSIGN(const auto query, embed_path_text(text, server));

  auto rows = pool.query(kCandidatesSql);
  if (!rows.ok()) return fail("scan: " + rows.error());

  std::vector<RouteSuggestion> scored;
  for (const auto& row : rows->rows) {
    auto candidate = cosine_similarity(query, row);
    // Rows without a whole blob are left out of the suggestions.
    if (!candidate) continue;
    scored.push_back(RouteSuggestion{std::get<0>(*candidate), std::get<1>(*candidate), std::get<2>(*candidate)});
  }
  return scored;
}

std::optional<RouteSuggestion> best_route(std::span<const RouteSuggestion> scored) {
  std::optional<RouteSuggestion> best;
  for (const auto& candidate : scored) {
    // Of equal scores the later row wins; so does an unordered (NaN) score.
    if (best && best->similarity > candidate.similarity) continue;
    best = candidate;
  }
  return best;
}

Result<RouteSuggestion> suggest_route(const storage::DbPool& pool, const std::string& text, const ModelServer& server) {
  ZELVA_ASSIGN(const auto scored, score_routes(pool, text, server));
  auto best = best_route(scored);
  // Reached only when every candidate row lacked a whole blob.
  if (!best) return fail("no candidates");
  return *best;
}

nlohmann::ordered_json float_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  char buf[64];
  // to_chars on a float writes the shortest text that reads back as that float.
  const auto done = std::to_chars(buf, buf + sizeof buf, value);
  // The double nearest to the float's shortest text prints as that text.
  double widened = 0.0;
  std::from_chars(buf, done.ptr, widened);
  // 0.1f widened directly gives 0.10000000149011612; parsing its shortest text "0.1" gives the
  // double 0.1, which JSON writes as 0.1.
  return widened;
}

Result<nlohmann::ordered_json> compute_path_embeddings(AppState& state, bool force, const ModelServer& server) {
  ZELVA_ASSIGN(auto pool, storage::active_pool(state.active_zelva));
  ZELVA_ASSIGN(const auto report, embed_graha_paths(pool, force, server));
  nlohmann::ordered_json out;
  out["computed"] = report.computed;
  out["skipped"] = report.skipped;
  out["failed"] = report.failed;
  out["total"] = report.total;
  out["error"] = nullptr;
  // An error is set only when nothing was computed and something failed; a pass that only skipped
  // nodes leaves it null.
  if (report.computed == 0 && report.failed > 0) {
    // A server that answered keeps its reason.
    out["error"] = report.failure && report.failure->kind != ErrorKind::kOffline ? report.failure->text
                                                                                 : std::string(kPassUnreachable);
  }
  return out;
}

Result<nlohmann::ordered_json> suggest_route_for(AppState& state, const std::string& content,
                                                 const ModelServer& server) {
  ZELVA_ASSIGN(auto pool, storage::active_pool(state.active_zelva));
  ZELVA_ASSIGN(const auto suggestion, suggest_route(pool, content, server));
  nlohmann::ordered_json out;
  out["suggested_node"] = suggestion.name;
  // A NaN or infinite score becomes null.
  out["similarity"] = float_json(suggestion.similarity);
  return out;
}

}  // namespace zelva::ai

// Path embeddings and route suggestion on a real store against the fake model
// server: the pass's counts and writes, the request's errors, and the choice
// of the suggested node.
#include "ai/path_embeddings.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "ai/cosine_routing.h"
#include "ai_command_fixture.h"
#include "fakes/fake_model_server.h"
#include "platform/http_client.h"
#include "support/free_port.h"
#include "tree/nabha_core.h"

namespace zelva::ai {
namespace {

using Json = nlohmann::ordered_json;
using zelva::testing::FakeModelServer;
using zelva::testing::FakeReply;

// The expected error text of a pass whose first request gets no answer. The test compares it word
// for word.
constexpr const char* kUnreachable =
    "Ollama unreachable or `nomic-embed-text` not pulled. Start Ollama and pull it with Settings → Change Cognitive "
    "Engine (the set-up pulls `nomic-embed-text` with the model you pick) to enable path embeddings.";
// The expected error of a suggestion when no candidate node has a stored embedding.
constexpr const char* kNoPathEmbeddings =
    "No path embeddings yet. Run `compute_path_embeddings` first (Settings → Compute path embeddings, or POST "
    "that desktop command). Requires Ollama running with `nomic-embed-text`.";

// The closed loopback port gives a connection that fails at once, with no server to start or stop.
ModelServer nothing_listening() {
  ModelServer s;
  s.base_url = "http://127.0.0.1:" + std::to_string(zelva::testing::closed_loopback_port());
  return s;
}

// Either field can be left as nullopt, so a case can set only a status or only a body.
FakeReply reply(std::optional<int> status, std::optional<std::string> body) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

class PathEmbeddingTest : public testing::AiCommandTest {
 protected:
  // Each test starts with an open store and one nabha, under which the tests insert their nodes.
  void SetUp() override {
    AiCommandTest::SetUp();
    open_store();
    nabha_ = insert_nabha();
  }
  // Writes the blob and the model name but not `embedding_at`. This is enough for the tests that
  // only need a vector in place.
  void set_embedding(const std::string& id, const storage::Blob& blob) {
    ASSERT_TRUE(store()
                    .execute("UPDATE zelva_graha SET embedding = ?, embedding_model = 'nomic-embed-text' WHERE id = ?",
                             {blob, id})
                    .ok());
  }
  // A failed pass records a test failure and returns a null Json, so the `dump()` comparisons that
  // follow fail instead of throwing.
  Json run_pass(bool force, const ModelServer& server) {
    auto r = compute_path_embeddings(*state_, force, server);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Json();
  }
  FakeModelServer fake_;
  std::string nabha_;
};

TEST_F(PathEmbeddingTest, PassEmbedsEveryPathThenSkipsUntilForced) {
  const auto work = insert_node(nabha_, std::nullopt, "Work", 0, 1);
  const auto projects = insert_node(nabha_, work, "Projects", 1, 1);
  const auto atlas = insert_node(nabha_, projects, "Atlas", 2, 1);

  EXPECT_EQ(run_pass(false, fake_.model_server()).dump(),
            R"({"computed":3,"skipped":0,"failed":0,"total":3,"error":null})");
  // One request for the three paths, as a list.
  const auto sent = fake_.requests_to("/api/embed");
  ASSERT_EQ(sent.size(), 1u);
  // The input is a list in tree order, and each path joins names with " › " from the root down.
  EXPECT_EQ(sent[0].body,
            R"({"model":"nomic-embed-text","input":["Work","Work › Projects","Work › Projects › Atlas"]})");
  EXPECT_EQ(sent[0].content_type, "application/json");
  auto rows = store().query("SELECT embedding, embedding_model, embedding_at FROM zelva_graha WHERE id = ?", {atlas});
  ASSERT_TRUE(rows.ok() && !rows->empty());
  // The stored blob decodes back to the fake's vector for that path text, so each vector went to
  // its own node.
  EXPECT_EQ(decode_f32_blob(*storage::as_blob(rows->rows[0][0])),
            zelva::testing::fake_embedding("Work › Projects › Atlas", 768));
  EXPECT_EQ(storage::as_text(rows->rows[0][1]), "nomic-embed-text");
  EXPECT_FALSE(storage::is_null(rows->rows[0][2]));

  fake_.reset();
  EXPECT_EQ(run_pass(false, fake_.model_server()).dump(),
            R"({"computed":0,"skipped":3,"failed":0,"total":3,"error":null})");
  // With every node already embedded, an unforced pass sends no request at all.
  EXPECT_TRUE(fake_.requests().empty());

  // Ageing every timestamp lets the next check see that a forced pass rewrote all three rows.
  ASSERT_TRUE(store().execute("UPDATE zelva_graha SET embedding_at = '2000-01-01 00:00:00'").ok());
  EXPECT_EQ(run_pass(true, fake_.model_server()).dump(),
            R"({"computed":3,"skipped":0,"failed":0,"total":3,"error":null})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha WHERE embedding_at = '2000-01-01 00:00:00'"), 0);
}

TEST_F(PathEmbeddingTest, EmptyStoreAndDownServer) {
  EXPECT_EQ(run_pass(false, fake_.model_server()).dump(),
            R"({"computed":0,"skipped":0,"failed":0,"total":0,"error":null})");

  const auto done = insert_node(nabha_, std::nullopt, "Done", 0, 1);
  // "Done" already has a vector, so the unforced passes below skip it.
  set_embedding(done, encode_f32_blob(std::vector<float>{1.0f}));
  std::vector<std::pair<std::string, int>> nodes;  // id, depth
  for (int i = 2; i <= 5; ++i) nodes.emplace_back(insert_node(nabha_, std::nullopt, "N" + std::to_string(i), 0, i), 0);
  // The first request fails and nothing was computed: the pass ends there.
  const Json down = run_pass(false, nothing_listening());
  // The report carries kUnreachable as its error. No vector was stored before the failure, so the
  // other N nodes are not tried.
  EXPECT_EQ(down.dump(),
            std::string(R"({"computed":0,"skipped":1,"failed":1,"total":5,"error":")") + kUnreachable + R"("})");

  // A failed batch after a stored one does not stop the pass; its nodes count as failed.
  const auto batch = static_cast<int>(PATH_EMBEDDING_BATCH);
  for (int k = 0; k < batch + 7; ++k) {
    // Eight children go under each parent in turn, at positions 1 to 8. Parents are taken from
    // `nodes` as it grows, so later children hang under earlier children. This makes batch + 7
    // children in all, for batch + 12 nodes with Done and N2 to N5.
    const auto [parent, depth] = nodes[static_cast<std::size_t>(k / 8)];
    nodes.emplace_back(insert_node(nabha_, parent, "C" + std::to_string(k), depth + 1, k % 8 + 1), depth + 1);
  }
  // The first request gets the fake's normal answer and the second a 500. So the first full batch
  // is stored, and the remaining 11 nodes (4 N nodes and 7 children) count as failed while the
  // pass still ends with a null error.
  fake_.script("/api/embed", FakeReply{}, 1);
  fake_.script("/api/embed", reply(500, std::nullopt), 1);
  const Json partly = run_pass(false, fake_.model_server());
  EXPECT_EQ(partly["computed"], batch);
  EXPECT_EQ(partly["failed"], 11);
  EXPECT_EQ(partly["total"], batch + 12);
  EXPECT_TRUE(partly["error"].is_null());
  EXPECT_EQ(fake_.requests_to("/api/embed").size(), 2u);
}

TEST_F(PathEmbeddingTest, EmbedRequestErrors) {
  // Text that is only whitespace is refused before any request, as the empty request list shows.
  EXPECT_EQ(embed_path_text(" \t\n", fake_.model_server()).error(), "empty text");
  EXPECT_TRUE(fake_.requests().empty());

  const ModelServer gone = nothing_listening();
  const auto down = embed_path_text("Work", gone);
  ASSERT_FALSE(down.ok());
  // The address in use, not the built-in one.
  EXPECT_TRUE(down.error().starts_with("Ollama not reachable on " + gone.base_url.substr(7) + " — ")) << down.error();
  EXPECT_TRUE(down.error().ends_with(". Start Ollama (https://ollama.com) and pull `nomic-embed-text`."))
      << down.error();

  struct Case {
    FakeReply reply;
    std::string prefix;
  };
  // A status error keeps the server's body after the status line. Bodies that are not JSON, lack
  // `embeddings`, hold a non-number or repeat the key all fail to parse, while an empty list gets
  // its own message.
  const std::vector<Case> cases = {
      {reply(404, R"({"error":"model \"nomic-embed-text\" not found"})"),
       R"(Ollama returned 404 Not Found: {"error":"model \"nomic-embed-text\" not found"})"},
      {reply(std::nullopt, "not json"), "parse ollama response: "},
      {reply(std::nullopt, R"({"model":"nomic-embed-text"})"), "parse ollama response: "},
      {reply(std::nullopt, R"({"embeddings":[[1,"x"]]})"), "parse ollama response: "},
      {reply(std::nullopt, R"({"embeddings":[[1],[2]],"embeddings":[]})"), "parse ollama response: "},
      {reply(std::nullopt, R"({"embeddings":[]})"), "Ollama returned no embeddings"},
  };
  for (const auto& c : cases) {
    fake_.script("/api/embed", c.reply);
    const auto r = embed_path_text("Work", fake_.model_server());
    ASSERT_FALSE(r.ok()) << c.prefix;
    EXPECT_TRUE(r.error().starts_with(c.prefix)) << r.error();
  }
  fake_.script("/api/embed", reply(std::nullopt, R"({"embeddings":[[0.5,1],[9]],"extra":1})"));
  // Only the first vector is returned, and extra keys are ignored. The text goes out untrimmed as
  // a single string, even though the emptiness check trims it.
  EXPECT_EQ(embed_path_text("  Work  ", fake_.model_server()).value(), (std::vector<float>{0.5f, 1.0f}));
  EXPECT_EQ(fake_.requests_to("/api/embed").back().body, R"({"model":"nomic-embed-text","input":"  Work  "})");
}

TEST_F(PathEmbeddingTest, SuggestionPicksTheNearestUpperNode) {
  const auto work = insert_node(nabha_, std::nullopt, "Work", 0, 1);
  insert_node(nabha_, std::nullopt, "Family", 0, 2);
  insert_node(nabha_, std::nullopt, "Health", 0, 3);
  const auto meetings = insert_node(nabha_, work, "Meetings", 1, 1);
  const auto deep = insert_node(nabha_, meetings, "Weekly", 2, 1);

  // No node has an embedding yet.
  EXPECT_EQ(suggest_route_for(*state_, "work meetings", fake_.model_server()).error(), kNoPathEmbeddings);
  set_embedding(deep, encode_f32_blob(zelva::testing::fake_embedding("x", 768)));
  // A vector on the depth-2 node alone still gives this error, so that node does not count as a
  // candidate.
  EXPECT_EQ(suggest_route_for(*state_, "work meetings", fake_.model_server()).error(), kNoPathEmbeddings);

  run_pass(true, fake_.model_server());
  const std::string content = "weekly work meetings with the team";
  auto r = suggest_route_for(*state_, content, fake_.model_server());
  ASSERT_TRUE(r.ok()) << r.error();
  const auto expected = routing_cosine(zelva::testing::fake_embedding(content, 768),
                                       zelva::testing::fake_embedding("Work › Meetings", 768));
  // Meetings wins over the deeper Weekly node. The score is the cosine of the content against the
  // "Work › Meetings" path text, written in its short float form.
  EXPECT_EQ(r->dump(), Json({{"suggested_node", "Meetings"}, {"similarity", float_json(expected)}}).dump());
  EXPECT_EQ(suggest_route_for(*state_, "   ", fake_.model_server()).error(), "empty text");
}

TEST_F(PathEmbeddingTest, SuggestionTiesOddBlobsAndNoCandidates) {
  const auto empty_blob = insert_node(nabha_, std::nullopt, "EmptyBlob", 0, 1);
  set_embedding(empty_blob, {});
  // An empty blob is stored as a zero-length blob, not as NULL.
  EXPECT_EQ(count("SELECT typeof(embedding) = 'blob' AND length(embedding) = 0 FROM zelva_graha"), 1);
  // `suggest_route` gives its own "no candidates" text, where the state-level command above gave
  // kNoPathEmbeddings. An empty blob is not a candidate.
  EXPECT_EQ(suggest_route(store(), "anything", fake_.model_server()).error(), "no candidates");
  // A server answering an empty first vector: stored as an empty blob, counted as computed.
  fake_.script("/api/embed", reply(std::nullopt, R"({"embeddings":[[]]})"));
  EXPECT_EQ(run_pass(true, fake_.model_server()).dump(),
            R"({"computed":1,"skipped":0,"failed":0,"total":1,"error":null})");
  EXPECT_EQ(count("SELECT typeof(embedding) = 'blob' AND length(embedding) = 0 FROM zelva_graha"), 1);
  EXPECT_EQ(suggest_route(store(), "anything", fake_.model_server()).error(), "no candidates");

  // Equal scores: the later row wins. A 6-byte blob is one value, scored 0 against a longer query.
  const auto first = insert_node(nabha_, std::nullopt, "First", 0, 2);
  const auto second = insert_node(nabha_, std::nullopt, "Second", 0, 3);
  const auto query = zelva::testing::fake_embedding("alpha beta", 768);
  set_embedding(first, encode_f32_blob(query));
  set_embedding(second, encode_f32_blob(query));
  auto best = suggest_route(store(), "alpha beta", fake_.model_server());
  ASSERT_TRUE(best.ok()) << best.error();
  EXPECT_EQ(best->name, "Second");
  EXPECT_EQ(best->id, second);

  // Two extra bytes make six, which decodes as the single float 1.0; the test below shows this.
  storage::Blob six = encode_f32_blob(std::vector<float>{1.0f});
  six.push_back(7);
  six.push_back(7);
  set_embedding(first, six);
  set_embedding(second, encode_f32_blob(std::vector<float>{1.0f, 2.0f}));
  best = suggest_route(store(), "alpha beta", fake_.model_server());
  ASSERT_TRUE(best.ok()) << best.error();
  EXPECT_EQ(best->name, "Second");
  // Vectors of different lengths score 0, so the two-value vector wins with a similarity of 0.
  EXPECT_EQ(best->similarity, 0.0f);
  auto scored = cosine_similarity(std::vector<float>{2.0f}, {std::string("g"), std::string("n"), six});
  ASSERT_TRUE(scored.has_value());
  // Against a one-value query, the six-byte blob's single float gives a cosine of 1.
  EXPECT_EQ(std::get<2>(*scored), 1.0f);
  // A blob shorter than one float, and a NULL, give no score at all.
  EXPECT_FALSE(cosine_similarity({1.0f}, {std::string("g"), std::string("n"), storage::Blob{1, 2, 3}}));
  EXPECT_FALSE(cosine_similarity({1.0f}, {std::string("g"), std::string("n"), nullptr}));
}

TEST_F(PathEmbeddingTest, ASeededTemplateIsEmbeddedWithTheEmbeddingModelWhereGenerationModelsRefuse) {
  // As real servers do: only embedding models answer /api/embed.
  FakeModelServer::Options options;
  options.models = {"gemma3:1b", "gemma3:4b", "nomic-embed-text:latest"};
  // With this option, only the embedding model answers the embed endpoints.
  options.embed_models_only = true;
  FakeModelServer strict(options);
  ASSERT_TRUE(store()
                  .with_connection([&](storage::Connection& c) {
                    return tree::seed_nabha(c, nabha_, tree::TemplateKind::Enterprise);
                  })
                  .ok());
  const std::int64_t nodes = count("SELECT COUNT(*) FROM zelva_graha");
  // The template gives more than 8 nodes, so a real tree is embedded.
  ASSERT_GT(nodes, 8);

  const Json first = run_pass(false, strict.model_server());
  EXPECT_EQ(first["computed"], nodes);
  EXPECT_EQ(first["failed"], 0);
  EXPECT_TRUE(first["error"].is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha WHERE embedding_model = 'nomic-embed-text'"), nodes);
  // Every batch request names the embedding model, never one of the installed generation models.
  for (const auto& r : strict.requests_to("/api/embed")) {
    EXPECT_EQ(nlohmann::json::parse(r.body)["model"], "nomic-embed-text");
  }

  const Json second = run_pass(false, strict.model_server());
  EXPECT_EQ(second["skipped"], nodes);
  EXPECT_EQ(second["computed"], 0);

  auto suggestion = suggest_route_for(*state_, "quarterly revenue and the sales pipeline", strict.model_server());
  ASSERT_TRUE(suggestion.ok()) << suggestion.error();
  EXPECT_TRUE((*suggestion)["suggested_node"].is_string());
  EXPECT_TRUE((*suggestion)["similarity"].is_number());

  // Generation models are refused the way a real server refuses them.
  auto client = platform::HttpClient::create({});
  ASSERT_TRUE(client.ok());
  for (const char* path : {"/api/embed", "/api/embeddings"}) {
    platform::HttpRequest request;
    request.method = "POST";
    request.url = strict.url() + path;
    request.body = R"({"model":"gemma3:1b","input":"x","prompt":"x"})";
    // Reading the body of an error status lets the test compare the refusal text.
    request.read_error_body = true;
    auto reply = client->send(request);
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, R"({"error":"this model does not support embeddings"})");
  }
}

TEST_F(PathEmbeddingTest, AVectorThatCannotBeStoredCountsAsFailed) {
  insert_node(nabha_, std::nullopt, "Work", 0, 1);
  insert_node(nabha_, std::nullopt, "Locked", 0, 2);
  // The trigger aborts only the update of the node named Locked, so one write fails while the
  // other succeeds.
  ASSERT_TRUE(store()
                  .execute("CREATE TRIGGER refuse_locked BEFORE UPDATE OF embedding ON zelva_graha "
                           "WHEN NEW.name = 'Locked' BEGIN SELECT RAISE(ABORT, 'locked'); END")
                  .ok());
  const Json report = run_pass(false, fake_.model_server());
  EXPECT_EQ(report["computed"], 1);
  EXPECT_EQ(report["failed"], 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha WHERE embedding IS NOT NULL"), 1);
}

TEST(PathEmbeddingNoStore, CommandsPassTheActivePoolErrorOn) {
  zelva::testing::TempHome home;
  AppState state;
  // A default `AppState` has no open Zelva, and both commands pass that error on unchanged.
  EXPECT_EQ(compute_path_embeddings(state, false).error(), "no active Zelva — open one first");
  EXPECT_EQ(suggest_route_for(state, "x").error(), "no active Zelva — open one first");
}

TEST(PathEmbeddingFloat, SimilarityIsWrittenInItsShortestFloatForm) {
  // Each float is written in the shortest form that reads back as the same float, so 1/3 gives
  // eight digits.
  EXPECT_EQ(float_json(0.8f).dump(), "0.8");
  EXPECT_EQ(float_json(1.0f / 3.0f).dump(), "0.33333334");
  EXPECT_EQ(float_json(0.0f).dump(), "0.0");
  // JSON has no NaN or infinity, so these become null.
  EXPECT_TRUE(float_json(std::numeric_limits<float>::quiet_NaN()).is_null());
  EXPECT_TRUE(float_json(std::numeric_limits<float>::infinity()).is_null());
}

}  // namespace
}  // namespace zelva::ai

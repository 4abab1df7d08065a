// generate_text and embed_text against the fake model server: request bodies,
// replies, and every error prefix with its cause.
#include "ai/model_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ai/cosine_routing.h"
#include "fakes/fake_model_server.h"
#include "support/free_port.h"

namespace zelva::ai {
namespace {

using namespace std::chrono_literals;
using testing::FakeModelServer;
using testing::FakeReply;

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

FakeReply body_reply(std::string body) {
  FakeReply r;
  r.body = std::move(body);
  return r;
}

TEST(ModelClient, RequestBodiesAreExactlyTheWireFormat) {
  FakeModelServer fake;
  auto text = generate_text("gemma3:4b", "Say \"hi\"\n\tplease — ü", fake.model_server());
  ASSERT_TRUE(text.ok()) << text.error();
  auto vec = embed_text("a note", fake.model_server());
  ASSERT_TRUE(vec.ok()) << vec.error();

  auto gen = fake.requests_to("/api/generate");
  ASSERT_EQ(gen.size(), 1u);
  EXPECT_EQ(gen[0].method, "POST");
  EXPECT_EQ(gen[0].content_type, "application/json");
  EXPECT_EQ(gen[0].body,
            "{\"model\":\"gemma3:4b\",\"options\":{\"num_ctx\":8192,\"temperature\":0.1},"
            "\"prompt\":\"Say \\\"hi\\\"\\n\\tplease — ü\",\"stream\":false}");
  auto emb = fake.requests_to("/api/embeddings");
  ASSERT_EQ(emb.size(), 1u);
  EXPECT_EQ(emb[0].content_type, "application/json");
  EXPECT_EQ(emb[0].body, R"({"model":"nomic-embed-text","prompt":"a note"})");
}

TEST(ModelClient, GenerationReturnsTheResponseTextUnchanged) {
  FakeModelServer fake;
  fake.set_generator([](const std::string&, const std::string&) { return std::string("  answer\n"); });
  auto text = generate_text("gemma3:1b", "q", fake.model_server());
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "  answer\n");  // the fake's full reply carries model, timings and context too

  fake.script("/api/generate", body_reply(R"({"response":"","done":true})"));
  text = generate_text("gemma3:1b", "q", fake.model_server());
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "");
}

TEST(ModelClient, EmbeddingReturnsTheVectorAsRead) {
  FakeModelServer fake;
  auto vec = embed_text("the cat sat", fake.model_server());
  ASSERT_TRUE(vec.ok()) << vec.error();
  EXPECT_EQ(*vec, testing::fake_embedding("the cat sat", 768));

  // Integers, large and small numbers are read as 32-bit floats; extra keys are skipped.
  fake.script("/api/embeddings", body_reply(R"({"embedding":[1,-2,0.1,1e30],"model":"x"})"));
  vec = embed_text("x", fake.model_server());
  ASSERT_TRUE(vec.ok()) << vec.error();
  ASSERT_EQ(vec->size(), 4u);
  EXPECT_EQ((*vec)[0], 1.0f);
  EXPECT_EQ((*vec)[1], -2.0f);
  EXPECT_EQ((*vec)[2], 0.1f);
  EXPECT_EQ((*vec)[3], 1e30f);

  // The length is not compared with any expected dimension.
  fake.set_dimension("nomic-embed-text", 5);
  vec = embed_text("x", fake.model_server());
  ASSERT_TRUE(vec.ok()) << vec.error();
  EXPECT_EQ(vec->size(), 5u);
}

TEST(ModelClient, AbsentServerIsOffline) {
  ModelServer absent;
  absent.base_url = "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port());
  auto text = generate_text("gemma3:4b", "p", absent);
  ASSERT_FALSE(text.ok());
  EXPECT_TRUE(starts_with(text.error(), "ollama_offline:request: ")) << text.error();
  auto vec = embed_text("t", absent);
  ASSERT_FALSE(vec.ok());
  EXPECT_TRUE(starts_with(vec.error(), "embed_offline:request: ")) << vec.error();
}

TEST(ModelClient, TimeOutBeforeTheStatusIsNamedAsSuchAndInTheBodyIsAJsonError) {
  FakeModelServer fake;
  const auto server = fake.model_server(300ms);
  FakeReply hang;
  hang.delay_before_headers = 10s;
  FakeReply stall;
  stall.delay_in_body = 10s;

  // The server took the request: not "offline", but a reply that did not come in time.
  fake.script("/api/generate", hang);
  auto text = generate_text("gemma3:4b", "p", server);
  fake.release_delays();
  ASSERT_FALSE(text.ok());
  EXPECT_TRUE(starts_with(text.error(), "gemma_error:no reply within 300 ms: ")) << text.error();
  EXPECT_EQ(text.failure().kind, ErrorKind::kTimedOut);

  fake.script("/api/generate", stall);
  text = generate_text("gemma3:4b", "p", server);
  fake.release_delays();
  ASSERT_FALSE(text.ok());
  EXPECT_TRUE(starts_with(text.error(), "gemma_error:json: ")) << text.error();

  fake.script("/api/embeddings", hang);
  auto vec = embed_text("t", server);
  fake.release_delays();
  ASSERT_FALSE(vec.ok());
  EXPECT_TRUE(starts_with(vec.error(), "embed_error:no reply within 300 ms: ")) << vec.error();
  EXPECT_EQ(vec.failure().kind, ErrorKind::kTimedOut);

  fake.script("/api/embeddings", stall);
  vec = embed_text("t", server);
  fake.release_delays();
  ASSERT_FALSE(vec.ok());
  EXPECT_TRUE(starts_with(vec.error(), "embed_error:json: ")) << vec.error();
}

TEST(ModelClient, BadAnswersOfTheGenerationCall) {
  FakeModelServer fake;
  struct Case {
    FakeReply reply;
    std::string expected;  // exact text, or a prefix when it ends with ": "
    ErrorKind kind;        // whether another try may help
  };
  FakeReply status400;
  status400.status = 400;
  FakeReply status404;
  status404.status = 404;
  FakeReply status500;
  status500.status = 500;
  FakeReply memory = status500;
  memory.body = R"j({"error":"model requires more system memory (5.6 GiB)\nthan is available (3.1 GiB)"})j";
  FakeReply long_reason;
  long_reason.status = 503;
  long_reason.body = R"({"error":")" + std::string(400, 'x') + R"("})";
  FakeReply plain;
  plain.status = 502;
  plain.body = "Bad Gateway";
  FakeReply cut = body_reply(R"({"response":"a long enough answer to cut in two"})");
  cut.close_mid_body = true;
  const std::vector<Case> cases = {
      {status404, "gemma_error:status 404 Not Found: scripted status 404", ErrorKind::kModelMissing},
      {status500, "gemma_error:status 500 Internal Server Error: scripted status 500", ErrorKind::kBusy},
      // The server's reason is kept, on one line and not too long; a body without one leaves the status alone.
      {memory,
       "gemma_error:status 500 Internal Server Error: model requires more system memory (5.6 GiB) than is "
       "available (3.1 GiB)",
       ErrorKind::kBusy},
      {long_reason, "gemma_error:status 503 Service Unavailable: " + std::string(300, 'x') + "\u2026",
       ErrorKind::kBusy},
      {plain, "gemma_error:status 502 Bad Gateway", ErrorKind::kBusy},
      {status400, "gemma_error:status 400 Bad Request: scripted status 400", ErrorKind::kNone},
      // A body that is not an object with a `response` text is the server's fault: worth another try.
      {body_reply(R"({"response":"a","response":"b"})"), "gemma_error:json: duplicate key \"response\"",
       ErrorKind::kBusy},
      {body_reply(R"({"done":true})"), "gemma_error:json: missing field `response`", ErrorKind::kBusy},
      {body_reply(R"({"error":"something broke"})"), "gemma_error:json: missing field `response`", ErrorKind::kBusy},
      {body_reply(R"({"response":7})"), "gemma_error:json: field `response`: expected a string, got number",
       ErrorKind::kBusy},
      {body_reply(R"(["response"])"), "gemma_error:json: expected a JSON object, got array", ErrorKind::kBusy},
      {body_reply(R"({"response":"a"} trailing)"), "gemma_error:json: ", ErrorKind::kBusy},
      {body_reply("not json"), "gemma_error:json: ", ErrorKind::kBusy},
      {body_reply(R"({"response":"half an ans)"), "gemma_error:json: ", ErrorKind::kBusy},
      {cut, "gemma_error:json: ", ErrorKind::kBusy},
  };
  for (const Case& c : cases) {
    fake.script("/api/generate", c.reply);
    auto text = generate_text("gemma3:4b", "p", fake.model_server());
    ASSERT_FALSE(text.ok()) << c.expected;
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(starts_with(text.error(), c.expected)) << text.error();
      EXPECT_GT(text.error().size(), c.expected.size()) << "the cause follows the prefix";
    } else {
      EXPECT_EQ(text.error(), c.expected);
    }
    EXPECT_EQ(text.failure().kind, c.kind) << c.expected;
  }
  // A model the server does not hold: the real server's 404.
  auto text = generate_text("gemma3:27b", "p", fake.model_server());
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "gemma_error:status 404 Not Found: model \"gemma3:27b\" not found, try pulling it first");
}

TEST(ModelClient, BadAnswersOfTheEmbeddingCall) {
  FakeModelServer fake;
  FakeReply status503;
  status503.status = 503;
  const std::vector<std::pair<FakeReply, std::string>> cases = {
      {status503, "embed_error:status 503 Service Unavailable: scripted status 503"},
      {body_reply(R"({"embedding":[]})"), "embed_error:empty vector"},
      {body_reply(R"({"embedding":[1,"2"]})"),
       "embed_error:json: field `embedding`, element 1: expected a number, got string"},
      {body_reply(R"({"embedding":[1],"embedding":[2]})"), "embed_error:json: duplicate key \"embedding\""},
      {body_reply(R"({"embeddings":[[1]]})"), "embed_error:json: missing field `embedding`"},
      {body_reply(R"({"embedding":null})"), "embed_error:json: field `embedding`: expected a list, got null"},
      // Beyond the range of a float: the vector could not be compared with any other.
      {body_reply(R"({"embedding":[0.5,1e39]})"), "embed_error:unusable vector: element 1 is not a finite float"},
      {body_reply(R"({"embedding":[-1e39,0.5]})"), "embed_error:unusable vector: element 0 is not a finite float"},
      // Finite elements, but a length beyond the range of a float: no search would ever score it.
      {body_reply(R"({"embedding":[3e38,-3e38]})"),
       "embed_error:unusable vector: its length is beyond the range of a float"},
  };
  for (const auto& [reply, expected] : cases) {
    fake.script("/api/embeddings", reply);
    auto vec = embed_text("t", fake.model_server());
    ASSERT_FALSE(vec.ok()) << expected;
    EXPECT_EQ(vec.error(), expected);
  }
  // Elements far up whose length is still a float are kept, and score.
  fake.script("/api/embeddings", body_reply(R"({"embedding":[2e38,1e38]})"));
  auto far_up = embed_text("t", fake.model_server());
  ASSERT_TRUE(far_up.ok()) << far_up.error();
  EXPECT_NEAR(routing_cosine(*far_up, std::vector<float>{1.0f, 0.0f}), 0.894f, 0.001f);
  // The real server answers the empty text with an empty vector.
  auto vec = embed_text("", fake.model_server());
  ASSERT_FALSE(vec.ok());
  EXPECT_EQ(vec.error(), "embed_error:empty vector");
}

TEST(ModelClient, ErrorKindsSayWhetherAskingAgainMayHelp) {
  FakeModelServer fake;
  // Only the request that is never answered meets the time limit: every
  // other reply comes whatever the machine's load.
  const auto quick = fake.model_server(300ms);
  const auto patient = fake.model_server(120s);
  auto status = [](int code) {
    FakeReply r;
    r.status = code;
    return r;
  };
  FakeReply hang;
  hang.delay_before_headers = 10s;
  FakeReply cut = body_reply(R"({"response":"a long enough answer to cut in two","embedding":[1,2,3,4]})");
  cut.close_mid_body = true;
  // `unanswered`: the server never answered, so that another request now would wait as long.
  struct Case {
    FakeReply reply;
    ErrorKind kind;
    bool unanswered;
    const char* what;
  };
  const std::vector<Case> cases = {
      {status(500), ErrorKind::kBusy, false, "500"},         {status(502), ErrorKind::kBusy, false, "502"},
      {status(503), ErrorKind::kBusy, false, "503"},         {status(504), ErrorKind::kBusy, false, "504"},
      {status(429), ErrorKind::kBusy, false, "429"},         {status(408), ErrorKind::kBusy, false, "408"},
      {hang, ErrorKind::kTimedOut, true, "time-out"},        {cut, ErrorKind::kBusy, false, "cut off"},
      {status(404), ErrorKind::kModelMissing, false, "404"}, {status(400), ErrorKind::kNone, false, "400"},
  };
  for (const Case& c : cases) {
    const ModelServer& server = c.unanswered ? quick : patient;
    fake.script("/api/generate", c.reply);
    auto text = generate_text("gemma3:4b", "p", server);
    fake.release_delays();
    ASSERT_FALSE(text.ok()) << c.what;
    EXPECT_EQ(text.error_kind(), c.kind) << c.what << ": " << text.error();
    EXPECT_EQ(went_unanswered(text.failure()), c.unanswered) << c.what << ": " << text.error();
    fake.script("/api/embeddings", c.reply);
    auto vec = embed_text("t", server);
    fake.release_delays();
    ASSERT_FALSE(vec.ok()) << c.what;
    EXPECT_EQ(vec.error_kind(), c.kind) << c.what << ": " << vec.error();
    EXPECT_EQ(went_unanswered(vec.failure()), c.unanswered) << c.what << ": " << vec.error();
  }
  // A generation reply that is not an object with a `response` text is the
  // server's fault (tried again); an embedding reply that is not a vector is
  // one that cannot be used.
  fake.script("/api/generate", body_reply("not json"));
  EXPECT_EQ(generate_text("gemma3:4b", "p", patient).error_kind(), ErrorKind::kBusy);
  fake.script("/api/embeddings", body_reply("not json"));
  EXPECT_EQ(embed_text("t", patient).error_kind(), ErrorKind::kNone);
  // A generation reply that is not an object with a `response` text is the
  // server's fault (tried again); an embedding reply that is not a vector is
  // one that cannot be used.
  fake.script("/api/generate", body_reply("not json"));
  EXPECT_EQ(generate_text("gemma3:4b", "p", patient).error_kind(), ErrorKind::kBusy);
  fake.script("/api/embeddings", body_reply("not json"));
  EXPECT_EQ(embed_text("t", patient).error_kind(), ErrorKind::kNone);
  ModelServer absent;
  absent.base_url = "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port());
  EXPECT_EQ(generate_text("gemma3:4b", "p", absent).error_kind(), ErrorKind::kOffline);
  EXPECT_EQ(embed_text("t", absent).error_kind(), ErrorKind::kOffline);
  EXPECT_TRUE(went_unanswered(embed_text("t", absent).failure()));

  // A model that cannot generate is the model's fault, not the text's.
  FakeReply refused = status(400);
  refused.body = R"({"error":"\"all-minilm:latest\" does not support generate"})";
  fake.script("/api/generate", refused);
  auto text = generate_text("all-minilm:latest", "p", patient);
  EXPECT_EQ(text.error_kind(), ErrorKind::kModelUnusable) << text.error();
  EXPECT_EQ(text.error(), R"(gemma_error:status 400 Bad Request: "all-minilm:latest" does not support generate)");

  // Once stopped, nothing is sent.
  const std::size_t sent = fake.requests().size();
  const std::atomic<bool> stop{true};
  ModelServer stopped = patient;
  stopped.stop = &stop;
  EXPECT_EQ(generate_text("gemma3:4b", "p", stopped).error_kind(), ErrorKind::kStopped);
  EXPECT_EQ(embed_text("t", stopped).error_kind(), ErrorKind::kStopped);
  EXPECT_TRUE(went_unanswered(embed_text("t", stopped).failure()));
  EXPECT_EQ(fake.requests().size(), sent);
}

// A vector scaled far up is as good as the one it was scaled from: its length
// is summed in double, so it neither overflows nor fails.
TEST(ModelClient, AHugeFiniteVectorIsKept) {
  FakeModelServer fake;
  fake.script("/api/embeddings", body_reply(R"({"embedding":[1e20,2e20,-2e20]})"));
  auto vec = embed_text("t", fake.model_server());
  ASSERT_TRUE(vec.ok()) << vec.error();
  EXPECT_NEAR(routing_cosine(*vec, std::vector<float>{1, 2, -2}), 1.0f, 1e-6f);
}

TEST(ModelClient, ConcurrentCallsDoNotInterfere) {
  FakeModelServer fake;
  const std::vector<std::string> texts = {"alpha beta", "gamma delta", "epsilon", "zeta eta theta"};
  std::vector<Result<std::vector<float>>> results(texts.size(), fail("not run"));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = embed_text(texts[i], fake.model_server()); });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_TRUE(results[i].ok()) << results[i].error();
    EXPECT_EQ(*results[i], testing::fake_embedding(texts[i], 768)) << texts[i];
  }
}

}  // namespace
}  // namespace zelva::ai

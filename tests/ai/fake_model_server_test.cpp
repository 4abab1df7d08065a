// The fake model server speaks the real server's wire format, so later tests
// can rely on it: model list, pull stream, embeddings, extraction replies, and
// the stand-alone program.
#include "fakes/fake_model_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ai/cosine_routing.h"
#include "ai/model_client.h"
#include "platform/environment.h"
#include "platform/http_client.h"
#include "platform/strict_json.h"

namespace zelva::testing {
namespace {

using nlohmann::json;

// Builds a client with a five-second timeout; a failed creation is recorded with EXPECT because
// gtest's ASSERT macros can only be used in functions that return void.
platform::HttpClient client() {
  auto c = platform::HttpClient::create({.timeout = std::chrono::milliseconds(5000)});
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

// Parses with the strict reader; on a parse error it records a test failure and returns a null
// json, so the caller's later checks fail on their own rather than stopping the test.
json read(const std::string& body) {
  auto j = platform::read_json_strict(body);
  EXPECT_TRUE(j.ok()) << j.error() << " in " << body;
  return j.ok() ? *j : json();
}

// Returns model names in the order `/api/tags` lists them; tests rely on that order, e.g. a
// freshly pulled model appearing last.
std::vector<std::string> tag_names(platform::HttpClient& c, const FakeModelServer& fake) {
  auto r = c.get(fake.url() + "/api/tags");
  EXPECT_TRUE(r.ok());
  std::vector<std::string> names;
  const json tags = read(r->body);
  for (const auto& m : tags["models"]) names.push_back(m["name"].get<std::string>());
  return names;
}

// The version reply must be exactly the single-key object, and the default install is three models
// in sorted order; only the first tag entry is checked for the full set of keys.
TEST(FakeModelServer, VersionAndTagsHaveTheRealShapes) {
  FakeModelServer fake;
  auto c = client();
  auto r = c.get(fake.url() + "/api/version");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(read(r->body), json({{"version", "0.6.5"}}));
  EXPECT_EQ(tag_names(c, fake), (std::vector<std::string>{"gemma3:1b", "gemma3:4b", "nomic-embed-text:latest"}));
  r = c.get(fake.url() + "/api/tags");
  const json tags = read(r->body);
  const json& first = tags["models"][0];
  for (const char* key : {"name", "model", "modified_at", "size", "digest", "details"}) {
    EXPECT_TRUE(first.contains(key)) << key;
  }
}

// Each streamed line is parsed as it arrives, and the callback returns true to keep reading; the
// stream must open with the manifest status, close with success and carry at least one line with
// both `total` and `completed`.
TEST(FakeModelServer, PullStreamsProgressThenTheModelIsInstalled) {
  FakeModelServer fake;
  auto c = client();
  std::vector<json> lines;
  auto r = c.post_json(fake.url() + "/api/pull", R"({"name":"gemma3:12b","stream":true})", [&](std::string_view line) {
    lines.push_back(read(std::string(line)));
    return true;
  });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->header("content-type").value_or(""), "application/x-ndjson");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front()["status"], "pulling manifest");
  EXPECT_EQ(lines.back()["status"], "success");
  bool saw_progress = false;
  for (const auto& l : lines) saw_progress = saw_progress || (l.contains("total") && l.contains("completed"));
  EXPECT_TRUE(saw_progress);
  EXPECT_EQ(tag_names(c, fake).back(), "gemma3:12b");
  EXPECT_TRUE(ai::generate_text("gemma3:12b", "hello", fake.model_server()).ok());

  // A scripted error line: the pull never succeeds and the model stays absent.
  FakeReply broken;
  // A scripted line list replaces the whole pull stream, so the error arrives inside an HTTP
  // success and `r.ok()` still holds; what matters is that the model is never added to the tags.
  broken.lines = std::vector<std::string>{R"({"status":"pulling manifest"})",
                                          R"({"error":"pull model manifest: file does not exist"})"};
  fake.script("/api/pull", broken);
  lines.clear();
  r = c.post_json(fake.url() + "/api/pull", R"({"name":"gemma3:27b","stream":true})", [&](std::string_view line) {
    lines.push_back(read(std::string(line)));
    return true;
  });
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["error"], "pull model manifest: file does not exist");
  auto names = tag_names(c, fake);
  EXPECT_EQ(std::count(names.begin(), names.end(), "gemma3:27b"), 0);
}

// The helper gives the same vector for text differing only in letter case, an empty vector for
// empty text, and cosine near 1 against itself; texts sharing words must score above 0.5 and above
// unrelated text.
TEST(FakeModelServer, EmbeddingsAreDeterministicAndSharedWordsScoreHigher) {
  const auto cat = fake_embedding("The cat sat on the mat", 768);
  const auto cat2 = fake_embedding("A cat sat on a mat today", 768);
  const auto tax = fake_embedding("Quarterly tax filing deadline", 768);
  ASSERT_EQ(cat.size(), 768u);
  EXPECT_EQ(cat, fake_embedding("the CAT sat on the mat", 768));
  EXPECT_GT(ai::routing_cosine(cat, cat2), ai::routing_cosine(cat, tax));
  EXPECT_GT(ai::routing_cosine(cat, cat2), 0.5f);
  EXPECT_NEAR(ai::routing_cosine(cat, cat), 1.0f, 1e-6f);
  EXPECT_TRUE(fake_embedding("", 768).empty());

  FakeModelServer fake;
  // Dimensions are set per model; a model that is not installed gets a 404 status in a successful
  // transport reply, not a client error.
  fake.set_dimension("gemma3:1b", 1152);
  auto c = client();
  auto r = c.post_json(fake.url() + "/api/embed", R"({"model":"gemma3:1b","input":"Work › Projects"})");
  ASSERT_TRUE(r.ok());
  json reply = read(r->body);
  ASSERT_EQ(reply["embeddings"].size(), 1u);
  EXPECT_EQ(reply["embeddings"][0].get<std::vector<float>>(), fake_embedding("Work › Projects", 1152));
  r = c.post_json(fake.url() + "/api/embed", R"({"model":"gemma3:27b","input":"x"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 404);
}

// The fake cuts the prompt into sections at the rule lines and makes one group per blank-line
// paragraph of INPUT_TEXT; "I" becomes ACTIVE_USER, while "She" leaves the actor null and fills
// the three pronoun fields.
TEST(FakeModelServer, ExtractionPromptGetsOneGroupPerParagraph) {
  const std::string rule = "─────────";
  const std::string prompt = "CONTEXT\n" + rule + "\nACTIVE_USER: Mira\n\nINPUT_TEXT\n" + rule +
                             "\nI shipped the release. She reviewed it!\n\nBob bought apples at the market.\n\nTASK\n" +
                             rule + "\nStep 1";
  json reply = read(fake_extraction_reply(prompt));
  ASSERT_EQ(reply["groups"].size(), 2u);
  const json& g0 = reply["groups"][0];
  EXPECT_EQ(g0["source_text"], "I shipped the release. She reviewed it!");
  ASSERT_EQ(g0["ashrus"].size(), 2u);
  EXPECT_EQ(g0["ashrus"][0]["karta_actor"], "Mira");
  EXPECT_EQ(g0["ashrus"][0]["kriya_verb"], "shipped");
  EXPECT_EQ(g0["ashrus"][0]["karma_object"], "the release");
  EXPECT_EQ(g0["ashrus"][1]["karta_actor"], nullptr);
  EXPECT_EQ(g0["ashrus"][1]["pronoun_unresolved"], true);
  EXPECT_EQ(g0["ashrus"][1]["original_pronoun"], "she");
  EXPECT_EQ(g0["ashrus"][1]["unresolved_role"], "karta_actor");
  EXPECT_EQ(reply["groups"][1]["ashrus"][0]["karta_actor"], "Bob");
  // A prompt without the section headings yields an empty string rather than JSON.
  EXPECT_TRUE(fake_extraction_reply("no sections here").empty());

  // Through the server: the non-streamed reply carries it as `response`.
  FakeModelServer fake;
  auto text = ai::generate_text("gemma3:4b", prompt, fake.model_server());
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, fake_extraction_reply(prompt));
}

// With no `"stream":false` in the body the reply is streamed line by line; joining every
// `response` field must rebuild the 40 characters, and the final line carries `done: true`.
TEST(FakeModelServer, GenerationStreamsWhenStreamIsNotFalse) {
  FakeModelServer fake;
  fake.set_generator([](const std::string&, const std::string&) { return std::string(40, 'x'); });
  auto c = client();
  std::string joined;
  bool done = false;
  auto r =
      c.post_json(fake.url() + "/api/generate", R"({"model":"gemma3:1b","prompt":"p"})", [&](std::string_view line) {
        json j = read(std::string(line));
        joined += j["response"].get<std::string>();
        done = j["done"].get<bool>();
        return true;
      });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(joined, std::string(40, 'x'));
  EXPECT_TRUE(done);
}

// Runs the stand-alone program, reads its address and stops it with SIGTERM.
class FakeProgram {
 public:
  // The child's stdout is joined to the pipe's write end, and the read end is closed in the child;
  // if `pipe` fails, the URL stays empty and `pid_` stays -1, so the test's prefix check fails.
  FakeProgram() {
    const std::string path = ZELVA_FAKE_MODEL_SERVER;
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv = {const_cast<char*>(path.c_str()), const_cast<char*>("--models"),
                               const_cast<char*>("nomic-embed-text"), nullptr};
    std::vector<std::string> environment = zelva::platform::env_entries();
    // The child inherits the current environment; on a spawn failure `pid_` is reset so the
    // destructor sends no signal.
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(),
                    zelva::platform::null_terminated(environment).data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    FILE* out = ::fdopen(fds[0], "r");
    char line[256] = {0};
    // Only the first output line is read, at most 255 bytes, and it is taken as the server address
    // once its newline is removed.
    if (out && std::fgets(line, sizeof(line), out)) url_ = line;
    if (!url_.empty() && url_.back() == '\n') url_.pop_back();
    if (out) std::fclose(out);
  }
  // After SIGTERM, `waitpid` reaps the child so no zombie is left behind between tests.
  ~FakeProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

// The stand-alone program, started with only `nomic-embed-text`, must answer on a loopback address
// and give the same 768-value vectors as the in-process helper.
TEST(FakeModelServer, RunsAsAProgramScriptedThroughItsControlEndpoints) {
  FakeProgram program;
  ASSERT_EQ(program.url().rfind("http://127.0.0.1:", 0), 0u) << program.url();
  ai::ModelServer server;
  server.base_url = program.url();
  auto vec = ai::embed_text("hello world", server);
  ASSERT_TRUE(vec.ok()) << vec.error();
  EXPECT_EQ(*vec, fake_embedding("hello world", 768));

  auto c = client();
  // Scripting through the control endpoint makes the next embedding call fail with the scripted
  // status, and the client's error text includes the fake's reason.
  auto r = c.post_json(program.url() + "/__fake/script", R"({"path":"/api/embeddings","status":500})");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->status, 200);
  vec = ai::embed_text("hello world", server);
  ASSERT_FALSE(vec.ok());
  EXPECT_EQ(vec.error(), "embed_error:status 500 Internal Server Error: scripted status 500");

  r = c.get(program.url() + "/__fake/requests");
  ASSERT_TRUE(r.ok());
  json recorded = read(r->body);
  // Exactly two requests are logged, both embedding calls; the control POST is not among them. The
  // first body shows that `/api/embeddings` is sent with a `prompt` field.
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0]["path"], "/api/embeddings");
  EXPECT_EQ(recorded[0]["body"], R"({"model":"nomic-embed-text","prompt":"hello world"})");
  // Only the listed model is installed.
  EXPECT_FALSE(ai::generate_text("gemma3:4b", "p", server).ok());
}

}  // namespace
}  // namespace zelva::testing

// A request that waits (on the model server, on a long pass over the store)
// holds up only its own client: a health check sent while it waits is
// answered first. Converse's whole wait ends before an MCP client's default
// request time-out, so the client reads the tool's own text.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "fakes/fake_model_server.h"
#include "fakes/silent_peer.h"
#include "server/server_fixture.h"
#include "server/tools/model_server_address.h"
#include "storage/content_cipher.h"
#include "storage/identifiers.h"
#include "storage/sql_value.h"
#include "support/timeline.h"

namespace zelva::server::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zelva::testing::FakeReply;
using zelva::testing::SilentPeer;
using zelva::testing::Timeline;

class NoWaitingTest : public StoreToolTest {
 protected:
  void item(const std::string& graha, const std::string& text) {
    auto sealed = storage::encrypt_content(text);
    ASSERT_TRUE(sealed.ok());
    ok(pool_.execute("INSERT INTO zelva_patra (id, graha_id, raw_text) VALUES (?, ?, ?)",
                     {storage::new_item_id(), graha, *sealed}));
  }

  // A tools/call on a client of its own that waits as long as an MCP client
  // does by default (60 s); the tool result, or null when no reply came.
  json call_waiting(const std::string& tool, const json& arguments) {
    httplib::Client client("127.0.0.1", port());
    client.set_read_timeout(60s);
    const json message = {{"jsonrpc", "2.0"},
                          {"id", 1},
                          {"method", "tools/call"},
                          {"params", {{"name", tool}, {"arguments", arguments}}}};
    auto res = client.Post("/mcp", message.dump(), "application/json");
    if (!res || res->status != 200) return nullptr;
    return json::parse(res->body).value("result", json());
  }

  // Waits until the fake has received a request to `path`.
  bool fake_reached(const std::string& path) {
    for (int i = 0; i < 12'000; ++i) {
      if (!fake_.requests_to(path).empty()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  void health_then(Timeline& timeline) {
    EXPECT_EQ(send("GET", "/api/health").status, 200);
    timeline.note("health answered");
  }
};

TEST_F(NoWaitingTest, AHealthCheckIsAnsweredWhileASearchWaitsForItsEmbedding) {
  item(node(std::nullopt, 0, 1, "Garden"), "the apples are ripe");
  FakeReply hang;
  hang.delay_before_headers = 10min;
  fake_.script("/api/embeddings", hang);

  Timeline timeline;
  json result;
  std::thread search([&] {
    result = call_waiting("zelva_search_memory", {{"query", "apples"}});
    timeline.note("search answered");
  });
  ASSERT_TRUE(fake_reached("/api/embeddings"));
  health_then(timeline);
  fake_.release_delays();
  search.join();

  EXPECT_EQ(timeline.events(), (std::vector<std::string>{"health answered", "search answered"}));
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result["isError"], false) << result.dump();
}

TEST_F(NoWaitingTest, AHealthCheckIsAnsweredWhileComputeEmbeddingsRunsInBatches) {
  // 8 top-level nodes with 8 children each.
  for (int top = 1; top <= 8; ++top) {
    const auto parent = node(std::nullopt, 0, top, "Top " + std::to_string(top));
    for (int child = 1; child <= 8; ++child) node(parent, 1, child, "Child " + std::to_string(child));
  }
  FakeReply hang;
  hang.delay_before_headers = 10min;
  fake_.script("/api/embed", hang);

  Timeline timeline;
  json result;
  std::thread pass([&] {
    result = call_waiting("zelva_compute_embeddings", {{"force", true}});
    timeline.note("pass answered");
  });
  ASSERT_TRUE(fake_reached("/api/embed"));
  health_then(timeline);
  fake_.release_delays();
  pass.join();

  EXPECT_EQ(timeline.events(), (std::vector<std::string>{"health answered", "pass answered"}));
  ASSERT_TRUE(result.is_object());
  const json report = json::parse(result["content"][0]["text"].get<std::string>());
  EXPECT_EQ(report["computed"], 72);
  EXPECT_EQ(report["failed"], 0);
  // Several paths per request: 32, 32 and 8.
  const auto sent = fake_.requests_to("/api/embed");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(json::parse(sent[0].body)["input"].size(), 32u);
  EXPECT_EQ(json::parse(sent[2].body)["input"].size(), 8u);
  auto stored = pool_.query("SELECT COUNT(*) FROM zelva_graha WHERE embedding IS NOT NULL");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(storage::as_int(stored->rows.front()[0]), 72);
}

TEST_F(NoWaitingTest, ConverseOnAModelServerThatNeverAnswersEndsWithItsOwnTextInTime) {
  item(node(std::nullopt, 0, 1, "Garden"), "the apples are ripe");
  SilentPeer hung;
  ai::ModelServer server;
  server.base_url = hung.url();
  set_tool_model_server(server);

  Timeline timeline;
  json result;
  std::thread converse([&] {
    result = call_waiting("zelva_converse", {{"question", "apples"}});
    timeline.note("converse answered");
  });
  ASSERT_TRUE(hung.wait_for("/api/embeddings"));
  health_then(timeline);
  converse.join();

  EXPECT_EQ(timeline.events(), (std::vector<std::string>{"health answered", "converse answered"}));
  // Answered before the client's 60 s request time-out, with the tool's own text.
  ASSERT_TRUE(result.is_object()) << "no reply within the client's request time-out";
  EXPECT_EQ(result["isError"], true);
  const std::string text = result["content"][0]["text"];
  EXPECT_TRUE(text.starts_with("converse:request failed: ")) << text;
  // The snippets came from the text search, and the generation was asked.
  EXPECT_TRUE(hung.wait_for("POST /api/generate", 0ms));
}

}  // namespace
}  // namespace zelva::server::testing

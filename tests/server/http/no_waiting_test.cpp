// A request that waits (on the model server, on a long pass over the store)
// holds up only its own client: a health check sent while it waits is
// answered first, and so is a ping while every handler of tool calls waits.
// Converse's whole wait, counted from its arrival, ends before an MCP
// client's default request time-out, so the client reads the tool's own
// text; a call that no handler takes in time is answered busy.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <system_error>

#include "fakes/fake_model_server.h"
#include "fakes/silent_peer.h"
#include "platform/open_file_limit.h"
#include "server/search/candidate_vectors.h"
#include "server/server_fixture.h"
#include "server/tools/converse_tool.h"
#include "server/tools/dispatch.h"
#include "server/tools/model_server_address.h"
#include "server/tools/store_access.h"
#include "storage/content_cipher.h"
#include "storage/identifiers.h"
#include "storage/sql_value.h"
#include "support/http_exchange.h"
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

  // The tools ask `peer`, a model server that takes requests and never answers.
  static void ask_hung_model_server(const SilentPeer& peer) {
    ai::ModelServer server;
    server.base_url = peer.url();
    set_tool_model_server(server);
  }

  // A tools/call on a client of its own that waits as long as an MCP client
  // does by default (60 s); the tool result, or null when no reply came.
  json call_waiting(const std::string& tool, const json& arguments) {
    const json message = {{"jsonrpc", "2.0"},
                          {"id", 1},
                          {"method", "tools/call"},
                          {"params", {{"name", tool}, {"arguments", arguments}}}};
    auto res =
        zelva::testing::http_post_json(zelva::testing::loopback_url(port(), "/mcp"), message.dump(), {.timeout = 60s});
    if (!res.ok() || res->status != 200 || res->body_error) return nullptr;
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

// A request sent on a connection of its own, whose reply is read later.
class RawRequest {
 public:
  RawRequest(std::uint16_t port, const std::string& path, const std::string& body) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const std::string request =
        "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    sent_ = ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  ~RawRequest() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawRequest(const RawRequest&) = delete;
  RawRequest& operator=(const RawRequest&) = delete;

  bool sent() const { return sent_; }
  // Whether anything of a reply (or the connection's end) has come; does not wait.
  bool answered() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  // The whole reply, read until the server closes the connection.
  std::string reply() {
    std::string out;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool sent_ = false;
};

std::string converse_call(const std::string& question) {
  return json{{"jsonrpc", "2.0"},
              {"id", 1},
              {"method", "tools/call"},
              {"params", {{"name", "zelva_converse"}, {"arguments", {{"question", question}}}}}}
      .dump();
}

TEST_F(NoWaitingTest, PingAndListingsAreAnsweredWhileThreeHundredConverseCallsHang) {
  // Each hung call holds a connection here and one to the model server, on
  // both of their ends in this process.
  auto limit = platform::raise_open_file_limit();
  ASSERT_TRUE(limit.ok()) << limit.error();
  if (limit->soft < 4'096) GTEST_SKIP() << "needs 4,096 descriptors, the hard limit is " << limit->soft;
  item(node(std::nullopt, 0, 1, "Garden"), "the apples are ripe");
  std::optional<SilentPeer> hung;
  hung.emplace();
  ask_hung_model_server(*hung);
  ServerOptions options;
  options.port = 0;
  options.max_queue_wait = 10min;  // the calls beyond the handlers stay queued, not answered busy
  restart_with(options);

  constexpr std::size_t kCalls = 300;
  std::vector<std::unique_ptr<RawRequest>> calls;
  for (std::size_t i = 0; i < kCalls; ++i) {
    calls.push_back(std::make_unique<RawRequest>(port(), "/mcp", converse_call("apples")));
    ASSERT_TRUE(calls.back()->sent());
  }
  // Every handler of tool calls waits on the model server; the rest are queued.
  ASSERT_TRUE(hung->wait_for_count("/api/embeddings", kWorkHandlers));

  const Reply ping = mcp({{"jsonrpc", "2.0"}, {"id", 7}, {"method", "ping"}});
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.json(), (json{{"id", 7}, {"jsonrpc", "2.0"}, {"result", json::object()}}));
  EXPECT_EQ(mcp({{"jsonrpc", "2.0"}, {"id", 8}, {"method", "initialize"}}).status, 200);
  EXPECT_EQ(mcp({{"jsonrpc", "2.0"}, {"id", 9}, {"method", "tools/list"}}).json()["result"]["tools"].size(), 8u);
  EXPECT_EQ(send("GET", "/api/health").status, 200);
  EXPECT_EQ(send("GET", "/api/status").json()["ok"], true);
  // ...while every one of the 300 still waits.
  std::size_t answered = 0;
  for (const auto& call : calls) answered += call->answered() ? 1 : 0;
  EXPECT_EQ(answered, 0u);

  // The model server goes: every call ends with the tool's own error.
  hung.reset();
  std::size_t replied = 0;
  for (auto& call : calls) replied += call->reply().starts_with("HTTP/1.1 200") ? 1 : 0;
  EXPECT_EQ(replied, kCalls);
}

TEST_F(NoWaitingTest, AToolCallThatNoHandlerTakesInTimeIsAnsweredBusy) {
  item(node(std::nullopt, 0, 1, "Garden"), "the apples are ripe");
  std::optional<SilentPeer> hung;
  hung.emplace();
  ask_hung_model_server(*hung);
  ServerOptions options;
  options.port = 0;
  options.work_handlers = 1;
  // Long enough that the first call, with the one handler free, is always
  // taken in time however busy the machine; the later ones are refused only
  // after it, since the handler stays taken.
  options.max_queue_wait = 2s;
  restart_with(options);

  RawRequest first(port(), "/mcp", converse_call("apples"));
  ASSERT_TRUE(first.sent());
  ASSERT_TRUE(hung->wait_for("/api/embeddings"));  // the only handler waits

  // A tool call and an SQL statement wait for it no longer than the limit.
  const Reply call = mcp({{"jsonrpc", "2.0"},
                          {"id", "s-1"},
                          {"method", "tools/call"},
                          {"params", {{"name", "zelva_search_memory"}, {"arguments", json::object()}}}});
  EXPECT_EQ(call.status, 200);
  EXPECT_EQ(call.json(),
            (json{{"error", {{"code", -32000}, {"message", kServerBusy}}}, {"id", "s-1"}, {"jsonrpc", "2.0"}}));
  const Reply sql = send("POST", "/sql", R"({"sql":"SELECT 1"})");
  EXPECT_EQ(sql.status, 503);
  EXPECT_EQ(sql.json(), (json{{"error", "busy"}, {"ok", false}, {"reason", kServerBusy}}));
  // The waiting call itself was taken in time and is not answered busy.
  EXPECT_FALSE(first.answered());
  EXPECT_EQ(mcp({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}}).status, 200);

  hung.reset();
  const std::string reply = first.reply();
  EXPECT_EQ(reply.find(kServerBusy), std::string::npos) << reply;
  EXPECT_NE(reply.find("converse:request failed: "), std::string::npos) << reply;
}

TEST_F(NoWaitingTest, ConversesTimeCountsFromTheCallsArrival) {
  item(node(std::nullopt, 0, 1, "Garden"), "the apples are ripe");
  SilentPeer hung;
  ask_hung_model_server(hung);
  const json params = {{"name", "zelva_converse"}, {"arguments", {{"question", "apples"}}}};
  // A call that arrived a whole budget ago has no time left for the model
  // server that never answers: it ends at once rather than 40 s from now.
  auto outcome = std::async(std::launch::async, [&] {
    return handle_tools_call(params, context_.master_pool, context_.data_dir, "g_1",
                             std::chrono::steady_clock::now() - kConverseBudget);
  });
  ASSERT_EQ(outcome.wait_for(kConverseBudget / 2), std::future_status::ready) << "the budget started anew";
  auto result = outcome.get();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ((*result)["isError"], true);
  const std::string text = (*result)["content"][0]["text"];
  EXPECT_TRUE(text.starts_with("converse:request failed: ")) << text;
}

// The descriptors this process holds open on the store's file, its log and
// its shared memory.
std::size_t store_descriptors(const std::filesystem::path& store) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(entry.path(), link_ec);
    if (!link_ec && target.string().starts_with(store.string())) ++n;
  }
  return n;
}

TEST_F(NoWaitingTest, ABurstOfConverseCallsOpensAtMostThePoolsConnectionsAndLetsThemGo) {
  const auto garden = node(std::nullopt, 0, 1, "Garden");
  for (int i = 0; i < 20; ++i) item(garden, "the apples are ripe " + std::to_string(i));
  fake_.set_generator([](const std::string&, const std::string&) { return "They are ripe [1]."; });
  const std::filesystem::path store = pool_.path();
  const std::size_t before = store_descriptors(store);
  // Each connection holds the file and its log, and SQLite may hold back as
  // many of closed ones for reuse; the shared memory is one. Far fewer than
  // a connection per call (64 calls).
  const std::size_t most = before + 4 * kToolPoolConnections + 1;
  const std::size_t kept = before + 2 * kToolPoolIdleConnections + 1;

  std::atomic<bool> done{false};
  std::atomic<std::size_t> peak{0};
  std::thread watch([&] {
    while (!done) {
      const std::size_t now = store_descriptors(store);
      if (now > peak) peak = now;
      std::this_thread::sleep_for(1ms);
    }
  });
  constexpr int kCalls = 64;
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&] {
      const json result = call_waiting("zelva_converse", {{"question", "apples"}});
      if (result.is_object() && result["isError"] == false) ++answered;
    });
  }
  for (auto& t : callers) t.join();
  done = true;
  watch.join();
  EXPECT_EQ(answered, kCalls);
  EXPECT_LE(peak, most);

  // Once the burst has passed, the pool keeps only its idle few; SQLite may
  // hold back the descriptors of closed connections while another one of
  // this process locks the file (and reuses them for the next openings), so
  // the count stays within the bound rather than falling to `kept`.
  auto pool = kept_store_now();
  ASSERT_TRUE(pool);
  pool->companion<CandidateVectors>()->wait_until_idle();
  pool.reset();
  EXPECT_LE(store_descriptors(store), most);
  EXPECT_GE(most, kept);
}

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
  ask_hung_model_server(hung);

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

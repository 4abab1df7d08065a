// The local server's MCP endpoint under concurrent clients: requests answered
// per second and the 50th/99th-percentile latency they see.
//  - BM_McpUnderConcurrentClients: 7 clients calling tools/list while another
//    trickles its request headers.
//  - BM_ToolsUnderHostileLoad/0 and /1: 8 clients calling tools/list and a
//    search on a 10,000-item store, alone (/0) and (/1) while 200 idle
//    sockets, 64 clients trickling their headers and one converse waiting on a
//    model server that never answers its generation are all open.
//  - BM_PingUnderHungConverse: one client pinging while 300 converse calls
//    wait on a model server that never answers (more than the server's
//    handlers for tool calls).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ai/cosine_routing.h"
#include "bench_support.h"
#include "fakes/fake_model_server.h"
#include "fakes/silent_peer.h"
#include "platform/open_file_limit.h"
#include "platform/text.h"
#include "private_home.h"
#include "server/http/local_server.h"
#include "server/tools/model_server_address.h"
#include "storage/content_cipher.h"
#include "storage/identifiers.h"
#include "storage/migration.h"
#include "storage/store_schema.h"
#include "support/http_exchange.h"

namespace {

using namespace zelva;
using Clock = std::chrono::steady_clock;

using bench::kWords;
using bench::must;
using bench::post_closing;

// The active store: 2,500 parent items with three embedded children each
// (10,000 items) under 8 top nodes of 8 children each.
void build_store(const std::filesystem::path& data, const storage::DbPool& master) {
  const std::string id = storage::new_store_id("bench");
  const std::string file = storage::store_file_name(id);
  storage::DbPool pool = must(storage::open_encrypted_pool(data / "zelvas" / file, 1), "store");
  must(storage::apply_zelva_migrations(pool), "store schema");
  const std::string nabha = storage::new_nabha_id();
  const storage::ContentKeyScope key_scope;
  must(pool.transaction([&](storage::Connection& c) -> Status {
    ZELVA_TRY(c.execute("INSERT INTO zelva_dbs (id, primary_user_id, name) VALUES (?, 'g_1', 'bench')", {id}));
    ZELVA_TRY(
        c.execute("INSERT INTO zelva_nabhas (id, zelva_id, owner_user_id, name, template)"
                  " VALUES (?, ?, 'g_1', 'main', 'empty')",
                  {nabha, id}));
    std::vector<std::string> leaves;
    for (int s = 1; s <= 8; ++s) {
      const std::string top = storage::new_node_id();
      ZELVA_TRY(c.execute(
          "INSERT INTO zelva_graha (id, nabha_id, parent_graha_id, depth, position, name, name_key)"
          " VALUES (?, ?, NULL, 0, ?, ?, ?)",
          {top, nabha, std::int64_t{s}, fmt::format("Area {}", s), platform::caseless_key(fmt::format("Area {}", s))}));
      for (int g = 1; g <= 8; ++g) {
        const std::string leaf = storage::new_node_id();
        ZELVA_TRY(
            c.execute("INSERT INTO zelva_graha (id, nabha_id, parent_graha_id, depth, position, name, name_key)"
                      " VALUES (?, ?, ?, 1, ?, ?, ?)",
                      {leaf, nabha, top, std::int64_t{g}, fmt::format("Topic {}.{}", s, g),
                       platform::caseless_key(fmt::format("Topic {}.{}", s, g))}));
        leaves.push_back(leaf);
      }
    }
    std::uint32_t seed = 12345;
    auto sentence = [&] {
      std::string out;
      for (int w = 0; w < 8; ++w) {
        seed = seed * 1664525u + 1013904223u;
        out += (w ? " " : "") + std::string(kWords[(seed >> 8) % std::size(kWords)]);
      }
      return out;
    };
    for (int p = 0; p < 2'500; ++p) {
      const std::string& leaf = leaves[static_cast<std::size_t>(p) % leaves.size()];
      const std::string parent = storage::new_item_id();
      std::vector<std::string> parts{sentence(), sentence(), sentence()};
      ZELVA_ASSIGN(auto sealed, storage::encrypt_content(parts[0] + ".\n\n" + parts[1] + ".\n\n" + parts[2] + "."));
      ZELVA_TRY(
          c.execute("INSERT INTO zelva_patra (id, graha_id, raw_text, is_root, extraction_status)"
                    " VALUES (?, ?, ?, 1, 'extracted')",
                    {parent, leaf, sealed}));
      for (const auto& part : parts) {
        ZELVA_ASSIGN(auto child, storage::encrypt_content(part));
        ZELVA_TRY(c.execute(
            "INSERT INTO zelva_patra (id, graha_id, raw_text, parent_patra_id, is_root,"
            " text_embedding, extraction_status) VALUES (?, ?, ?, ?, 0, ?, 'extracted')",
            {storage::new_item_id(), leaf, child, parent, ai::encode_f32_blob(testing::fake_embedding(part, 768))}));
      }
    }
    return ok();
  }),
       "fill");
  pool.close();
  must(master.execute("INSERT INTO zelva_users (id, google_id, email, name) VALUES ('g_1', '1', 'a@b', 'A')"), "user");
  must(master.execute("INSERT INTO zelva_registry (id, display_name, file_name, owner_user_id, is_active)"
                      " VALUES (?, 'Bench', ?, 'g_1', 1)",
                      {id, file}),
       "registry");
}

// A local server on a free port over a private HOME, with the fake model
// server (answering many requests at once) and the 10,000-item store, for
// the whole run.
struct RunningServer {
  std::unique_ptr<testing::FakeModelServer> model;
  std::unique_ptr<server::LocalServer> server;
  std::thread thread;

  RunningServer() {
    const auto data = bench::use_private_home() / "data";
    const storage::DbPool master = must(storage::open_master(data / "master.db"), "master");
    build_store(data, master);
    testing::FakeModelServer::Options model_options;
    model_options.workers = 32;
    model = bench::start_tool_model_server(model_options);
    server = bench::serve_locally(data, master, thread);
  }
  ~RunningServer() {
    model->release_delays();
    server->stop();
    thread.join();
  }
};

RunningServer& running_server() {
  static RunningServer instance;
  return instance;
}

// Sends a header line every 100 ms, reconnecting whenever the server cuts
// it at the request deadline, until `stop`.
void trickle(std::uint16_t port, const std::atomic<bool>& stop) {
  while (!stop) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
      bool open = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
      for (int i = 0; open && !stop; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::string line = "X-Slow-" + std::to_string(i) + ": 1\r\n";
        open = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) > 0;
      }
    }
    ::close(fd);
  }
}

// What clients sending requests one after another saw, over one or more rounds.
struct ClientRun {
  std::vector<double> latencies_ms;  // of the good answers
  std::size_t answered = 0;
  std::size_t failed = 0;
  double seconds = 0;

  // Runs `clients` clients at once, each on a connection of its own sending
  // `body(i)` to /mcp for i from 0 to `requests_each` - 1; an answer counts
  // when `good` says so.
  void round(std::uint16_t port, int clients, int requests_each, std::chrono::seconds read_timeout,
             const std::function<const std::string&(int)>& body,
             const std::function<bool(const Result<platform::HttpResponse>&)>& good) {
    std::mutex mu;
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        const std::string url = testing::loopback_url(port, "/mcp");
        std::vector<double> mine;
        std::size_t bad = 0;
        for (int i = 0; i < requests_each; ++i) {
          const auto sent = Clock::now();
          auto res = post_closing(url, body(i), read_timeout);
          const auto took = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
          if (good(res)) {
            mine.push_back(took);
          } else {
            ++bad;
          }
        }
        std::lock_guard lock(mu);
        latencies_ms.insert(latencies_ms.end(), mine.begin(), mine.end());
        answered += mine.size();
        failed += bad;
      });
    }
    for (auto& t : threads) t.join();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }

  void report(benchmark::State& state) const {
    state.counters["requests_per_s"] = seconds > 0 ? static_cast<double>(answered) / seconds : 0;
    bench::report_percentiles(state, latencies_ms);
    state.counters["failed"] = static_cast<double>(failed);
  }
};

void BM_McpUnderConcurrentClients(benchmark::State& state) {
  constexpr int kFastClients = 7;
  constexpr int kRequestsEach = 200;
  const std::uint16_t port = running_server().server->port();
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";

  ClientRun run;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::thread slow(trickle, port, std::cref(stop));
    run.round(
        port, kFastClients, kRequestsEach, std::chrono::seconds(30), [&](int) -> const std::string& { return body; },
        [](const Result<platform::HttpResponse>& res) { return res.ok() && res->status == 200; });
    stop = true;
    slow.join();
  }
  run.report(state);
}
BENCHMARK(BM_McpUnderConcurrentClients)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server has closed `fd` (looks without waiting).
bool cut_by_server(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// 200 sockets that send nothing and 64 that send a header line every 100 ms,
// each opened again as soon as the server cuts it, until `stop`.
void hostile_sockets(std::uint16_t port, const std::atomic<bool>& stop) {
  std::vector<int> idle(200, -1);
  std::vector<int> slow(64, -1);
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (int tick = 0; !stop; ++tick) {
    for (auto& fd : idle) {
      if (fd >= 0 && !cut_by_server(fd)) continue;
      if (fd >= 0) ::close(fd);
      fd = connect_to(port);
    }
    const std::string line = "X-Slow-" + std::to_string(tick) + ": 1\r\n";
    for (auto& fd : slow) {
      if (fd >= 0 && !cut_by_server(fd)) {
        (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        continue;
      }
      if (fd >= 0) ::close(fd);
      fd = connect_to(port);
      if (fd >= 0) (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (int fd : idle) ::close(fd);
  for (int fd : slow) ::close(fd);
}

// One converse after another, each waiting on a generation that never comes
// (until `stop` releases it).
void converse_waiting(std::uint16_t port, const std::atomic<bool>& stop) {
  const std::string body =
      R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"zelva_converse","arguments":{"question":"garden harvest"}}})";
  const std::string url = testing::loopback_url(port, "/mcp");
  while (!stop) (void)post_closing(url, body, std::chrono::seconds(60));
}

void BM_ToolsUnderHostileLoad(benchmark::State& state) {
  constexpr int kClients = 8;
  constexpr int kRequestsEach = 100;
  const bool hostile = state.range(0) != 0;
  RunningServer& run = running_server();
  const std::uint16_t port = run.server->port();
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  const std::string search =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"zelva_search_memory","arguments":{"query":"garden harvest tomatoes"}}})";
  {
    // The search's kept vectors are read once, before any timing.
    (void)post_closing(testing::loopback_url(port, "/mcp"), search, std::chrono::seconds(60));
  }

  ClientRun clients;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    if (hostile) {
      testing::FakeReply hang;
      hang.delay_before_headers = std::chrono::minutes(10);
      run.model->script("/api/generate", hang, -1);
      load.emplace_back(hostile_sockets, port, std::cref(stop));
      load.emplace_back(converse_waiting, port, std::cref(stop));
      // Timing starts once the converse waits on its generation.
      while (run.model->requests_to("/api/generate").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    clients.round(
        port, kClients, kRequestsEach, std::chrono::seconds(60),
        [&](int i) -> const std::string& { return i % 2 == 0 ? list : search; },
        [](const Result<platform::HttpResponse>& res) {
          return res.ok() && res->status == 200 && res->body.find("\"isError\":true") == std::string::npos;
        });
    stop = true;
    run.model->release_delays();
    for (auto& t : load) t.join();
    run.model->reset();
  }
  clients.report(state);
}
BENCHMARK(BM_ToolsUnderHostileLoad)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Sends a converse call on a connection of its own (closed by the server
// after its reply); the connection, or -1.
int send_converse(std::uint16_t port) {
  const std::string body =
      R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"zelva_converse","arguments":{"question":"garden harvest"}}})";
  const std::string request =
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  const int fd = connect_to(port);
  if (fd >= 0) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  return fd;
}

// Reads until the server closes the connection.
void read_to_end(int fd) {
  char buffer[4096];
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
}

void BM_PingUnderHungConverse(benchmark::State& state) {
  constexpr int kHung = 300;
  constexpr int kPings = 500;
  (void)must(platform::raise_open_file_limit(), "open-file limit");
  RunningServer& run = running_server();
  const std::uint16_t port = run.server->port();
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

  std::vector<double> latencies_ms;
  std::size_t failed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<testing::SilentPeer> hung;
    hung.emplace();
    ai::ModelServer silent;
    silent.base_url = hung->url();
    server::set_tool_model_server(silent);
    std::vector<int> calls;
    for (int i = 0; i < kHung; ++i) calls.push_back(send_converse(port));
    // Every handler of tool calls waits; the other calls are queued.
    if (!hung->wait_for_count("/api/embeddings", server::kWorkHandlers)) {
      state.SkipWithError(
          fmt::format("only {} of the calls reached the model server", hung->request_lines().size()).c_str());
      for (int fd : calls) ::close(fd);
      break;
    }
    state.ResumeTiming();

    const std::string url = testing::loopback_url(port, "/mcp");
    for (int i = 0; i < kPings; ++i) {
      const auto sent = Clock::now();
      auto res = post_closing(url, ping, std::chrono::seconds(60));
      const auto took = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
      if (res.ok() && res->status == 200) {
        latencies_ms.push_back(took);
      } else {
        ++failed;
      }
    }

    state.PauseTiming();
    // The model server goes: every call ends, and the next round starts clean.
    hung.reset();
    for (int fd : calls) {
      if (fd < 0) continue;
      read_to_end(fd);
      ::close(fd);
    }
    server::set_tool_model_server(run.model->model_server());
    state.ResumeTiming();
  }
  bench::report_percentiles(state, latencies_ms);
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_PingUnderHungConverse)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// The local server's MCP endpoint under 8 concurrent clients, one of which
// trickles its request headers slowly: requests answered per second and the
// 99th-percentile latency the seven others see.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

#include "private_home.h"
#include "server/http/local_server.h"
#include "storage/migration.h"

namespace {

using namespace zelva;
using Clock = std::chrono::steady_clock;

// A local server on a free port over a private HOME, for the whole run.
struct RunningServer {
  std::unique_ptr<server::LocalServer> server;
  std::thread thread;

  RunningServer() {
    const auto data = bench::use_private_home() / "data";
    auto master = storage::open_master(data / "master.db");
    if (!master.ok()) std::abort();
    server::LocalServerContext context;
    context.data_dir = data;
    context.master_pool = *master;
    context.api_enabled = std::make_shared<std::atomic<bool>>(true);
    context.mcp_enabled = std::make_shared<std::atomic<bool>>(true);
    context.session = std::make_shared<SessionSlot>();
    server::ServerOptions options;
    options.port = 0;
    auto bound = server::LocalServer::bind(std::move(context), std::move(options));
    if (!bound.ok()) std::abort();
    server = std::move(bound).value();
    thread = std::thread([this] { server->serve(); });
    while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RunningServer() {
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

void BM_McpUnderConcurrentClients(benchmark::State& state) {
  constexpr int kFastClients = 7;
  constexpr int kRequestsEach = 200;
  const std::uint16_t port = running_server().server->port();
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";

  std::vector<double> latencies_ms;
  std::size_t answered = 0;
  std::size_t failed = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::thread slow(trickle, port, std::cref(stop));
    std::mutex mu;
    std::vector<std::thread> clients;
    const auto start = Clock::now();
    for (int c = 0; c < kFastClients; ++c) {
      clients.emplace_back([&] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(std::chrono::seconds(30));
        std::vector<double> mine;
        std::size_t bad = 0;
        for (int i = 0; i < kRequestsEach; ++i) {
          const auto sent = Clock::now();
          auto res = client.Post("/mcp", body, "application/json");
          const auto took = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
          if (res && res->status == 200) {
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
    for (auto& t : clients) t.join();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    slow.join();
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  const auto at = [&](double q) {
    if (latencies_ms.empty()) return 0.0;
    return latencies_ms[std::min(latencies_ms.size() - 1, static_cast<std::size_t>(q * latencies_ms.size()))];
  };
  state.counters["requests_per_s"] = seconds > 0 ? static_cast<double>(answered) / seconds : 0;
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_McpUnderConcurrentClients)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// What the benchmarks share: the words of their stored texts, the end of a
// set-up that fails, the fake model server the tools call, and the p50/p99
// of timed calls.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_model_server.h"
#include "platform/result.h"
#include "server/http/local_server.h"
#include "server/tools/model_server_address.h"
#include "storage/app_state.h"
#include "support/http_exchange.h"

namespace zelva::bench {

// The words the stored texts are made of.
inline const char* const kWords[] = {"garden", "harvest", "tomatoes", "meeting", "budget",  "travel", "family",
                                     "doctor", "invoice", "project",  "review",  "weekend", "summer", "recipe",
                                     "school", "music",   "river",    "train",   "letter",  "market"};

// A set-up that fails ends the run: its figures would mean nothing.
[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "bench setup failed: %s\n", what.c_str());
  std::abort();
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r.ok()) die(std::string(what) + ": " + r.error());
  return std::move(r).value();
}

inline void must(const Status& s, const char* what) {
  if (!s.ok()) die(std::string(what) + ": " + s.error());
}

// The fake model server of the tests on a free loopback port, made the one
// the tools call.
inline std::unique_ptr<testing::FakeModelServer> start_tool_model_server(
    testing::FakeModelServer::Options options = {}) {
  auto model = std::make_unique<testing::FakeModelServer>(options);
  server::set_tool_model_server(model->model_server());
  return model;
}

// A local server on a free loopback port over `data_dir`, with one person
// signed in (tool calls are answered only then), serving on `thread` and
// running when this returns.
inline std::unique_ptr<server::LocalServer> serve_locally(const std::filesystem::path& data_dir,
                                                          const storage::DbPool& master, std::thread& thread) {
  server::LocalServerContext context;
  context.data_dir = data_dir;
  context.master_pool = master;
  context.api_enabled = std::make_shared<std::atomic<bool>>(true);
  context.mcp_enabled = std::make_shared<std::atomic<bool>>(true);
  context.session = std::make_shared<SessionSlot>();
  context.session->set(storage::SessionUser{"g_1", "1", "a@b", "A", false});
  server::ServerOptions options;
  options.port = 0;
  std::unique_ptr<server::LocalServer> running =
      must(server::LocalServer::bind(std::move(context), std::move(options)), "bind");
  thread = std::thread([server = running.get()] { server->serve(); });
  while (!running->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return running;
}

// POSTs `json` to `url` on a connection of its own, closed after the reply.
inline Result<platform::HttpResponse> post_closing(const std::string& url, const std::string& json,
                                                   std::chrono::seconds timeout) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}, {"Connection", "close"}};
  request.body = json;
  return testing::http_send(std::move(request), {.timeout = timeout});
}

// Sets the p50_ms and p99_ms counters of `state` from timings in milliseconds.
inline void report_percentiles(benchmark::State& state, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) {
    if (ms.empty()) return 0.0;
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
  };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
}

}  // namespace zelva::bench

// Cost of reaching an encrypted store: opening a pool on an existing keyed file
// and running one query, against one query on a pool that is already open.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "platform/credential_store.h"
#include "storage/database_key.h"
#include "storage/db_pool.h"

namespace {

using namespace zelva;

// A private HOME and an in-memory credential store for the whole run.
class InMemoryStore final : public platform::CredentialStore {
 public:
  Result<std::optional<std::string>> get(const std::string&, const std::string&) override {
    return std::optional<std::string>{};
  }
  Status set(const std::string&, const std::string&, const std::string&) override { return ok(); }
  Result<bool> remove(const std::string&, const std::string&) override { return false; }
};

std::filesystem::path prepare() {
  static std::filesystem::path path = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "zelva-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    ::setenv("HOME", dir.c_str(), 1);
    for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) ::unsetenv(v);
    platform::set_credential_store(std::make_shared<InMemoryStore>());
    auto p = std::filesystem::path(dir) / "bench.db";
    auto pool = storage::open_encrypted_pool(p, 1);
    if (!pool.ok() || !pool->execute("CREATE TABLE IF NOT EXISTS t (x)").ok() ||
        !pool->execute("INSERT INTO t VALUES (1)").ok()) {
      std::abort();
    }
    return p;
  }();
  return path;
}

void BM_OpenPoolAndQuery(benchmark::State& state) {
  const auto path = prepare();
  for (auto _ : state) {
    auto pool = storage::open_encrypted_pool(path, 5);
    auto rows = pool->query("SELECT count(*) FROM t");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_OpenPoolAndQuery)->Unit(benchmark::kMillisecond);

void BM_QueryOnOpenPool(benchmark::State& state) {
  const auto path = prepare();
  auto pool = storage::open_encrypted_pool(path, 5);
  for (auto _ : state) {
    auto rows = pool->query("SELECT count(*) FROM t");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_QueryOnOpenPool)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

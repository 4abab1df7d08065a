// Cost of reaching an encrypted store: opening a pool on an existing keyed file
// and running one query, against one query on a pool that is already open.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "private_home.h"
#include "storage/database_key.h"
#include "storage/db_pool.h"

namespace {

using namespace zelva;

std::filesystem::path prepare() {
  static std::filesystem::path path = [] {
    auto p = bench::use_private_home() / "bench.db";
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

// Cost of ranking stored 768-dimension embeddings against one query with the
// routing cosine: over vectors already in memory, and over stored BLOBs that
// are decoded first (what a scan of the embedding column does).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "ai/cosine_routing.h"

namespace {

// Length of the query and of every stored vector.
constexpr std::size_t kDimension = 768;

// Each component is drawn from a standard normal, so results depend only on the generator's seed.
std::vector<float> random_vector(std::mt19937& rng) {
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(kDimension);
  for (float& x : v) x = dist(rng);
  return v;
}

void BM_RoutingCosine(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  // A fixed seed gives the same query and stored vectors on every run, so timings compare across
  // runs.
  std::mt19937 rng(42);
  const std::vector<float> query = random_vector(rng);
  std::vector<std::vector<float>> stored;
  stored.reserve(count);
  for (std::size_t i = 0; i < count; ++i) stored.push_back(random_vector(rng));

  for (auto _ : state) {
    // Starts below -1, so the first score above -2 replaces it.
    float best = -2.0f;
    std::size_t best_index = 0;
    for (std::size_t i = 0; i < stored.size(); ++i) {
      const float score = zelva::ai::routing_cosine(query, stored[i]);
      if (score > best) {
        best = score;
        best_index = i;
      }
    }
    // Keeps the ranking from being optimized away, since its result is otherwise unused.
    benchmark::DoNotOptimize(best);
    benchmark::DoNotOptimize(best_index);
  }
  // Counts vectors scored, so the reported rate is vectors per second: 10,000 vectors over 50
  // iterations gives 500,000 items.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

// Encoding happens before timing; each timed pass decodes every blob into a new vector before
// scoring it, so the gap to BM_RoutingCosine is the decode cost.
void BM_DecodeAndRoutingCosine(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::mt19937 rng(7);
  const std::vector<float> query = random_vector(rng);
  std::vector<std::vector<std::uint8_t>> blobs;
  blobs.reserve(count);
  for (std::size_t i = 0; i < count; ++i) blobs.push_back(zelva::ai::encode_f32_blob(random_vector(rng)));

  for (auto _ : state) {
    float best = -2.0f;
    for (const auto& blob : blobs) {
      const std::vector<float> v = zelva::ai::decode_f32_blob(blob);
      const float score = zelva::ai::routing_cosine(query, v);
      if (score > best) best = score;
    }
    benchmark::DoNotOptimize(best);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

// Each Arg becomes state.range(0), the number of stored vectors.
BENCHMARK(BM_RoutingCosine)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAndRoutingCosine)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

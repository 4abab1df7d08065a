#include "ai/cosine_routing.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace zelva::ai {

std::vector<std::uint8_t> encode_f32_blob(std::span<const float> vector) {
  std::vector<std::uint8_t> out;
  out.reserve(vector.size() * 4);
  for (float f : vector) {
    const auto bits = std::bit_cast<std::uint32_t>(f);
    out.push_back(static_cast<std::uint8_t>(bits));
    out.push_back(static_cast<std::uint8_t>(bits >> 8));
    out.push_back(static_cast<std::uint8_t>(bits >> 16));
    out.push_back(static_cast<std::uint8_t>(bits >> 24));
  }
  return out;
}

std::vector<float> decode_f32_blob(std::span<const std::uint8_t> blob) {
  if (blob.size() % 4 != 0) return {};
  std::vector<float> out(blob.size() / 4);
  if constexpr (std::endian::native == std::endian::little) {
    if (!blob.empty()) std::memcpy(out.data(), blob.data(), blob.size());
    return out;
  }
  for (std::size_t i = 0; i < blob.size(); i += 4) {
    const std::uint32_t bits = static_cast<std::uint32_t>(blob[i]) | (static_cast<std::uint32_t>(blob[i + 1]) << 8) |
                               (static_cast<std::uint32_t>(blob[i + 2]) << 16) |
                               (static_cast<std::uint32_t>(blob[i + 3]) << 24);
    out[i / 4] = std::bit_cast<float>(bits);
  }
  return out;
}

float routing_cosine(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) return 0.0f;
  float dot = 0.0f;
  float sum_a = 0.0f;
  float sum_b = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Each product is rounded to float before it is added: no contraction.
    dot += a[i] * b[i];
    sum_a += a[i] * a[i];
    sum_b += b[i] * b[i];
  }
  // A sum of squares beyond the range of a float is summed again in double.
  const float norm_a = std::isfinite(sum_a) && sum_a > 0.0f ? std::sqrt(sum_a) : routing_norm(a);
  const float norm_b = std::isfinite(sum_b) && sum_b > 0.0f ? std::sqrt(sum_b) : routing_norm(b);
  return routing_cosine_of(dot, norm_a, norm_b);
}

float routing_norm(std::span<const float> v) {
  float sum = 0.0f;
  for (const float x : v) sum += x * x;
  if (std::isfinite(sum) && sum > 0.0f) return std::sqrt(sum);
  // Beyond the range of a float (a vector scaled far up), or below it: in double.
  double wide = 0.0;
  for (const float x : v) wide += static_cast<double>(x) * static_cast<double>(x);
  return static_cast<float>(std::sqrt(wide));
}

namespace {

using Lanes = float __attribute__((vector_size(kDotLanes * sizeof(float))));

// The dots of `N` consecutive blocks, their sums side by side so that one
// block's additions need not wait for the last one's.
template <std::size_t N>
[[gnu::always_inline]] inline void dots_of_blocks(std::span<const float> query, const float* blocks, float* dots) {
  const std::size_t stride = query.size() * kDotLanes;
  Lanes sums[N] = {};
  for (std::size_t i = 0; i < query.size(); ++i) {
    const float q = query[i];
    for (std::size_t b = 0; b < N; ++b) {
      Lanes values;
      std::memcpy(&values, blocks + b * stride + i * kDotLanes, sizeof values);
      const Lanes product = values * q;
      sums[b] = sums[b] + product;
    }
  }
  for (std::size_t b = 0; b < N; ++b) std::memcpy(dots + b * kDotLanes, &sums[b], sizeof(Lanes));
}

// Compiled twice, the loader picking the AVX2 form where the processor has
// it: the same multiplications and additions (no fused multiply-add), in
// wider registers. (A build under TSan has the plain form only.)
#ifdef ZELVA_NO_TARGET_CLONES
#define ZELVA_DOTS_CLONES
#else
#define ZELVA_DOTS_CLONES [[gnu::target_clones("avx2", "default")]]
#endif
ZELVA_DOTS_CLONES void dots_of_all(std::span<const float> query, const float* blocks, std::size_t block_count,
                                   float* dots) {
  constexpr std::size_t kSideBySide = 4;
  const std::size_t stride = query.size() * kDotLanes;
  std::size_t b = 0;
  for (; b + kSideBySide <= block_count; b += kSideBySide) {
    dots_of_blocks<kSideBySide>(query, blocks + b * stride, dots + b * kDotLanes);
  }
  for (; b < block_count; ++b) dots_of_blocks<1>(query, blocks + b * stride, dots + b * kDotLanes);
}

}  // namespace

void routing_dots(std::span<const float> query, const float* blocks, std::size_t block_count, float* dots) {
  if (query.empty() || block_count == 0) {
    std::fill(dots, dots + block_count * kDotLanes, 0.0f);
    return;
  }
  dots_of_all(query, blocks, block_count, dots);
}

float routing_cosine_of(float dot, float norm_a, float norm_b) {
  if (norm_a == 0.0f || norm_b == 0.0f) return 0.0f;
  const float denominator = norm_a * norm_b;
  const float cosine =
      std::isfinite(denominator)
          ? dot / denominator
          : static_cast<float>(static_cast<double>(dot) / (static_cast<double>(norm_a) * static_cast<double>(norm_b)));
  return std::isfinite(cosine) ? cosine : 0.0f;
}

}  // namespace zelva::ai

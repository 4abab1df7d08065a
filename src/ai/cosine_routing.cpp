#include "ai/cosine_routing.h"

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
    const std::uint32_t bits = static_cast<std::uint32_t>(blob[i]) |
                               (static_cast<std::uint32_t>(blob[i + 1]) << 8) |
                               (static_cast<std::uint32_t>(blob[i + 2]) << 16) |
                               (static_cast<std::uint32_t>(blob[i + 3]) << 24);
    out[i / 4] = std::bit_cast<float>(bits);
  }
  return out;
}

float routing_cosine(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) return 0.0f;
  float dot = 0.0f;
  float norm_a = 0.0f;
  float norm_b = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Each product is rounded to float before it is added: no contraction.
    dot += a[i] * b[i];
    norm_a += a[i] * a[i];
    norm_b += b[i] * b[i];
  }
  if (norm_a == 0.0f || norm_b == 0.0f) return 0.0f;
  return dot / (std::sqrt(norm_a) * std::sqrt(norm_b));
}

float routing_sum_of_squares(std::span<const float> v) {
  float sum = 0.0f;
  for (const float x : v) sum += x * x;
  return sum;
}

void routing_dots(std::span<const float> query, const float* block, float* dots) {
  // Eight lanes side by side, each its own sum in element order: the same
  // roundings as routing_cosine's dot product, one vector per lane.
  using Lanes = float __attribute__((vector_size(kDotLanes * sizeof(float))));
  Lanes sum = {};
  for (std::size_t i = 0; i < query.size(); ++i) {
    Lanes values;
    std::memcpy(&values, block + i * kDotLanes, sizeof values);
    const Lanes product = values * query[i];
    sum = sum + product;
  }
  std::memcpy(dots, &sum, sizeof sum);
}

float routing_cosine_of(float dot, float sum_a, float sum_b) {
  if (sum_a == 0.0f || sum_b == 0.0f) return 0.0f;
  return dot / (std::sqrt(sum_a) * std::sqrt(sum_b));
}

}  // namespace zelva::ai

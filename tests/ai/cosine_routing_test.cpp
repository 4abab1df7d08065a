// Embedding blobs and the routing cosine, with exact 32-bit results.
#include "ai/cosine_routing.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace zelva::ai {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Vec = std::vector<float>;

TEST(EmbeddingBlob, IsLittleEndianFloatsWithoutHeader) {
  const Bytes bytes = {0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0xc0};  // 1.0, -2.0
  EXPECT_EQ(decode_f32_blob(bytes), (Vec{1.0f, -2.0f}));
  EXPECT_EQ(encode_f32_blob(Vec{1.0f, -2.0f}), bytes);
  EXPECT_TRUE(encode_f32_blob(Vec{}).empty());
  EXPECT_TRUE(decode_f32_blob(Bytes{}).empty());
}

TEST(EmbeddingBlob, LengthNotAMultipleOfFourIsUnusableAsAWhole) {
  for (std::size_t n : {1u, 2u, 3u, 5u, 6u, 7u, 3073u}) {
    EXPECT_TRUE(decode_f32_blob(Bytes(n, 0x3f)).empty()) << n << " bytes";
  }
}

TEST(EmbeddingBlob, RoundTripKeepsEveryBit) {
  const Vec v = {0.0f, -0.0f, 1e-45f, 3.4028235e38f, -1.17549435e-38f, 0.1f, std::numeric_limits<float>::infinity()};
  const Vec back = decode_f32_blob(encode_f32_blob(v));
  ASSERT_EQ(back.size(), v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(back[i]), std::bit_cast<std::uint32_t>(v[i])) << i;
  }
}

TEST(RoutingCosine, ExactValues) {
  struct Case {
    Vec a, b;
    float expected;
  };
  const Vec long_a(768, 0.5f);
  const Vec long_b(767, 0.5f);
  for (const Case& c : std::vector<Case>{
           {{3, 4}, {3, 4}, 1.0f},
           {{1, 2, 3}, {1, 2, 3}, 0x1.fffffep-1f},  // 14 / (sqrt(14) * sqrt(14)) in floats
           {{3, 4}, {-3, -4}, -1.0f},
           {{1, 0}, {0, 1}, 0.0f},
           {{0.1f, 0.2f, 0.3f}, {0.3f, 0.2f, 0.1f}, 0x1.6db6d8p-1f},
           {{0.6f, -0.8f, 0.0f}, {0.28f, 0.96f, 0.5f}, -0x1.12c49ep-1f},
           {long_a, long_b, 0.0f},
           {{0, 0, 0}, {1, 2, 3}, 0.0f},
           {{1, 2, 3}, {0, 0, 0}, 0.0f},
           {{}, {}, 0.0f},
       }) {
    EXPECT_EQ(routing_cosine(c.a, c.b), c.expected) << c.a.size() << " vs " << c.b.size();
  }
}

TEST(RoutingCosine, SelfSimilarityOfALongVectorIsOneWithinFloatError) {
  Vec v(768);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 17) * 0.37f - 2.9f;
  EXPECT_NEAR(routing_cosine(v, v), 1.0f, 1e-6f);
  Vec neg = v;
  for (float& x : neg) x = -x;
  EXPECT_NEAR(routing_cosine(v, neg), -1.0f, 1e-6f);
}

// Blocks of eight vectors ranked at once give, lane by lane, bit for bit the
// cosine of the one-at-a-time loop: long vectors of mixed magnitudes (where
// the order of additions shows in the last bits), zero vectors, odd lengths,
// and block counts that are and are not whole groups of those summed side by
// side.
TEST(RoutingCosine, LanesRankedAtOnceMatchTheOneAtATimeLoopBitForBit) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> small(-1.0f, 1.0f);
  std::uniform_real_distribution<float> scale(-20.0f, 20.0f);
  for (const std::size_t dim : {1u, 3u, 768u, 1001u}) {
    for (const std::size_t block_count : {1u, 4u, 7u, 9u}) {
      Vec query(dim);
      for (auto& x : query) x = small(gen) * std::exp2(scale(gen));
      const std::size_t count = block_count * kDotLanes;
      std::vector<Vec> vectors(count, Vec(dim));
      for (std::size_t v = 0; v < count; ++v) {
        for (auto& x : vectors[v]) x = (v % 11 == 3) ? 0.0f : small(gen) * std::exp2(scale(gen) / 4);
      }
      Vec blocks(dim * count);
      for (std::size_t v = 0; v < count; ++v) {
        const std::size_t b = v / kDotLanes, lane = v % kDotLanes;
        for (std::size_t i = 0; i < dim; ++i) blocks[(b * dim + i) * kDotLanes + lane] = vectors[v][i];
      }
      std::vector<float> dots(count, -1.0f);
      routing_dots(query, blocks.data(), block_count, dots.data());
      const float query_norm = routing_norm(query);
      for (std::size_t v = 0; v < count; ++v) {
        const float batched = routing_cosine_of(dots[v], query_norm, routing_norm(vectors[v]));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(batched),
                  std::bit_cast<std::uint32_t>(routing_cosine(query, vectors[v])))
            << "dim " << dim << " blocks " << block_count << " vector " << v;
        if (v % 11 == 3) {
          EXPECT_EQ(batched, 0.0f);
        }
      }
    }
  }
}

// A vector that cannot be compared (an element beyond float range, one that
// is not a number) never scores, and so never passes a threshold; one scaled
// far up scores as the one it was scaled from.
TEST(RoutingCosine, UnusableVectorsNeverScoreAndHugeOnesScoreAsTheirDirection) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Vec query = {0.6f, 0.8f, 0.0f};
  struct Case {
    const char* what;
    Vec stored;
    float expected;
  };
  const Case cases[] = {
      {"an infinite element", {inf, 1.0f, 0.0f}, 0.0f},
      {"a negative infinite element", {0.6f, -inf, 0.0f}, 0.0f},
      {"not a number", {nan, 0.8f, 0.0f}, 0.0f},
      {"scaled by 1e20", {0.6e20f, 0.8e20f, 0.0f}, 1.0f},
      {"elements near the float limit", {3e38f, 3e38f, 0.0f}, 0.0f},  // its norm is beyond float range
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const float score = routing_cosine(query, c.stored);
    EXPECT_TRUE(std::isfinite(score));
    EXPECT_NEAR(score, c.expected, 1e-6f);
    // The batched form agrees, bit for bit.
    Vec block(c.stored.size() * kDotLanes, 0.0f);
    for (std::size_t i = 0; i < c.stored.size(); ++i) block[i * kDotLanes] = c.stored[i];
    std::vector<float> dots(kDotLanes);
    routing_dots(query, block.data(), 1, dots.data());
    EXPECT_EQ(std::bit_cast<std::uint32_t>(routing_cosine_of(dots[0], routing_norm(query), routing_norm(c.stored))),
              std::bit_cast<std::uint32_t>(score));
  }
}

}  // namespace
}  // namespace zelva::ai

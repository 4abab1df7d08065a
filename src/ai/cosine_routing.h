// Embedding vectors: their storage form and the cosine of the group routing.
//
// A vector is stored as a BLOB of its 32-bit floats, each as four little-endian
// bytes, with no header. The cosine is computed in exact 32-bit arithmetic, in
// element order, without fused multiply-add (this file is compiled with
// -ffp-contract=off), so a score is the same on every machine; only where a
// sum of squares or the product of the norms goes beyond the range of a float
// (a vector scaled far up) is it taken again in 64-bit. A vector with an
// element that is not finite, and any score that is not, scores 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zelva::ai {

// The BLOB of `vector`: four little-endian bytes per element.
std::vector<std::uint8_t> encode_f32_blob(std::span<const float> vector);

// The vector of `blob`. A blob whose length is not a multiple of four is
// unusable as a whole and reads as the empty vector; this never fails.
std::vector<float> decode_f32_blob(std::span<const std::uint8_t> blob);

// Cosine similarity of `a` and `b` in 32-bit floats: 0 when their lengths
// differ, either has a zero norm, or the score is not finite. One pass (two
// for a vector whose sum of squares leaves the range of a float), no allocation.
float routing_cosine(std::span<const float> a, std::span<const float> b);

// The parts of routing_cosine for ranking many vectors against one: the sums
// are those routing_cosine accumulates, so routing_cosine_of(dot, norm of a,
// norm of b) is bit for bit routing_cosine(a, b).
inline constexpr std::size_t kDotLanes = 8;

// A vector's norm: the root of its sum of squares, summed in element order
// from 0 upward in 32-bit floats, or in double when that sum leaves the range
// of a float (so that no vector scaled far up overflows it); not finite when
// an element is not, or when the norm itself is beyond the range of a float.
float routing_norm(std::span<const float> v);

// The dot products of `query` with `block_count` blocks of kDotLanes vectors
// of its length, each block interleaved (element i of lane j of block b at
// blocks[(b * query.size() + i) * kDotLanes + j]) and the blocks one after
// another, written to dots[0 .. block_count * kDotLanes), each summed in
// element order. Several blocks are summed side by side, and where the
// processor has wider registers they are used: each lane still adds its own
// products one by one, so the sums are those of the one-at-a-time loop.
void routing_dots(std::span<const float> query, const float* blocks, std::size_t block_count, float* dots);

// The cosine from a dot product and the two norms (the product of the norms
// taken in double when it leaves the range of a float): 0 when either norm is
// 0 or the quotient is not finite.
float routing_cosine_of(float dot, float norm_a, float norm_b);

}  // namespace zelva::ai

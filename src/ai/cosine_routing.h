// Embedding vectors: their storage form and the cosine of the group routing.
//
// A vector is stored as a BLOB of its 32-bit floats, each as four little-endian
// bytes, with no header. The cosine is computed in exact 32-bit arithmetic, in
// element order, without fused multiply-add (this file is compiled with
// -ffp-contract=off), so a score is the same on every machine.
#pragma once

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
// differ or either has a zero norm. One pass, no allocation.
float routing_cosine(std::span<const float> a, std::span<const float> b);

}  // namespace zelva::ai

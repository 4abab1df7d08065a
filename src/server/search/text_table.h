// Texts kept for many rows without a memory allocation of their own each:
// a TextArena copies texts into large blocks that never move, and a
// TextIndex numbers texts densely and finds them again, in one flat table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace zelva::server {

// Copies of texts, in blocks that stay where they are until the arena goes:
// a kept text stays valid as long as the arena (or the arena that took its
// blocks) lives, whatever is kept after it.
class TextArena {
 public:
  TextArena() = default;
  // A moved arena is left empty (its room goes with its blocks).
  TextArena(TextArena&& other) noexcept { *this = std::move(other); }
  TextArena& operator=(TextArena&& other) noexcept;
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;
  ~TextArena() = default;

  // A copy of `text`, kept here.
  std::string_view keep(std::string_view text);
  // Takes every block of `other`: its texts are kept here from now on.
  void take(TextArena&& other);
  // The bytes of every text kept.
  std::size_t bytes() const { return bytes_; }

 private:
  static constexpr std::size_t kBlockBytes = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* at_ = nullptr;
  std::size_t left_ = 0;
  std::size_t bytes_ = 0;
};

// Texts numbered densely in the order they were first added (0, 1, 2, …).
// The texts themselves are not copied: each must stay valid while the index
// holds it (a TextArena's, for instance).
class TextIndex {
 public:
  static constexpr std::uint32_t kNone = static_cast<std::uint32_t>(-1);

  // Room for `count` texts without growing.
  void reserve(std::size_t count);
  // The number of `text`, numbered now when it is new; whether it was new.
  std::pair<std::uint32_t, bool> add(std::string_view text);
  // The number of `text`, kNone when it was never added.
  std::uint32_t find(std::string_view text) const;
  std::string_view text(std::uint32_t number) const { return texts_[number]; }
  std::size_t size() const { return texts_.size(); }

 private:
  void grow(std::size_t slots);

  std::vector<std::string_view> texts_;
  std::vector<std::uint32_t> slots_;  // a text's number, or kNone; a power of two of them
};

}  // namespace zelva::server

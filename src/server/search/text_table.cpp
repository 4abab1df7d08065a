/*
 * Implements the arena's bump copying into fixed blocks and the index's open-addressing table. The
 * table's slots hold numbers into texts_ and are probed linearly from each text's hash.
 */
#include "server/search/text_table.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

namespace zelva::server {

TextArena& TextArena::operator=(TextArena&& other) noexcept {
  if (this == &other) return *this;
  // Moving into an arena drops that arena's own blocks, so any text it kept before becomes
  // invalid.
  blocks_ = std::move(other.blocks_);
  at_ = std::exchange(other.at_, nullptr);
  left_ = std::exchange(other.left_, 0);
  bytes_ = std::exchange(other.bytes_, 0);
  other.blocks_.clear();
  return *this;
}

std::string_view TextArena::keep(std::string_view text) {
  if (text.empty()) return {};
  // A text longer than a block gets a block of its own size, and the room left in the previous
  // block is abandoned.
  if (text.size() > left_) {
    const std::size_t size = std::max(kBlockBytes, text.size());
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    at_ = blocks_.back().get();
    left_ = size;
  }
  std::memcpy(at_, text.data(), text.size());
  const std::string_view kept(at_, text.size());
  at_ += text.size();
  left_ -= text.size();
  bytes_ += text.size();
  return kept;
}

void TextArena::take(TextArena&& other) {
  // The other's last block goes before this one's: this one's room stays in use.
  blocks_.insert(blocks_.end() - (blocks_.empty() ? 0 : 1), std::make_move_iterator(other.blocks_.begin()),
                 std::make_move_iterator(other.blocks_.end()));
  bytes_ += std::exchange(other.bytes_, 0);
  other.blocks_.clear();
  other.at_ = nullptr;
  other.left_ = 0;
}

void TextIndex::reserve(std::size_t count) {
  texts_.reserve(count);
  // The smallest power of two, at least 16, that holds twice count: 20 texts give 64 slots.
  std::size_t slots = 16;
  while (slots < count * 2) slots *= 2;
  if (slots > slots_.size()) grow(slots);
}

void TextIndex::grow(std::size_t slots) {
  // Every text is placed again, because a text's slot depends on the mask, which changes with the
  // size.
  slots_.assign(slots, kNone);
  const std::size_t mask = slots - 1;
  for (std::uint32_t number = 0; number < texts_.size(); ++number) {
    std::size_t at = std::hash<std::string_view>{}(texts_[number]) & mask;
    while (slots_[at] != kNone) at = (at + 1) & mask;
    slots_[at] = number;
  }
}

std::pair<std::uint32_t, bool> TextIndex::add(std::string_view text) {
  // Keeps the table at most half full: a ninth text in 16 slots gives 18 > 16, so the table grows
  // to 32 before probing.
  if ((texts_.size() + 1) * 2 > slots_.size()) grow(std::max<std::size_t>(16, slots_.size() * 2));
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = std::hash<std::string_view>{}(text)&mask;
  while (slots_[at] != kNone) {
    if (texts_[slots_[at]] == text) return {slots_[at], false};
    at = (at + 1) & mask;
  }
  const auto number = static_cast<std::uint32_t>(texts_.size());
  slots_[at] = number;
  texts_.push_back(text);
  return {number, true};
}

std::uint32_t TextIndex::find(std::string_view text) const {
  // Nothing has been added yet, so there is no mask to probe with.
  if (slots_.empty()) return kNone;
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = std::hash<std::string_view>{}(text)&mask;
  while (slots_[at] != kNone) {
    if (texts_[slots_[at]] == text) return slots_[at];
    at = (at + 1) & mask;
  }
  return kNone;
}

}  // namespace zelva::server

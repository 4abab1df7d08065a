// The default window icon: 32 x 32 RGBA pixels (4,096 bytes) built into the
// program: a green shell-like disk with a lighter rim on a transparent ground.
#pragma once

#include <array>
#include <cstdint>

namespace zelva::platform::gtk {

inline constexpr int kIconSize = 32;

constexpr std::array<std::uint8_t, kIconSize * kIconSize * 4> make_window_icon() {
  std::array<std::uint8_t, kIconSize * kIconSize * 4> px{};
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      const int dx = 2 * x - 31, dy = 2 * y - 31;  // twice the offset from the centre
      const int d2 = dx * dx + dy * dy;            // 4 * squared distance
      std::uint8_t* p = &px[static_cast<std::size_t>(y * kIconSize + x) * 4];
      if (d2 > 30 * 30) continue;  // outside: transparent
      const bool rim = d2 > 25 * 25;
      const bool plate = ((x / 6) + (y / 6)) % 2 == 0;
      p[0] = rim ? 0x9c : (plate ? 0x2f : 0x24);
      p[1] = rim ? 0xe0 : (plate ? 0x9e : 0x84);
      p[2] = rim ? 0xb8 : (plate ? 0x7a : 0x66);
      p[3] = 0xff;
    }
  }
  return px;
}

inline constexpr auto kWindowIcon = make_window_icon();
static_assert(kWindowIcon.size() == 4096);

}  // namespace zelva::platform::gtk

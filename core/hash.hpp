// core/hash.hpp: a fast hash for short keys (object member names), for small open-addressing tables.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace vorka {

// Eight bytes per multiply; the final fold brings the high bits down, as a slot is picked by
// the low ones.
inline std::uint64_t key_hash(std::string_view key) noexcept {
  std::uint64_t h = key.size() * 0x9e3779b97f4a7c15ull;
  const char* p = key.data();
  std::size_t n = key.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xff51afd7ed558ccdull;
    h ^= h >> 29;
  }
  if (n) {
    std::uint64_t w = 0;
    for (std::size_t i = 0; i < n; ++i) w |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    h = (h ^ w) * 0xff51afd7ed558ccdull;
  }
  return h ^ (h >> 32);
}

}  // namespace vorka

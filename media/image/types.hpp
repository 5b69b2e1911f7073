// media/image/types.hpp: the raster image record, its pixel formats and checked sizes.
#pragma once

#include "core/error.hpp"
#include "core/huge_pages.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace vorka::media {

// Leaves new elements uninitialised, so a decoder's buffer costs no memory until written; a big
// buffer gets huge pages, as an image result is written whole right after it is allocated.
template <class T>
struct UninitAllocator : HugePageAllocator<T> {
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
using ByteBuf = std::vector<std::uint8_t, UninitAllocator<std::uint8_t>>;

enum class PixelFormat : std::uint8_t { gray = 0, rgb = 1, rgba = 2, hsv = 3, lab = 4 };

constexpr unsigned bytes_per_pixel(PixelFormat f) noexcept {
  return f == PixelFormat::gray ? 1 : f == PixelFormat::rgba ? 4 : 3;
}
constexpr unsigned color_channels(PixelFormat f) noexcept { return f == PixelFormat::gray ? 1 : 3; }
const char* format_name(PixelFormat f) noexcept;

struct Image {
  ByteBuf data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelFormat format = PixelFormat::gray;
};

// a × b × c as a byte count; MemoryError (std::bad_alloc) when it cannot be addressed.
std::size_t checked_size(std::uint64_t a, std::uint64_t b, std::uint64_t c);
// a × b × c, or UINT64_MAX when the product overflows: a size no buffer can hold.
std::uint64_t saturating_size(std::uint64_t a, std::uint64_t b, std::uint64_t c) noexcept;

// An image of the given size whose bytes are all zero (MemoryError when it cannot exist).
Image make_image(std::uint32_t w, std::uint32_t h, PixelFormat f);
// The same without writing the bytes, for results that fill every byte.
Image make_image_uninit(std::uint32_t w, std::uint32_t h, PixelFormat f);

// Fails before reading when the buffer is shorter than the dimensions need.
void require_full(const Image& im);
void require_bytes(const Image& im, std::uint64_t needed);
[[noreturn]] void short_buffer();
void require_gray(const Image& im);
void require_rgb(const Image& im);

[[noreturn]] inline void value_error(std::string msg) { throw Error(ErrorKind::value, std::move(msg)); }

// Stores a computed number in a byte: rounded half away from zero, clamped (NaN gives 0).
inline std::uint8_t round_byte(double v) noexcept {
  if (!(v > 0)) return 0;
  if (v >= 255) return 255;
  // v - r is exact for 0 <= r <= v < r + 1, so this is round half away from zero without libm
  auto r = static_cast<std::uint8_t>(v);
  return static_cast<std::uint8_t>(r + (v - r >= 0.5));
}
// Clamped and truncated toward zero.
inline std::uint8_t trunc_byte(double v) noexcept {
  if (!(v > 0)) return 0;
  if (v >= 255) return 255;
  return static_cast<std::uint8_t>(v);
}

}  // namespace vorka::media

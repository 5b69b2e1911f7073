// media/image/types.cpp: checked sizes, image construction and the shared input checks.
#include "media/image/types.hpp"

#include <cstdint>
#include <cstring>
#include <limits>

namespace vorka::media {

const char* format_name(PixelFormat f) noexcept {
  switch (f) {
    case PixelFormat::gray: return "Gray";
    case PixelFormat::rgb: return "Rgb";
    case PixelFormat::rgba: return "Rgba";
    case PixelFormat::hsv: return "Hsv";
    case PixelFormat::lab: return "Lab";
  }
  return "Gray";
}

std::uint64_t saturating_size(std::uint64_t a, std::uint64_t b, std::uint64_t c) noexcept {
  std::uint64_t ab, abc;
  // Two 32-bit dimensions always fit in ab, so for an image only the factor c can overflow. An
  // overflowing a × b gives UINT64_MAX even when c is 0.
  if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) return UINT64_MAX;
  return abc;
}

std::size_t checked_size(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  std::uint64_t n = saturating_size(a, b, c);
  // A saturated UINT64_MAX also exceeds this limit, so overflow and a merely unaddressable size
  // fail in the same test.
  if (n > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) throw std::bad_alloc();
  return static_cast<std::size_t>(n);
}

Image make_image_uninit(std::uint32_t w, std::uint32_t h, PixelFormat f) {
  Image im;
  // UninitAllocator default-initialises the new bytes, so their values are indeterminate until the
  // caller writes them.
  im.data.resize(checked_size(w, h, bytes_per_pixel(f)));
  im.width = w;
  im.height = h;
  im.format = f;
  return im;
}

Image make_image(std::uint32_t w, std::uint32_t h, PixelFormat f) {
  Image im = make_image_uninit(w, h, f);
  // An empty vector's data() may be null, which memset must not receive even for zero bytes.
  if (!im.data.empty()) std::memset(im.data.data(), 0, im.data.size());
  return im;
}

void short_buffer() { value_error("image data is shorter than its dimensions need"); }

void require_bytes(const Image& im, std::uint64_t needed) {
  if (im.data.size() < needed) short_buffer();
}

void require_full(const Image& im) {
  // Saturating instead of checked_size makes overflowing dimensions a value error, not
  // std::bad_alloc. A 4 × 2 rgb image needs 24 bytes; a longer buffer passes.
  require_bytes(im, saturating_size(im.width, im.height, bytes_per_pixel(im.format)));
}

void require_gray(const Image& im) {
  if (im.format != PixelFormat::gray) value_error("input must be grayscale");
}

void require_rgb(const Image& im) {
  if (im.format != PixelFormat::rgb) value_error("input must be RGB");
}

}  // namespace vorka::media

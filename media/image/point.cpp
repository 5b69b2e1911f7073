// media/image/point.cpp: threshold, brightness, contrast, histogram and global equalisation.
// Every per-byte operation is a 256-entry table applied in one pass.
#include "media/image/ops.hpp"

#include <cmath>

namespace vorka::media {

namespace {

Image map_bytes(const Image& im, PixelFormat out_format, const std::uint8_t (&table)[256]) {
  require_full(im);
  Image out = make_image_uninit(im.width, im.height, out_format);
  const std::uint8_t* s = im.data.data();
  std::uint8_t* d = out.data.data();
  for (std::size_t i = 0, n = out.data.size(); i < n; ++i) d[i] = table[s[i]];
  return out;
}

// map_bytes for the colour operations: the alpha byte of an Rgba pixel is not a colour, so it is
// copied as it is.
Image map_colour_bytes(const Image& im, const std::uint8_t (&table)[256]) {
  if (im.format != PixelFormat::rgba) return map_bytes(im, im.format, table);
  require_full(im);
  Image out = make_image_uninit(im.width, im.height, im.format);
  const std::uint8_t* s = im.data.data();
  std::uint8_t* d = out.data.data();
  for (std::size_t i = 0, n = out.data.size(); i < n; i += 4) {
    d[i] = table[s[i]];
    d[i + 1] = table[s[i + 1]];
    d[i + 2] = table[s[i + 2]];
    d[i + 3] = s[i + 3];
  }
  return out;
}

}  // namespace

Image threshold(const Image& im, std::uint8_t thresh) {
  require_gray(im);
  std::uint8_t t[256];
  for (int v = 0; v < 256; ++v) t[v] = v >= thresh ? 255 : 0;
  return map_bytes(im, PixelFormat::gray, t);
}

Image adjust_brightness(const Image& im, std::int16_t delta) {
  std::uint8_t t[256];
  for (int v = 0; v < 256; ++v) {
    int s = v + delta;
    t[v] = static_cast<std::uint8_t>(s < 0 ? 0 : s > 255 ? 255 : s);
  }
  return map_colour_bytes(im, t);
}

Image adjust_contrast(const Image& im, double factor) {
  std::uint8_t t[256];
  for (int v = 0; v < 256; ++v) t[v] = trunc_byte((v - 128) * factor + 128);
  return map_colour_bytes(im, t);
}

std::array<std::uint64_t, 256> histogram(const Image& im) {
  require_gray(im);
  require_full(im);
  std::array<std::uint64_t, 256> h{};
  std::size_t n = static_cast<std::size_t>(im.width) * im.height;
  for (std::size_t i = 0; i < n; ++i) ++h[im.data[i]];
  return h;
}

// Counts are 64-bit: a 32-bit total wraps on images of 2^32 pixels.
Image equalize(const Image& im) {
  auto hist = histogram(im);
  std::uint64_t total = static_cast<std::uint64_t>(im.width) * im.height;
  Image copy = im;
  copy.data.resize(total);
  if (total == 0) return copy;
  std::uint64_t cdf[256], run = 0, cdf_min = 0;
  for (int v = 0; v < 256; ++v) {
    run += hist[v];
    cdf[v] = run;
    if (cdf_min == 0) cdf_min = run;
  }
  if (cdf_min == total) return copy;
  std::uint8_t t[256];
  for (int v = 0; v < 256; ++v) {
    double c = cdf[v] < cdf_min ? 0.0 : static_cast<double>(cdf[v] - cdf_min);
    // cdf[v] is below cdf_min only for levels that do not occur; their table entry is unused.
    t[v] = round_byte(c / static_cast<double>(total - cdf_min) * 255);
  }
  return map_bytes(im, PixelFormat::gray, t);
}

}  // namespace vorka::media

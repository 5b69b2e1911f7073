// media/image/blend.cpp: layer blending, weighted mixing, compositing and the gradient image.
#include "media/image/ops.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace vorka::media {

namespace {

double clamp01(double v) { return v < 0 ? 0 : v > 1 ? 1 : v; }  // NaN stays NaN

void check_same(const Image& a, const Image& b) {
  if (a.width != b.width) value_error("width mismatch");
  if (a.height != b.height) value_error("height mismatch");
  if (a.format != b.format) value_error("format mismatch");
  require_full(a);
  require_full(b);
}

double mode_value(BlendMode mode, double b, double t) {
  switch (mode) {
    case BlendMode::normal: return t;
    case BlendMode::multiply: return t * b / 255;
    case BlendMode::screen: return 255 - (255 - t) * (255 - b) / 255;
    case BlendMode::overlay: return b < 128 ? 2 * b * t / 255 : 255 - (255 - t) * 2 * (255 - b) / 255;
    case BlendMode::add: return std::min(t + b, 255.0);
    case BlendMode::difference: return std::fabs(b - t);
  }
  return t;
}

}  // namespace

Image blend(const Image& base, const Image& top, BlendMode mode, double opacity) {
  check_same(base, top);
  double o = clamp01(opacity);
  // Every output depends only on the byte pair; a 64 KiB table serves all pixels.
  std::vector<std::uint8_t> table(65536);
  for (int b = 0; b < 256; ++b)
    for (int t = 0; t < 256; ++t) table[b * 256 + t] = round_byte(mode_value(mode, b, t) * o + b * (1 - o));
  Image out = make_image_uninit(base.width, base.height, base.format);
  for (std::size_t i = 0, n = out.data.size(); i < n; ++i) out.data[i] = table[base.data[i] * 256u + top.data[i]];
  return out;
}

Image alpha_blend(const Image& base, const Image& top, double alpha) {
  return blend(base, top, BlendMode::normal, alpha);
}

Image composite(const Image& base, const Image& top, std::int32_t x, std::int32_t y, double opacity) {
  require_full(base);
  require_full(top);
  Image out = base;
  out.data.resize(saturating_size(base.width, base.height, bytes_per_pixel(base.format)));
  double o = clamp01(opacity);
  unsigned tb = bytes_per_pixel(top.format), ob = bytes_per_pixel(base.format);
  unsigned n = std::min(color_channels(top.format), ob);
  bool alpha = top.format == PixelFormat::rgba;
  std::int64_t W = base.width, H = base.height;
  std::int64_t r0 = std::max<std::int64_t>(0, -std::int64_t{y}), r1 = std::min<std::int64_t>(top.height, H - y);
  std::int64_t c0 = std::max<std::int64_t>(0, -std::int64_t{x}), c1 = std::min<std::int64_t>(top.width, W - x);
  for (std::int64_t r = r0; r < r1; ++r) {
    for (std::int64_t c = c0; c < c1; ++c) {
      const std::uint8_t* s = top.data.data() + (r * top.width + c) * tb;
      std::uint8_t* d = out.data.data() + ((y + r) * W + (x + c)) * ob;
      double a = alpha ? s[3] / 255.0 * o : o;
      for (unsigned k = 0; k < n; ++k) d[k] = round_byte(s[k] * a + d[k] * (1 - a));
    }
  }
  return out;
}

Image gradient_h(std::uint32_t w, std::uint32_t h, const std::array<std::uint8_t, 3>& left,
                 const std::array<std::uint8_t, 3>& right) {
  Image out = make_image_uninit(w, h, PixelFormat::rgb);
  if (w == 0 || h == 0) return out;
  double divisor = w == 1 ? 1.0 : static_cast<double>(w - 1);
  std::size_t row = std::size_t{w} * 3;
  for (std::size_t x = 0; x < w; ++x) {
    double t = static_cast<double>(x) / divisor;
    for (int c = 0; c < 3; ++c) out.data[x * 3 + c] = round_byte(t * right[c] + (1 - t) * left[c]);
  }
  for (std::size_t y = 1; y < h; ++y) std::copy_n(out.data.data(), row, out.data.data() + y * row);
  return out;
}

}  // namespace vorka::media

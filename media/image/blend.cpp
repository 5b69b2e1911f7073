// media/image/blend.cpp: layer blending, weighted mixing, compositing and the gradient image.
#include "media/image/ops.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace vorka::media {

namespace {

// The weight of a mix (blend's opacity, alpha_blend's alpha, composite's opacity), clamped to
// 0..1. A NaN weight gives no mix at all (each byte would come out 0): it is refused.
double weight_of(double v, const char* name) {
  if (std::isnan(v)) value_error(std::string(name) + " must not be NaN");
  return v < 0 ? 0 : v > 1 ? 1 : v;
}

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

// blend with its weight o already taken from 0 to 1.
Image blend_weighed(const Image& base, const Image& top, BlendMode mode, double o) {
  check_same(base, top);
  // Every output depends only on the byte pair; a 64 KiB table serves all pixels.
  std::vector<std::uint8_t> table(65536);
  for (int b = 0; b < 256; ++b)
    for (int t = 0; t < 256; ++t) table[b * 256 + t] = round_byte(mode_value(mode, b, t) * o + b * (1 - o));
  Image out = make_image_uninit(base.width, base.height, base.format);
  for (std::size_t i = 0, n = out.data.size(); i < n; ++i) out.data[i] = table[base.data[i] * 256u + top.data[i]];
  return out;
}

}  // namespace

Image blend(const Image& base, const Image& top, BlendMode mode, double opacity) {
  return blend_weighed(base, top, mode, weight_of(opacity, "opacity"));
}

Image alpha_blend(const Image& base, const Image& top, double alpha) {
  return blend_weighed(base, top, BlendMode::normal, weight_of(alpha, "alpha"));
}

namespace {

bool is_rgb_like(PixelFormat f) { return f == PixelFormat::rgb || f == PixelFormat::rgba; }

// The colour bytes of a top pixel as the receiver's format reads them: a Gray pixel on an Rgb or
// Rgba receiver is its gray in all three, an Rgb or Rgba pixel on a Gray receiver its to_gray
// byte. Other pairs are taken byte for byte (Hsv and Lab have no conversion here).
struct TopColor {
  PixelFormat top, receiver;
  unsigned count;  // colour bytes written to the receiver
  void read(const std::uint8_t* s, std::uint8_t* out) const {
    if (top == PixelFormat::gray && is_rgb_like(receiver)) {
      out[0] = out[1] = out[2] = s[0];
    } else if (receiver == PixelFormat::gray && is_rgb_like(top)) {
      out[0] = gray_of_rgb(s);
    } else {
      for (unsigned k = 0; k < count; ++k) out[k] = s[k];
    }
  }
};

unsigned written_colors(PixelFormat top, PixelFormat receiver) {
  if (top == PixelFormat::gray && is_rgb_like(receiver)) return 3;
  return std::min(color_channels(top), color_channels(receiver));
}

}  // namespace

Image composite(const Image& base, const Image& top, std::int32_t x, std::int32_t y, double opacity) {
  const double o = weight_of(opacity, "opacity");
  require_full(base);
  require_full(top);
  Image out = base;
  out.data.resize(saturating_size(base.width, base.height, bytes_per_pixel(base.format)));
  unsigned tb = bytes_per_pixel(top.format), ob = bytes_per_pixel(base.format);
  const TopColor color{top.format, base.format, written_colors(top.format, base.format)};
  const unsigned n = color.count;
  bool alpha = top.format == PixelFormat::rgba, over = base.format == PixelFormat::rgba;
  std::int64_t W = base.width, H = base.height;
  std::int64_t r0 = std::max<std::int64_t>(0, -std::int64_t{y}), r1 = std::min<std::int64_t>(top.height, H - y);
  std::int64_t c0 = std::max<std::int64_t>(0, -std::int64_t{x}), c1 = std::min<std::int64_t>(top.width, W - x);
  std::uint8_t s[3];
  for (std::int64_t r = r0; r < r1; ++r) {
    for (std::int64_t c = c0; c < c1; ++c) {
      const std::uint8_t* p = top.data.data() + (r * top.width + c) * tb;
      std::uint8_t* d = out.data.data() + ((y + r) * W + (x + c)) * ob;
      double a = alpha ? p[3] / 255.0 * o : o;
      color.read(p, s);
      if (!over || d[3] == 255 || a == 0) {
        // An opaque receiver stays opaque: a plain weighted mix of the colours.
        for (unsigned k = 0; k < n; ++k) d[k] = round_byte(s[k] * a + d[k] * (1 - a));
        continue;
      }
      // The "over" rule on a receiver that shows through: what remains of its alpha under the
      // top pixel is added to the top's, and each colour is weighted by the alpha it comes with.
      const double kept = d[3] / 255.0 * (1 - a), out_a = a + kept;
      for (unsigned k = 0; k < n; ++k) d[k] = round_byte((s[k] * a + d[k] * kept) / out_a);
      d[3] = round_byte(out_a * 255);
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

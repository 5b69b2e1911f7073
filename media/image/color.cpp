// media/image/color.cpp: conversions between Rgb and the Gray, Hsv and Lab formats.
#include "media/image/ops.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vorka::media {

namespace {

// Per-channel products of the gray weights, added in the fixed order (r + g) + b.
struct GrayTables {
  double r[256], g[256], b[256];
  GrayTables() {
    for (int i = 0; i < 256; ++i) r[i] = 0.299 * i, g[i] = 0.587 * i, b[i] = 0.114 * i;
  }
};
const GrayTables gray_tables;

double srgb_to_linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

struct LinearTable {
  double v[256];
  LinearTable() {
    for (int i = 0; i < 256; ++i) v[i] = srgb_to_linear(i / 255.0);
  }
};
const LinearTable linear_table;

double lab_f(double t) {
  return t > 0.008856451679035631 ? std::cbrt(t) : t / 0.12841854934601665 + 0.13793103448275862;
}
double lab_f_inv(double t) { return t > 0.20689655172413793 ? t * t * t : (t - 0.13793103448275862) * 0.12841854934601665; }
double linear_to_srgb(double c) { return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 0.4166666666666667) - 0.055; }

template <class F>
Image map_rgb(const Image& im, PixelFormat out_format, F&& f) {
  require_rgb(im);
  require_full(im);
  Image out = make_image_uninit(im.width, im.height, out_format);
  const std::uint8_t* src = im.data.data();
  std::uint8_t* dst = out.data.data();
  unsigned bpp = bytes_per_pixel(out_format);
  parallel_for(static_cast<std::size_t>(im.width) * im.height, pixel_grain, [&](std::size_t b, std::size_t e) {
    // Locals: byte stores could alias the captured pointers and force a reload per pixel.
    const std::uint8_t* s = src + b * 3;
    std::uint8_t* d = dst + b * bpp;
    for (std::size_t i = b; i < e; ++i, s += 3, d += bpp) f(s, d);
  });
  return out;
}

void hsv_to_rgb_pixel(const std::uint8_t* s, std::uint8_t* d) {
  double hue = s[0] * 2.0, sat = s[1] / 255.0, v = s[2] / 255.0;
  double c = v * sat;
  double x = c * (1 - std::fabs(std::fmod(hue / 60, 2.0) - 1));
  double m = v - c;
  double r, g, b;
  if (hue < 60) r = c, g = x, b = 0;
  else if (hue < 120) r = x, g = c, b = 0;
  else if (hue < 180) r = 0, g = c, b = x;
  else if (hue < 240) r = 0, g = x, b = c;
  else if (hue < 300) r = x, g = 0, b = c;
  else r = c, g = 0, b = x;
  d[0] = round_byte((r + m) * 255);
  d[1] = round_byte((g + m) * 255);
  d[2] = round_byte((b + m) * 255);
}

void lab_to_rgb_pixel(const std::uint8_t* s, std::uint8_t* d) {
  double l = s[0] * 100.0 / 255.0, a = s[1] - 128.0, bb = s[2] - 128.0;
  double fy = (l + 16) / 116, fx = fy + a / 500, fz = fy - bb / 200;
  double x = lab_f_inv(fx) * 0.9504699999999999, y = lab_f_inv(fy), z = lab_f_inv(fz) * 1.08883;
  double r = 3.2404542 * x + -1.5371385 * y + -0.4985314 * z;
  double g = -0.969266 * x + 1.8760108 * y + 0.041556 * z;
  double b = 0.0556434 * x + -0.2040259 * y + 1.0572252 * z;
  d[0] = round_byte(linear_to_srgb(r) * 255);
  d[1] = round_byte(linear_to_srgb(g) * 255);
  d[2] = round_byte(linear_to_srgb(b) * 255);
}

}  // namespace

// The weighted sum is (299 R + 587 G + 114 B) / 1000 exactly; the double sum differs from it by
// far less than a thousandth, so integer rounding gives the same byte except on an exact half,
// where the double sum itself decides.
Image to_gray(const Image& im) {
  return map_rgb(im, PixelFormat::gray, [](const std::uint8_t* s, std::uint8_t* d) {
    unsigned sum = 299u * s[0] + 587u * s[1] + 114u * s[2], q = sum / 1000, rem = sum - q * 1000;
    *d = rem == 500 ? round_byte((gray_tables.r[s[0]] + gray_tables.g[s[1]]) + gray_tables.b[s[2]])
                    : static_cast<std::uint8_t>(q + (rem > 500));
  });
}

Image to_hsv(const Image& im) {
  return map_rgb(im, PixelFormat::hsv, [](const std::uint8_t* s, std::uint8_t* d) {
    double r = s[0] / 255.0, g = s[1] / 255.0, b = s[2] / 255.0;
    double cmax = std::max({r, g, b}), delta = cmax - std::min({r, g, b});
    double hue;
    if (delta < 1e-10) hue = 0;
    else if (std::fabs(cmax - r) < 1e-10) hue = 60 * std::fmod((g - b) / delta, 6.0);
    else if (std::fabs(cmax - g) < 1e-10) hue = 60 * ((b - r) / delta + 2);
    else hue = 60 * ((r - g) / delta + 4);
    if (hue < 0) hue += 360;
    d[0] = std::min(round_byte(hue * 0.5), std::uint8_t{179});
    d[1] = cmax < 1e-10 ? 0 : round_byte(delta / cmax * 255);
    d[2] = round_byte(cmax * 255);
  });
}

Image to_lab(const Image& im) {
  return map_rgb(im, PixelFormat::lab, [](const std::uint8_t* s, std::uint8_t* d) {
    double r = linear_table.v[s[0]], g = linear_table.v[s[1]], b = linear_table.v[s[2]];
    double x = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) * 100 / 95.047;
    double y = (0.2126729 * r + 0.7151522 * g + 0.072175 * b) * 100 / 100;
    double z = (0.0193339 * r + 0.119192 * g + 0.9503041 * b) * 100 / 108.883;
    double fx = lab_f(x), fy = lab_f(y), fz = lab_f(z);
    d[0] = round_byte((116 * fy - 16) * 255 / 100);
    d[1] = round_byte(500 * (fx - fy) + 128);
    d[2] = round_byte(200 * (fy - fz) + 128);
  });
}

Image to_rgb(const Image& im) {
  if (im.format == PixelFormat::rgba) value_error("unsupported format for to_rgb");
  if (im.format == PixelFormat::rgb) return im;
  require_full(im);
  Image out = make_image_uninit(im.width, im.height, PixelFormat::rgb);
  std::size_t n = static_cast<std::size_t>(im.width) * im.height;
  const std::uint8_t* s = im.data.data();
  std::uint8_t* d = out.data.data();
  if (im.format == PixelFormat::gray) {
    for (std::size_t i = 0; i < n; ++i) d[3 * i] = d[3 * i + 1] = d[3 * i + 2] = s[i];
  } else if (im.format == PixelFormat::hsv) {
    for (std::size_t i = 0; i < n; ++i) hsv_to_rgb_pixel(s + 3 * i, d + 3 * i);
  } else {
    for (std::size_t i = 0; i < n; ++i) lab_to_rgb_pixel(s + 3 * i, d + 3 * i);
  }
  return out;
}

}  // namespace vorka::media

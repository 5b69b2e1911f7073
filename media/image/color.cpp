// media/image/color.cpp: conversions between Rgb and the Gray, Hsv and Lab formats.
//
// The conversions from Rgb run as SIMD kernels (Highway, one build per target, picked at run
// time) over the kernel threads. Each kernel gives exactly the bytes of the per-pixel formulas
// below: where its own arithmetic could round a value differently (an exact half, or a value
// within a hair of one), it recomputes that pixel's byte with the formulas.
#ifndef VORKA_MEDIA_COLOR_FORMULAS
#define VORKA_MEDIA_COLOR_FORMULAS

#include "media/image/ops.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vorka::media::color_formulas {

// Per-channel products of the gray weights, added in the fixed order (r + g) + b.
struct GrayTables {
  double r[256], g[256], b[256];
  GrayTables() {
    for (int i = 0; i < 256; ++i) r[i] = 0.299 * i, g[i] = 0.587 * i, b[i] = 0.114 * i;
  }
};
inline const GrayTables gray_tables;

inline double srgb_to_linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

struct LinearTable {
  double v[256];
  LinearTable() {
    for (int i = 0; i < 256; ++i) v[i] = srgb_to_linear(i / 255.0);
  }
};
inline const LinearTable linear_table;

// The same in floats, for the SIMD kernel's first estimate.
struct LinearFloats {
  float v[256];
  LinearFloats() {
    for (int i = 0; i < 256; ++i) v[i] = static_cast<float>(linear_table.v[i]);
  }
};
inline const LinearFloats linear_floats;

inline double lab_f(double t) {
  return t > 0.008856451679035631 ? std::cbrt(t) : t / 0.12841854934601665 + 0.13793103448275862;
}

// The weighted sum is (299 R + 587 G + 114 B) / 1000 exactly; the double sum differs from it by
// far less than a thousandth, so integer rounding gives the same byte except on an exact half,
// where the double sum itself decides.
inline void gray_pixel(const std::uint8_t* s, std::uint8_t* d) {
  unsigned sum = 299u * s[0] + 587u * s[1] + 114u * s[2], q = sum / 1000, rem = sum - q * 1000;
  *d = rem == 500 ? round_byte((gray_tables.r[s[0]] + gray_tables.g[s[1]]) + gray_tables.b[s[2]])
                  : static_cast<std::uint8_t>(q + (rem > 500));
}

// Each byte / 255.0, looked up rather than divided again for every pixel.
struct UnitTable {
  double v[256];
  UnitTable() {
    for (int i = 0; i < 256; ++i) v[i] = i / 255.0;
  }
};
inline const UnitTable unit;

// The hue and saturation bytes of the formula (the value byte is the largest channel).
inline std::uint8_t hsv_hue(const std::uint8_t* s) {
  double r = unit.v[s[0]], g = unit.v[s[1]], b = unit.v[s[2]];
  double cmax = std::max({r, g, b}), delta = cmax - std::min({r, g, b});
  double hue;
  if (delta < 1e-10) hue = 0;
  else if (std::fabs(cmax - r) < 1e-10) hue = 60 * std::fmod((g - b) / delta, 6.0);
  else if (std::fabs(cmax - g) < 1e-10) hue = 60 * ((b - r) / delta + 2);
  else hue = 60 * ((r - g) / delta + 4);
  if (hue < 0) hue += 360;
  return std::min(round_byte(hue * 0.5), std::uint8_t{179});
}

inline std::uint8_t hsv_saturation(const std::uint8_t* s) {
  double cmax = unit.v[std::max({s[0], s[1], s[2]})], cmin = unit.v[std::min({s[0], s[1], s[2]})];
  return cmax < 1e-10 ? 0 : round_byte((cmax - cmin) / cmax * 255);
}

inline void hsv_pixel(const std::uint8_t* s, std::uint8_t* d) {
  d[0] = hsv_hue(s);
  d[1] = hsv_saturation(s);
  d[2] = round_byte(unit.v[std::max({s[0], s[1], s[2]})] * 255);
}

inline void lab_pixel(const std::uint8_t* s, std::uint8_t* d) {
  double r = linear_table.v[s[0]], g = linear_table.v[s[1]], b = linear_table.v[s[2]];
  double x = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) * 100 / 95.047;
  double y = (0.2126729 * r + 0.7151522 * g + 0.072175 * b) * 100 / 100;
  double z = (0.0193339 * r + 0.119192 * g + 0.9503041 * b) * 100 / 108.883;
  double fx = lab_f(x), fy = lab_f(y), fz = lab_f(z);
  d[0] = round_byte((116 * fy - 16) * 255 / 100);
  d[1] = round_byte(500 * (fx - fy) + 128);
  d[2] = round_byte(200 * (fy - fz) + 128);
}

// Runs pixel on each of the n pixels of Rgb src, writing out_bpp bytes a pixel to dst.
template <void (*Pixel)(const std::uint8_t*, std::uint8_t*)>
void each_pixel(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, unsigned out_bpp) {
  for (std::size_t i = 0; i < n; ++i) Pixel(src + 3 * i, dst + out_bpp * i);
}

}  // namespace vorka::media::color_formulas

#endif  // VORKA_MEDIA_COLOR_FORMULAS

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "media/image/color.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace vorka::media::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
namespace cf = color_formulas;

// Lanes of 32-bit integers and the bytes and floats beside them.
using DI = hn::ScalableTag<std::int32_t>;
using D8 = hn::Rebind<std::uint8_t, DI>;
using DF = hn::Rebind<float, DI>;

// floor(num / den) and its remainder for whole floats 0 <= num < 2^20 and 0 < den, with
// quotients below 2^9, all exact in floats: the product with an approximate reciprocal (within
// 2^-11) is less than one away from the quotient, and the remainder tells which way to step.
HWY_INLINE hn::Vec<DF> quotient(hn::Vec<DF> num, hn::Vec<DF> den, hn::Vec<DF>& rem) {
  const DF df;
  auto q = hn::Trunc(hn::Mul(num, hn::ApproximateReciprocal(den)));
  auto r = hn::Sub(num, hn::Mul(q, den));
  auto below = hn::Lt(r, hn::Zero(df)), above = hn::Not(hn::Lt(r, den));
  const auto one = hn::Set(df, 1.0f);
  q = hn::Add(hn::Sub(q, hn::IfThenElseZero(below, one)), hn::IfThenElseZero(above, one));
  rem = hn::Sub(hn::Add(r, hn::IfThenElseZero(below, den)), hn::IfThenElseZero(above, den));
  return q;
}

// Calls redo(k) for each lane k whose mask lane is set (a few in a block).
template <class D, class F>
HWY_INLINE void redo_lanes(D d, hn::Mask<D> mask, F&& redo) {
  if (hn::AllFalse(d, mask)) return;
  static_assert(HWY_MAX_BYTES <= 64, "at most 64 lanes of bytes");
  std::uint8_t bytes[8] = {};
  hn::StoreMaskBits(d, mask, bytes);
  std::uint64_t bits;
  std::memcpy(&bits, bytes, 8);
  for (; bits; bits &= bits - 1) redo(static_cast<std::size_t>(__builtin_ctzll(bits)));
}

// Integer arithmetic in 16-bit lanes: (sum + 499) / 1000 rounds every sum but an exact half,
// which the formula settles (one in a thousand colours). With x = sum + 499, t = x / 8 is
// 37 R + 73 G + 14 B + (3 R + 3 G + 2 B + 499) / 8 < 2^15, and the quotient is t / 125 =
// (t * 33555) >> 22 exactly (33555 * 125 exceeds 2^22 by 71, and 71 t < 2^22). x is an exact
// half above a multiple of 1000 when t is 124 above a multiple of 125 and x % 8 is 7.
void gray_pixels(const std::uint8_t* HWY_RESTRICT s, std::uint8_t* HWY_RESTRICT d, std::size_t n) {
  const hn::ScalableTag<std::uint16_t> du;
  const hn::Rebind<std::uint8_t, decltype(du)> d8;
  const std::size_t lanes = hn::Lanes(du);
  auto times = [&](hn::Vec<decltype(du)> v, std::uint16_t k) { return hn::Mul(v, hn::Set(du, k)); };
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    hn::Vec<decltype(d8)> r8, g8, b8;
    hn::LoadInterleaved3(d8, s + 3 * i, r8, g8, b8);
    auto r = hn::PromoteTo(du, r8), g = hn::PromoteTo(du, g8), b = hn::PromoteTo(du, b8);
    auto low = hn::Add(hn::Add(times(r, 3), times(g, 3)), hn::Add(times(b, 2), hn::Set(du, 499)));
    auto t = hn::Add(hn::Add(hn::Add(times(r, 37), times(g, 73)), times(b, 14)), hn::ShiftRight<3>(low));
    auto q = hn::ShiftRight<6>(hn::MulHigh(t, hn::Set(du, 33555)));
    hn::StoreU(hn::DemoteTo(d8, hn::BitCast(hn::RebindToSigned<decltype(du)>(), q)), d8, d + i);
    auto half = hn::And(hn::Eq(hn::Sub(t, times(q, 125)), hn::Set(du, 124)),
                        hn::Eq(hn::And(low, hn::Set(du, 7)), hn::Set(du, 7)));
    redo_lanes(du, half, [&](std::size_t k) { cf::gray_pixel(s + 3 * (i + k), d + i + k); });
  }
  cf::each_pixel<cf::gray_pixel>(s + 3 * i, d + i, n - i, 1);
}

// Every value the formulas round is a ratio of small integers: hue / 2 is 30 (num / delta) plus
// 0, 60, 120 or 180, saturation 255 delta / max. The doubles differ from those ratios by far
// less than the least distance, 1/510, between such a ratio and a half that is not one itself,
// so integer rounding gives the formulas' bytes except on exact halves, which the formulas
// settle. The branch tests of the formulas are comparisons of the byte values.
void hsv_pixels(const std::uint8_t* HWY_RESTRICT s, std::uint8_t* HWY_RESTRICT d, std::size_t n) {
  const DI di;
  const D8 d8;
  const DF df;
  const std::size_t lanes = hn::Lanes(di);
  const auto zero = hn::Zero(df), one = hn::Set(df, 1.0f);
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    hn::Vec<D8> r8, g8, b8;
    hn::LoadInterleaved3(d8, s + 3 * i, r8, g8, b8);
    auto r = hn::PromoteTo(di, r8), g = hn::PromoteTo(di, g8), b = hn::PromoteTo(di, b8);
    auto max_i = hn::Max(hn::Max(r, g), b);
    auto red = hn::Eq(max_i, r), green = hn::AndNot(red, hn::Eq(max_i, g));
    auto max = hn::ConvertTo(df, max_i), delta = hn::ConvertTo(df, hn::Sub(max_i, hn::Min(hn::Min(r, g), b)));
    auto num = hn::ConvertTo(df, hn::IfThenElse(red, hn::Sub(g, b), hn::IfThenElse(green, hn::Sub(b, r), hn::Sub(r, g))));
    auto red_f = hn::RebindMask(df, red), green_f = hn::RebindMask(df, green);
    // hue / 2 = (30 num + base delta) / delta; rounded: floor((60 num + (2 base + 1) delta) / (2 delta))
    auto base2 = hn::IfThenElse(red_f, hn::IfThenElse(hn::Lt(num, zero), hn::Set(df, 361.0f), one),
                                hn::IfThenElse(green_f, hn::Set(df, 121.0f), hn::Set(df, 241.0f)));
    auto hue_num = hn::Add(hn::Mul(num, hn::Set(df, 60.0f)), hn::Mul(base2, delta));
    auto hue_den = hn::Max(hn::Add(delta, delta), one);
    hn::Vec<DF> hue_rem, sat_rem;
    auto hue_q = quotient(hue_num, hue_den, hue_rem);
    auto hue = hn::IfThenElseZero(hn::Gt(delta, zero), hn::Min(hue_q, hn::Set(df, 179.0f)));
    // saturation = floor((510 delta + max) / (2 max)), and 0 for black
    auto sat_num = hn::Add(hn::Mul(delta, hn::Set(df, 510.0f)), max);
    auto sat_q = quotient(sat_num, hn::Max(hn::Add(max, max), one), sat_rem);
    auto sat = hn::IfThenElseZero(hn::Gt(max, zero), sat_q);
    hn::StoreInterleaved3(hn::DemoteTo(d8, hn::ConvertTo(di, hue)), hn::DemoteTo(d8, hn::ConvertTo(di, sat)),
                          hn::DemoteTo(d8, max_i), d8, d + 3 * i);
    auto hue_half = hn::And(hn::Gt(delta, zero), hn::Eq(hue_rem, zero));
    auto sat_half = hn::And(hn::Gt(max, zero), hn::Eq(sat_rem, zero));
    redo_lanes(df, hue_half, [&](std::size_t k) { d[3 * (i + k)] = cf::hsv_hue(s + 3 * (i + k)); });
    redo_lanes(df, sat_half, [&](std::size_t k) { d[3 * (i + k) + 1] = cf::hsv_saturation(s + 3 * (i + k)); });
  }
  cf::each_pixel<cf::hsv_pixel>(s + 3 * i, d + 3 * i, n - i, 3);
}

// Lab in float lanes: 16 pixels a vector on AVX-512.
using DL = hn::ScalableTag<float>;
using DLI = hn::Rebind<std::int32_t, DL>;
using DL8 = hn::Rebind<std::uint8_t, DL>;

// Cube roots of 0.008 < t < 2 within 4 float steps, without dividing: a first guess of
// t^(-1/3) from the bits of t (within 4 %), three Newton steps z += z/3 (1 - t z^3), each
// squaring the error, then t z^2. The three roots of a pixel step side by side, so their chains
// of multiplications overlap.
HWY_INLINE hn::Vec<DL> inverse_root_guess(hn::Vec<DL> t) {
  const DL df;
  const DLI di;
  auto third = hn::ConvertTo(di, hn::Mul(hn::ConvertTo(df, hn::BitCast(di, t)), hn::Set(df, 1.0f / 3)));
  return hn::BitCast(df, hn::Sub(hn::Set(di, 0x54a2fa8c), third));
}

HWY_INLINE void newton_step(hn::Vec<DL> t, hn::Vec<DL>& z) {
  const DL df;
  auto miss = hn::Sub(hn::Set(df, 1.0f), hn::Mul(hn::Mul(t, z), hn::Mul(z, z)));
  z = hn::Add(z, hn::Mul(hn::Mul(z, hn::Set(df, 1.0f / 3)), miss));
}

HWY_INLINE void cube_roots(hn::Vec<DL>& a, hn::Vec<DL>& b, hn::Vec<DL>& c) {
  auto za = inverse_root_guess(a), zb = inverse_root_guess(b), zc = inverse_root_guess(c);
#pragma GCC unroll 3
  for (int k = 0; k < 3; ++k) {
    newton_step(a, za);
    newton_step(b, zb);
    newton_step(c, zc);
  }
  a = hn::Mul(a, hn::Mul(za, za));
  b = hn::Mul(b, hn::Mul(zb, zb));
  c = hn::Mul(c, hn::Mul(zc, zc));
}

// The formula's f for each lane, given t and its cube root.
HWY_INLINE hn::Vec<DL> lab_f(hn::Vec<DL> t, hn::Vec<DL> root) {
  const DL df;
  auto above = hn::Gt(t, hn::Set(df, 0.008856451679035631f));
  if (hn::AllTrue(df, above)) return root;  // dark colours only take the straight line
  auto line = hn::Add(hn::Mul(t, hn::Set(df, static_cast<float>(1 / 0.12841854934601665))),
                      hn::Set(df, 0.13793103448275862f));
  return hn::IfThenElse(above, root, line);
}

// Within this of a half, a lane's byte is left to the formula (see lab_pixels).
constexpr float lab_margin = 1e-3f;

// round_byte of each lane, and whether the lane lies so near a half that the formula could
// round it the other way.
HWY_INLINE hn::Vec<DL8> to_byte(hn::Vec<DL> v, hn::Mask<DL>& unsure) {
  const DL df;
  auto c = hn::Min(hn::Max(v, hn::Zero(df)), hn::Set(df, 255.0f));
  auto whole = hn::Floor(c);
  auto frac = hn::Sub(c, whole);
  unsure = hn::Or(unsure, hn::Lt(hn::Abs(hn::Sub(frac, hn::Set(df, 0.5f))), hn::Set(df, lab_margin)));
  auto rounded = hn::Add(whole, hn::IfThenElseZero(hn::Ge(frac, hn::Set(df, 0.5f)), hn::Set(df, 1.0f)));
  return hn::DemoteTo(DL8(), hn::ConvertTo(DLI(), rounded));
}

// The formula in floats, with the divisions by constants made multiplications by reciprocals
// and our own cube roots. Every step keeps within a few float steps (2^-24) of the formula's
// doubles: f within 4e-7, so the byte values move by less than 4e-4 (a moves most: 500 times
// the error of fx - fy). The bytes therefore agree except for values within lab_margin of a
// half, about one pixel in 170, which the formula redoes. (At the threshold of f its two
// branches meet to within a float step, so a lane that takes the other branch moves no more.)
void lab_pixels(const std::uint8_t* HWY_RESTRICT s, std::uint8_t* HWY_RESTRICT d, std::size_t n) {
  const DL df;
  const DL8 d8;
  const std::size_t lanes = hn::Lanes(df);
  auto sum3 = [&](float a, hn::Vec<DL> r, float b, hn::Vec<DL> g, float c, hn::Vec<DL> bl) {
    return hn::Add(hn::Add(hn::Mul(hn::Set(df, a), r), hn::Mul(hn::Set(df, b), g)), hn::Mul(hn::Set(df, c), bl));
  };
  auto linear = [&](hn::Vec<DL8> channel) { return hn::GatherIndex(df, cf::linear_floats.v, hn::PromoteTo(DLI(), channel)); };
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    hn::Vec<DL8> r8, g8, b8;
    hn::LoadInterleaved3(d8, s + 3 * i, r8, g8, b8);
    auto r = linear(r8), g = linear(g8), b = linear(b8);
    auto x = hn::Mul(sum3(0.4124564f, r, 0.3575761f, g, 0.1804375f, b), hn::Set(df, static_cast<float>(100 / 95.047)));
    auto y = sum3(0.2126729f, r, 0.7151522f, g, 0.072175f, b);
    auto z = hn::Mul(sum3(0.0193339f, r, 0.119192f, g, 0.9503041f, b), hn::Set(df, static_cast<float>(100 / 108.883)));
    auto fx = x, fy = y, fz = z;
    cube_roots(fx, fy, fz);
    fx = lab_f(x, fx), fy = lab_f(y, fy), fz = lab_f(z, fz);
    auto unsure = hn::FirstN(df, 0);
    auto l_byte = to_byte(hn::Mul(hn::Sub(hn::Mul(hn::Set(df, 116.0f), fy), hn::Set(df, 16.0f)), hn::Set(df, 2.55f)),
                          unsure);
    auto a_byte = to_byte(hn::Add(hn::Mul(hn::Set(df, 500.0f), hn::Sub(fx, fy)), hn::Set(df, 128.0f)), unsure);
    auto b_byte = to_byte(hn::Add(hn::Mul(hn::Set(df, 200.0f), hn::Sub(fy, fz)), hn::Set(df, 128.0f)), unsure);
    hn::StoreInterleaved3(l_byte, a_byte, b_byte, d8, d + 3 * i);
    redo_lanes(df, unsure, [&](std::size_t k) { cf::lab_pixel(s + 3 * (i + k), d + 3 * (i + k)); });
  }
  cf::each_pixel<cf::lab_pixel>(s + 3 * i, d + 3 * i, n - i, 3);
}

}  // namespace vorka::media::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "core/simd.hpp"

namespace vorka::media {

HWY_EXPORT(gray_pixels);
HWY_EXPORT(hsv_pixels);
HWY_EXPORT(lab_pixels);

namespace {

using Kernel = void (*)(const std::uint8_t*, std::uint8_t*, std::size_t);

// The least pixels worth handing to another thread, whose waking costs tens of microseconds:
// about 0.15 ms of each kernel's work on one core (0.3, 3 and 5 ns a pixel).
constexpr std::size_t gray_grain = std::size_t{1} << 19;
constexpr std::size_t hsv_grain = std::size_t{1} << 16;
constexpr std::size_t lab_grain = std::size_t{1} << 15;

Image map_rgb(const Image& im, PixelFormat out_format, Kernel kernel, std::size_t grain) {
  if (im.format == PixelFormat::rgba) return map_rgb(to_rgb(im), out_format, kernel, grain);
  require_rgb(im);
  require_full(im);
  Image out = make_image_uninit(im.width, im.height, out_format);
  const std::uint8_t* src = im.data.data();
  std::uint8_t* dst = out.data.data();
  unsigned bpp = bytes_per_pixel(out_format);
  parallel_for(static_cast<std::size_t>(im.width) * im.height, grain,
               [&](std::size_t b, std::size_t e) { kernel(src + 3 * b, dst + bpp * b, e - b); });
  return out;
}

double lab_f_inv(double t) { return t > 0.20689655172413793 ? t * t * t : (t - 0.13793103448275862) * 0.12841854934601665; }
double linear_to_srgb(double c) { return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 0.4166666666666667) - 0.055; }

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

std::uint8_t gray_of_rgb(const std::uint8_t* rgb) {
  std::uint8_t g;
  color_formulas::gray_pixel(rgb, &g);
  return g;
}

void gray_of_rgb_pixels(const std::uint8_t* rgb, std::uint8_t* gray, std::size_t n) {
  parallel_for(n, gray_grain, [&](std::size_t b, std::size_t e) { VORKA_SIMD_CALL(gray_pixels)(rgb + 3 * b, gray + b, e - b); });
}

Image to_gray(const Image& im) { return map_rgb(im, PixelFormat::gray, VORKA_SIMD_CALL(gray_pixels), gray_grain); }
Image to_hsv(const Image& im) { return map_rgb(im, PixelFormat::hsv, VORKA_SIMD_CALL(hsv_pixels), hsv_grain); }
Image to_lab(const Image& im) { return map_rgb(im, PixelFormat::lab, VORKA_SIMD_CALL(lab_pixels), lab_grain); }

// Rgba loses its alpha byte (the colour bytes are kept as they are, not composited on a
// background), as Pillow's convert("RGB") does.
Image to_rgb(const Image& im) {
  if (im.format == PixelFormat::rgb) return im;
  require_full(im);
  Image out = make_image_uninit(im.width, im.height, PixelFormat::rgb);
  std::size_t n = static_cast<std::size_t>(im.width) * im.height;
  const std::uint8_t* s = im.data.data();
  std::uint8_t* d = out.data.data();
  if (im.format == PixelFormat::rgba) {
    parallel_for(n, copy_grain, [=](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) std::memcpy(d + 3 * i, s + 4 * i, 3);
    });
  } else if (im.format == PixelFormat::gray) {
    for (std::size_t i = 0; i < n; ++i) d[3 * i] = d[3 * i + 1] = d[3 * i + 2] = s[i];
  } else if (im.format == PixelFormat::hsv) {
    for (std::size_t i = 0; i < n; ++i) hsv_to_rgb_pixel(s + 3 * i, d + 3 * i);
  } else {
    for (std::size_t i = 0; i < n; ++i) lab_to_rgb_pixel(s + 3 * i, d + 3 * i);
  }
  return out;
}

}  // namespace vorka::media
#endif

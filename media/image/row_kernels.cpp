// media/image/row_kernels.cpp: the SIMD row loops of resize (with Rgba's premultiplied colour),
// median_blur, canny and flip_horizontal, built by Highway once per target (this file includes itself through
// foreach_target.h).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "media/image/row_kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "media/image/row_kernels.hpp"

#include <array>
#include <cstring>
#include <utility>

#ifndef VORKA_MEDIA_ROW_KERNELS_ONCE
#define VORKA_MEDIA_ROW_KERNELS_ONCE
namespace vorka::media::kernels {
namespace {

// One compare-exchange of a selection network: lo takes the minimum, hi the maximum; a step
// whose other output is never read later computes only the one that is.
struct Exchange {
  std::uint8_t lo, hi;
  bool min, max;
};

template <std::size_t n>
struct Network {
  std::array<Exchange, n * n> steps{};  // more than the merge-exchange sort needs for n <= 49
  std::size_t count = 0;
};

// Batcher's merge-exchange sort of n values, then every step that cannot reach output n / 2 is
// dropped (walking backwards from that output). A sorting network sorts every input, so the
// value left at n / 2 is the one a sort puts there.
template <std::size_t n>
constexpr Network<n> median_network() {
  Network<n> all;
  std::size_t t = 0;
  while ((std::size_t{1} << t) < n) ++t;
  for (std::size_t p = std::size_t{1} << (t - 1); p > 0; p >>= 1) {
    std::size_t q = std::size_t{1} << (t - 1), r = 0, d = p;
    for (;;) {
      for (std::size_t i = 0; i + d < n; ++i)
        if ((i & p) == r) all.steps[all.count++] = {std::uint8_t(i), std::uint8_t(i + d), true, true};
      if (q == p) break;
      d = q - p, q >>= 1, r = p;
    }
  }
  std::array<bool, n> needed{};
  needed[n / 2] = true;
  Network<n> kept;
  for (std::size_t s = all.count; s-- > 0;) {
    Exchange e = all.steps[s];
    e.min = needed[e.lo], e.max = needed[e.hi];
    if (!e.min && !e.max) continue;
    needed[e.lo] = needed[e.hi] = true;
    kept.steps[kept.count++] = e;
  }
  for (std::size_t i = 0, j = kept.count; i < j / 2; ++i) std::swap(kept.steps[i], kept.steps[j - 1 - i]);
  return kept;
}

template <std::size_t n>
inline constexpr Network<n> median_of = median_network<n>();

}  // namespace
}  // namespace vorka::media::kernels
#endif

HWY_BEFORE_NAMESPACE();
namespace vorka::media::kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// The tap counts are template arguments so that the loops over taps unroll. Taps come in groups
// of `group`, all within the 4-byte word gathered at the group's first tap.
template <unsigned taps, unsigned group>
void blend_bytes_n(const std::uint8_t* base, const std::int32_t* at, const std::uint32_t* shift, const float* w,
                   std::size_t plane, float* h, std::size_t n) {
  const hn::ScalableTag<float> d;
  const hn::RebindToSigned<decltype(d)> di;
  const hn::RebindToUnsigned<decltype(d)> du;
  const std::size_t N = hn::Lanes(d);
  const auto* words = reinterpret_cast<const std::int32_t*>(base);  // gathered by byte offset
  const auto low_byte = hn::Set(du, 0xFF);
  for (std::size_t i = 0; i < n; i += N) {
    auto sum = hn::Zero(d);
#pragma GCC unroll 4
    for (unsigned g = 0; g < taps; g += group) {
      const auto word = hn::BitCast(du, hn::GatherOffset(di, words, hn::LoadU(di, at + g * plane + i)));
#pragma GCC unroll 4
      for (unsigned t = g; t < g + group; ++t) {
        const auto moved = t == g ? word : hn::Shr(word, hn::LoadU(du, shift + t * plane + i));
        const auto byte = hn::BitCast(di, hn::And(moved, low_byte));
        sum = hn::MulAdd(hn::LoadU(d, w + t * plane + i), hn::ConvertTo(d, byte), sum);
      }
    }
    hn::StoreU(sum, d, h + i);
  }
}

void BlendBytes(const std::uint8_t* base, const std::int32_t* at, const std::uint32_t* shift, const float* w,
                std::size_t plane, unsigned taps, unsigned group, float* h, std::size_t n) {
  if (taps == 2 && group == 2) return blend_bytes_n<2, 2>(base, at, shift, w, plane, h, n);
  if (taps == 2) return blend_bytes_n<2, 1>(base, at, shift, w, plane, h, n);
  if (group == 4) return blend_bytes_n<4, 4>(base, at, shift, w, plane, h, n);
  if (group == 2) return blend_bytes_n<4, 2>(base, at, shift, w, plane, h, n);
  blend_bytes_n<4, 1>(base, at, shift, w, plane, h, n);
}

template <unsigned taps>
std::size_t blend_rows_n(const float* const* rows, const float* wr, std::uint8_t* out, std::size_t n,
                         std::uint32_t* unsure) {
  const hn::ScalableTag<float> d;
  const hn::RebindToUnsigned<decltype(d)> du;
  const hn::Rebind<std::uint8_t, decltype(d)> d8;
  const std::size_t N = hn::Lanes(d);
  // Locals: the byte stores could otherwise alias the caller's arrays and force reloads.
  hn::Vec<decltype(d)> weights[taps];
  const float* row[taps];
#pragma GCC unroll 4
  for (unsigned t = 0; t < taps; ++t) weights[t] = hn::Set(d, wr[t]), row[t] = rows[t];
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; i += N) {
    auto v = hn::Zero(d);
#pragma GCC unroll 4
    for (unsigned t = 0; t < taps; ++t) v = hn::MulAdd(weights[t], hn::LoadU(d, row[t] + i), v);
    // Clamped, then rounded to nearest by adding 2^23, which leaves the whole number in the low
    // mantissa bits (U8FromU32 wants lanes already below 256). That is round_byte's half away
    // from zero except on a half exactly, and a value that close to a half is recomputed anyway.
    v = hn::Min(hn::Max(v, hn::Zero(d)), hn::Set(d, 255.0f));
    const auto biased = hn::Add(v, hn::Set(d, 8388608.0f));
    const auto bytes = hn::U8FromU32(hn::And(hn::BitCast(du, biased), hn::Set(du, 0xFF)));
    const auto off = hn::Abs(hn::Sub(v, hn::Sub(biased, hn::Set(d, 8388608.0f))));  // 0 .. 0.5, exact
    const std::size_t lanes = std::min(N, n - i);
    if (lanes == N) {
      hn::StoreU(bytes, d8, out + i);
    } else {
      alignas(64) std::uint8_t tmp[hn::MaxLanes(d8)];
      hn::StoreU(bytes, d8, tmp);
      std::memcpy(out + i, tmp, lanes);
    }
    const auto close = hn::Ge(off, hn::Set(d, 0.5f - near_half));
    if (hn::AllFalse(d, close)) continue;
    alignas(8) std::uint8_t bits[(hn::MaxLanes(d) + 7) / 8 + 8] = {};
    hn::StoreMaskBits(d, close, bits);
    for (std::size_t l = 0; l < lanes; ++l)
      if (bits[l / 8] >> (l % 8) & 1) unsure[count++] = static_cast<std::uint32_t>(i + l);
  }
  return count;
}

std::size_t BlendRows(const float* const* rows, const float* wr, unsigned taps, std::uint8_t* out, std::size_t n,
                      std::uint32_t* unsure) {
  return taps == 2 ? blend_rows_n<2>(rows, wr, out, n, unsure) : blend_rows_n<4>(rows, wr, out, n, unsure);
}

template <std::size_t k, class D, std::size_t... S>
HWY_INLINE void run_network(hn::Vec<D>* v, std::index_sequence<S...>) {
  constexpr const auto& net = median_of<k * k>;
  (
      [&] {
        constexpr Exchange e = net.steps[S];
        const auto a = v[e.lo], b = v[e.hi];
        if constexpr (e.min) v[e.lo] = hn::Min(a, b);
        if constexpr (e.max) v[e.hi] = hn::Max(a, b);
      }(),
      ...);
}

template <std::size_t k>
void median_k(const std::uint8_t* const* taps, std::uint8_t* out, std::size_t n) {
  const hn::ScalableTag<std::uint8_t> d;
  const std::size_t N = hn::Lanes(d);
  auto one = [&](const std::uint8_t* const* src, std::size_t x, std::uint8_t* dst) {
    hn::Vec<decltype(d)> v[k * k];
    for (std::size_t t = 0; t < k * k; ++t) v[t] = hn::LoadU(d, src[t] + x);
    run_network<k, decltype(d)>(v, std::make_index_sequence<median_of<k * k>.count>());
    hn::StoreU(v[k * k / 2], d, dst);
  };
  if (n < N) {
    // Too narrow for one vector: the taps are copied into buffers a vector wide.
    alignas(64) std::uint8_t buf[k * k][hn::MaxLanes(d)] = {};
    const std::uint8_t* src[k * k];
    for (std::size_t t = 0; t < k * k; ++t) std::memcpy(buf[t], taps[t], n), src[t] = buf[t];
    alignas(64) std::uint8_t tmp[hn::MaxLanes(d)];
    one(src, 0, tmp);
    std::memcpy(out, tmp, n);
    return;
  }
  // The last vector overlaps the one before it rather than reading past the taps.
  for (std::size_t x = 0;; x += N) {
    if (x + N > n) x = n - N;
    one(taps, x, out + x);
    if (x + N == n) break;
  }
}

void MedianRow(unsigned k, const std::uint8_t* const* taps, std::uint8_t* out, std::size_t n) {
  if (k == 3) median_k<3>(taps, out, n);
  else median_k<5>(taps, out, n);
}

void GradientRow(const std::uint8_t* a, const std::uint8_t* r, const std::uint8_t* b, std::uint32_t* mag2,
                 std::uint8_t* dir, std::size_t n) {
  const hn::ScalableTag<std::int32_t> d;
  const hn::Rebind<std::uint8_t, decltype(d)> d8;
  const hn::RebindToUnsigned<decltype(d)> du;
  const std::size_t N = hn::Lanes(d);
  auto at = [&](const std::uint8_t* p) { return hn::PromoteTo(d, hn::LoadU(d8, p)); };
  auto one = [&](std::size_t x, std::uint32_t* m_out, std::uint8_t* d_out) {
    const auto a0 = at(a + x), a1 = at(a + x + 1), a2 = at(a + x + 2);
    const auto r0 = at(r + x), r2 = at(r + x + 2);
    const auto b0 = at(b + x), b1 = at(b + x + 1), b2 = at(b + x + 2);
    const auto gx = hn::Sub(hn::Add(hn::Add(a2, hn::Add(r2, r2)), b2), hn::Add(hn::Add(a0, hn::Add(r0, r0)), b0));
    const auto gy = hn::Sub(hn::Add(hn::Add(b0, hn::Add(b1, b1)), b2), hn::Add(hn::Add(a0, hn::Add(a1, a1)), a2));
    hn::StoreU(hn::BitCast(du, hn::Add(hn::Mul(gx, gx), hn::Mul(gy, gy))), du, m_out);
    // gradient_direction with the exact slope tests, after turning the vector into the upper half
    // plane; only a zero gradient (whose direction is never read) leaves it undecided.
    const auto flip = hn::Lt(gy, hn::Zero(d));
    const auto sx = hn::IfThenElse(flip, hn::Neg(gx), gx);
    const auto y = hn::Abs(gy), x2 = hn::Abs(sx);
    const auto twice_x2 = hn::Add(hn::Mul(x2, x2), hn::Mul(x2, x2));
    const auto sum = hn::Add(y, x2), diff = hn::Sub(y, x2);
    const auto flat = hn::Lt(hn::Mul(sum, sum), twice_x2);
    const auto steep = hn::AndNot(hn::Lt(hn::Mul(diff, diff), twice_x2), hn::Gt(y, x2));
    const auto diagonal = hn::IfThenElse(hn::Gt(sx, hn::Zero(d)), hn::Set(d, 1), hn::Set(d, 3));
    const auto v = hn::IfThenElse(flat, hn::Zero(d), hn::IfThenElse(steep, hn::Set(d, 2), diagonal));
    hn::StoreU(hn::DemoteTo(d8, v), d8, d_out);
  };
  std::size_t x = 0;
  for (; x + N <= n; x += N) one(x, mag2 + x, dir + x);
  if (x == n) return;
  if (n >= N) {
    one(n - N, mag2 + n - N, dir + n - N);  // overlaps the last full vector
    return;
  }
  // Narrower than a vector: padded copies of the three rows.
  alignas(64) std::uint8_t rows[3][hn::MaxLanes(d) + 2] = {};
  std::memcpy(rows[0], a, n + 2), std::memcpy(rows[1], r, n + 2), std::memcpy(rows[2], b, n + 2);
  a = rows[0], r = rows[1], b = rows[2];
  alignas(64) std::uint32_t m_tmp[hn::MaxLanes(d)];
  alignas(64) std::uint8_t d_tmp[hn::MaxLanes(d)];
  one(0, m_tmp, d_tmp);
  std::memcpy(mag2, m_tmp, n * sizeof(std::uint32_t));
  std::memcpy(dir, d_tmp, n);
}

void SuppressRow(const std::uint32_t* mag2, const std::uint8_t* dir, std::size_t w, std::uint32_t weak,
                 std::uint32_t strong, std::uint8_t* out, std::size_t n) {
  // Squared magnitudes are below 2^22, so they compare as signed lanes.
  const hn::ScalableTag<std::int32_t> d;
  const hn::Rebind<std::uint8_t, decltype(d)> d8;
  const std::size_t N = hn::Lanes(d);
  const auto* m = reinterpret_cast<const std::int32_t*>(mag2);
  const auto vweak = hn::Set(d, static_cast<std::int32_t>(weak));
  const auto vstrong = hn::Set(d, static_cast<std::int32_t>(strong));
  auto one = [&](std::size_t x, std::uint8_t* o) {
    const std::int32_t* p = m + x;
    const auto c = hn::LoadU(d, p), dv = hn::PromoteTo(d, hn::LoadU(d8, dir + x));
    const auto d0 = hn::Eq(dv, hn::Zero(d)), d1 = hn::Eq(dv, hn::Set(d, 1)), d2 = hn::Eq(dv, hn::Set(d, 2));
    auto pick = [&](std::ptrdiff_t o0, std::ptrdiff_t o1, std::ptrdiff_t o2, std::ptrdiff_t o3) {
      return hn::IfThenElse(d0, hn::LoadU(d, p + o0),
                            hn::IfThenElse(d1, hn::LoadU(d, p + o1),
                                           hn::IfThenElse(d2, hn::LoadU(d, p + o2), hn::LoadU(d, p + o3))));
    };
    const auto sw = static_cast<std::ptrdiff_t>(w);
    const auto j = pick(-1, -sw + 1, -sw, -sw - 1), k = pick(1, sw - 1, sw, sw + 1);
    const auto keep = hn::AndNot(hn::Or(hn::Lt(c, j), hn::Lt(c, k)), hn::Ne(c, hn::Zero(d)));
    const auto v = hn::IfThenElseZero(keep, c);
    const auto cls = hn::IfThenElse(hn::Lt(v, vstrong), hn::IfThenZeroElse(hn::Lt(v, vweak), hn::Set(d, 75)),
                                    hn::Set(d, 255));
    hn::StoreU(hn::DemoteTo(d8, cls), d8, o);
  };
  for (std::size_t x = 0; x < n; x += N) {
    if (x + N <= n) {
      one(x, out + x);
      continue;
    }
    alignas(64) std::uint8_t tmp[hn::MaxLanes(d8)];
    one(x, tmp);
    std::memcpy(out + x, tmp, n - x);
  }
}

// The colour bytes of four-byte pixels, held as 32-bit lanes (byte 0 the lowest).
void PremultiplyRow(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
  std::size_t i = 0;
#if HWY_TARGET != HWY_SCALAR  // (a scalar vector holds no whole pixel of bytes)
  const hn::ScalableTag<std::uint32_t> d;
  const hn::Repartition<std::uint8_t, decltype(d)> d8;
  const std::size_t N = hn::Lanes(d);
  // Red and blue side by side in 16-bit halves: c × a + 128 stays below 2^16, and so does the
  // rounding step t + (t >> 8).
  const auto pair = hn::Set(d, 0x00FF00FFu), byte = hn::Set(d, 0xFFu);
  for (; i + N <= pixels; i += N) {
    const auto px = hn::BitCast(d, hn::LoadU(d8, src + 4 * i));
    const auto a = hn::ShiftRight<24>(px);
    auto rb = hn::Add(hn::Mul(hn::And(px, pair), a), hn::Set(d, 0x00800080u));
    rb = hn::And(hn::ShiftRight<8>(hn::Add(rb, hn::And(hn::ShiftRight<8>(rb), pair))), pair);
    auto g = hn::Add(hn::Mul(hn::And(hn::ShiftRight<8>(px), byte), a), hn::Set(d, 0x80u));
    g = hn::ShiftRight<8>(hn::Add(g, hn::ShiftRight<8>(g)));
    hn::StoreU(hn::BitCast(d8, hn::Or(hn::Or(rb, hn::ShiftLeft<8>(g)), hn::ShiftLeft<24>(a))), d8, dst + 4 * i);
  }
#endif
  for (; i < pixels; ++i) {
    const std::uint8_t* s = src + 4 * i;
    std::uint8_t* o = dst + 4 * i;
    o[0] = premultiply_byte(s[0], s[3]), o[1] = premultiply_byte(s[1], s[3]), o[2] = premultiply_byte(s[2], s[3]);
    o[3] = s[3];
  }
}

// 255 × c / a in floats: 255 × c is exact, the quotient correctly rounded, and a quotient below
// 256 lies at least 1/254 from the next integer unless it is one, far more than its rounding
// error, so truncating it gives the integer quotient.
void UnpremultiplyRow(std::uint8_t* px, std::size_t pixels) {
  std::size_t i = 0;
#if HWY_TARGET != HWY_SCALAR
  const hn::ScalableTag<std::uint32_t> d;
  const hn::Repartition<std::uint8_t, decltype(d)> d8;
  const hn::RebindToSigned<decltype(d)> di;
  const hn::Rebind<float, decltype(d)> df;
  const std::size_t N = hn::Lanes(d);
  const auto byte = hn::Set(d, 0xFFu);
  for (; i + N <= pixels; i += N) {
    const auto v = hn::BitCast(d, hn::LoadU(d8, px + 4 * i));
    const auto a = hn::ShiftRight<24>(v);
    const auto keep = hn::Or(hn::Eq(a, hn::Zero(d)), hn::Eq(a, byte));
    if (hn::AllTrue(d, keep)) continue;
    const auto fa = hn::ConvertTo(df, hn::BitCast(di, hn::Max(a, hn::Set(d, 1u))));
    auto divided = [&](auto c) {
      const auto q = hn::Div(hn::Mul(hn::ConvertTo(df, hn::BitCast(di, hn::And(c, byte))), hn::Set(df, 255.0f)), fa);
      return hn::BitCast(d, hn::ConvertTo(di, hn::Min(q, hn::Set(df, 255.0f))));
    };
    const auto out = hn::Or(hn::Or(divided(v), hn::ShiftLeft<8>(divided(hn::ShiftRight<8>(v)))),
                            hn::Or(hn::ShiftLeft<16>(divided(hn::ShiftRight<16>(v))), hn::ShiftLeft<24>(a)));
    hn::StoreU(hn::BitCast(d8, hn::IfThenElse(keep, v, out)), d8, px + 4 * i);
  }
#endif
  for (; i < pixels; ++i) {
    std::uint8_t* o = px + 4 * i;
    o[0] = unpremultiply_byte(o[0], o[3]), o[1] = unpremultiply_byte(o[1], o[3]), o[2] = unpremultiply_byte(o[2], o[3]);
  }
}

template <unsigned bpp>
void mirror_n(const std::uint8_t* src, std::uint8_t* dst, std::size_t w) {
  auto pixel = [&](std::size_t x) { std::memcpy(dst + (w - 1 - x) * bpp, src + x * bpp, bpp); };
  std::size_t x = 0;
#if HWY_TARGET != HWY_SCALAR
  // A 16-byte block holds whole pixels, reversed by one byte shuffle: 16 gray, 4 four-byte, or 5
  // three-byte pixels. The three-byte block is loaded from one byte before its pixels and stored
  // one byte before their place, the spare byte first: the block stored next, or the last pixels
  // copied one by one below, overwrite it; the first pixel is left to the plain copy so that no
  // load or store leaves the row.
  const hn::Full128<std::uint8_t> d;
  alignas(16) static constexpr std::uint8_t reverse[3][16] = {
      {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0},
      {0, 13, 14, 15, 10, 11, 12, 7, 8, 9, 4, 5, 6, 1, 2, 3},
      {12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3}};
  constexpr std::size_t group = bpp == 3 ? 5 : 16 / bpp, spare = bpp == 3 ? 1 : 0;
  const auto order = hn::Load(d, reverse[bpp == 1 ? 0 : bpp == 3 ? 1 : 2]);
  if (spare && w) pixel(0);
  std::size_t v = spare;
  if (v + group + spare <= w) {
    const std::uint8_t* s = src + v * bpp - spare;
    std::uint8_t* o = dst + (w - v - group) * bpp - spare;
    for (; v + group + spare <= w; v += group, s += group * bpp, o -= group * bpp)
      hn::StoreU(hn::TableLookupBytes(hn::LoadU(d, s), order), d, o);
  }
  x = std::max(v, std::min(spare, w));
#endif
  for (; x < w; ++x) pixel(x);
}

void MirrorRow(unsigned bpp, const std::uint8_t* src, std::uint8_t* dst, std::size_t w) {
  if (bpp == 1) mirror_n<1>(src, dst, w);
  else if (bpp == 3) mirror_n<3>(src, dst, w);
  else mirror_n<4>(src, dst, w);
}

}  // namespace HWY_NAMESPACE
}  // namespace vorka::media::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "core/simd.hpp"

namespace vorka::media::kernels {

HWY_EXPORT(BlendBytes);
HWY_EXPORT(BlendRows);
HWY_EXPORT(MedianRow);
HWY_EXPORT(MirrorRow);
HWY_EXPORT(PremultiplyRow);
HWY_EXPORT(UnpremultiplyRow);
HWY_EXPORT(GradientRow);
HWY_EXPORT(SuppressRow);

void blend_bytes(const std::uint8_t* base, const std::int32_t* at, const std::uint32_t* shift, const float* w,
                 std::size_t plane, unsigned taps, unsigned group, float* h, std::size_t n) {
  VORKA_SIMD_CALL(BlendBytes)(base, at, shift, w, plane, taps, group, h, n);
}

std::size_t blend_rows(const float* const* rows, const float* wr, unsigned taps, std::uint8_t* out, std::size_t n,
                       std::uint32_t* unsure) {
  return VORKA_SIMD_CALL(BlendRows)(rows, wr, taps, out, n, unsure);
}

void median_row(unsigned k, const std::uint8_t* const* taps, std::uint8_t* out, std::size_t n) {
  VORKA_SIMD_CALL(MedianRow)(k, taps, out, n);
}

void mirror_row(unsigned bpp, const std::uint8_t* src, std::uint8_t* dst, std::size_t w) {
  VORKA_SIMD_CALL(MirrorRow)(bpp, src, dst, w);
}

void premultiply_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
  VORKA_SIMD_CALL(PremultiplyRow)(src, dst, pixels);
}

void unpremultiply_row(std::uint8_t* px, std::size_t pixels) { VORKA_SIMD_CALL(UnpremultiplyRow)(px, pixels); }

void gradient_row(const std::uint8_t* a, const std::uint8_t* r, const std::uint8_t* b, std::uint32_t* mag2,
                  std::uint8_t* dir, std::size_t n) {
  VORKA_SIMD_CALL(GradientRow)(a, r, b, mag2, dir, n);
}

void suppress_row(const std::uint32_t* mag2, const std::uint8_t* dir, std::size_t w, std::uint32_t weak,
                  std::uint32_t strong, std::uint8_t* out, std::size_t n) {
  VORKA_SIMD_CALL(SuppressRow)(mag2, dir, w, weak, strong, out, n);
}

}  // namespace vorka::media::kernels
#endif

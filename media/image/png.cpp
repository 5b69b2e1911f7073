// media/image/png.cpp: PNG through libspng (with image and chunk limits) and our writer over
// libdeflate, whose row filtering is a SIMD kernel with run-time dispatch.
#ifndef VORKA_MEDIA_PNG_FILTER_SCALAR
#define VORKA_MEDIA_PNG_FILTER_SCALAR

#include "media/image/codec_parts.hpp"

#include <cstdint>
#include <cstdlib>

namespace vorka::media::codec::png_filter {

inline std::uint8_t paeth(int a, int b, int c) {
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// The byte filter f (0 none, 1 sub, 2 up, 3 average, 4 Paeth) writes for v with left a, up b
// and upper left c.
inline std::uint8_t residual(int f, unsigned v, unsigned a, unsigned b, unsigned c) {
  switch (f) {
    case 0: return static_cast<std::uint8_t>(v);
    case 1: return static_cast<std::uint8_t>(v - a);
    case 2: return static_cast<std::uint8_t>(v - b);
    case 3: return static_cast<std::uint8_t>(v - ((a + b) >> 1));
    default: return static_cast<std::uint8_t>(v - paeth(static_cast<int>(a), static_cast<int>(b), static_cast<int>(c)));
  }
}

// The signed size of a filtered byte, whose sum over a row picks the row's filter.
inline std::uint32_t magnitude(std::uint8_t v) { return v < 128 ? v : 256u - v; }

// Adds the magnitudes of bytes [from, to) of the row under each filter to sum.
inline void add_sums(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t from, std::size_t to, unsigned bpp,
                     std::uint64_t* sum) {
  for (std::size_t i = from; i < to; ++i) {
    unsigned a = i >= bpp ? cur[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
    for (int f = 0; f < 5; ++f) sum[f] += magnitude(residual(f, cur[i], a, b, c));
  }
}

inline void write_filtered(int f, const std::uint8_t* cur, const std::uint8_t* prev, std::size_t from, std::size_t to,
                           unsigned bpp, std::uint8_t* out) {
  for (std::size_t i = from; i < to; ++i) {
    unsigned a = i >= bpp ? cur[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
    out[i] = residual(f, cur[i], a, b, c);
  }
}

}  // namespace vorka::media::codec::png_filter

#endif  // VORKA_MEDIA_PNG_FILTER_SCALAR

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "media/image/png.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace vorka::media::codec::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
namespace pf = png_filter;

// Bytes widened to 16-bit lanes, where the Paeth distances fit.
using D16 = hn::ScalableTag<std::int16_t>;
using D8 = hn::Rebind<std::uint8_t, D16>;
using V16 = hn::Vec<D16>;

// The filtered bytes (0 to 255) of each filter for the lanes at i (i >= bpp).
struct Residuals {
  V16 r[5];
  Residuals(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t i, unsigned bpp) {
    const D16 d;
    const D8 d8;
    auto v = hn::PromoteTo(d, hn::LoadU(d8, cur + i)), a = hn::PromoteTo(d, hn::LoadU(d8, cur + i - bpp));
    auto b = hn::PromoteTo(d, hn::LoadU(d8, prev + i)), c = hn::PromoteTo(d, hn::LoadU(d8, prev + i - bpp));
    auto pa = hn::Abs(hn::Sub(b, c)), pb = hn::Abs(hn::Sub(a, c)), pc = hn::Abs(hn::Sub(hn::Add(a, b), hn::Add(c, c)));
    auto paeth = hn::IfThenElse(hn::And(hn::Not(hn::Gt(pa, pb)), hn::Not(hn::Gt(pa, pc))), a,
                                hn::IfThenElse(hn::Not(hn::Gt(pb, pc)), b, c));
    auto byte = hn::Set(d, 0xff);
    r[0] = v;
    r[1] = hn::And(hn::Sub(v, a), byte);
    r[2] = hn::And(hn::Sub(v, b), byte);
    r[3] = hn::And(hn::Sub(v, hn::ShiftRight<1>(hn::Add(a, b))), byte);
    r[4] = hn::And(hn::Sub(v, paeth), byte);
  }
};

// Filters one row of n bytes against prev (the row above, zeros for the first row) into out:
// the filter byte, then the row under the filter whose bytes have the least sum of magnitudes
// (the first such filter on a tie).
void filter_row(const std::uint8_t* HWY_RESTRICT cur, const std::uint8_t* HWY_RESTRICT prev, std::size_t n,
                unsigned bpp, std::uint8_t* HWY_RESTRICT out) {
  const D16 d;
  const D8 d8;
  const std::size_t lanes = hn::Lanes(d);
  std::uint64_t sum[5] = {};
  std::size_t head = std::min<std::size_t>(bpp, n), i = head;
  pf::add_sums(cur, prev, 0, head, bpp, sum);
  // Magnitudes are at most 128, so 16-bit lanes add 255 of them before they are widened.
  while (i + lanes <= n) {
    V16 acc[5] = {hn::Zero(d), hn::Zero(d), hn::Zero(d), hn::Zero(d), hn::Zero(d)};
    for (int k = 0; k < 255 && i + lanes <= n; ++k, i += lanes) {
      Residuals res(cur, prev, i, bpp);
      for (int f = 0; f < 5; ++f) acc[f] = hn::Add(acc[f], hn::Min(res.r[f], hn::Sub(hn::Set(d, 256), res.r[f])));
    }
    std::int16_t lane_sums[HWY_MAX_BYTES / 2];
    for (int f = 0; f < 5; ++f) {
      hn::StoreU(acc[f], d, lane_sums);
      for (std::size_t k = 0; k < lanes; ++k) sum[f] += static_cast<std::uint64_t>(lane_sums[k]);
    }
  }
  pf::add_sums(cur, prev, i, n, bpp, sum);
  int f = 0;
  for (int k = 1; k < 5; ++k)
    if (sum[k] < sum[f]) f = k;
  out[0] = static_cast<std::uint8_t>(f);
  std::uint8_t* o = out + 1;
  pf::write_filtered(f, cur, prev, 0, head, bpp, o);
  for (i = head; i + lanes <= n; i += lanes) hn::StoreU(hn::DemoteTo(d8, Residuals(cur, prev, i, bpp).r[f]), d8, o + i);
  pf::write_filtered(f, cur, prev, i, n, bpp, o);
}

}  // namespace vorka::media::codec::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "core/parallel_for.hpp"
#include "core/simd.hpp"

#include <libdeflate.h>
#include <spng.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace vorka::media::codec {

HWY_EXPORT(filter_row);

}  // namespace vorka::media::codec

namespace vorka::media::codec {

namespace {

struct SpngFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};

void check(int rc) {
  if (rc) codec_error(fill("Format error decoding Png: {}", spng_strerror(rc)));
}

}  // namespace

Image decode_png(std::string_view file) {
  Image fast;
  if (decode_png_fast(file, fast)) return fast;
  std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(0));
  if (!ctx) throw std::bad_alloc();
  check(spng_set_image_limits(ctx.get(), 0x7fffffff, 0x7fffffff));
  // Ancillary chunks are not used; cap what libspng may keep of them.
  check(spng_set_chunk_limits(ctx.get(), 64u << 20, 64u << 20));
  check(spng_set_png_buffer(ctx.get(), file.data(), file.size()));
  spng_ihdr ihdr{};
  check(spng_get_ihdr(ctx.get(), &ihdr));
  spng_trns trns{};
  bool has_trns = spng_get_trns(ctx.get(), &trns) == 0;
  unsigned channels = 1;
  switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_TRUECOLOR: channels = 3; break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: channels = 2; break;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA: channels = 4; break;
    default: channels = 1; break;
  }
  // The decoder's own pixels (16-bit samples count double) must fit under the ceiling.
  check_pixels(ihdr.width, ihdr.height, std::uint64_t{channels} * (ihdr.bit_depth == 16 ? 2 : 1));
  PixelFormat format;
  int fmt;
  bool eight = ihdr.bit_depth <= 8;
  // Every type that carries alpha or a tRNS chunk keeps it: gray is copied into three channels
  // and 16-bit samples narrowed to their high byte, as for the types without alpha.
  if (ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE && eight && !has_trns) {
    format = PixelFormat::gray, fmt = SPNG_FMT_G8;
  } else if (ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA || ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
             has_trns) {
    format = PixelFormat::rgba, fmt = SPNG_FMT_RGBA8;
  } else {
    format = PixelFormat::rgb, fmt = SPNG_FMT_RGB8;
  }
  std::size_t out_size = check_pixels(ihdr.width, ihdr.height, bytes_per_pixel(format));
  // libspng keeps the current and the previous scanline and a converted row: a very wide image
  // makes those large.
  std::uint64_t scanline = saturating_size(ihdr.width, std::uint64_t{channels} * ihdr.bit_depth, 1) / 8 + 2;
  check_work(out_size, saturating_size(3, std::max<std::uint64_t>(scanline, std::uint64_t{ihdr.width} * 8), 1));
  std::size_t spng_size = 0;
  check(spng_decoded_image_size(ctx.get(), fmt, &spng_size));
  if (spng_size != out_size) codec_error("Format error decoding Png: unexpected decoded size");
  Image im;
  im.data.resize(out_size);
  check(spng_decode_image(ctx.get(), im.data.data(), out_size, fmt, format == PixelFormat::rgba ? SPNG_DECODE_TRNS : 0));
  im.width = ihdr.width;
  im.height = ihdr.height;
  im.format = format;
  return im;
}

namespace {

void put32(std::string& s, std::uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  s.append(b, 4);
}

void chunk(std::string& out, const char* type, const void* data, std::size_t n) {
  put32(out, static_cast<std::uint32_t>(n));
  std::size_t at = out.size();
  out.append(type, 4);
  if (n) out.append(static_cast<const char*>(data), n);
  put32(out, libdeflate_crc32(0, out.data() + at, n + 4));
}

// The least bytes of rows worth handing to another thread.
constexpr std::size_t filter_grain = std::size_t{1} << 17;

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

std::string encode_png(const Image& im) {
  check_encode_size(im, "PNG");
  unsigned bpp = bytes_per_pixel(im.format);
  std::size_t row = std::size_t{im.width} * bpp;
  std::size_t raw_size = checked_size(im.height, row + 1, 1);
  ByteBuf raw(raw_size);
  // Each row's filter depends on that row and the one above alone, so rows filter in parallel.
  // The row above the first is zeros.
  ByteBuf zeros(row, 0);
  auto filter = VORKA_SIMD_CALL(filter_row);
  const std::uint8_t* pixels = im.data.data();
  parallel_for(im.height, filter_grain / (row + 1) + 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y)
      filter(pixels + y * row, y ? pixels + (y - 1) * row : zeros.data(), row, bpp, raw.data() + y * (row + 1));
  });
  std::unique_ptr<libdeflate_compressor, CompressorFree> comp(libdeflate_alloc_compressor(6));
  if (!comp) throw std::bad_alloc();
  ByteBuf z(libdeflate_zlib_compress_bound(comp.get(), raw_size));
  std::size_t zn = libdeflate_zlib_compress(comp.get(), raw.data(), raw_size, z.data(), z.size());
  if (!zn) codec_error("PNG compression failed");
  std::string out("\x89PNG\r\n\x1a\n", 8);
  out.reserve(zn + zn / (1u << 30) * 12 + 64);
  unsigned char ihdr[13];
  for (int i = 0; i < 4; ++i) ihdr[i] = static_cast<unsigned char>(im.width >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) ihdr[4 + i] = static_cast<unsigned char>(im.height >> (24 - 8 * i));
  ihdr[8] = 8;
  ihdr[9] = im.format == PixelFormat::gray ? 0 : im.format == PixelFormat::rgb ? 2 : 6;
  ihdr[10] = ihdr[11] = ihdr[12] = 0;
  chunk(out, "IHDR", ihdr, 13);
  for (std::size_t at = 0; at < zn; at += std::size_t{1} << 30)
    chunk(out, "IDAT", z.data() + at, std::min(zn - at, std::size_t{1} << 30));
  chunk(out, "IEND", nullptr, 0);
  return out;
}

}  // namespace vorka::media::codec
#endif

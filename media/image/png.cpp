// media/image/png.cpp: PNG through libspng (with image and chunk limits) and our writer over
// libdeflate.
#include "media/image/codec_parts.hpp"

#include <libdeflate.h>
#include <spng.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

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
  if (ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE && eight && !has_trns) {
    format = PixelFormat::gray, fmt = SPNG_FMT_G8;
  } else if ((ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA && eight) ||
             ((ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR && eight) && has_trns) ||
             (ihdr.color_type == SPNG_COLOR_TYPE_INDEXED && has_trns)) {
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

unsigned char paeth(int a, int b, int c) {
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return static_cast<unsigned char>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Each row gets the filter whose output has the smallest sum of absolute signed bytes: one pass
// sums all five candidates, a second writes the chosen one.
void filter_row(const unsigned char* cur, const unsigned char* prev, std::size_t n, unsigned bpp, unsigned char* out) {
  auto mag = [](unsigned char v) -> std::uint32_t { return v < 128 ? v : 256u - v; };
  std::uint64_t sum[5] = {};
  for (std::size_t i = 0; i < n; ++i) {
    unsigned a = i >= bpp ? cur[i - bpp] : 0, b = prev ? prev[i] : 0, c = prev && i >= bpp ? prev[i - bpp] : 0;
    unsigned v = cur[i];
    sum[0] += mag(static_cast<unsigned char>(v));
    sum[1] += mag(static_cast<unsigned char>(v - a));
    sum[2] += mag(static_cast<unsigned char>(v - b));
    sum[3] += mag(static_cast<unsigned char>(v - ((a + b) >> 1)));
    sum[4] += mag(static_cast<unsigned char>(v - paeth(static_cast<int>(a), static_cast<int>(b), static_cast<int>(c))));
  }
  int f = 0;
  for (int k = 1; k < 5; ++k)
    if (sum[k] < sum[f]) f = k;
  out[0] = static_cast<unsigned char>(f);
  unsigned char* o = out + 1;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned a = i >= bpp ? cur[i - bpp] : 0, b = prev ? prev[i] : 0, c = prev && i >= bpp ? prev[i - bpp] : 0;
    unsigned v = cur[i];
    switch (f) {
      case 0: o[i] = static_cast<unsigned char>(v); break;
      case 1: o[i] = static_cast<unsigned char>(v - a); break;
      case 2: o[i] = static_cast<unsigned char>(v - b); break;
      case 3: o[i] = static_cast<unsigned char>(v - ((a + b) >> 1)); break;
      default: o[i] = static_cast<unsigned char>(v - paeth(static_cast<int>(a), static_cast<int>(b), static_cast<int>(c)));
    }
  }
}

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

std::string encode_png(const Image& im) {
  if (im.width == 0 || im.height == 0)
    codec_error(fill("Invalid image size ({} x {}) to encode as PNG: width and height must be >= 1", im.width,
                     im.height));
  unsigned bpp = bytes_per_pixel(im.format);
  std::size_t row = std::size_t{im.width} * bpp;
  std::size_t raw_size = checked_size(im.height, row + 1, 1);
  ByteBuf raw(raw_size);
  for (std::size_t y = 0; y < im.height; ++y)
    filter_row(im.data.data() + y * row, y ? im.data.data() + (y - 1) * row : nullptr, row, bpp,
               raw.data() + y * (row + 1));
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

// media/image/bmp.cpp: our BMP reader (bounded header, palette and run-length data) and writer.
#include "media/image/codec_parts.hpp"

#include <algorithm>
#include <cstring>

namespace vorka::media::codec {

namespace {

[[noreturn]] void bad(const char* what) { codec_error(fill("Format error decoding Bmp: {}", what)); }

struct Masks {
  std::uint32_t m[4] = {0, 0, 0, 0};  // red, green, blue, alpha
};

// The 8-bit value of the bits under mask.
std::uint8_t field(std::uint32_t px, std::uint32_t mask) {
  if (!mask) return 0;
  int shift = __builtin_ctz(mask);
  std::uint32_t m = mask >> shift, v = (px & mask) >> shift;
  if (m == 255) return static_cast<std::uint8_t>(v);
  return static_cast<std::uint8_t>((static_cast<std::uint64_t>(v) * 255 + m / 2) / m);
}

// Walks run-length data (an index a byte, or two a byte when `four`), calling
// span(row, x, count, index) for each stretch of pixels it sets inside the image: count pixels
// from column x of the row (counted from the bottom), index(i) giving the i-th one's colour index.
// Data that ends before the end-of-bitmap mark and before the last row is whole is truncated:
// refused, so a walk with a span that does nothing checks a file before its pixels are allocated.
template <bool four, class Span>
void walk_run_length(const unsigned char* p, std::size_t n, std::uint32_t w, std::uint32_t h, Span&& span) {
  std::size_t at = 0;
  std::uint64_t x = 0, row = 0;  // row only grows
  auto pixels = [&](unsigned count, auto index) {
    if (x < w) span(row, x, static_cast<unsigned>(std::min<std::uint64_t>(count, w - x)), index);
    x += count;
  };
  while (row < h) {
    if (at + 1 >= n) {
      if (row + 1 == h && x >= w) return;  // the last row is whole, with no mark after it
      bad("truncated run-length data");
    }
    unsigned a = p[at], b = p[at + 1];
    at += 2;
    if (a) {
      pixels(a, [b](unsigned i) { return four ? (i % 2 ? b & 15 : b >> 4) : b; });
      continue;
    }
    if (b == 0) {
      x = 0, ++row;
    } else if (b == 1) {
      return;
    } else if (b == 2) {
      if (at + 1 >= n) bad("truncated run-length data");
      x += p[at], row += p[at + 1];
      at += 2;
    } else {
      std::size_t bytes = four ? (b + 1) / 2 : b;
      if (at + bytes > n) bad("truncated run-length data");
      const unsigned char* q = p + at;
      pixels(b, [q](unsigned i) { return four ? (i % 2 ? q[i / 2] & 15 : q[i / 2] >> 4) : q[i]; });
      at += bytes + (bytes & 1);
    }
  }
}

// A few bytes of run-length data can stand for the whole image, so the data is walked once before
// the output is allocated: a truncated file is refused at the cost of its own size. Pixels the
// data never sets stay black. Rows are zeroed as the walk first reaches them, the ones it passed
// over (a delta, an end of line) in one stretch, since it goes up the image.
template <bool four>
void run_length(const unsigned char* p, std::size_t n, std::uint32_t w, std::uint32_t h, const unsigned char (*pal)[3],
                unsigned pal_n, std::size_t out_size, Image& im) {
  walk_run_length<four>(p, n, w, h, [](std::uint64_t, std::uint64_t, unsigned, auto) {});
  im.data.resize(out_size);
  const std::size_t stride = std::size_t{w} * 3;
  std::uint64_t cleared = 0;  // rows from the bottom already zeroed
  auto clear_to = [&](std::uint64_t r) {
    std::uint64_t end = std::min<std::uint64_t>(r + 1, h);
    if (cleared >= end) return;
    std::memset(im.data.data() + (h - end) * stride, 0, (end - cleared) * stride);
    cleared = end;
  };
  walk_run_length<four>(p, n, w, h, [&](std::uint64_t row, std::uint64_t x, unsigned count, auto index) {
    clear_to(row);
    unsigned char* d = im.data.data() + ((h - 1 - row) * std::uint64_t{w} + x) * 3;
    for (unsigned i = 0; i < count; ++i, d += 3)
      if (unsigned idx = index(i); idx < pal_n) std::memcpy(d, pal[idx], 3);
  });
  clear_to(h);
}

}  // namespace

Image decode_bmp(std::string_view file) {
  const auto* f = reinterpret_cast<const unsigned char*>(file.data());
  const std::size_t n = file.size();
  if (n < 26) bad("truncated header");
  std::uint32_t offset = rd32le(f + 10), hsize = rd32le(f + 14);
  std::int64_t width, height;
  unsigned bpp, compression = 0, colors_used = 0;
  if (hsize == 12) {
    width = rd16le(f + 18), height = rd16le(f + 20), bpp = rd16le(f + 24);
  } else if (hsize >= 40 && hsize <= 124) {
    if (n < 14 + 40) bad("truncated header");
    width = static_cast<std::int32_t>(rd32le(f + 18));
    height = static_cast<std::int32_t>(rd32le(f + 22));
    bpp = rd16le(f + 28);
    compression = rd32le(f + 30);
    colors_used = rd32le(f + 46);
  } else {
    bad("unsupported header size");
  }
  bool top_down = height < 0;
  if (top_down) height = -height;
  if (width <= 0 || height <= 0 || width > 0x7fffffff || height > 0x7fffffff) bad("invalid image size");
  bool rle = compression == 1 || compression == 2;
  if ((compression == 1 && bpp != 8) || (compression == 2 && bpp != 4) || (rle && top_down)) bad("invalid compression");
  if (compression != 0 && !rle && compression != 3 && compression != 6) bad("unsupported compression");
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) bad("unsupported bit depth");
  if ((compression == 3 || compression == 6) && bpp != 16 && bpp != 32) bad("invalid compression");
  std::uint32_t w = static_cast<std::uint32_t>(width), h = static_cast<std::uint32_t>(height);

  Masks masks;
  if (bpp == 16) masks.m[0] = 0x7c00, masks.m[1] = 0x03e0, masks.m[2] = 0x001f;
  if (bpp == 32) masks.m[0] = 0xff0000, masks.m[1] = 0xff00, masks.m[2] = 0xff;
  std::size_t after_header = 14 + std::size_t{hsize};
  if (compression == 3 || compression == 6) {
    // masks in the header (V2 and later) or just after a 40-byte one
    unsigned count = compression == 6 || hsize >= 56 ? 4 : 3;
    if (n < 54 + 4 * count) bad("truncated header");
    for (unsigned i = 0; i < count; ++i) masks.m[i] = rd32le(f + 54 + 4 * i);
    if (hsize == 40) after_header += 4 * count;
  }
  PixelFormat format = bpp == 32 && masks.m[3] ? PixelFormat::rgba : PixelFormat::rgb;

  unsigned char pal[256][3] = {};
  unsigned pal_n = 0;
  if (bpp <= 8) {
    unsigned entry = hsize == 12 ? 3 : 4;
    pal_n = colors_used && colors_used < (1u << bpp) ? colors_used : 1u << bpp;
    if (after_header + std::size_t{pal_n} * entry > n) bad("truncated palette");
    for (unsigned i = 0; i < pal_n; ++i) {
      const unsigned char* e = f + after_header + i * entry;
      pal[i][0] = e[2], pal[i][1] = e[1], pal[i][2] = e[0];
    }
  }
  if (offset > n) bad("pixel data offset past the end of the file");
  const unsigned char* px = f + offset;
  std::size_t avail = n - offset;
  std::size_t out_size = check_pixels(w, h, bytes_per_pixel(format));
  Image im;
  im.width = w;
  im.height = h;
  im.format = format;
  if (rle) {
    (compression == 2 ? run_length<true> : run_length<false>)(px, avail, w, h, pal, pal_n, out_size, im);
    return im;
  }
  std::uint64_t row_bytes = ((std::uint64_t{w} * bpp + 31) / 32) * 4;
  // Check the pixel data is all there before the buffer is allocated.
  if (saturating_size(row_bytes, h, 1) > avail) bad("truncated pixel data");
  im.data.resize(out_size);
  unsigned obpp = bytes_per_pixel(format);
  // One loop a depth, so the pixel loop takes no branch on it.
  for (std::uint64_t y = 0; y < h; ++y) {
    const unsigned char* s = px + (top_down ? y : h - 1 - y) * row_bytes;
    unsigned char* d = im.data.data() + y * w * obpp;
    if (bpp == 24) {
      for (std::uint64_t x = 0; x < w; ++x, d += 3) d[0] = s[3 * x + 2], d[1] = s[3 * x + 1], d[2] = s[3 * x];
    } else if (bpp <= 8) {
      for (std::uint64_t x = 0; x < w; ++x, d += 3) {
        unsigned bit = static_cast<unsigned>(x * bpp);
        unsigned idx = (s[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        if (idx < pal_n) std::memcpy(d, pal[idx], 3);
        else d[0] = d[1] = d[2] = 0;
      }
    } else {
      for (std::uint64_t x = 0; x < w; ++x, d += obpp) {
        std::uint32_t v = bpp == 16 ? rd16le(s + 2 * x) : rd32le(s + 4 * x);
        d[0] = field(v, masks.m[0]), d[1] = field(v, masks.m[1]), d[2] = field(v, masks.m[2]);
        if (obpp == 4) d[3] = field(v, masks.m[3]);
      }
    }
  }
  return im;
}

namespace {
void le16(std::string& s, unsigned v) {
  s.push_back(static_cast<char>(v & 255));
  s.push_back(static_cast<char>((v >> 8) & 255));
}
void le32(std::string& s, std::uint32_t v) {
  le16(s, v & 0xffff);
  le16(s, v >> 16);
}
}  // namespace

// Gray as 8-bit with a gray palette, Rgb as 24-bit, Rgba as 32-bit with bit fields (V4 header).
std::string encode_bmp(const Image& im) {
  // The header holds signed 32-bit sides, and readers refuse a zero one.
  check_encode_size(im, "BMP", 0x7fffffff);
  unsigned bpp = im.format == PixelFormat::gray ? 8 : im.format == PixelFormat::rgb ? 24 : 32;
  bool alpha = bpp == 32;
  std::uint32_t hsize = alpha ? 108 : 40, palette = bpp == 8 ? 1024 : 0;
  std::uint64_t row = ((std::uint64_t{im.width} * bpp + 31) / 32) * 4;
  std::uint64_t pixels = saturating_size(row, im.height, 1);
  std::uint64_t total = 14 + std::uint64_t{hsize} + palette + pixels;
  if (total > 0xffffffffu) codec_error("image too large for BMP");
  std::string out;
  out.reserve(static_cast<std::size_t>(total));
  out += "BM";
  le32(out, static_cast<std::uint32_t>(total));
  le32(out, 0);
  le32(out, 14 + hsize + palette);
  le32(out, hsize);
  le32(out, im.width);
  le32(out, im.height);
  le16(out, 1);
  le16(out, bpp);
  le32(out, alpha ? 3 : 0);
  le32(out, static_cast<std::uint32_t>(pixels));
  le32(out, 3780), le32(out, 3780);  // 96 dpi
  le32(out, bpp == 8 ? 256 : 0);
  le32(out, 0);
  if (alpha) {
    le32(out, 0x00ff0000), le32(out, 0x0000ff00), le32(out, 0x000000ff), le32(out, 0xff000000);
    out += "BGRs";
    out.append(48, '\0');  // end points and gamma, unused for sRGB
  }
  for (unsigned i = 0; i < palette / 4; ++i) {
    out.append(3, static_cast<char>(i));
    out.push_back('\0');
  }
  unsigned obpp = bytes_per_pixel(im.format);
  for (std::uint64_t y = im.height; y-- > 0;) {
    const unsigned char* s = im.data.data() + y * im.width * obpp;
    std::size_t start = out.size();
    for (std::uint64_t x = 0; x < im.width; ++x, s += obpp) {
      if (obpp == 1) out.push_back(static_cast<char>(s[0]));
      else {
        out.push_back(static_cast<char>(s[2]));
        out.push_back(static_cast<char>(s[1]));
        out.push_back(static_cast<char>(s[0]));
        if (alpha) out.push_back(static_cast<char>(s[3]));
      }
    }
    out.append(static_cast<std::size_t>(row - (out.size() - start)), '\0');
  }
  return out;
}

}  // namespace vorka::media::codec

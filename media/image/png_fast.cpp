// media/image/png_fast.cpp: our reader for 8-bit non-interlaced PNG files, the common case.
// Inflating dominates PNG decoding; libdeflate inflates the joined IDAT stream in one call into
// a buffer of exactly the size the header implies (more data is an error, which also stops a
// decompression bomb), then the rows are unfiltered and widened to the output format in place,
// so the decoder holds one buffer the size of the larger of the two. Other files go to libspng,
// after every chunk's CRC has been checked here (libspng stops reading at the end of the image
// data and would miss a bad one).
#include "media/image/codec_parts.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace vorka::media::codec {

namespace {

[[noreturn]] void bad(const char* what) { codec_error(fill("Format error decoding Png: {}", what)); }

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

inline unsigned char paeth(unsigned a, unsigned b, unsigned c) {
  int p = static_cast<int>(a + b) - static_cast<int>(c);
  int pa = std::abs(p - static_cast<int>(a)), pb = std::abs(p - static_cast<int>(b)),
      pc = std::abs(p - static_cast<int>(c));
  return static_cast<unsigned char>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Unfilters row (n bytes) against prev (nullptr for the first row).
void unfilter(unsigned kind, unsigned char* row, const unsigned char* prev, std::size_t n, unsigned bpp) {
  switch (kind) {
    case 0: break;
    case 1:
      for (std::size_t i = bpp; i < n; ++i) row[i] = static_cast<unsigned char>(row[i] + row[i - bpp]);
      break;
    case 2:
      if (prev)
        for (std::size_t i = 0; i < n; ++i) row[i] = static_cast<unsigned char>(row[i] + prev[i]);
      break;
    case 3:
      for (std::size_t i = 0; i < n; ++i) {
        unsigned a = i >= bpp ? row[i - bpp] : 0, b = prev ? prev[i] : 0;
        row[i] = static_cast<unsigned char>(row[i] + ((a + b) >> 1));
      }
      break;
    case 4:
      for (std::size_t i = 0; i < n; ++i) {
        unsigned a = i >= bpp ? row[i - bpp] : 0, b = prev ? prev[i] : 0, c = prev && i >= bpp ? prev[i - bpp] : 0;
        row[i] = static_cast<unsigned char>(row[i] + paeth(a, b, c));
      }
      break;
    default: bad("invalid filter type");
  }
}

}  // namespace

bool decode_png_fast(std::string_view file, Image& out) {
  const auto* f = reinterpret_cast<const unsigned char*>(file.data());
  const std::size_t n = file.size();
  std::size_t at = 8;
  std::uint32_t w = 0, h = 0;
  unsigned colour = 0, channels = 0;
  bool have_header = false, have_end = false, have_trns = false;
  unsigned char palette[256][4];
  unsigned palette_n = 0;
  unsigned trns_key[3] = {0, 0, 0};
  std::string joined;  // used only when the image data comes in several chunks
  std::string_view idat;
  unsigned idat_chunks = 0;
  bool general = false;  // the file is libspng's: only the chunk CRCs are checked here
  while (!have_end) {
    if (n - at < 12 || rd32be(f + at) > n - at - 12) {
      if (general) return false;  // truncation is libspng's to report
      bad("truncated file");
    }
    std::uint32_t len = rd32be(f + at);
    const unsigned char* type = f + at + 4;
    const unsigned char* body = type + 4;
    if (libdeflate_crc32(0, type, std::size_t{len} + 4) != rd32be(body + len)) bad("CRC error");
    at += std::size_t{len} + 12;
    std::string_view t(reinterpret_cast<const char*>(type), 4);
    if (general) {
      have_end = t == "IEND";
      continue;
    }
    if (!have_header) {
      if (t != "IHDR" || len != 13) bad("missing IHDR chunk");
      w = rd32be(body);
      h = rd32be(body + 4);
      unsigned depth = body[8];
      colour = body[9];
      if (w == 0 || h == 0 || w > 0x7fffffff || h > 0x7fffffff) bad("invalid image size");
      if (body[10] != 0 || body[11] != 0 || body[12] > 1) bad("invalid IHDR");
      have_header = true;
      switch (colour) {
        case 0: channels = 1; break;
        case 2: channels = 3; break;
        case 3: channels = 1; break;
        case 4: channels = 2; break;
        case 6: channels = 4; break;
        default: general = true; break;
      }
      if (depth != 8 || body[12] != 0) general = true;
      continue;
    }
    if (t == "PLTE") {
      if (len % 3 || len > 768 || len == 0) bad("invalid PLTE chunk");
      palette_n = len / 3;
      for (unsigned i = 0; i < palette_n; ++i)
        palette[i][0] = body[3 * i], palette[i][1] = body[3 * i + 1], palette[i][2] = body[3 * i + 2], palette[i][3] = 255;
    } else if (t == "tRNS") {
      if (colour == 3) {
        if (len > palette_n) bad("invalid tRNS chunk");
        for (unsigned i = 0; i < len; ++i) palette[i][3] = body[i];
      } else if (colour == 0 && len == 2) {
        trns_key[0] = (unsigned{body[0]} << 8) | body[1];
      } else if (colour == 2 && len == 6) {
        for (int i = 0; i < 3; ++i) trns_key[i] = (unsigned{body[2 * i]} << 8) | body[2 * i + 1];
      } else {
        bad("invalid tRNS chunk");
      }
      have_trns = true;
    } else if (t == "IDAT") {
      if (idat_chunks++ == 0) {
        idat = {reinterpret_cast<const char*>(body), len};
      } else {
        if (idat_chunks == 2) joined.assign(idat);
        joined.append(reinterpret_cast<const char*>(body), len);
        idat = joined;
      }
    } else if (t == "IEND") {
      have_end = true;
    } else if (!(type[0] & 0x20)) {
      bad("unknown critical chunk");
    }
  }
  if (general) return false;
  if (!idat_chunks) bad("no image data");
  if (colour == 3 && !palette_n) bad("missing PLTE chunk");

  // The pixel format the decoded colour type lands in (see the general decoder): every type
  // that carries alpha, or a tRNS chunk, keeps its transparency as Rgba.
  PixelFormat format;
  if (colour == 4 || colour == 6 || have_trns) format = PixelFormat::rgba;
  else format = colour == 0 ? PixelFormat::gray : PixelFormat::rgb;

  const std::size_t stride = std::size_t{w} * channels;
  const unsigned bpp = bytes_per_pixel(format);
  std::size_t out_size = check_pixels(w, h, bpp);
  std::size_t raw_size = check_pixels(h, stride + 1, 1);
  // One buffer serves inflating, unfiltering and widening; it and the joined image data are all
  // the decoder's own memory, and together they stay under the ceiling.
  std::size_t work = std::max(raw_size, out_size);
  check_work(work, joined.size());
  std::unique_ptr<libdeflate_decompressor, DecompressorFree> dec(libdeflate_alloc_decompressor());
  if (!dec) throw std::bad_alloc();
  ByteBuf& buf = out.data;
  buf.resize(work);
  auto rc = libdeflate_zlib_decompress(dec.get(), idat.data(), idat.size(), buf.data(), raw_size, nullptr);
  if (rc == LIBDEFLATE_SHORT_OUTPUT) bad("image data is too short");
  if (rc == LIBDEFLATE_INSUFFICIENT_SPACE) bad("image data is too long");
  if (rc != LIBDEFLATE_SUCCESS) bad("corrupt deflate stream");
  joined.clear();
  joined.shrink_to_fit();

  // Unfilter each row, then move it down over the filter bytes before it.
  unsigned char* base = buf.data();
  for (std::size_t y = 0; y < h; ++y) {
    unsigned kind = base[y * (stride + 1)];
    unsigned char* row = base + y * (stride + 1) + 1;
    unfilter(kind, row, y ? base + (y - 1) * stride : nullptr, stride, channels);
    std::memmove(base + y * stride, row, stride);
  }
  out.width = w;
  out.height = h;
  out.format = format;
  // Every conversion widens pixels (bpp >= channels), so walking from the last pixel to the first
  // writes each output pixel at or past the source pixels still to be read.
  unsigned char* d = base;
  const unsigned char* s = base;
  const std::size_t count = std::size_t{w} * h;
  if (bpp == channels && colour != 3 && colour != 4 && !have_trns) {
    // as decoded
  } else if (colour == 0) {  // gray with a transparent key (one above 255 matches no sample)
    for (std::size_t i = count; i-- > 0;) {
      unsigned char v = s[i];
      d[4 * i] = d[4 * i + 1] = d[4 * i + 2] = v;
      d[4 * i + 3] = v == trns_key[0] ? 0 : 255;
    }
  } else if (colour == 4) {  // gray with alpha
    for (std::size_t i = count; i-- > 0;) {
      unsigned char v = s[2 * i], a = s[2 * i + 1];
      d[4 * i] = d[4 * i + 1] = d[4 * i + 2] = v;
      d[4 * i + 3] = a;
    }
  } else if (colour == 2) {  // with a transparent key
    for (std::size_t i = count; i-- > 0;) {
      unsigned char r = s[3 * i], g = s[3 * i + 1], b = s[3 * i + 2];
      d[4 * i] = r, d[4 * i + 1] = g, d[4 * i + 2] = b;
      d[4 * i + 3] = r == trns_key[0] && g == trns_key[1] && b == trns_key[2] ? 0 : 255;
    }
  } else {  // palette; indices past the palette are black (opaque)
    static const unsigned char black[4] = {0, 0, 0, 255};
    for (std::size_t i = count; i-- > 0;) std::memcpy(d + bpp * i, s[i] < palette_n ? palette[s[i]] : black, bpp);
  }
  buf.resize(out_size);
  return true;
}

}  // namespace vorka::media::codec

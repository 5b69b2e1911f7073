// media/image/jpeg.cpp: JPEG through the libjpeg API, decoding straight into the image buffer.
// libjpeg reports errors by longjmp: the functions holding setjmp keep no C++ object alive
// across it; the buffers they fill belong to their callers.
#include "media/image/codec_parts.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>
#include <cxxabi.h>

namespace vorka::media::codec {

namespace {

// A progressive file can ask for a pass per scan over the whole image: cap the scans.
constexpr int max_scans = 1000;

struct ErrorMgr {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr c) {
  auto* e = reinterpret_cast<ErrorMgr*>(c->err);
  // Past max_memory_to_use the library asks for a backing store, which this build has not: that
  // is the decode ceiling, and says so.
  if (c->err->msg_code == JERR_NO_BACKING_STORE || c->err->msg_code == JERR_OUT_OF_MEMORY)
    std::strcpy(e->text, "Memory limit exceeded");
  else
    (*c->err->format_message)(c, e->text);
  std::longjmp(e->jump, 1);
}
// Warnings are not printed; running out of data is an error, not a picture padded with gray
// (which would also write every row of a large truncated file).
void on_message(j_common_ptr c, int level) {
  if (level == -1 && c->err->msg_code == JWRN_JPEG_EOF) on_error(c);
}

struct ScanLimit {
  jpeg_progress_mgr pub;
  bool exceeded;
};
void on_progress(j_common_ptr c) {
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  if (d->is_decompressor && d->input_scan_number > max_scans) {
    reinterpret_cast<ScanLimit*>(c->progress)->exceeded = true;
    std::strcpy(reinterpret_cast<ErrorMgr*>(c->err)->text, "too many scans in progressive JPEG");
    std::longjmp(reinterpret_cast<ErrorMgr*>(c->err)->jump, 1);
  }
}

// a × b / 255, rounded to nearest
unsigned muldiv255(unsigned a, unsigned b) {
  unsigned t = a * b + 128;
  return ((t >> 8) + t) >> 8;
}

// What the first stage learns from the header.
struct Header {
  unsigned width, height, components;
  bool cmyk, inverted;
};

// The pixel buffer request: the caller's callback sizes it and returns it (nullptr: refused).
using Allocate = unsigned char* (*)(void* ctx, const Header& h, char* text);

// 0 on success; otherwise text holds the message. No C++ object lives in this frame.
int run_decode(const unsigned char* data, unsigned long size, Allocate alloc, void* ctx, char* text) {
  jpeg_decompress_struct cinfo;
  ErrorMgr err;
  ScanLimit progress;
  unsigned char* volatile row = nullptr;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error;
  err.pub.emit_message = on_message;
  if (setjmp(err.jump)) {
    std::strcpy(text, err.text);
    std::free(row);
    jpeg_destroy_decompress(&cinfo);
    return 1;
  }
  jpeg_create_decompress(&cinfo);
  progress.pub.progress_monitor = on_progress;
  progress.exceeded = false;
  cinfo.progress = &progress.pub;
  jpeg_mem_src(&cinfo, data, size);
  jpeg_read_header(&cinfo, TRUE);
  Header h{};
  h.cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  h.inverted = h.cmyk && cinfo.saw_Adobe_marker;
  if (h.cmyk) cinfo.out_color_space = JCS_CMYK;
  else if (cinfo.jpeg_color_space == JCS_GRAYSCALE) cinfo.out_color_space = JCS_GRAYSCALE;
  else cinfo.out_color_space = JCS_RGB;
  jpeg_calc_output_dimensions(&cinfo);
  h.width = cinfo.output_width;
  h.height = cinfo.output_height;
  h.components = static_cast<unsigned>(cinfo.output_components);
  unsigned char* out = alloc(ctx, h, text);
  if (!out) {
    jpeg_destroy_decompress(&cinfo);
    return 1;
  }
  // The decoder's own memory gets what the ceiling leaves after the pixels.
  std::size_t pixels = std::size_t{h.width} * h.height * (h.cmyk ? 3 : h.components);
  cinfo.mem->max_memory_to_use = static_cast<long>(limit() > pixels ? limit() - pixels : 0);
  jpeg_start_decompress(&cinfo);
  std::size_t stride = std::size_t{h.width} * (h.cmyk ? 3 : h.components);
  if (h.cmyk) {
    row = static_cast<unsigned char*>(std::malloc(std::size_t{h.width} * 4 + 1));
    if (!row) {
      std::strcpy(text, "out of memory");
      jpeg_destroy_decompress(&cinfo);
      return 1;
    }
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    unsigned char* dst = out + cinfo.output_scanline * stride;
    JSAMPROW rows[1] = {h.cmyk ? row : dst};
    jpeg_read_scanlines(&cinfo, rows, 1);
    if (h.cmyk) {
      for (unsigned x = 0; x < h.width; ++x) {
        // ink amounts; Adobe files store them inverted
        unsigned c = row[4 * x], m = row[4 * x + 1], y = row[4 * x + 2], k = row[4 * x + 3];
        if (h.inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
        unsigned nk = 255 - k;
        dst[3 * x] = static_cast<unsigned char>(nk - muldiv255(c, nk));
        dst[3 * x + 1] = static_cast<unsigned char>(nk - muldiv255(m, nk));
        dst[3 * x + 2] = static_cast<unsigned char>(nk - muldiv255(y, nk));
      }
    }
  }
  jpeg_finish_decompress(&cinfo);
  std::free(row);
  jpeg_destroy_decompress(&cinfo);
  return 0;
}

struct DecodeCtx {
  Image* im;
  bool too_large;
  bool no_memory;
};

unsigned char* allocate(void* p, const Header& h, char* text) {
  auto* ctx = static_cast<DecodeCtx*>(p);
  PixelFormat f = h.components == 1 && !h.cmyk ? PixelFormat::gray : PixelFormat::rgb;
  std::uint64_t need = saturating_size(h.width, h.height, h.cmyk ? 4 : bytes_per_pixel(f));
  if (need > limit()) {
    std::strcpy(text, "Memory limit exceeded");
    return nullptr;
  }
  try {
    ctx->im->data.resize(static_cast<std::size_t>(saturating_size(h.width, h.height, bytes_per_pixel(f))));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    ctx->no_memory = true;
    return nullptr;
  }
  ctx->im->width = h.width;
  ctx->im->height = h.height;
  ctx->im->format = f;
  return ctx->im->data.data();
}

}  // namespace

Image decode_jpeg(std::string_view file) {
  Image im;
  DecodeCtx ctx{&im, false, false};
  char text[JMSG_LENGTH_MAX + 64] = {0};
  if (run_decode(reinterpret_cast<const unsigned char*>(file.data()), file.size(), allocate, &ctx, text)) {
    if (ctx.no_memory) throw std::bad_alloc();
    codec_error(text);
  }
  return im;
}

namespace {

int run_encode(const unsigned char* px, unsigned w, unsigned h, int components, unsigned char** out,
               unsigned long* out_size, char* text) {
  jpeg_compress_struct cinfo;
  ErrorMgr err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error;
  err.pub.emit_message = on_message;
  if (setjmp(err.jump)) {
    std::strcpy(text, err.text);
    jpeg_destroy_compress(&cinfo);
    return 1;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, out_size);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = components;
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 75, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::size_t stride = std::size_t{w} * static_cast<unsigned>(components);
  JSAMPROW rows[64];  // several rows per call: fewer trips through the library
  while (cinfo.next_scanline < cinfo.image_height) {
    JDIMENSION n = 0;
    for (; n < 64 && cinfo.next_scanline + n < cinfo.image_height; ++n)
      rows[n] = const_cast<unsigned char*>(px + (cinfo.next_scanline + n) * stride);
    jpeg_write_scanlines(&cinfo, rows, n);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return 0;
}

}  // namespace

std::string encode_jpeg(const Image& im) {
  if (im.format == PixelFormat::rgba)
    codec_error("The encoder or decoder for Jpeg does not support the color type `Rgba8`");
  // libjpeg-turbo stops short of the format's 65535 to keep its arithmetic from overflowing.
  check_encode_size(im, "JPEG", JPEG_MAX_DIMENSION);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  char text[JMSG_LENGTH_MAX] = {0};
  int rc = run_encode(im.data.data(), im.width, im.height, im.format == PixelFormat::gray ? 1 : 3, &buf, &size, text);
  struct Free {
    unsigned char* p;
    ~Free() { std::free(p); }
  } owner{buf};
  if (rc) codec_error(text);
  return std::string(reinterpret_cast<const char*>(buf), size);
}

}  // namespace vorka::media::codec

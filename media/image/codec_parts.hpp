// media/image/codec_parts.hpp: what the per-format readers and writers share.
#pragma once

#include "media/image/types.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace vorka::media::codec {

// The codec path's error kinds; their texts nest under "image decode error: " or "image encode error: ".
struct ImageError : std::exception {
  enum class Kind : std::uint8_t { io, codec, unsupported } kind;
  std::string text;
  ImageError(Kind k, std::string t) : kind(k), text(std::move(t)) {}
  std::string message() const;
};
[[noreturn]] void codec_error(std::string text);
[[noreturn]] void memory_limit();

// The current ceiling on decoded pixel bytes.
std::size_t limit();
// Fails with "Memory limit exceeded" when w × h × bytes per pixel passes the ceiling; else the size.
std::size_t check_pixels(std::uint64_t w, std::uint64_t h, std::uint64_t bpp);
// Fails with "Memory limit exceeded" when a decoder's own work (bytes, or pixels it must run
// through) passes what the ceiling leaves after the output buffer of out_size bytes.
void check_work(std::size_t out_size, std::uint64_t work);

Image decode_png(std::string_view file);
// Our reader of 8-bit non-interlaced files; false when the file needs libspng.
bool decode_png_fast(std::string_view file, Image& out);
Image decode_jpeg(std::string_view file);
Image decode_gif(std::string_view file);
Image decode_webp(std::string_view file);
Image decode_bmp(std::string_view file);

// Writers take a full buffer of a Gray, Rgb or Rgba image.
// Each first refuses a side its format cannot hold (0 always; past max_side when that is not 0):
// "Invalid image size (W x H) to encode as NAME: width and height must be >= 1[ and <= MAX]".
void check_encode_size(const Image& im, std::string_view format, std::uint32_t max_side = 0);
std::string encode_png(const Image& im);
std::string encode_jpeg(const Image& im);
std::string encode_webp(const Image& im);
std::string encode_bmp(const Image& im);

inline std::uint32_t rd32be(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline std::uint32_t rd32le(const unsigned char* p) {
  return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}
inline std::uint16_t rd16le(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

}  // namespace vorka::media::codec

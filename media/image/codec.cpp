// media/image/codec.cpp: format recognition, the decode ceiling and the encode front.
#include "media/image/codec.hpp"

#include "core/text/unicode.hpp"
#include "media/image/codec_parts.hpp"

#include <atomic>
#include <cstring>

namespace vorka::media {

namespace codec {

namespace {
// Zero means no override, in which case limit() falls back to decode_limit. Relaxed ordering is
// enough because the number guards no other data.
std::atomic<std::size_t> test_limit{0};
}

// The prefix chosen here sits inside the one decode_image or encode_image adds, so a cut BMP reads
// "image decode error: image decode/encode error: Format error decoding Bmp: truncated header".
std::string ImageError::message() const {
  switch (kind) {
    case Kind::io: return "I/O error: " + text;
    case Kind::codec: return "image decode/encode error: " + text;
    case Kind::unsupported: return "unsupported format: " + text;
  }
  return text;
}

void codec_error(std::string text) { throw ImageError(ImageError::Kind::codec, std::move(text)); }
void memory_limit() { codec_error("Memory limit exceeded"); }

std::size_t limit() {
  std::size_t t = test_limit.load(std::memory_order_relaxed);
  return t ? t : decode_limit;
}

std::size_t check_pixels(std::uint64_t w, std::uint64_t h, std::uint64_t bpp) {
  std::uint64_t n = saturating_size(w, h, bpp);
  if (n > limit()) memory_limit();
  // The cast loses nothing, since n has just been held to limit(), itself a size_t. A size equal
  // to the ceiling passes.
  return static_cast<std::size_t>(n);
}

void check_work(std::size_t out_size, std::uint64_t work) {
  // The first test must come first: it keeps the subtraction from wrapping to a huge allowance.
  // With a 512 MiB ceiling and a 500 MiB output, 12 MiB of work is left.
  if (out_size > limit() || work > limit() - out_size) memory_limit();
}

void check_encode_size(const Image& im, std::string_view format, std::uint32_t max_side) {
  bool too_large = max_side != 0 && (im.width > max_side || im.height > max_side);
  if (im.width != 0 && im.height != 0 && !too_large) return;
  std::string text = fill("Invalid image size ({} x {}) to encode as {}: width and height must be >= 1", im.width,
                          im.height, format);
  if (max_side != 0) text += fill(" and <= {}", max_side);
  codec_error(std::move(text));
}

namespace {

enum class Sig { unknown, png, jpeg, gif, bmp, webp };

// substr shortens to what the file has, so a file shorter than the signature compares unequal and
// is not read past its end.
bool starts(std::string_view f, std::string_view s) { return f.substr(0, s.size()) == s; }

// The format of the leading bytes, or the name of a known format that has no decoder here.
Sig recognise(std::string_view f, const char*& unsupported) {
  // Cleared before the first return because decode_any passes an uninitialised pointer and tests
  // it afterwards.
  unsupported = nullptr;
  if (starts(f, "\x89PNG\r\n\x1a\n")) return Sig::png;
  if (starts(f, "\xff\xd8\xff")) return Sig::jpeg;
  if (starts(f, "GIF87a") || starts(f, "GIF89a")) return Sig::gif;
  // RIFF is a container shared with other kinds of file, so the tag at byte 8 decides. The size
  // test precedes substr, which throws when its start lies past the end.
  if (starts(f, "RIFF") && f.size() >= 12 && f.substr(8, 4) == "WEBP") return Sig::webp;
  if (starts(f, "BM")) return Sig::bmp;
  struct Known {
    std::string_view sig;
    std::size_t at;
    const char* name;
  };
  // Signatures holding a zero byte need the explicit length: built from the bare literal, "II*\0"
  // would stop at three characters and match more files. The number after each signature is its
  // offset in the file.
  static constexpr Known known[] = {
      {std::string_view("II*\0", 4), 0, "Tiff"},         {std::string_view("MM\0*", 4), 0, "Tiff"},
      {std::string_view("\0\0\1\0", 4), 0, "Ico"},       {"DDS ", 0, "Dds"},
      {"#?RADIANCE", 0, "Hdr"},                          {std::string_view("v/1\x01", 4), 0, "OpenExr"},
      {"farbfeld", 0, "Farbfeld"},                       {"qoif", 0, "Qoi"},
      {"ftypavif", 4, "Avif"},                           {"ftypavis", 4, "Avif"},
  };
  for (const Known& k : known)
    if (f.size() >= k.at + k.sig.size() && f.substr(k.at, k.sig.size()) == k.sig) {
      unsupported = k.name;
      return Sig::unknown;
    }
  if (f.size() >= 2 && f[0] == 'P' && f[1] >= '1' && f[1] <= '7') unsupported = "Pnm";
  return Sig::unknown;
}

Image decode_any(std::string_view file) {
  const char* other;
  switch (recognise(file, other)) {
    case Sig::png: return decode_png(file);
    case Sig::jpeg: return decode_jpeg(file);
    case Sig::gif: return decode_gif(file);
    case Sig::webp: return decode_webp(file);
    case Sig::bmp: return decode_bmp(file);
    case Sig::unknown: break;
  }
  if (other) codec_error(fill("The image format {} is not supported", other));
  codec_error("The image format could not be determined");
}

}  // namespace
}  // namespace codec

void set_decode_limit_for_tests(std::size_t bytes) { codec::test_limit.store(bytes, std::memory_order_relaxed); }

Image decode_image(std::string_view file) {
  try {
    // Only ImageError is translated; another exception, such as a failed allocation, passes
    // through unchanged.
    return codec::decode_any(file);
  } catch (const codec::ImageError& e) {
    throw Error(ErrorKind::value, "image decode error: " + e.message());
  }
}

std::string encode_image(const Image& im, std::string_view format) {
  using codec::ImageError;
  try {
    // The writers index the pixels from the sides alone, as encode_bmp does, so a short buffer
    // must be refused before they run. A longer one is accepted. A zero side needs no bytes and
    // passes here, leaving check_encode_size to refuse it.
    std::uint64_t need = saturating_size(im.width, im.height, bytes_per_pixel(im.format));
    switch (im.format) {
      case PixelFormat::gray:
        if (im.data.size() < need) throw ImageError(ImageError::Kind::unsupported, "failed to create gray image buffer");
        break;
      case PixelFormat::rgb:
        if (im.data.size() < need) throw ImageError(ImageError::Kind::unsupported, "failed to create RGB image buffer");
        break;
      case PixelFormat::rgba:
        if (im.data.size() < need) throw ImageError(ImageError::Kind::unsupported, "failed to create RGBA image buffer");
        break;
      default:
        throw ImageError(ImageError::Kind::unsupported, "HSV/Lab images must be converted to RGB before encoding");
    }
    std::string name = to_lower_full(format);
    if (name == "png") return codec::encode_png(im);
    if (name == "jpg" || name == "jpeg") return codec::encode_jpeg(im);
    if (name == "bmp") return codec::encode_bmp(im);
    if (name == "webp") return codec::encode_webp(im);
    // Thrown inside the try, so it gets the outer prefix too. The name appears lower-cased, not as
    // the caller wrote it.
    throw ImageError(ImageError::Kind::unsupported, "unsupported encode format: " + name);
  } catch (const ImageError& e) {
    throw Error(ErrorKind::value, "image encode error: " + e.message());
  }
}

}  // namespace vorka::media

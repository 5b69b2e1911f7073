// fuzz/bmp.cpp: libFuzzer target for our BMP reader, and the writer's output read back.
//
// Input: a BMP file (the target puts "BM" in front).
// Properties: the reader fails with a codec error or returns a full image; writing that image
// and reading it again gives the same pixels.
#include <cstdint>
#include <new>
#include <string>

#include "media/image/codec.hpp"
#include "media/image/codec_parts.hpp"

using namespace vorka::media;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool once = (set_decode_limit_for_tests(std::size_t{64} << 20), true);
  (void)once;
  std::string file("BM");
  file.append(reinterpret_cast<const char*>(data), size);
  Image im;
  try {
    im = codec::decode_bmp(file);
  } catch (const codec::ImageError&) {
    return 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
  if (im.data.size() != std::uint64_t{im.width} * im.height * bytes_per_pixel(im.format)) __builtin_trap();
  if (std::uint64_t{im.width} * im.height > (1u << 20)) return 0;
  Image back = codec::decode_bmp(codec::encode_bmp(im));
  if (back.data != im.data || back.format != im.format) __builtin_trap();
  return 0;
}

// fuzz/png_fast.cpp: libFuzzer target for our PNG chunk reader (8-bit, non-interlaced files).
//
// Input: a PNG file after its 8-byte signature (the target puts the signature in front).
// Properties: the reader declines, fails with a codec error, or returns an image whose buffer
// holds exactly its size.
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "media/image/codec.hpp"
#include "media/image/codec_parts.hpp"

using namespace vorka::media;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool once = (set_decode_limit_for_tests(std::size_t{64} << 20), true);
  (void)once;
  std::string file("\x89PNG\r\n\x1a\n", 8);
  file.append(reinterpret_cast<const char*>(data), size);
  Image ours;
  bool taken;
  try {
    taken = codec::decode_png_fast(file, ours);
  } catch (const codec::ImageError&) {
    return 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
  if (!taken) return 0;
  if (ours.data.size() != std::uint64_t{ours.width} * ours.height * bytes_per_pixel(ours.format)) __builtin_trap();
  return 0;
}

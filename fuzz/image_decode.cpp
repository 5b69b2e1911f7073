// fuzz/image_decode.cpp: libFuzzer target for image decoding, every format.
//
// Input: an encoded file. The decode ceiling is lowered to 64 MiB so that it, not the fuzzer's
// memory limit, stops a large header.
// Properties: a decode either fails with ValueError text or returns an image whose buffer holds
// exactly width × height × bytes per pixel of a Gray, Rgb or Rgba image.
#include <cstdint>
#include <new>

#include "core/error.hpp"
#include "media/image/codec.hpp"

using namespace vorka;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool once = (media::set_decode_limit_for_tests(std::size_t{64} << 20), true);
  (void)once;
  try {
    media::Image im = media::decode_image({reinterpret_cast<const char*>(data), size});
    if (im.format != media::PixelFormat::gray && im.format != media::PixelFormat::rgb &&
        im.format != media::PixelFormat::rgba)
      __builtin_trap();
    if (im.data.size() != std::uint64_t{im.width} * im.height * media::bytes_per_pixel(im.format)) __builtin_trap();
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::value) __builtin_trap();
  } catch (const std::bad_alloc&) {
  }
  return 0;
}

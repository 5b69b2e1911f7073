// fuzz/image_ops.cpp: libFuzzer target for every image operation and video function on images
// made from raw bytes with random sizes, formats and short buffers.
//
// Input: byte 0 picks the operation, bytes 1-4 the width and height (0-255 each after a shift),
// byte 5 the format, bytes 6-13 two parameters; the rest is the pixel buffer (often short).
// Properties: an operation fails with a Python-bound error or returns an image whose buffer
// holds exactly its size (to_rgb of Rgb copies the source buffer); nothing reads out of bounds.
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "core/error.hpp"
#include "media/image/codec.hpp"
#include "media/image/ops.hpp"
#include "media/video/video.hpp"

using namespace vorka;
using namespace vorka::media;

namespace {

// Traps when the buffer length differs from what size and format call for; a 2 by 3 image at 3
// bytes per pixel must hold 18 bytes. Widening the first factor makes the whole product 64 bits
// wide.
void check(const Image& im) {
  if (im.data.size() != std::uint64_t{im.width} * im.height * bytes_per_pixel(im.format)) __builtin_trap();
}

}  // namespace

// Decodes the fixed fields, runs one operation, and treats a value error or failed allocation as a
// normal outcome.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* d, std::size_t size) {
  // The fixed fields end at byte 13, so a 14-byte input passes with an empty pixel buffer.
  if (size < 14) return 0;
  unsigned op = d[0];
  Image im;
  // Shifting by 0 to 3 favours small sides, zero included: 200 shifted by 3 gives 25.
  im.width = d[1] >> (d[2] & 3);
  im.height = d[3] >> (d[4] & 3);
  im.format = static_cast<PixelFormat>(d[5] % 5);
  std::uint32_t p1, p2;
  // Copying avoids a misaligned 32-bit read from the input.
  std::memcpy(&p1, d + 6, 4);
  std::memcpy(&p2, d + 10, 4);
  // The length is deliberately not fitted to the size, so operations meet buffers too short or too
  // long.
  im.data.assign(d + 14, d + size);
  // Same bytes and format with sides of 0 to 6, for the operations that take two differing images.
  Image other = im;
  other.width = p1 % 7;
  other.height = p2 % 7;
  // Going through a signed type allows negative parameters: all bits set gives -0.001.
  double f1 = static_cast<std::int32_t>(p1) / 1000.0, f2 = static_cast<std::int32_t>(p2) / 1000.0;
  std::string_view raw(reinterpret_cast<const char*>(d + 14), size - 14);
  try {
    switch (op % 40) {
      case 0: check(to_gray(im)); break;
      // An Rgb source is skipped because its copied buffer may rightly fail the size check.
      case 1: if (im.format != PixelFormat::rgb) check(to_rgb(im)); break;
      case 2: check(to_hsv(im)); break;
      case 3: check(to_lab(im)); break;
      case 4: check(threshold(im, static_cast<std::uint8_t>(p1))); break;
      case 5: check(adjust_brightness(im, static_cast<std::int16_t>(p1))); break;
      case 6: check(adjust_contrast(im, f1)); break;
      case 7: histogram(im); break;
      case 8: check(equalize(im)); break;
      case 9: check(clahe(im, p1 % 40, p2 % 40, f1)); break;
      // Offsets reach 299 while sides stop at 255, so some crops start outside the image.
      case 10: check(crop(im, p1 % 300, p2 % 300, (p1 >> 16) % 64, (p2 >> 16) % 64)); break;
      case 11: check(flip_horizontal(im)); break;
      case 12: check(flip_vertical(im)); break;
      case 13: check(rotate90(im)); break;
      case 14: check(resize(im, p1 % 64, p2 % 64, static_cast<Interpolation>((p1 >> 8) % 3))); break;
      case 15: check(gaussian_blur(im)); break;
      case 16: check(sharpen(im)); break;
      // An even p1 puts p2 in the high half, reaching counts beyond 32 bits: p1 = 2, p2 = 1 gives
      // 4294967298.
      case 17: check(erode(im, p1 % 2 ? p1 : std::uint64_t{p2} << 32 | p1)); break;
      case 18: check(dilate(im, p1)); break;
      case 19: check(median_blur(im, p1 % 41)); break;
      case 20: check(sobel(im)); break;
      case 21: check(canny(im, f1, f2)); break;
      case 22: check(blend(im, im, static_cast<BlendMode>(p1 % 6), f2)); break;
      case 23: check(alpha_blend(im, other, f1)); break;
      // The remainder keeps its sign, so offsets run from -299 to 299.
      case 24: check(composite(im, other, static_cast<std::int32_t>(p1) % 300, static_cast<std::int32_t>(p2) % 300, f1)); break;
      case 25: encode_image(im, (p1 % 4 == 0) ? "png" : (p1 % 4 == 1) ? "jpeg" : (p1 % 4 == 2) ? "bmp" : "webp"); break;
      case 26: to_grayscale(raw, im.width, im.height); break;
      case 27: frame_diff(raw, im.width, im.height); break;
      case 28: clip_video(raw, im.width, im.height, f1, f2, f1 + f2); break;
      case 29: {
        // The shift yields very large widths, such as 2^39 from p1 = 1 and p2 = 39; bits past 64
        // drop out.
        VideoReader r = reader_from_raw(std::string(raw), std::uint64_t{p1} << (p2 % 40), im.height, 1.0);
        for (int i = 0; i < 4; ++i) reader_next(r);
        break;
      }
      case 30: {
        Frame fr{std::string(raw), im.width, im.height, 0, 0};
        std::uint8_t px[3];
        frame_pixel(fr, p1 % 300, p2 % 300, px);
        break;
      }
      case 31: check(gradient_h(im.width, im.height, {d[6], d[7], d[8]}, {d[9], d[10], d[11]})); break;
      default: {
        AudioTrack t{std::vector<float>(raw.size() / 4), p1 % 100000, static_cast<std::uint16_t>(p2 % 9), 0};
        // Bytes become floats unchanged, NaN and infinity included; 10 bytes give 2 samples and
        // leave 2 unused.
        if (!t.samples.empty()) std::memcpy(t.samples.data(), raw.data(), t.samples.size() * 4);
        // Since 40 is a multiple of 8, outer values 32 to 39 map onto 0 to 7 and reach every case
        // here.
        switch (op % 8) {
          case 0: resample(t, p2 % 100000); break;
          case 1: trim(t, f1, f2); break;
          case 2: fade_in(t, f1); break;
          case 3: fade_out(t, f2); break;
          case 4: peak_detect(t, f1); break;
          case 5: to_mono(t); break;
          case 6: get_channel(t, static_cast<std::uint16_t>(p1 % 10)); break;
          default: from_pcm(raw, p1, static_cast<std::uint16_t>(p2), static_cast<SampleFormat>(p1 % 2)); break;
        }
      }
    }
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::value) __builtin_trap();
  } catch (const std::bad_alloc&) {
  }
  return 0;
}

// media/image/ops.hpp: the image operations. Each reads its input and returns a new image;
// each checks that the input buffer holds every byte it will read before reading any.
#pragma once

#include "core/parallel_for.hpp"
#include "media/image/types.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorka::media {

// The least work, in pixels, that per-pixel and per-row loops hand to another thread
// (parallel_for; waking one costs tens of microseconds): pixel_grain for per-pixel arithmetic,
// copy_grain for plain row copies.
inline constexpr std::size_t pixel_grain = std::size_t{1} << 14;
inline constexpr std::size_t copy_grain = std::size_t{1} << 18;
inline std::size_t rows_per_chunk(std::uint64_t width, std::size_t grain = pixel_grain) {
  return static_cast<std::size_t>(grain / (width ? width : 1)) + 1;
}

// colour spaces
Image to_gray(const Image& im);
// The byte to_gray gives the Rgb pixel at rgb (three bytes).
std::uint8_t gray_of_rgb(const std::uint8_t* rgb);
// The bytes to_gray gives the n Rgb pixels at rgb (3 n bytes), written to gray (n bytes): the
// same bytes as gray_of_rgb of each, computed as to_gray computes them (SIMD, kernel threads).
void gray_of_rgb_pixels(const std::uint8_t* rgb, std::uint8_t* gray, std::size_t n);
Image to_rgb(const Image& im);
Image to_hsv(const Image& im);
Image to_lab(const Image& im);

// point operations and histograms
Image threshold(const Image& im, std::uint8_t thresh);
Image adjust_brightness(const Image& im, std::int16_t delta);
Image adjust_contrast(const Image& im, double factor);
std::array<std::uint64_t, 256> histogram(const Image& im);
Image equalize(const Image& im);
Image clahe(const Image& im, std::uint64_t tile_w, std::uint64_t tile_h, double clip_limit);

// geometry
Image crop(const Image& im, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h);
Image flip_horizontal(const Image& im);
Image flip_vertical(const Image& im);
Image rotate90(const Image& im);
enum class Interpolation : std::uint8_t { nearest, bilinear, bicubic };
Interpolation parse_interpolation(std::string_view name);
Image resize(const Image& im, std::uint32_t w, std::uint32_t h, Interpolation mode);

// neighbourhood filters (gray only)
Image gaussian_blur(const Image& im);
Image sharpen(const Image& im);
Image erode(const Image& im, std::uint64_t kernel_size);
Image dilate(const Image& im, std::uint64_t kernel_size);
Image median_blur(const Image& im, std::uint64_t kernel_size);

// edges (gray only)
Image sobel(const Image& im);
Image canny(const Image& im, double low, double high);
// canny's direction category of an integer gradient: 0 left/right, 1 the 45° diagonal
// (up-right), 2 up/down, 3 the 135° diagonal.
int gradient_direction(int gx, int gy);

// blending
enum class BlendMode : std::uint8_t { normal, multiply, screen, overlay, add, difference };
Image blend(const Image& base, const Image& top, BlendMode mode, double opacity);
Image alpha_blend(const Image& base, const Image& top, double alpha);
Image composite(const Image& base, const Image& top, std::int32_t x, std::int32_t y, double opacity);

// A horizontal RGB gradient from left (column 0) to right (last column).
Image gradient_h(std::uint32_t w, std::uint32_t h, const std::array<std::uint8_t, 3>& left,
                 const std::array<std::uint8_t, 3>& right);

}  // namespace vorka::media

// media/image/filter.cpp: the fixed 3×3 filters, the gradient filters and the edge detector.
// Both 3×3 kernels have weights that are whole sixteenths or integers, so their double sums are
// exact and the integer sums below give the same bytes.
#include "media/image/ops.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace vorka::media {

namespace {

// Calls f(out_row, above, row, below, W) for each row with edge replication at the borders.
template <class F>
Image for_rows3(const Image& im, F&& f) {
  require_gray(im);
  require_full(im);
  Image out = make_image_uninit(im.width, im.height, PixelFormat::gray);
  const std::size_t W = im.width;
  for (std::size_t y = 0; y < im.height; ++y) {
    const std::uint8_t* row = im.data.data() + y * W;
    const std::uint8_t* above = y ? row - W : row;
    const std::uint8_t* below = y + 1 < im.height ? row + W : row;
    f(out.data.data() + y * W, above, row, below, W);
  }
  return out;
}

// Interior columns take no clamping, so the loop vectorises; the two edge columns replicate.
template <class K>
Image filter3(const Image& im, K kernel) {
  return for_rows3(im, [&](std::uint8_t* d, const std::uint8_t* a, const std::uint8_t* r, const std::uint8_t* b,
                           std::size_t W) {
    auto at = [&](std::size_t l, std::size_t x, std::size_t rt) {
      return kernel(a[l], a[x], a[rt], r[l], r[x], r[rt], b[l], b[x], b[rt]);
    };
    if (W == 0) return;
    d[0] = at(0, 0, W > 1 ? 1 : 0);
    for (std::size_t x = 1; x + 1 < W; ++x) d[x] = at(x - 1, x, x + 1);
    if (W > 1) d[W - 1] = at(W - 2, W - 1, W - 1);
  });
}

// Whole sixteenths: the double sum is exact, truncation is a shift.
inline std::uint8_t gauss(unsigned a0, unsigned a1, unsigned a2, unsigned r0, unsigned r1, unsigned r2, unsigned b0,
                          unsigned b1, unsigned b2) {
  return static_cast<std::uint8_t>((a0 + 2 * a1 + a2 + 2 * (r0 + 2 * r1 + r2) + b0 + 2 * b1 + b2) >> 4);
}

inline std::uint8_t sharp(int, int a1, int, int r0, int r1, int r2, int, int b1, int) {
  int s = 5 * r1 - a1 - r0 - r2 - b1;
  return static_cast<std::uint8_t>(s < 0 ? 0 : s > 255 ? 255 : s);
}

Image gaussian_of(const Image& im) {
  return filter3(im, [](auto... v) { return gauss(v...); });
}

}  // namespace

// The category of atan2(gy, gx) in degrees, folded into [0, 180], by exact slope tests:
// tan 22.5° = √2 − 1 and tan 67.5° = √2 + 1 are irrational, so no integer gradient lies on a
// boundary, and every integer pair with |gx|, |gy| <= 1020 falls as the atan2 rule puts it.
int gradient_direction(int gx, int gy) {
  if (gy < 0) gx = -gx, gy = -gy;
  if (gy == 0) return 0;
  if (gx == 0) return 2;
  long long x = gx < 0 ? -static_cast<long long>(gx) : gx, y = gy;
  bool flat = (y + x) * (y + x) < 2 * x * x;                 // y < (√2 − 1)·x
  bool below_steep = y <= x || (y - x) * (y - x) < 2 * x * x;  // y < (√2 + 1)·x
  if (flat) return 0;
  if (!below_steep) return 2;
  return gx > 0 ? 1 : 3;
}

Image gaussian_blur(const Image& im) { return gaussian_of(im); }

Image sharpen(const Image& im) {
  return filter3(im, [](auto... v) { return sharp(v...); });
}

Image sobel(const Image& im) {
  require_gray(im);
  require_full(im);
  Image out = make_image(im.width, im.height, PixelFormat::gray);
  const std::size_t W = im.width, H = im.height;
  if (W < 3 || H < 3) return out;
  const std::uint8_t* p = im.data.data();
  for (std::size_t y = 1; y + 1 < H; ++y) {
    const std::uint8_t *a = p + (y - 1) * W, *r = p + y * W, *b = p + (y + 1) * W;
    for (std::size_t x = 1; x + 1 < W; ++x) {
      int gx = (a[x + 1] + 2 * r[x + 1] + b[x + 1]) - (a[x - 1] + 2 * r[x - 1] + b[x - 1]);
      int gy = (b[x - 1] + 2 * b[x] + b[x + 1]) - (a[x - 1] + 2 * a[x] + a[x + 1]);
      out.data[y * W + x] = trunc_byte(std::sqrt(static_cast<double>(gx * gx + gy * gy)));
    }
  }
  return out;
}

Image canny(const Image& im, double low, double high) {
  require_gray(im);
  if (!(high >= low)) value_error("low_threshold must be <= high_threshold");
  Image s = gaussian_of(im);
  const std::size_t W = im.width, H = im.height, n = W * H;
  // Gradients of bytes are integers: squared magnitudes compare as the magnitudes do (distinct
  // integers below 2^21 have distinct square roots), so the root is taken only for the pixels
  // that survive suppression.
  std::vector<std::uint32_t> mag2(n, 0);
  std::vector<std::uint8_t> dir(n, 0);  // 0: left/right, 1: 45°, 2: up/down, 3: 135°
  const std::uint8_t* p = s.data.data();
  if (W >= 3 && H >= 3) {
    for (std::size_t y = 1; y + 1 < H; ++y) {
      const std::uint8_t *a = p + (y - 1) * W, *r = p + y * W, *b = p + (y + 1) * W;
      for (std::size_t x = 1; x + 1 < W; ++x) {
        int gx = (a[x + 1] + 2 * r[x + 1] + b[x + 1]) - (a[x - 1] + 2 * r[x - 1] + b[x - 1]);
        int gy = (b[x - 1] + 2 * b[x] + b[x + 1]) - (a[x - 1] + 2 * a[x] + a[x + 1]);
        mag2[y * W + x] = static_cast<std::uint32_t>(gx * gx + gy * gy);
        dir[y * W + x] = static_cast<std::uint8_t>(gradient_direction(gx, gy));
      }
    }
  }
  Image out = make_image(im.width, im.height, PixelFormat::gray);
  std::uint8_t* e = out.data.data();
  std::vector<std::size_t> stack;
  // A pixel whose magnitude is 0 (or is suppressed) compares 0 with the thresholds.
  const std::uint8_t zero_class = 0 >= high ? 255 : 0 >= low ? 75 : 0;
  for (std::size_t y = 0; y < H; ++y) {
    for (std::size_t x = 0; x < W; ++x) {
      std::size_t i = y * W + x;
      std::uint8_t c = zero_class;
      if (mag2[i] && x >= 1 && y >= 1 && x + 1 < W && y + 1 < H) {
        std::size_t j, k;
        switch (dir[i]) {
          case 0: j = i - 1, k = i + 1; break;
          case 1: j = i - W + 1, k = i + W - 1; break;
          case 2: j = i - W, k = i + W; break;
          default: j = i - W - 1, k = i + W + 1; break;
        }
        if (mag2[i] >= mag2[j] && mag2[i] >= mag2[k]) {
          double m = std::sqrt(static_cast<double>(mag2[i]));
          c = m >= high ? 255 : m >= low ? 75 : 0;
        }
      }
      e[i] = c;
      if (c == 255) stack.push_back(i);
    }
  }
  // Hysteresis: repeated scans promote a weak interior pixel next to a strong one until nothing
  // changes; that fixed point is what a flood fill from the strong pixels through weak interior
  // pixels reaches, at a cost linear in the image.
  while (!stack.empty()) {
    std::size_t i = stack.back();
    stack.pop_back();
    std::size_t y = i / W, x = i % W;
    // strong pixels may lie on the border; only interior neighbours are promoted
    for (std::size_t ny = y ? y - 1 : 0; ny <= y + 1; ++ny) {
      if (ny == 0 || ny + 1 >= H) continue;
      for (std::size_t nx = x ? x - 1 : 0; nx <= x + 1; ++nx) {
        if (nx == 0 || nx + 1 >= W) continue;
        std::size_t j = ny * W + nx;
        if (e[j] == 75) e[j] = 255, stack.push_back(j);
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i)
    if (e[i] != 255) e[i] = 0;
  return out;
}

}  // namespace vorka::media

// media/image/filter.cpp: the fixed 3×3 filters, the gradient filters and the edge detector.
// Both 3×3 kernels have weights that are whole sixteenths or integers, so their double sums are
// exact and the integer sums below give the same bytes.
#include "core/interrupt.hpp"
#include "media/image/ops.hpp"
#include "media/image/row_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

namespace vorka::media {

namespace {

// Calls f(out_row, above, row, below, W) for each row with edge replication at the borders; rows
// are independent, so they are split over the kernel threads.
template <class F>
Image for_rows3(const Image& im, F&& f) {
  require_gray(im);
  require_full(im);
  Image out = make_image_uninit(im.width, im.height, PixelFormat::gray);
  const std::size_t W = im.width, H = im.height;
  const std::uint8_t* src = im.data.data();
  std::uint8_t* dst = out.data.data();
  parallel_for(H, rows_per_chunk(W), [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const std::uint8_t* row = src + y * W;
      const std::uint8_t* above = y ? row - W : row;
      const std::uint8_t* below = y + 1 < H ? row + W : row;
      f(dst + y * W, above, row, below, W);
    }
  });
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

namespace {

// The least squared magnitude whose root reaches t (the root of a double is correctly rounded,
// so it never decreases as its argument grows): m >= t exactly when mag2 >= this. Above every
// magnitude when none reaches t.
std::uint32_t squared_threshold(double t) {
  constexpr std::uint32_t beyond = std::uint32_t{1} << 22;  // > 2 * 1020², the largest mag2
  std::uint32_t lo = 0, hi = beyond;
  while (lo < hi) {
    std::uint32_t mid = lo + (hi - lo) / 2;
    if (std::sqrt(static_cast<double>(mid)) >= t) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

}  // namespace

Image canny(const Image& im, double low, double high) {
  require_gray(im);
  if (!(high >= low)) value_error("low_threshold must be <= high_threshold");
  Image s = gaussian_of(im);
  const std::size_t W = im.width, H = im.height, n = W * H;
  Image out = make_image_uninit(im.width, im.height, PixelFormat::gray);  // every byte is set below
  if (n == 0) return out;  // no pixels: the buffer has no address to write through
  std::uint8_t* e = out.data.data();
  // Gradients of bytes are integers, so the thresholds on the magnitude become thresholds on its
  // square and no root is taken. A pixel whose magnitude is 0 (or is suppressed) compares 0 with
  // them: that is the class of the whole border.
  const std::uint32_t weak = squared_threshold(low), strong = squared_threshold(high);
  const std::uint8_t zero_class = 0 >= strong ? 255 : 0 >= weak ? 75 : 0;
  // Every pixel is strong when the high threshold is not above 0; otherwise the border (whose
  // magnitude is 0) is never strong and never promoted, so it ends 0 whatever its class.
  if (zero_class == 255 || W < 3 || H < 3) {
    std::memset(e, zero_class == 255 ? 255 : 0, n);
    return out;
  }
  const std::uint8_t* p = s.data.data();
  parallel_for(H - 2, rows_per_chunk(W), [&](std::size_t b, std::size_t end) {
    // Rows b+1 .. end of the result read the gradients of rows b .. end+1, kept for this chunk
    // only; rows 0 and H-1 and the first and last column keep magnitude 0. Padded by a vector:
    // the suppression reads whole vectors of the row below.
    const std::size_t rows = end - b + 2;
    std::vector<std::uint32_t> mag2(rows * W + kernels::lane_pad, 0);
    std::vector<std::uint8_t> dir(rows * W + kernels::lane_pad, 0);  // 0: left/right, 1: 45°, 2: up/down, 3: 135°
    for (std::size_t y = std::max<std::size_t>(b, 1); y <= std::min(end + 1, H - 2); ++y) {
      const std::size_t at = (y - b) * W + 1;
      kernels::gradient_row(p + (y - 1) * W, p + y * W, p + (y + 1) * W, &mag2[at], &dir[at], W - 2);
    }
    for (std::size_t y = b + 1; y <= end; ++y) {
      e[y * W] = e[y * W + W - 1] = 0;
      kernels::suppress_row(&mag2[(y - b) * W + 1], &dir[(y - b) * W + 1], W, weak, strong, e + y * W + 1, W - 2);
    }
  });
  std::memset(e, 0, W);
  std::memset(e + (H - 1) * W, 0, W);
  // Hysteresis: repeated scans promote a weak interior pixel next to a strong one until nothing
  // changes; that fixed point is what a flood through weak pixels reaches from the weak pixels
  // next to a strong one, at a cost linear in the image. Those seeds are found in parallel; the
  // flood runs on this thread. Weak pixels are all interior, so their neighbours are in the image.
  const std::ptrdiff_t sw = static_cast<std::ptrdiff_t>(W);
  const std::ptrdiff_t around[8] = {-sw - 1, -sw, -sw + 1, -1, 1, sw - 1, sw, sw + 1};
  std::vector<std::size_t> stack;
  std::mutex seeds_lock;
  parallel_for(H - 2, rows_per_chunk(W), [&](std::size_t b, std::size_t end) {
    std::vector<std::size_t> found;
    for (std::size_t i = (b + 1) * W + 1; i < (end + 1) * W - 1; ++i) {
      if (e[i] != 75) continue;
      bool next_to_strong = false;
      for (std::ptrdiff_t o : around) next_to_strong |= e[i + o] == 255;
      if (next_to_strong) found.push_back(i);
    }
    std::lock_guard lock(seeds_lock);
    stack.insert(stack.end(), found.begin(), found.end());
  });
  for (std::size_t i : stack) e[i] = 255;
  while (!stack.empty()) {
    interrupt_point(8);
    std::size_t i = stack.back();
    stack.pop_back();
    for (std::ptrdiff_t o : around) {
      std::size_t j = i + o;
      if (e[j] == 75) e[j] = 255, stack.push_back(j);
    }
  }
  parallel_for(n, pixel_grain, [&](std::size_t b, std::size_t end) {
    for (std::size_t i = b; i < end; ++i) e[i] = e[i] == 255 ? 255 : 0;
  });
  return out;
}

}  // namespace vorka::media

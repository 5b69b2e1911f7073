// media/image/morphology.cpp: minimum, maximum and median over a square window cut at the border.
// Minimum and maximum are separable (rows, then columns) with a running extreme; the median
// slides a histogram along each row. Neither cost depends on the caller's window size beyond
// one update per pixel entering or leaving, and window bounds saturate so any radius is safe.
// 3x3 and 5x5 medians instead run a selection network over SIMD vectors of pixels.
#include "core/interrupt.hpp"
#include "media/image/ops.hpp"
#include "media/image/row_kernels.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

namespace vorka::media {

namespace {

void check_kernel(const Image& im, std::uint64_t k) {
  require_gray(im);
  if (k % 2 == 0) value_error("kernel_size must be odd");
  require_full(im);
}

std::size_t lo(std::size_t i, std::uint64_t r) { return i > r ? i - static_cast<std::size_t>(r) : 0; }
std::size_t hi(std::size_t i, std::uint64_t r, std::size_t n) {
  return r >= n - 1 - i ? n - 1 : i + static_cast<std::size_t>(r);
}

// out[i * os] = extreme of in[j * is] over j in the cut window around i.
template <class Better>
void running_extreme(const std::uint8_t* in, std::size_t is, std::uint8_t* out, std::size_t os, std::size_t n,
                     std::uint64_t r, std::vector<std::size_t>& q, Better better) {
  q.clear();
  std::size_t head = 0, next = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t end = hi(i, r, n);
    for (; next <= end; ++next) {
      while (q.size() > head && !better(in[q.back() * is], in[next * is])) q.pop_back();
      q.push_back(next);
    }
    while (q[head] < lo(i, r)) ++head;
    out[i * os] = in[q[head] * is];
  }
}

// Small windows: whole rows combined element by element, which the compiler vectorises.
template <bool Min>
void row_extreme_small(const std::uint8_t* __restrict in, std::uint8_t* __restrict out, std::size_t n, std::size_t r) {
  auto ext = [](std::uint8_t a, std::uint8_t b) { return Min ? std::min(a, b) : std::max(a, b); };
  for (std::size_t x = 0; x < n; ++x) {
    if (x >= r && x + r < n) {
      x = n - r - 1;  // the interior is done below
      continue;
    }
    std::size_t a = lo(x, r), b = hi(x, r, n);
    std::uint8_t m = in[a];
    for (std::size_t i = a + 1; i <= b; ++i) m = ext(m, in[i]);
    out[x] = m;
  }
  if (n <= 2 * r) return;
  std::size_t m = n - 2 * r;  // interior outputs r .. n-r-1
  std::memcpy(out + r, in, m);
  for (std::size_t k = 1; k <= 2 * r; ++k)
    for (std::size_t i = 0; i < m; ++i) out[r + i] = ext(out[r + i], in[i + k]);
}

template <bool Min>
Image rank_small(const Image& im, std::size_t r) {
  const std::size_t W = im.width, H = im.height;
  Image tmp = make_image_uninit(im.width, im.height, PixelFormat::gray);
  Image out = make_image_uninit(im.width, im.height, PixelFormat::gray);
  if (W == 0 || H == 0) return out;
  for (std::size_t y = 0; y < H; ++y) row_extreme_small<Min>(im.data.data() + y * W, tmp.data.data() + y * W, W, r);
  for (std::size_t y = 0; y < H; ++y) {
    std::uint8_t* __restrict o = out.data.data() + y * W;
    std::size_t a = lo(y, r), b = hi(y, r, H);
    std::memcpy(o, tmp.data.data() + a * W, W);
    for (std::size_t yy = a + 1; yy <= b; ++yy) {
      const std::uint8_t* __restrict t = tmp.data.data() + yy * W;
      for (std::size_t x = 0; x < W; ++x) o[x] = Min ? std::min(o[x], t[x]) : std::max(o[x], t[x]);
    }
  }
  return out;
}

template <bool Min, class Better>
Image rank_extreme(const Image& im, std::uint64_t k, Better better) {
  check_kernel(im, k);
  std::uint64_t r = k / 2;
  if (r <= 8) return rank_small<Min>(im, static_cast<std::size_t>(r));
  const std::size_t W = im.width, H = im.height;
  Image tmp = make_image_uninit(im.width, im.height, PixelFormat::gray);
  Image out = make_image_uninit(im.width, im.height, PixelFormat::gray);
  if (W == 0 || H == 0) return out;
  std::vector<std::size_t> q;
  q.reserve(std::max(W, H));
  for (std::size_t y = 0; y < H; ++y)
    running_extreme(im.data.data() + y * W, 1, tmp.data.data() + y * W, 1, W, r, q, better);
  for (std::size_t x = 0; x < W; ++x) running_extreme(tmp.data.data() + x, W, out.data.data() + x, W, H, r, q, better);
  return out;
}

}  // namespace

Image erode(const Image& im, std::uint64_t k) {
  // strictly better keeps the newest of equal values, which stays longest in the window
  return rank_extreme<true>(im, k, [](std::uint8_t a, std::uint8_t b) { return a < b; });
}

Image dilate(const Image& im, std::uint64_t k) {
  return rank_extreme<false>(im, k, [](std::uint8_t a, std::uint8_t b) { return a > b; });
}

namespace {

// Large windows: one 256-bin histogram per column over the window's rows, moved down a row at a
// time; the window's histogram slides along the row by adding and removing whole columns. The
// cost per pixel is a few passes over 256 bins whatever the window size.
Image median_columns(const Image& im, std::uint64_t r) {
  const std::size_t W = im.width, H = im.height;
  Image out = make_image_uninit(im.width, im.height, PixelFormat::gray);
  const std::uint8_t* p = im.data.data();
  std::vector<std::uint32_t> cols(W * 256, 0);
  std::size_t top = 0, bottom = 0;  // rows [top, bottom) are in the column histograms
  for (std::size_t y = 0; y < H; ++y) {
    interrupt_point(W * 512);  // a row passes whole histograms in and out at each pixel
    std::size_t y0 = lo(y, r), y1 = hi(y, r, H) + 1;
    for (; bottom < y1; ++bottom)
      for (std::size_t x = 0; x < W; ++x) ++cols[x * 256 + p[bottom * W + x]];
    for (; top < y0; ++top)
      for (std::size_t x = 0; x < W; ++x) --cols[x * 256 + p[top * W + x]];
    std::uint32_t hist[256] = {};
    std::size_t in = 0, gone = 0;  // columns [gone, in) are in hist
    const std::uint64_t rows = y1 - y0;
    for (std::size_t x = 0; x < W; ++x) {
      std::size_t x1 = hi(x, r, W) + 1, x0 = lo(x, r);
      for (; in < x1; ++in) {
        const std::uint32_t* c = cols.data() + in * 256;
        for (int v = 0; v < 256; ++v) hist[v] += c[v];
      }
      for (; gone < x0; ++gone) {
        const std::uint32_t* c = cols.data() + gone * 256;
        for (int v = 0; v < 256; ++v) hist[v] -= c[v];
      }
      std::uint64_t target = (x1 - x0) * rows / 2, run = 0;
      int v = 0;
      while (run + hist[v] <= target) run += hist[v++];
      out.data[y * W + x] = static_cast<std::uint8_t>(v);
    }
  }
  return out;
}

}  // namespace

namespace {

// The median of the cut window around (x, y), for the few pixels a small window's border holds.
std::uint8_t median_at(const std::uint8_t* p, std::size_t W, std::size_t H, std::size_t x, std::size_t y,
                       std::size_t r) {
  std::uint8_t v[25];
  std::size_t n = 0;
  for (std::size_t yy = lo(y, r); yy <= hi(y, r, H); ++yy)
    for (std::size_t xx = lo(x, r); xx <= hi(x, r, W); ++xx) v[n++] = p[yy * W + xx];
  std::nth_element(v, v + n / 2, v + n);
  return v[n / 2];
}

// The k*k taps of a run of windows for the network: k taps along each of the `count` lines of the
// cut window (each pointing at the run's first window); the values a cut window lacks are made up
// by zeros and 255s, as many of each as keep its middle value (index floor(n / 2) of its n sorted
// values) at the network's middle, index k*k / 2.
void window_taps(const std::uint8_t** taps, const std::uint8_t* const* lines, std::size_t count, std::size_t k,
                 const std::uint8_t* zeros, const std::uint8_t* full) {
  std::size_t t = 0, n = count * k, below = k * k / 2 - n / 2;
  for (std::size_t l = 0; l < count; ++l)
    for (std::size_t d = 0; d < k; ++d) taps[t++] = lines[l] + d;
  for (std::size_t i = 0; t < k * k; ++i) taps[t++] = i < below ? zeros : full;
}

// 3x3 and 5x5 windows (W, H >= k): a selection network over whole vectors of pixels. Rows run
// along x; the windows cut at the top and bottom are made whole by window_taps, those cut at the
// left and right are run down a transposed copy of the 2r columns at each side, and only the
// corners' 4r² pixels are sorted one by one.
void median_small(const Image& im, Image& out, std::size_t r) {
  const std::size_t W = im.width, H = im.height, k = 2 * r + 1;
  const std::uint8_t* p = im.data.data();
  std::uint8_t* o = out.data.data();
  const std::vector<std::uint8_t> zeros(std::max(W, H)), full(std::max(W, H), 255);
  parallel_for(H, rows_per_chunk(W), [&](std::size_t y0, std::size_t y1) {
    const std::uint8_t* lines[5];
    const std::uint8_t* taps[25];
    for (std::size_t y = y0; y < y1; ++y) {
      std::size_t top = lo(y, r), count = hi(y, r, H) - top + 1;
      for (std::size_t l = 0; l < count; ++l) lines[l] = p + (top + l) * W;
      window_taps(taps, lines, count, k, zeros.data(), full.data());
      kernels::median_row(static_cast<unsigned>(k), taps, o + y * W + r, W - 2 * r);
    }
  });
  // The sides: column c of the image is line c of `side` (2r lines of H bytes), so a column of
  // windows cut at the left or right is a run along y.
  std::vector<std::uint8_t> side(2 * r * H), column(H);
  for (int right = 0; right < 2; ++right) {
    const std::size_t first = right ? W - 2 * r : 0;
    for (std::size_t y = 0; y < H; ++y)
      for (std::size_t c = 0; c < 2 * r; ++c) side[c * H + y] = p[y * W + first + c];
    for (std::size_t x = 0; x < r; ++x) {
      // Output column right ? W - r + x : x sees side lines [right ? x : 0, right ? 2r : x + r + 1).
      const std::size_t begin = right ? x : 0, end = right ? 2 * r : x + r + 1, ox = right ? W - r + x : x;
      const std::uint8_t* lines[5];
      const std::uint8_t* taps[25];
      for (std::size_t l = begin; l < end; ++l) lines[l - begin] = side.data() + l * H;
      window_taps(taps, lines, end - begin, k, zeros.data(), full.data());
      kernels::median_row(static_cast<unsigned>(k), taps, column.data() + r, H - 2 * r);
      for (std::size_t y = 0; y < H; ++y)
        o[y * W + ox] = y < r || y + r >= H ? median_at(p, W, H, ox, y, r) : column[y];
    }
  }
}

// One sliding histogram per row: rows are independent, so they are split over the kernel threads.
void median_rows(const Image& im, Image& out, std::uint64_t r) {
  const std::size_t W = im.width, H = im.height;
  const std::uint8_t* p = im.data.data();
  parallel_for(H, rows_per_chunk(W), [&](std::size_t ya, std::size_t yb) {
    for (std::size_t y = ya; y < yb; ++y) {
      std::size_t y0 = lo(y, r), y1 = hi(y, r, H);
      std::uint64_t hist[256] = {};
      std::uint64_t count = 0;
      std::size_t x_in = 0;     // next column to enter
      std::size_t x_out = 0;    // next column to leave
      unsigned m = 0;           // current candidate median
      std::uint64_t below = 0;  // values < m in the window
      auto add_col = [&](std::size_t x, int sign) {
        for (std::size_t yy = y0; yy <= y1; ++yy) {
          std::uint8_t v = p[yy * W + x];
          if (sign > 0) {
            ++hist[v];
            if (v < m) ++below;
          } else {
            --hist[v];
            if (v < m) --below;
          }
        }
        count = sign > 0 ? count + (y1 - y0 + 1) : count - (y1 - y0 + 1);
      };
      for (std::size_t x = 0; x < W; ++x) {
        std::size_t end = hi(x, r, W), start = lo(x, r);
        for (; x_in <= end; ++x_in) add_col(x_in, 1);
        for (; x_out < start; ++x_out) add_col(x_out, -1);
        std::uint64_t target = count / 2;  // 0-based index of the wanted value
        // Move m to the smallest level whose running count passes target.
        while (m > 0 && below > target) below -= hist[--m];
        while (below + hist[m] <= target) below += hist[m++];
        out.data[y * W + x] = static_cast<std::uint8_t>(m);
      }
    }
  });
}

}  // namespace

Image median_blur(const Image& im, std::uint64_t k) {
  check_kernel(im, k);
  std::uint64_t r = k / 2;
  const std::size_t W = im.width, H = im.height;
  if (W == 0 || H == 0) return make_image_uninit(im.width, im.height, PixelFormat::gray);
  if (r > 24 && std::min(H, W) > 2 * 24) return median_columns(im, r);
  Image out = make_image_uninit(im.width, im.height, PixelFormat::gray);
  if ((r == 1 || r == 2) && std::min(W, H) >= k) median_small(im, out, static_cast<std::size_t>(r));
  else median_rows(im, out, r);
  return out;
}

}  // namespace vorka::media

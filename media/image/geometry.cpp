// media/image/geometry.cpp: crop, flips, quarter turn and resize.
#include "media/image/ops.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

namespace vorka::media {

namespace {

std::uint64_t index_of(double v, std::uint64_t limit) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) v = 4294967295.0;
  return std::min(static_cast<std::uint64_t>(v), limit);
}

double cubic(double t) {
  if (t <= 1) return 1.5 * t * t * t - 2.5 * t * t + 1;
  if (t <= 2) return -0.5 * t * t * t + 2.5 * t * t - 4 * t + 2;
  return 0;
}

// The corner-aligned source position of output index i.
double aligned(std::uint64_t i, std::uint32_t src, std::uint32_t dst) {
  double d = dst == 1 ? 1.0 : static_cast<double>(dst - 1);
  return static_cast<double>(i) * static_cast<double>(src - 1) / d;
}

}  // namespace

Image crop(const Image& im, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  unsigned bpp = bytes_per_pixel(im.format);
  if (w == 0 || h == 0) return make_image(w, h, im.format);
  if (im.width == 0 || im.height == 0) value_error("cannot crop an image without pixels");
  std::uint64_t last_col = std::min<std::uint64_t>(std::uint64_t{x} + w - 1, im.width - 1);
  std::uint64_t last_row = std::min<std::uint64_t>(std::uint64_t{y} + h - 1, im.height - 1);
  // Only the bytes up to the window's last pixel are read, so a crop inside a short buffer works.
  require_bytes(im, (last_row * im.width + last_col + 1) * bpp);
  Image out = make_image_uninit(w, h, im.format);
  std::uint8_t* d = out.data.data();
  for (std::uint32_t r = 0; r < h; ++r) {
    std::uint64_t sy = std::min<std::uint64_t>(std::uint64_t{y} + r, im.height - 1);
    const std::uint8_t* row = im.data.data() + sy * im.width * bpp;
    std::uint64_t inside = x < im.width ? std::min<std::uint64_t>(w, im.width - x) : 0;
    if (inside) std::memcpy(d, row + std::uint64_t{x} * bpp, inside * bpp);
    const std::uint8_t* edge = row + (std::uint64_t{im.width} - 1) * bpp;
    for (std::uint64_t c = inside; c < w; ++c) std::memcpy(d + c * bpp, edge, bpp);
    d += std::uint64_t{w} * bpp;
  }
  return out;
}

namespace {

// The row loops take their pointers and sizes as parameters: inside a chunk, byte stores could
// otherwise alias them and force a reload per pixel. The pixel size is a template argument, so a
// pixel's copy is one move rather than a call.
template <unsigned bpp>
void mirror_rows(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t w, std::uint64_t y0, std::uint64_t y1) {
  for (std::uint64_t y = y0; y < y1; ++y) {
    const std::uint8_t* s = src + y * w * bpp;
    std::uint8_t* d = dst + y * w * bpp;
    for (std::uint64_t x = 0; x < w; ++x) std::memcpy(d + x * bpp, s + (w - 1 - x) * bpp, bpp);
  }
}

// Rows x0..x1 of the turned image: row x is source column x, read from the bottom up. A band of
// 16 output rows is filled together, so each source row is read a cache line at a time.
template <unsigned bpp>
void turn_rows(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t w, std::uint64_t h, std::uint64_t x0,
               std::uint64_t x1) {
  constexpr std::uint64_t band = 16;
  for (std::uint64_t xb = x0; xb < x1; xb += band) {
    std::uint64_t xe = std::min(x1, xb + band);
    for (std::uint64_t y = 0; y < h; ++y) {
      const std::uint8_t* s = src + y * w * bpp;
      for (std::uint64_t x = xb; x < xe; ++x) std::memcpy(dst + (x * h + (h - 1 - y)) * bpp, s + x * bpp, bpp);
    }
  }
}

// f(std::integral_constant<unsigned, bytes_per_pixel(format)>).
template <class F>
void with_pixel_size(PixelFormat format, F&& f) {
  switch (bytes_per_pixel(format)) {
    case 1: return f(std::integral_constant<unsigned, 1>{});
    case 3: return f(std::integral_constant<unsigned, 3>{});
    default: return f(std::integral_constant<unsigned, 4>{});
  }
}

}  // namespace

Image flip_horizontal(const Image& im) {
  require_full(im);
  Image out = make_image_uninit(im.width, im.height, im.format);
  const std::uint8_t* src = im.data.data();
  std::uint8_t* dst = out.data.data();
  std::uint64_t w = im.width;
  with_pixel_size(im.format, [&](auto bpp) {
    parallel_for(im.height, rows_per_chunk(w),
                 [=](std::size_t y0, std::size_t y1) { mirror_rows<bpp>(src, dst, w, y0, y1); });
  });
  return out;
}

Image flip_vertical(const Image& im) {
  require_full(im);
  std::size_t row = std::size_t{im.width} * bytes_per_pixel(im.format);
  Image out = make_image_uninit(im.width, im.height, im.format);
  if (row == 0) return out;
  const std::uint8_t* src = im.data.data();
  std::uint8_t* dst = out.data.data();
  std::uint64_t h = im.height;
  parallel_for(h, rows_per_chunk(im.width, copy_grain), [=](std::size_t y0, std::size_t y1) {
    for (std::uint64_t y = y0; y < y1; ++y) std::memcpy(dst + y * row, src + (h - 1 - y) * row, row);
  });
  return out;
}

Image rotate90(const Image& im) {
  require_full(im);
  Image out = make_image_uninit(im.height, im.width, im.format);
  const std::uint8_t* src = im.data.data();
  std::uint8_t* dst = out.data.data();
  std::uint64_t w = im.width, h = im.height;
  // Split by output rows: threads writing interleaved columns would share every cache line.
  with_pixel_size(im.format, [&](auto bpp) {
    parallel_for(w, rows_per_chunk(h), [=](std::size_t x0, std::size_t x1) { turn_rows<bpp>(src, dst, w, h, x0, x1); });
  });
  return out;
}

Interpolation parse_interpolation(std::string_view name) {
  if (name == "nearest") return Interpolation::nearest;
  if (name == "bilinear") return Interpolation::bilinear;
  if (name == "bicubic") return Interpolation::bicubic;
  value_error("interpolation must be 'nearest', 'bilinear', or 'bicubic'");
}

Image resize(const Image& im, std::uint32_t w, std::uint32_t h, Interpolation mode) {
  if (w == 0 || h == 0) return make_image(w, h, im.format);
  if (im.width == 0 || im.height == 0) value_error("cannot resize an image without pixels");
  require_full(im);
  unsigned bpp = bytes_per_pixel(im.format);
  Image out = make_image_uninit(w, h, im.format);
  std::uint8_t* d = out.data.data();
  const std::uint8_t* src = im.data.data();
  const std::uint64_t W = im.width, H = im.height, stride = W * bpp;
  if (mode == Interpolation::nearest) {
    std::vector<std::uint64_t> sx(w);
    for (std::uint64_t i = 0; i < w; ++i)
      sx[i] = index_of(static_cast<double>(i) * static_cast<double>(W) / static_cast<double>(w), W - 1) * bpp;
    for (std::uint64_t j = 0; j < h; ++j) {
      std::uint64_t sy = index_of(static_cast<double>(j) * static_cast<double>(H) / static_cast<double>(h), H - 1);
      const std::uint8_t* row = src + sy * stride;
      for (std::uint64_t i = 0; i < w; ++i, d += bpp) std::memcpy(d, row + sx[i], bpp);
    }
    return out;
  }
  if (mode == Interpolation::bilinear) {
    struct Col {
      std::uint64_t x0, x1;
      double f;
    };
    std::vector<Col> cols(w);
    for (std::uint64_t i = 0; i < w; ++i) {
      double s = aligned(i, im.width, w), fl = std::floor(s);
      std::uint64_t x0 = static_cast<std::uint64_t>(fl);
      cols[i] = {x0 * bpp, std::min(x0 + 1, W - 1) * bpp, s - fl};
    }
    for (std::uint64_t j = 0; j < h; ++j) {
      double s = aligned(j, im.height, h), fl = std::floor(s), fy = s - fl;
      std::uint64_t y0 = static_cast<std::uint64_t>(fl), y1 = std::min(y0 + 1, H - 1);
      const std::uint8_t* r0 = src + y0 * stride;
      const std::uint8_t* r1 = src + y1 * stride;
      for (std::uint64_t i = 0; i < w; ++i) {
        const Col& c = cols[i];
        for (unsigned k = 0; k < bpp; ++k, ++d) {
          double top = (1 - c.f) * r0[c.x0 + k] + c.f * r0[c.x1 + k];
          double bottom = (1 - c.f) * r1[c.x0 + k] + c.f * r1[c.x1 + k];
          *d = round_byte((1 - fy) * top + fy * bottom);
        }
      }
    }
    return out;
  }
  struct Taps {
    std::uint64_t at[4];
    double w[4];
  };
  auto taps = [](double s, std::uint64_t limit, std::uint64_t scale) {
    double fl = std::floor(s), f = s - fl;
    std::int64_t base = static_cast<std::int64_t>(fl);
    Taps t;
    for (int k = -1; k <= 2; ++k) {
      std::int64_t v = std::clamp<std::int64_t>(base + k, 0, static_cast<std::int64_t>(limit - 1));
      t.at[k + 1] = static_cast<std::uint64_t>(v) * scale;
      t.w[k + 1] = cubic(std::fabs(f - k));
    }
    return t;
  };
  std::vector<Taps> cols(w);
  for (std::uint64_t i = 0; i < w; ++i) cols[i] = taps(aligned(i, im.width, w), W, bpp);
  // A fixed pixel size lets the compiler keep each byte's sum in a register.
  auto run = [&]<unsigned B>() {
    for (std::uint64_t j = 0; j < h; ++j) {
      Taps rows = taps(aligned(j, im.height, h), H, stride);
      for (std::uint64_t i = 0; i < w; ++i, d += B) {
        const Taps& c = cols[i];
        double sum[B] = {};
        for (int ry = 0; ry < 4; ++ry) {
          const std::uint8_t* row = src + rows.at[ry];
          for (int cx = 0; cx < 4; ++cx) {
            double weight = rows.w[ry] * c.w[cx];  // row weight × column weight, shared by the bytes
            const std::uint8_t* p = row + c.at[cx];
            for (unsigned k = 0; k < B; ++k) sum[k] += weight * p[k];
          }
        }
        for (unsigned k = 0; k < B; ++k) d[k] = round_byte(sum[k]);
      }
    }
  };
  if (bpp == 1) run.template operator()<1>();
  else if (bpp == 3) run.template operator()<3>();
  else run.template operator()<4>();
  return out;
}

}  // namespace vorka::media

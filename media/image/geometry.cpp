// media/image/geometry.cpp: crop, flips, quarter turn and resize.
#include "media/image/ops.hpp"
#include "media/image/row_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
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
  // What lies outside the image is zeros at the requested size, as a cut-out is expected to be.
  std::uint64_t x_end = std::min<std::uint64_t>(std::uint64_t{x} + w, im.width);
  std::uint64_t y_end = std::min<std::uint64_t>(std::uint64_t{y} + h, im.height);
  std::uint64_t inside_w = x < im.width ? x_end - x : 0, inside_h = y < im.height ? y_end - y : 0;
  if (inside_w == 0) inside_h = 0;
  // Only the bytes up to the window's last pixel are read, so a crop inside a short buffer works.
  if (inside_h) require_bytes(im, ((y_end - 1) * im.width + x_end) * bpp);
  const bool whole = inside_w == w && inside_h == h;
  Image out = whole ? make_image_uninit(w, h, im.format) : make_image(w, h, im.format);
  std::uint8_t* d = out.data.data();
  const std::uint64_t out_row = std::uint64_t{w} * bpp;
  for (std::uint64_t r = 0; r < inside_h; ++r)
    std::memcpy(d + r * out_row, im.data.data() + ((y + r) * im.width + x) * bpp, inside_w * bpp);
  return out;
}

namespace {

// Rows x0..x1 of the turned image: row x is source column x, read from the bottom up. A band of
// 16 output rows is filled together, so each source row is read a cache line at a time.
// Three-byte pixels move as 4-byte words: source rows are taken bottom up, so each output row
// fills left to right and the spare byte lands on the next pixel of that row, written later. The
// top source row (the last pixel of every output row) and the bottom one (whose last pixel ends
// the buffer) move exact pixels.
template <unsigned bpp>
void turn_rows(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t w, std::uint64_t h, std::uint64_t x0,
               std::uint64_t x1) {
  constexpr std::uint64_t band = 16;
  constexpr unsigned word = bpp == 3 ? 4 : bpp;
  for (std::uint64_t xb = x0; xb < x1; xb += band) {
    std::uint64_t xe = std::min(x1, xb + band);
    for (std::uint64_t y = h; y-- > 0;) {
      const std::uint8_t* s = src + y * w * bpp;
      std::uint8_t* d = dst + (h - 1 - y) * bpp;
      if (word != bpp && (y == 0 || y + 1 == h)) {
        for (std::uint64_t x = xb; x < xe; ++x) std::memcpy(d + x * h * bpp, s + x * bpp, bpp);
        continue;
      }
      for (std::uint64_t x = xb; x < xe; ++x) std::memcpy(d + x * h * bpp, s + x * bpp, word);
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
  const std::size_t w = im.width, row = w * bytes_per_pixel(im.format);
  const unsigned bpp = bytes_per_pixel(im.format);
  parallel_for(im.height, rows_per_chunk(w, copy_grain), [=](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) kernels::mirror_row(bpp, src + y * row, dst + y * row, w);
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

namespace {

// Output bytes handled as one tile across a row: its per-byte tables and the source rows blended
// for it take about 100 KB, which stays in the core's own cache.
constexpr std::size_t tile_bytes = 2048;

// Source rows blended for one tile, each kept while the output rows that follow still read it.
// There are as many slots as one output row reads rows, so a row that is needed always finds a
// slot that no row of the same output row holds.
class RowSlots {
 public:
  RowSlots(std::size_t slots, std::size_t size) : data_(slots * size), keys_(slots, none), size_(size) {}
  // The blend of the source row `key`, made by fill(slot) when no slot holds it; the slots of the
  // rows in `reading` are not reused for it.
  template <class F>
  const float* get(std::uint64_t key, const std::uint64_t* reading, std::size_t count, F&& fill) {
    std::size_t free = keys_.size();
    for (std::size_t s = 0; s < keys_.size(); ++s) {
      if (keys_[s] == key) return data_.data() + s * size_;
      if (free == keys_.size() && std::find(reading, reading + count, keys_[s]) == reading + count) free = s;
    }
    keys_[free] = key;
    float* slot = data_.data() + free * size_;
    fill(slot);
    return slot;
  }

 private:
  static constexpr std::uint64_t none = ~std::uint64_t{0};
  std::vector<float> data_;  // zeros past each row's lanes: the kernels read whole vectors
  std::vector<std::uint64_t> keys_;
  std::size_t size_;
};

// The source indices (times a scale) that one output index reads along one axis, and their weights.
struct Taps {
  std::uint64_t at[4];
  double w[4];
};

// Corner-aligned linear taps: x0 and min(x0 + 1, src - 1), weighted 1 - f and f.
Taps linear_taps(std::uint64_t i, std::uint32_t src, std::uint32_t dst, std::uint64_t scale) {
  double s = aligned(i, src, dst), fl = std::floor(s), f = s - fl;
  std::uint64_t x0 = static_cast<std::uint64_t>(fl);
  return {{x0 * scale, std::min<std::uint64_t>(x0 + 1, src - 1) * scale}, {1 - f, f}};
}

// The four cubic taps around the corner-aligned position, indices clamped into the source.
Taps cubic_taps(std::uint64_t i, std::uint32_t src, std::uint32_t dst, std::uint64_t scale) {
  double s = aligned(i, src, dst), fl = std::floor(s), f = s - fl;
  std::int64_t base = static_cast<std::int64_t>(fl);
  Taps t;
  for (int k = -1; k <= 2; ++k) {
    std::int64_t v = std::clamp<std::int64_t>(base + k, 0, static_cast<std::int64_t>(src) - 1);
    t.at[k + 1] = static_cast<std::uint64_t>(v) * scale;
    t.w[k + 1] = cubic(std::fabs(f - k));
  }
  return t;
}

// Rgba is resampled with premultiplied colour, as Pillow does (its RGBa mode; the bytes are
// kernels::premultiply_byte's): the four bytes are resampled as any others and each colour byte
// of the result is divided back by its alpha. So colour under a transparent pixel does not bleed
// into its visible neighbours. The premultiplied bytes are made for the spans of the source rows
// a tile reads, just before it reads them.

// Source byte o (counted from byte k of pixel 0), as it is or premultiplied (then k is the byte's
// place in its four-byte pixel).
struct SourceBytes {
  const std::uint8_t* p;  // byte k of pixel 0
  unsigned k;
  bool premultiplied;
  double operator()(std::uint64_t o) const {
    if (!premultiplied || k == 3) return p[o];
    return kernels::premultiply_byte(p[o], p[o - k + 3]);
  }
};

// Byte k of an output pixel by the definition, in doubles; the row taps are byte offsets of rows
// and the column taps byte offsets within a row.
double linear_value(const SourceBytes& p, const Taps& rows, const Taps& cols) {
  auto across = [&](std::uint64_t row) { return cols.w[0] * p(row + cols.at[0]) + cols.w[1] * p(row + cols.at[1]); };
  return rows.w[0] * across(rows.at[0]) + rows.w[1] * across(rows.at[1]);
}

double cubic_value(const SourceBytes& p, const Taps& rows, const Taps& cols) {
  double sum = 0;
  for (int ry = 0; ry < 4; ++ry)
    for (int cx = 0; cx < 4; ++cx) sum += rows.w[ry] * cols.w[cx] * p(rows.at[ry] + cols.at[cx]);
  return sum;
}

struct Resampling {
  unsigned taps;  // per axis: 2 or 4
  Taps (*taps_of)(std::uint64_t i, std::uint32_t src, std::uint32_t dst, std::uint64_t scale);
  double (*value)(const SourceBytes& p, const Taps& rows, const Taps& cols);
};
constexpr Resampling bilinear{2, linear_taps, linear_value};
constexpr Resampling bicubic{4, cubic_taps, cubic_value};

// Output byte b of a row whose row taps are rb, by the definition.
std::uint8_t exact_byte(const Image& im, const Resampling& m, bool premultiplied, std::uint64_t b, const Taps& rb,
                        const std::vector<Taps>& cols) {
  const unsigned bpp = bytes_per_pixel(im.format);
  const unsigned k = static_cast<unsigned>(b % bpp);
  return round_byte(m.value(SourceBytes{im.data.data() + k, k, premultiplied}, rb, cols[b / bpp]));
}

// Every output byte by the definition: for source rows too long for the kernels' 32-bit offsets.
void resample_exactly(const Image& im, Image& out, const Resampling& m, bool premultiplied,
                      const std::vector<Taps>& cols) {
  const unsigned bpp = bytes_per_pixel(im.format);
  const std::uint64_t w = out.width, row_bytes = w * bpp, stride = std::uint64_t{im.width} * bpp;
  parallel_for(out.height, rows_per_chunk(row_bytes), [&](std::size_t j0, std::size_t j1) {
    for (std::uint64_t j = j0; j < j1; ++j) {
      Taps rows = m.taps_of(j, im.height, out.height, stride);
      std::uint8_t* o = out.data.data() + j * row_bytes;
      for (std::uint64_t b = 0; b < row_bytes; ++b) o[b] = exact_byte(im, m, premultiplied, b, rows, cols);
      if (premultiplied) kernels::unpremultiply_row(o, w);
    }
  });
}

// Output rows in parallel chunks, and inside a chunk tiles of output bytes across, tiles
// outermost so that a tile's blended source rows are reused down the chunk. The kernels work in
// floats; the bytes whose float value is too close to a rounding step are recomputed by the
// definition (see near_half in row_kernels.hpp), so the result is the definition's.
// `premultiplied` (Rgba only) resamples the premultiplied bytes and divides the result back.
void resample(const Image& im, Image& out, const Resampling& m, bool premultiplied) {
  const unsigned bpp = bytes_per_pixel(im.format), T = m.taps;
  const std::uint64_t w = out.width, row_bytes = w * bpp, stride = std::uint64_t{im.width} * bpp;
  std::vector<Taps> cols(w);
  for (std::uint64_t i = 0; i < w; ++i) cols[i] = m.taps_of(i, im.width, out.width, bpp);
  if (stride + 4 > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    return resample_exactly(im, out, m, premultiplied, cols);
  const std::uint8_t* src = im.data.data();
  // The blends gather whole 4-byte words, reading up to 3 bytes past a row's last byte: the rows
  // that end within 3 bytes of the image's end (the last, or more when rows are narrower than
  // 3 bytes) are read from a copy with room past its end.
  const std::uint64_t tail = im.height - std::min<std::uint64_t>(im.height, (3 + stride - 1) / stride);
  std::vector<std::uint8_t> tail_rows(src + tail * stride, src + im.height * stride);
  tail_rows.resize(tail_rows.size() + 3);
  auto row_at = [&](std::uint64_t y) { return y >= tail ? tail_rows.data() + (y - tail) * stride : src + y * stride; };
  std::size_t grain = std::max<std::size_t>(8, rows_per_chunk(row_bytes));
  parallel_for(out.height, grain, [&](std::size_t j0, std::size_t j1) {
    const std::size_t P = kernels::padded(std::min<std::uint64_t>(tile_bytes, row_bytes));
    // Taps that lie within one 4-byte word share its gather: all four of a gray pixel, pairs of
    // three-byte pixels (clamped taps only come closer).
    const unsigned group = bpp == 1 ? T : bpp == 3 ? 2 : 1;
    std::vector<std::int32_t> at(T * P);
    std::vector<std::uint32_t> shift(T * P);
    std::vector<float> weight(T * P);
    std::vector<std::uint32_t> unsure(P);
    std::vector<std::uint8_t> span;  // premultiplied source bytes of one tile's row
    for (std::uint64_t t0 = 0; t0 < row_bytes; t0 += tile_bytes) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(tile_bytes, row_bytes - t0));
      const std::uint64_t first = cols[t0 / bpp].at[0] + t0 % bpp;  // the tile's leftmost tap
      std::uint64_t i = t0 / bpp;
      unsigned k = t0 % bpp;
      std::int32_t last = 0;
      for (std::size_t l = 0; l < n; ++l, k = k + 1 == bpp ? 0 : k + 1, i += k == 0) {
        const Taps& c = cols[i];
        for (unsigned t = 0; t < T; ++t) {
          at[t * P + l] = static_cast<std::int32_t>(c.at[t] + k - first);
          last = std::max(last, at[t * P + l]);
          shift[t * P + l] = static_cast<std::uint32_t>(8 * (c.at[t] - c.at[t - t % group]));
          weight[t * P + l] = static_cast<float>(c.w[t]);
        }
      }
      // The lanes past a narrower last tile read the tile's first byte, weighed 0.
      for (unsigned t = 0; t < T; ++t) {
        std::fill(at.begin() + t * P + n, at.begin() + (t + 1) * P, 0);
        std::fill(shift.begin() + t * P + n, shift.begin() + (t + 1) * P, 0);
        std::fill(weight.begin() + t * P + n, weight.begin() + (t + 1) * P, 0.0f);
      }
      // A premultiplied tile reads its bytes from `span`: the whole pixels (first is a pixel's
      // first byte, tiles being whole pixels) up to its last tap's or the row's end, and zeros for
      // the gather's spare bytes past the row.
      static_assert(tile_bytes % 4 == 0);
      const std::size_t read = static_cast<std::size_t>(std::min<std::uint64_t>(last / 4 * 4 + 4, stride - first));
      if (premultiplied) span.assign(static_cast<std::size_t>(last) + 4, 0);
      RowSlots slots(T, P);
      for (std::uint64_t j = j0; j < j1; ++j) {
        const Taps r = m.taps_of(j, im.height, out.height, 1);
        const float* rows[4];
        float wr[4];
        for (unsigned t = 0; t < T; ++t) {
          wr[t] = static_cast<float>(r.w[t]);
          rows[t] = slots.get(r.at[t], r.at, T, [&](float* blend) {
            const std::uint8_t* base = row_at(r.at[t]) + first;
            if (premultiplied) {
              kernels::premultiply_row(base, span.data(), read / 4);
              base = span.data();
            }
            kernels::blend_bytes(base, at.data(), shift.data(), weight.data(), P, T, group, blend, n);
          });
        }
        std::uint8_t* o = out.data.data() + j * row_bytes + t0;
        std::size_t count = kernels::blend_rows(rows, wr, T, o, n, unsure.data());
        if (count) {
          Taps rb = r;
          for (unsigned t = 0; t < T; ++t) rb.at[t] *= stride;
          for (std::size_t u = 0; u < count; ++u) o[unsure[u]] = exact_byte(im, m, premultiplied, t0 + unsure[u], rb, cols);
        }
        if (premultiplied) kernels::unpremultiply_row(o, n / 4);
      }
    }
  });
}

}  // namespace

Image resize(const Image& im, std::uint32_t w, std::uint32_t h, Interpolation mode) {
  // An image without pixels is no resized picture: refused like the other sizes (clahe's tiles).
  if (w == 0 || h == 0) value_error("width and height must be > 0");
  if (im.width == 0 || im.height == 0) value_error("cannot resize an image without pixels");
  require_full(im);
  Image out = make_image_uninit(w, h, im.format);
  if (w == im.width && h == im.height) {
    // Every mode maps each pixel onto itself; Rgba is kept as it is, not premultiplied and back.
    if (!out.data.empty()) std::memcpy(out.data.data(), im.data.data(), out.data.size());
    return out;
  }
  if (mode != Interpolation::nearest) {
    const Resampling& m = mode == Interpolation::bilinear ? bilinear : bicubic;
    resample(im, out, m, im.format == PixelFormat::rgba);
    return out;
  }
  const unsigned bpp = bytes_per_pixel(im.format);
  const std::uint64_t W = im.width, H = im.height, stride = W * bpp, row_bytes = std::uint64_t{w} * bpp;
  std::vector<std::uint64_t> sx(w);
  for (std::uint64_t i = 0; i < w; ++i)
    sx[i] = index_of(static_cast<double>(i) * static_cast<double>(W) / static_cast<double>(w), W - 1) * bpp;
  const std::uint8_t* src = im.data.data();
  std::uint8_t* dst = out.data.data();
  with_pixel_size(im.format, [&](auto size) {
    parallel_for(h, rows_per_chunk(w), [&](std::size_t j0, std::size_t j1) {
      for (std::uint64_t j = j0; j < j1; ++j) {
        std::uint64_t sy = index_of(static_cast<double>(j) * static_cast<double>(H) / static_cast<double>(h), H - 1);
        const std::uint8_t* row = src + sy * stride;
        std::uint8_t* d = dst + j * row_bytes;
        for (std::uint64_t i = 0; i < w; ++i, d += size) std::memcpy(d, row + sx[i], size);
      }
    });
  });
  return out;
}

}  // namespace vorka::media

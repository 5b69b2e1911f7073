// media/image/histogram.cpp: contrast-limited adaptive histogram equalisation.
// Only two rows of tile tables are kept: the interpolation of an output row needs the tile row
// above and below its centre, and rows are produced top to bottom.
#include "media/image/ops.hpp"

#include <cmath>
#include <vector>

namespace vorka::media {

namespace {

// Caches the equalisation tables of two tile rows. Each table holds 256 output levels per tile,
// tiles side by side, so level v of tile tx is at tx * 256 + v. UINT64_MAX marks an empty slot.
struct TileRows {
  const Image& im;
  std::uint64_t tw, th, tiles_x;
  double clip_limit;
  std::uint64_t index[2] = {UINT64_MAX, UINT64_MAX};
  std::vector<double> tables[2];

  // The tables of tile rows a and b, building what is missing into a slot the other does not use.
  void need(std::uint64_t a, std::uint64_t b, const double*& pa, const double*& pb) {
    // Each call names the other row as the one to keep, so building one cannot evict its partner.
    // The pointers are taken after both calls and hold until a later build reuses their slot.
    int sa = ensure(a, b);
    int sb = ensure(b, a);
    pa = tables[sa].data();
    pb = tables[sb].data();
  }
  int ensure(std::uint64_t ty, std::uint64_t keep) {
    for (int s = 0; s < 2; ++s)
      if (index[s] == ty) return s;
    int s = index[0] == keep ? 1 : 0;
    build(ty, tables[s]);
    index[s] = ty;
    return s;
  }

  void build(std::uint64_t ty, std::vector<double>& out) {
    out.assign(tiles_x * 256, 0.0);
    std::uint64_t y0 = ty * th, y1 = std::min<std::uint64_t>(im.height, y0 + th);
    std::vector<std::uint64_t> hist(tiles_x * 256, 0);
    for (std::uint64_t y = y0; y < y1; ++y) {
      const std::uint8_t* p = im.data.data() + y * im.width;
      for (std::uint64_t x = 0; x < im.width; ++x) ++hist[(x / tw) * 256 + p[x]];
    }
    for (std::uint64_t tx = 0; tx < tiles_x; ++tx) {
      std::uint64_t* h = hist.data() + tx * 256;
      std::uint64_t x0 = tx * tw, x1 = std::min<std::uint64_t>(im.width, x0 + tw);
      // Tiles at the right and bottom edges may be cut short, so the clip level follows the real
      // pixel count.
      double n = static_cast<double>((x1 - x0) * (y1 - y0));
      double c = n * clip_limit / 256;
      // The negated test also catches NaN. A 64x64 tile with limit 2 clips at 4096 * 2 / 256 = 32;
      // an 8x8 one gives 0.5, raised to 1.
      if (!(c >= 1)) c = 1;
      // Capped first because converting an out-of-range double to an integer is undefined.
      if (c > 4294967295.0) c = 4294967295.0;
      std::uint64_t clip = static_cast<std::uint64_t>(c), excess = 0;
      for (int k = 0; k < 256; ++k)
        if (h[k] > clip) excess += h[k] - clip, h[k] = clip;
      // Spreading the excess keeps the total unchanged: 600 gives every bin 2 and the first 88 one
      // more.
      std::uint64_t each = excess / 256, rest = excess % 256;
      for (std::uint64_t k = 0; k < 256; ++k) h[k] += each + (k < rest ? 1 : 0);
      double cdf[256], run = 0;
      for (int k = 0; k < 256; ++k) run += static_cast<double>(h[k]), cdf[k] = run;
      double* t = out.data() + tx * 256;
      if (cdf[255] > 0)
        for (int k = 0; k < 256; ++k) t[k] = cdf[k] / cdf[255] * 255;
    }
  }
};

struct Axis {
  std::uint64_t t0, t1;
  double w;
};

// Finds the two tiles whose centres surround a pixel centre, and the weight of the second. With
// tile 8, pos 12 gives f = 1.0625: tiles 1 and 2, weight 0.0625. Before the first centre f is
// negative and the weight clamps to 0; past the last, both tiles coincide.
Axis axis(std::uint64_t pos, std::uint64_t tile, std::uint64_t tiles) {
  double f = (static_cast<double>(pos) + 0.5) / static_cast<double>(tile) - 0.5;
  double fl = std::floor(f);
  std::uint64_t t0 = fl < 0 ? 0 : static_cast<std::uint64_t>(fl);
  std::uint64_t t1 = std::min(t0 + 1, tiles - 1);
  double w = f - static_cast<double>(t0);
  w = w < 0 ? 0 : w > 1 ? 1 : w;
  return {t0, t1, w};
}

}  // namespace

Image clahe(const Image& im, std::uint64_t tile_w, std::uint64_t tile_h, double clip_limit) {
  require_gray(im);
  if (tile_w == 0 || tile_h == 0) value_error("tile_w and tile_h must be > 0");
  require_full(im);
  Image out = make_image_uninit(im.width, im.height, PixelFormat::gray);
  if (im.width == 0 || im.height == 0) return out;
  std::uint64_t tiles_x = (im.width + tile_w - 1) / tile_w, tiles_y = (im.height + tile_h - 1) / tile_h;
  // The rounding-up sum above can wrap for a huge tile size and yield 0 tiles, which would break
  // tiles - 1 in axis.
  if (tile_w > im.width) tiles_x = 1;
  if (tile_h > im.height) tiles_y = 1;
  TileRows rows{im, tile_w, tile_h, tiles_x, clip_limit};
  std::vector<Axis> cols(im.width);
  for (std::uint32_t x = 0; x < im.width; ++x) cols[x] = axis(x, tile_w, tiles_x);
  for (std::uint32_t y = 0; y < im.height; ++y) {
    Axis ay = axis(y, tile_h, tiles_y);
    const double *top, *bottom;
    // Tile indices never decrease with y, so each tile row is built just once.
    rows.need(ay.t0, ay.t1, top, bottom);
    const std::uint8_t* s = im.data.data() + static_cast<std::size_t>(y) * im.width;
    std::uint8_t* d = out.data.data() + static_cast<std::size_t>(y) * im.width;
    for (std::uint32_t x = 0; x < im.width; ++x) {
      const Axis& ax = cols[x];
      unsigned v = s[x];
      double t = (1 - ax.w) * top[ax.t0 * 256 + v] + ax.w * top[ax.t1 * 256 + v];
      double b = (1 - ax.w) * bottom[ax.t0 * 256 + v] + ax.w * bottom[ax.t1 * 256 + v];
      d[x] = round_byte((1 - ay.w) * t + ay.w * b);
    }
  }
  return out;
}

}  // namespace vorka::media

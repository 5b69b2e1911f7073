// array/axis.cpp: reductions along one axis.
//
// The data is seen as [outer, L, inner] around the axis. With inner > 1 the lanes of one outer
// block lie side by side, so each step along the axis updates a run of them at once (vectorised
// across lanes, each lane still in its own order). With inner = 1 each lane is a contiguous row;
// rows are summed eight at a time (kernels::sum_rows). Every output element is its own lane's
// reduction, so the lanes are split over the kernel threads without changing a bit: runs of 64
// to 1024 side-by-side lanes, or groups of rows.
#include "array/kernels.hpp"
#include "array/stats.hpp"

#include <algorithm>
#include <cmath>

#include "core/parallel_for.hpp"

namespace vorka::array {

namespace {

// Side-by-side lanes reduced together: their running values (8 KiB) stay in the first-level
// cache while the walk steps along the axis.
constexpr std::size_t lane_run = 1024;
constexpr std::size_t min_lane_run = 64;  // whole cache lines of every row the run reads
// Elements read per chunk worth handing to another thread (about 0.1 ms).
constexpr std::uint64_t axis_grain = std::uint64_t{1} << 17;

// The reduction of rows [r0, r1) (inner = 1: each row one lane) into out[r0 .. r1).
void reduce_rows(const double* x, std::size_t r0, std::size_t r1, std::size_t len, AxisOp op, double* out) {
  const double* rows = x + r0 * len;
  double* o = out + r0;
  const std::size_t n = r1 - r0;
  const double lf = static_cast<double>(len);
  switch (op) {
    case AxisOp::sum:
    case AxisOp::mean:
      kernels::sum_rows(rows, n, len, o);
      if (op == AxisOp::mean)
        for (std::size_t r = 0; r < n; ++r) o[r] = o[r] / lf;
      break;
    case AxisOp::min:
    case AxisOp::max:
      for (std::size_t r = 0; r < n; ++r)
        o[r] = op == AxisOp::min ? kernels::min(rows + r * len, len) : kernels::max(rows + r * len, len);
      break;
    case AxisOp::var:
    case AxisOp::std:
      kernels::sum_rows(rows, n, len, o);
      for (std::size_t r = 0; r < n; ++r) {
        double v = kernels::sum_sq_dev(rows + r * len, len, o[r] / lf) / static_cast<double>(len - 1);
        o[r] = op == AxisOp::std ? std::sqrt(v) : v;
      }
      break;
  }
}

// The reduction of the w side-by-side lanes starting at x (stride inner) into out[0 .. w).
void reduce_lane_run(const double* x, std::size_t len, std::size_t inner, std::size_t w, AxisOp op, double* out) {
  const double lf = static_cast<double>(len);
  switch (op) {
    case AxisOp::sum:
    case AxisOp::mean:
      kernels::sum_lanes(x, len, inner, w, out);
      if (op == AxisOp::mean)
        for (std::size_t i = 0; i < w; ++i) out[i] = out[i] / lf;
      break;
    case AxisOp::min:
    case AxisOp::max:
      kernels::extreme_lanes(op == AxisOp::min, x, len, inner, w, out);
      break;
    case AxisOp::var:
    case AxisOp::std: {
      double means[lane_run];
      kernels::sum_lanes(x, len, inner, w, means);
      for (std::size_t i = 0; i < w; ++i) means[i] = means[i] / lf;
      kernels::sq_dev_lanes(x, len, inner, w, means, out);
      const double denom = static_cast<double>(len - 1);
      for (std::size_t i = 0; i < w; ++i) out[i] = out[i] / denom;
      if (op == AxisOp::std)
        for (std::size_t i = 0; i < w; ++i) out[i] = std::sqrt(out[i]);
      break;
    }
  }
}

}  // namespace

NdArray reduce_axis(const NdArray& a, std::uint64_t axis, AxisOp op) {
  const Dims& d = a.dims();
  if (axis >= d.size()) throw NdArrayError::index_out_of_bounds({axis}, to_list(d));
  Dims out_dims;
  std::size_t outer = 1, inner = 1;
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (i == axis) continue;
    out_dims.push_back(d[i]);
  }
  NdArray out = array_uninit(array_shape_new(std::move(out_dims)));
  if (out.size() == 0) return out;
  // The output has elements, so every other extent is positive and these products fit.
  for (std::size_t i = 0; i < axis; ++i) outer *= d[i];
  for (std::size_t i = axis + 1; i < d.size(); ++i) inner *= d[i];
  const std::size_t len = d[axis];
  double* o = out.data.data();
  const double* x = a.data.data();
  if (len == 0 || (len < 2 && (op == AxisOp::var || op == AxisOp::std))) {
    // Along an empty axis a sum is 0.0; a mean (0.0 / 0.0), extreme or spread of no values is
    // NaN, and so is the sample spread (n - 1) of one value.
    double empty = op == AxisOp::sum ? 0.0 : NAN;
    std::fill(o, o + out.size(), empty);
    return out;
  }
  if (inner == 1) {
    parallel_for(outer, std::max<std::uint64_t>(1, axis_grain / len), [&](std::size_t r0, std::size_t r1) {
      reduce_rows(x, r0, r1, len, op, o);
    });
    return out;
  }
  // Work for more than one chunk and thread: runs narrower than lane_run (down to 64 lanes) while
  // there are fewer than four per thread.
  const std::size_t threads = kernel_threads();
  const bool split = threads > 1 && std::uint64_t{outer} * inner * len > axis_grain;
  const std::size_t want = split ? 4 * threads : 1, per_outer = (want + outer - 1) / outer;
  const std::size_t width = std::min({inner, lane_run, std::max(min_lane_run, (inner + per_outer - 1) / per_outer)});
  const std::size_t runs = (inner + width - 1) / width;
  parallel_for(outer * runs, std::max<std::uint64_t>(1, axis_grain / (width * len)), [&](std::size_t first,
                                                                                          std::size_t end) {
    for (std::size_t u = first; u < end; ++u) {
      const std::size_t b = u / runs, i0 = u % runs * width, w = std::min(width, inner - i0);
      reduce_lane_run(x + b * len * inner + i0, len, inner, w, op, o + b * inner + i0);
    }
  });
  return out;
}

}  // namespace vorka::array

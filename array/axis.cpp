// array/axis.cpp: reductions along one axis.
//
// The data is seen as [outer, L, inner] around the axis. With inner > 1 the lanes of one outer
// block lie side by side, so each step along the axis updates all of them at once (vectorised
// across lanes, each lane still in its own order). With inner = 1 each lane is a contiguous row;
// rows are summed eight at a time so their independent additions overlap.
#include "array/kernels.hpp"
#include "array/stats.hpp"

#include <cmath>

namespace vorka::array {

namespace {

constexpr std::size_t interleave = 8;

// out[r] = sum of row r (length len) from +0.0, for `rows` rows at stride len.
void sum_rows(const double* x, std::size_t rows, std::size_t len, double* out) {
  std::size_t r = 0;
  for (; r + interleave <= rows; r += interleave) {
    double acc[interleave] = {};
    const double* base = x + r * len;
    for (std::size_t j = 0; j < len; ++j)
      for (std::size_t q = 0; q < interleave; ++q) acc[q] = acc[q] + base[q * len + j];
    for (std::size_t q = 0; q < interleave; ++q) out[r + q] = acc[q];
  }
  for (; r < rows; ++r) out[r] = kernels::sum(x + r * len, len);
}

// Lane sums of every outer block into out (outer x inner).
void lane_sums(const double* x, std::size_t outer, std::size_t len, std::size_t inner, double* out) {
  if (inner == 1) {
    sum_rows(x, outer, len, out);
    return;
  }
  for (std::size_t o = 0; o < outer; ++o) {
    double* acc = out + o * inner;
    for (std::size_t i = 0; i < inner; ++i) acc[i] = 0.0;
    const double* block = x + o * len * inner;
    for (std::size_t j = 0; j < len; ++j) kernels::add_into(acc, block + j * inner, inner);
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
  std::size_t len = d[axis];
  double* o = out.data.data();
  std::size_t p = out.size();
  const double* x = a.data.data();
  if (len == 0) {
    double empty = op == AxisOp::mean ? NAN : 0.0;  // a mean of no values is 0.0 / 0.0
    for (std::size_t i = 0; i < p; ++i) o[i] = empty;
    return out;
  }
  switch (op) {
    case AxisOp::sum:
      lane_sums(x, outer, len, inner, o);
      break;
    case AxisOp::mean: {
      lane_sums(x, outer, len, inner, o);
      double lf = static_cast<double>(len);
      for (std::size_t i = 0; i < p; ++i) o[i] = o[i] / lf;
      break;
    }
    case AxisOp::min:
    case AxisOp::max:
      for (std::size_t b = 0; b < outer; ++b) {
        const double* block = x + b * len * inner;
        double* acc = o + b * inner;
        if (inner == 1) {
          *acc = op == AxisOp::min ? kernels::min(block, len) : kernels::max(block, len);
          continue;
        }
        for (std::size_t i = 0; i < inner; ++i) acc[i] = block[i];
        for (std::size_t j = 1; j < len; ++j) {
          if (op == AxisOp::min)
            kernels::min_into(acc, block + j * inner, inner);
          else
            kernels::max_into(acc, block + j * inner, inner);
        }
      }
      break;
    case AxisOp::var:
    case AxisOp::std: {
      if (len < 2) {
        for (std::size_t i = 0; i < p; ++i) o[i] = 0.0;
        break;
      }
      Data means = alloc_data(p);
      lane_sums(x, outer, len, inner, means.data());
      double lf = static_cast<double>(len);
      for (std::size_t i = 0; i < p; ++i) means[i] = means[i] / lf;
      for (std::size_t b = 0; b < outer; ++b) {
        const double* block = x + b * len * inner;
        double* acc = o + b * inner;
        const double* m = means.data() + b * inner;
        if (inner == 1) {
          *acc = kernels::sum_sq_dev(block, len, *m);
          continue;
        }
        for (std::size_t i = 0; i < inner; ++i) acc[i] = 0.0;
        for (std::size_t j = 0; j < len; ++j) kernels::add_sq_dev_into(acc, block + j * inner, m, inner);
      }
      double denom = static_cast<double>(len - 1);
      for (std::size_t i = 0; i < p; ++i) o[i] = o[i] / denom;
      if (op == AxisOp::std)
        for (std::size_t i = 0; i < p; ++i) o[i] = std::sqrt(o[i]);
      break;
    }
  }
  return out;
}

}  // namespace vorka::array

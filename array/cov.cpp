// array/cov.cpp: covariance and correlation of the rows of a 2-D array, and the histogram.
#include "array/ops.hpp"
#include "array/stats.hpp"

#include "array/kernels.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "core/parallel_for.hpp"
#include "core/text/number_text.hpp"

namespace vorka::array {

namespace {
// Elements of a light pass (a subtraction or a division each) worth handing to another thread:
// about 0.1 ms, as for the element-wise operations.
constexpr std::uint64_t pass_grain = std::uint64_t{1} << 17;
}  // namespace

NdArray covariance(const NdArray& a) {
  const Dims& d = a.dims();
  if (d.size() != 2) throw NdArrayError::shape_mismatch({2}, {d.size()});
  std::uint64_t vars = d[0], obs = d[1];
  if (obs < 2) throw NdArrayError::invalid_operation("need at least 2 observations");
  // Centred rows, then each entry as the product of two of them: the matrix product keeps each
  // sum over the observations in order, so entry (i, j) is the sum the definition gives. Each
  // row is centred whole by one kernel thread.
  NdArray centred = array_like(a);
  parallel_for(vars, std::max<std::uint64_t>(1, pass_grain / obs), [&](std::size_t first, std::size_t end) {
    Data sums = alloc_data(end - first);
    kernels::sum_rows(a.data.data() + first * obs, end - first, obs, sums.data());
    for (std::size_t i = first; i < end; ++i) {
      const double* row = a.data.data() + i * obs;
      double m = sums[i - first] / static_cast<double>(obs);
      double* c = centred.data.data() + i * obs;
      for (std::uint64_t t = 0; t < obs; ++t) c[t] = row[t] - m;
    }
  });
  return row_products(centred, static_cast<double>(obs - 1));
}

NdArray correlation(const NdArray& a) {
  NdArray c = covariance(a);
  std::uint64_t v = c.dims()[0];
  NdArray out = array_like(c);
  parallel_for(v, std::max<std::uint64_t>(1, pass_grain / std::max<std::uint64_t>(v, 1)), [&](std::size_t first,
                                                                                             std::size_t end) {
    for (std::uint64_t i = first; i < end; ++i) {
      double cii = c.data[i * v + i];
      // A row of zero variance has no correlation with anything, itself included: 0 / 0 is NaN.
      for (std::uint64_t j = 0; j < v; ++j)
        out.data[i * v + j] = c.data[i * v + j] / (std::sqrt(c.data[j * v + j]) * std::sqrt(cii));
    }
  });
  return out;
}

Histogram histogram(const NdArray& a, std::uint64_t bins) {
  Histogram h;
  std::size_t n = a.size();
  if (bins == 0 || n == 0) return h;
  const double* x = a.data.data();
  // NaN has no place on the range: it is left out of the bounds and the counts.
  double lo = INFINITY, hi = -INFINITY;
  std::size_t nans = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(x[i])) ++nans;
    if (x[i] < lo) lo = x[i];
    if (x[i] > hi) hi = x[i];
  }
  if (nans == n) return h;
  // An infinity leaves no width to cut: refused, not binned over a NaN range.
  if (!std::isfinite(lo) || !std::isfinite(hi))
    throw NdArrayError::invalid_operation(
        fill("autodetected range of [{}, {}] is not finite", float_debug_text(lo), float_debug_text(hi)));
  if (lo == hi) {
    h.counts = {n - nans};
    h.edges = {lo, hi};
    return h;
  }
  // Counts and edges become Python lists (a pointer and an object per entry): refuse what the
  // machine could never hold before building any of it.
  if (bins >= max_elements || !fits_in_memory(static_cast<double>(bins) * 64)) throw std::bad_alloc();
  double bf = static_cast<double>(bins);
  double width = (hi - lo) / bf;
  h.edges.resize(bins + 1);
  for (std::uint64_t i = 0; i <= bins; ++i) h.edges[i] = static_cast<double>(i) * width + lo;
  h.counts.assign(bins, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (nans && std::isnan(x[i])) continue;
    double q = std::floor((x[i] - lo) / width);
    std::uint64_t j;
    if (!(q > 0))
      j = 0;
    else if (q >= 18446744073709551616.0)
      j = UINT64_MAX;
    else
      j = static_cast<std::uint64_t>(q);
    if (j >= bins) j = bins - 1;
    ++h.counts[j];
  }
  return h;
}

}  // namespace vorka::array

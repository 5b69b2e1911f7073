// array/constructors.cpp: zeros, ones, full, arange, linspace, eye, diag.
#include "array/constructors.hpp"

#include <cmath>
#include <new>

namespace vorka::array {

NdArray array_full(Dims dims, double value) {
  NdArray out = array_uninit(array_shape_new(std::move(dims)));
  double* d = out.data.data();
  for (std::uint64_t i = 0; i < out.size(); ++i) d[i] = value;
  return out;
}

// numpy's rule: count ceil((stop - start) / step), value i start + i * step, each computed
// from i alone, so nothing accumulates (arange(0, 1, 0.1) has 10 values and stops at 0.9).
// A range that points away from stop, a step of 0 and NaN give no values; a quotient that
// underflows to 0 gives the one value start, as numpy gives it. The count is checked before
// anything is allocated: a range that cannot be held is a MemoryError.
NdArray array_arange(double start, double stop, double step) {
  std::uint64_t n = 0;
  const double span = stop - start;
  // A finite range wider than the largest double: the count is taken by dividing first, and
  // each value from the halves (exact at that size), so no product overflows.
  const bool wide = std::isinf(span) && std::isfinite(start) && std::isfinite(stop);
  if (step > 0 ? stop > start : step < 0 && stop < start) {  // a NaN step is neither: no values
    double est = std::ceil(wide ? stop / step - start / step : span / step);
    if (!(est < static_cast<double>(max_elements))) throw std::bad_alloc();
    n = est < 1 ? 1 : static_cast<std::uint64_t>(est);
  }
  NdArray out = array_uninit(array_shape_new(Dims{n}));
  double* d = out.data.data();
  if (n) d[0] = start;  // as given: -0.0 stays -0.0
  if (wide) {
    const double half_start = start * 0.5, half_step = step * 0.5;
    for (std::uint64_t i = 1; i < n; ++i) d[i] = (half_start + static_cast<double>(i) * half_step) * 2;
  } else {
    for (std::uint64_t i = 1; i < n; ++i) d[i] = start + static_cast<double>(i) * step;
  }
  return out;
}

NdArray array_linspace(double start, double stop, std::uint64_t num) {
  NdArray out = array_uninit(array_shape_new(Dims{num}));
  double* d = out.data.data();
  if (num == 1) {
    d[0] = start;
  } else if (num > 1) {
    double step = (stop - start) / static_cast<double>(num - 1);
    for (std::uint64_t i = 0; i < num; ++i) d[i] = static_cast<double>(i) * step + start;
  }
  return out;
}

NdArray array_eye(std::uint64_t n) {
  NdArray out = array_zeros(Dims{n, n});
  for (std::uint64_t i = 0; i < n; ++i) out.data[i * n + i] = 1.0;
  return out;
}

NdArray array_diag(const Data& values) {
  std::uint64_t n = values.size();
  NdArray out = array_zeros(Dims{n, n});
  for (std::uint64_t i = 0; i < n; ++i) out.data[i * n + i] = values[i];
  return out;
}

}  // namespace vorka::array

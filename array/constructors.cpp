// array/constructors.cpp: zeros, ones, full, arange, linspace, eye, diag.
#include "array/constructors.hpp"

#include <cmath>
#include <new>

#include "array/errors.hpp"
#include "core/text/number_text.hpp"

namespace vorka::array {

NdArray array_full(Dims dims, double value) {
  NdArray out = array_uninit(array_shape_new(std::move(dims)));
  double* d = out.data.data();
  for (std::uint64_t i = 0; i < out.size(); ++i) d[i] = value;
  return out;
}

namespace {

// Past 2**53 (and earlier for a small step) x + step rounds back to x: the loop would never
// reach stop. That is a property of the arguments, not a shortage of memory.
[[noreturn]] void not_advancing(double step, double x) {
  throw NdArrayError::invalid_operation(
      fill("arange step {} does not advance the value {}", float_debug_text(step), float_debug_text(x)));
}

}  // namespace

NdArray array_arange(double start, double stop, double step) {
  Data values;
  if (step != 0 && (step > 0 ? stop > start : stop < start)) {
    // Estimate the count first (saturating): the range is refused before anything is appended
    // when it cannot be held. Rounding can make each real step as small as 2/3 of `step`, so
    // the estimate is given half again for slack; beyond that the data grows as usual.
    double span = stop - start;  // may overflow for a finite range: then divide first
    double est = std::ceil(std::isinf(span) && std::isfinite(start) && std::isfinite(stop) ? stop / step - start / step
                                                                                           : span / step);
    if (!(est < static_cast<double>(max_elements))) throw std::bad_alloc();
    std::uint64_t want = static_cast<std::uint64_t>(est);
    std::uint64_t cap = want + want / 2 + 16;
    if (cap > max_elements) cap = max_elements;
    values.reserve(static_cast<std::size_t>(cap));
    double x = start;
    if (step > 0) {
      while (stop > x) {
        if (values.size() >= max_elements) throw std::bad_alloc();
        values.push_back(x);
        double next = x + step;
        if (next == x) not_advancing(step, x);
        x = next;
      }
    } else {
      while (stop < x) {
        if (values.size() >= max_elements) throw std::bad_alloc();
        values.push_back(x);
        double next = x + step;
        if (next == x) not_advancing(step, x);
        x = next;
      }
    }
  }
  Dims d{values.size()};
  return array_from_data(std::move(values), std::move(d));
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

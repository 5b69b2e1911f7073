// array/elementwise.cpp: operators with broadcasting, scalar and element-wise functions,
// running totals and index searches.
#include "array/kernels.hpp"
#include "array/ops.hpp"
#include "core/parallel_for.hpp"

#include <algorithm>
#include <cmath>

namespace vorka::array {

namespace {

// Chunk sizes, in elements, worth handing to another thread (waking one costs tens of
// microseconds): about 0.1 ms of a memory-bound operation with one operand; a quarter of that
// with two operands or a square root per element (measured at 1e5 elements: two chunks took
// 73 us down to 42 us, 116 us down to 56 us, where one operand's 31 us grew to 41 us); as long
// for the C library's exp and log.
constexpr std::size_t element_grain = std::size_t{1} << 17;
constexpr std::size_t heavier_grain = std::size_t{1} << 15;
constexpr std::size_t libm_grain = std::size_t{1} << 12;
// Running totals carry from one element to the next: one chunk, in storage order.
constexpr std::size_t one_chunk = static_cast<std::size_t>(-1);

std::size_t rows_per_chunk(std::uint64_t row, std::size_t grain) {
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, grain / row));
}

// Walks the result shape row by row (last axis); each operand steps by its own stride or 0
// where it is stretched, so no operand is copied out at the result shape.
NdArray broadcast_binary(const NdArray& a, const NdArray& b, BinOp op) {
  ArrayShape shape = broadcast_shapes(a.dims(), b.dims());
  NdArray out = array_uninit(std::move(shape));
  const Dims& t = out.shape.dims;
  std::size_t nt = t.size();
  if (out.size() == 0) return out;
  auto steps = [&](const NdArray& src) {
    Dims step = Dims::uninit(nt);
    std::size_t ns = src.dims().size();
    for (std::size_t i = 0; i < nt; ++i) {
      if (i < nt - ns) {
        step[i] = 0;
      } else {
        std::size_t j = i - (nt - ns);
        step[i] = src.dims()[j] == 1 && t[i] != 1 ? 0 : src.shape.strides[j];
      }
    }
    return step;
  };
  if (nt == 0) {
    kernels::binary(static_cast<int>(op), a.data.data(), false, b.data.data(), false, out.data.data(), 1);
    return out;
  }
  Dims sa = steps(a), sb = steps(b);
  std::uint64_t row = t[nt - 1];
  bool a_row = sa[nt - 1] != 0 || row == 1, b_row = sb[nt - 1] != 0 || row == 1;
  double* dst = out.data.data();
  parallel_for(out.size() / row, rows_per_chunk(row, element_grain), [&](std::size_t first, std::size_t end) {
    // Where row `first` starts in each operand: its index over the outer axes, last one fastest.
    Dims idx = Dims::uninit(nt);
    std::uint64_t ba = 0, bb = 0, rest = first;
    for (std::size_t ax = nt - 1; ax-- > 0;) {
      idx[ax] = rest % t[ax];
      rest /= t[ax];
      ba += sa[ax] * idx[ax];
      bb += sb[ax] * idx[ax];
    }
    // Rows come in runs along the axis before the last, where each operand moves by one fixed
    // step: one kernel call per run, then the index carries into the axes before it.
    const std::size_t ax = nt >= 2 ? nt - 2 : 0;
    const std::uint64_t step_a = nt >= 2 ? sa[ax] : 0, step_b = nt >= 2 ? sb[ax] : 0;
    for (std::uint64_t r = first; r < end;) {
      const std::uint64_t run = nt >= 2 ? std::min<std::uint64_t>(end - r, t[ax] - idx[ax]) : end - r;
      kernels::binary_rows(static_cast<int>(op), a.data.data() + ba, a_row, step_a, b.data.data() + bb, b_row, step_b,
                           dst + r * row, row, run);
      r += run;
      if (nt < 2) break;
      ba += step_a * run;
      bb += step_b * run;
      if ((idx[ax] += run) < t[ax]) continue;
      ba -= step_a * t[ax];
      bb -= step_b * t[ax];
      idx[ax] = 0;
      for (std::size_t i = ax; i > 0; --i) {
        std::size_t up = i - 1;
        ba += sa[up];
        bb += sb[up];
        if (++idx[up] < t[up]) break;
        ba -= sa[up] * idx[up];
        bb -= sb[up] * idx[up];
        idx[up] = 0;
      }
    }
  });
  return out;
}

template <class F>
NdArray map(const NdArray& a, F f, std::size_t grain = element_grain) {
  NdArray out = array_like(a);
  const double* x = a.data.data();
  double* o = out.data.data();
  parallel_for(a.size(), grain, [&](std::size_t b, std::size_t e) { f(x + b, o + b, e - b); });
  return out;
}

}  // namespace

NdArray binary(const NdArray& a, const NdArray& b, BinOp op) {
  if (a.dims() == b.dims()) {
    return map(a, [&](const double* x, double* o, std::size_t n) {
      kernels::binary(static_cast<int>(op), x, true, b.data.data() + (x - a.data.data()), true, o, n);
    }, heavier_grain);
  }
  return broadcast_binary(a, b, op);
}

NdArray add_scalar(const NdArray& a, double s) {
  return map(a, [s](const double* x, double* o, std::size_t n) { kernels::add_scalar(x, s, o, n); });
}
NdArray mul_scalar(const NdArray& a, double s) {
  return map(a, [s](const double* x, double* o, std::size_t n) { kernels::mul_scalar(x, s, o, n); });
}
NdArray abs(const NdArray& a) { return map(a, kernels::abs); }
NdArray sqrt(const NdArray& a) { return map(a, kernels::sqrt, heavier_grain); }
NdArray exp(const NdArray& a) {
  return map(a, [](const double* x, double* o, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) o[i] = std::exp(x[i]);
  }, libm_grain);
}
NdArray log(const NdArray& a) {
  return map(a, [](const double* x, double* o, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) o[i] = std::log(x[i]);
  }, libm_grain);
}
NdArray clip(const NdArray& a, double lo, double hi) {
  return map(a, [lo, hi](const double* x, double* o, std::size_t n) { kernels::clip(x, lo, hi, o, n); });
}

NdArray cumsum(const NdArray& a) {
  return map(a, [](const double* x, double* o, std::size_t n) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) o[i] = s = s + x[i];
  }, one_chunk);
}
NdArray cumprod(const NdArray& a) {
  return map(a, [](const double* x, double* o, std::size_t n) {
    double p = 1.0;
    for (std::size_t i = 0; i < n; ++i) o[i] = p = p * x[i];
  }, one_chunk);
}

std::optional<std::uint64_t> argmin(const NdArray& a) {
  if (a.size() == 0) return std::nullopt;
  return kernels::argmin(a.data.data(), a.size());
}
std::optional<std::uint64_t> argmax(const NdArray& a) {
  if (a.size() == 0) return std::nullopt;
  return kernels::argmax(a.data.data(), a.size());
}

}  // namespace vorka::array

// array/elementwise.cpp: operators with broadcasting, scalar and element-wise functions,
// running totals and index searches.
#include "array/kernels.hpp"
#include "array/ops.hpp"

#include <cmath>

namespace vorka::array {

namespace {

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
  Dims idx = Dims::uninit(nt);
  for (auto& v : idx) v = 0;
  std::uint64_t row = t[nt - 1];
  bool a_row = sa[nt - 1] != 0 || row == 1, b_row = sb[nt - 1] != 0 || row == 1;
  std::uint64_t ba = 0, bb = 0;
  double* dst = out.data.data();
  for (std::uint64_t done = 0; done < out.size(); done += row) {
    kernels::binary(static_cast<int>(op), a.data.data() + ba, a_row, b.data.data() + bb, b_row, dst + done, row);
    for (std::size_t i = nt - 1; i > 0; --i) {
      std::size_t ax = i - 1;
      ba += sa[ax];
      bb += sb[ax];
      if (++idx[ax] < t[ax]) break;
      ba -= sa[ax] * idx[ax];
      bb -= sb[ax] * idx[ax];
      idx[ax] = 0;
    }
  }
  return out;
}

template <class F>
NdArray map(const NdArray& a, F f) {
  NdArray out = array_like(a);
  f(a.data.data(), out.data.data(), static_cast<std::size_t>(a.size()));
  return out;
}

}  // namespace

NdArray binary(const NdArray& a, const NdArray& b, BinOp op) {
  if (a.dims() == b.dims()) {
    NdArray out = array_like(a);
    kernels::binary(static_cast<int>(op), a.data.data(), true, b.data.data(), true, out.data.data(), a.size());
    return out;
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
NdArray sqrt(const NdArray& a) { return map(a, kernels::sqrt); }
NdArray exp(const NdArray& a) {
  return map(a, [](const double* x, double* o, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) o[i] = std::exp(x[i]);
  });
}
NdArray log(const NdArray& a) {
  return map(a, [](const double* x, double* o, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) o[i] = std::log(x[i]);
  });
}
NdArray clip(const NdArray& a, double lo, double hi) {
  return map(a, [lo, hi](const double* x, double* o, std::size_t n) { kernels::clip(x, lo, hi, o, n); });
}

NdArray cumsum(const NdArray& a) {
  return map(a, [](const double* x, double* o, std::size_t n) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) o[i] = s = s + x[i];
  });
}
NdArray cumprod(const NdArray& a) {
  return map(a, [](const double* x, double* o, std::size_t n) {
    double p = 1.0;
    for (std::size_t i = 0; i < n; ++i) o[i] = p = p * x[i];
  });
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

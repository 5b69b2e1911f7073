// array/kernels.cpp: the flat loops as Highway kernels, one build per instruction set, picked at
// run time (core/simd.hpp).
//
// A vector lane does exactly what the scalar loop did to its element (the same IEEE operation,
// the same operand order, compare-and-select where the scalar code compares), and the tail runs
// the same code on one-lane vectors, so every target gives the same bits.
#include "array/kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "array/kernels.cpp"
#include <hwy/foreach_target.h>  // re-includes this file once per target
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace vorka::array::kernels::HWY_NAMESPACE {
namespace {
namespace hn = hwy::HWY_NAMESPACE;
using D = hn::ScalableTag<double>;
using D1 = hn::CappedTag<double, 1>;

// step(d, i) for i = 0, w, 2w ... over whole vectors (four at a time, so their loads and
// operations overlap), then step(d1, i) one lane at a time for the rest.
template <class F>
HWY_INLINE void walk(std::size_t n, F step) {
  const D d;
  const D1 d1;
  const std::size_t w = hn::Lanes(d);
  std::size_t i = 0;
  for (; i + 4 * w <= n; i += 4 * w) {
    step(d, i);
    step(d, i + w);
    step(d, i + 2 * w);
    step(d, i + 3 * w);
  }
  for (; i + w <= n; i += w) step(d, i);
  for (; i < n; ++i) step(d1, i);
}

// out[i] = f(d, a[i]).
template <class F>
HWY_INLINE void map1(const double* a, double* out, std::size_t n, F f) {
  walk(n, [&](auto d, std::size_t i) { hn::StoreU(f(d, hn::LoadU(d, a + i)), d, out + i); });
}

// out[i] = f(d, a[i * as], b[i * bs]): an operand without a step is one value in every lane.
template <bool as, bool bs, class F>
HWY_INLINE void map2(const double* a, const double* b, double* out, std::size_t n, F f) {
  auto load = [](auto d, const double* p, bool step, std::size_t i) {
    return step ? hn::LoadU(d, p + i) : hn::Set(d, p[0]);
  };
  walk(n, [&](auto d, std::size_t i) { hn::StoreU(f(d, load(d, a, as, i), load(d, b, bs, i)), d, out + i); });
}

template <class F>
HWY_INLINE void map2_steps(const double* a, bool as, const double* b, bool bs, double* out, std::size_t n, F f) {
  if (as && bs)
    map2<true, true>(a, b, out, n, f);
  else if (as)
    map2<true, false>(a, b, out, n, f);
  else if (bs)
    map2<false, true>(a, b, out, n, f);
  else
    map2<false, false>(a, b, out, n, f);
}

void binary(int op, const double* a, bool as, const double* b, bool bs, double* out, std::size_t n) {
  switch (op) {
    case 0: map2_steps(a, as, b, bs, out, n, [](auto, auto x, auto y) { return hn::Add(x, y); }); break;
    case 1: map2_steps(a, as, b, bs, out, n, [](auto, auto x, auto y) { return hn::Sub(x, y); }); break;
    case 2: map2_steps(a, as, b, bs, out, n, [](auto, auto x, auto y) { return hn::Mul(x, y); }); break;
    default: map2_steps(a, as, b, bs, out, n, [](auto, auto x, auto y) { return hn::Div(x, y); }); break;
  }
}

void add_scalar(const double* a, double s, double* out, std::size_t n) {
  map1(a, out, n, [s](auto d, auto x) { return hn::Add(x, hn::Set(d, s)); });
}

void mul_scalar(const double* a, double s, double* out, std::size_t n) {
  map1(a, out, n, [s](auto d, auto x) { return hn::Mul(x, hn::Set(d, s)); });
}

void abs(const double* a, double* out, std::size_t n) {
  map1(a, out, n, [](auto, auto x) { return hn::Abs(x); });
}

void sqrt(const double* a, double* out, std::size_t n) {
  map1(a, out, n, [](auto, auto x) { return hn::Sqrt(x); });
}

// x > hi ? hi : x, then lo > x ? lo : that: a NaN element (or bound) fails both comparisons.
void clip(const double* a, double lo, double hi, double* out, std::size_t n) {
  map1(a, out, n, [lo, hi](auto d, auto x) {
    const auto vlo = hn::Set(d, lo), vhi = hn::Set(d, hi);
    return hn::IfThenElse(hn::Gt(vlo, x), vlo, hn::IfThenElse(hn::Gt(x, vhi), vhi, x));
  });
}

// v < s ? v : s (smallest) or v > s ? v : s in every lane (a NaN v, or a zero equal to s, keeps
// s). The x86 min and max instructions are exactly that; the scalar target's Min and Max skip NaN
// instead, so there the lanes compare and select.
template <bool smallest, class V>
HWY_INLINE V keep_extreme(V v, V s) {
#if HWY_TARGET == HWY_SCALAR || HWY_TARGET == HWY_EMU128
  if constexpr (smallest)
    return hn::IfThenElse(hn::Lt(v, s), v, s);
  else
    return hn::IfThenElse(hn::Gt(v, s), v, s);
#else
  if constexpr (smallest)
    return hn::Min(v, s);
  else
    return hn::Max(v, s);
#endif
}

void binary_rows(int op, const double* a, bool as, std::size_t a_next, const double* b, bool bs,
                 std::size_t b_next, double* out, std::size_t row, std::size_t rows) {
  for (std::size_t r = 0; r < rows; ++r) binary(op, a + r * a_next, as, b + r * b_next, bs, out + r * row, row);
}

void sum_lanes(const double* x, std::size_t len, std::size_t inner, std::size_t w, double* out) {
  std::fill(out, out + w, 0.0);
  for (std::size_t j = 0; j < len; ++j)
    map2<true, true>(out, x + j * inner, out, w, [](auto, auto s, auto v) { return hn::Add(s, v); });
}

// A lane's first NaN is taken and then kept (a NaN running value fails every compare).
template <bool smallest>
HWY_INLINE void extreme_lanes_of(const double* x, std::size_t len, std::size_t inner, std::size_t w, double* out) {
  std::copy(x, x + w, out);
  for (std::size_t j = 1; j < len; ++j)
    map2<true, true>(out, x + j * inner, out, w, [](auto, auto s, auto v) {
      const auto take = smallest ? hn::Lt(v, s) : hn::Gt(v, s);
      return hn::IfThenElse(hn::Or(take, hn::IsNaN(v)), v, s);
    });
}

void extreme_lanes(bool smallest, const double* x, std::size_t len, std::size_t inner, std::size_t w, double* out) {
  if (smallest)
    extreme_lanes_of<true>(x, len, inner, w, out);
  else
    extreme_lanes_of<false>(x, len, inner, w, out);
}

void sq_dev_lanes(const double* x, std::size_t len, std::size_t inner, std::size_t w, const double* means,
                  double* out) {
  std::fill(out, out + w, 0.0);
  for (std::size_t j = 0; j < len; ++j) {
    const double* xj = x + j * inner;
    walk(w, [&](auto d, std::size_t i) {
      const auto dev = hn::Sub(hn::LoadU(d, xj + i), hn::LoadU(d, means + i));
      hn::StoreU(hn::Add(hn::LoadU(d, out + i), hn::Mul(dev, dev)), d, out + i);
    });
  }
}

// The smallest (largest) non-NaN element, seeded with `seed`: lane order cannot change the
// value, only which of two equal zeros is kept, and callers settle zeros on their own. Four
// vectors of accumulators keep four compares in flight. *maybe_nan is set when some element may
// be NaN: the elements are also summed, a NaN making the sum NaN (as do infinities of both
// signs, which the caller's search for a NaN then clears); adds cost less in the loop than a
// NaN test per vector.
template <bool smallest>
HWY_INLINE double lane_extreme(const double* x, std::size_t n, double seed, bool* maybe_nan) {
  const D d;
  const std::size_t w = hn::Lanes(d);
  auto better = [](auto v, auto s) { return keep_extreme<smallest>(v, s); };
  auto a0 = hn::Set(d, seed), a1 = a0, a2 = a0, a3 = a0;
  auto sum = hn::Zero(d);
  std::size_t i = 0;
  for (; i + 4 * w <= n; i += 4 * w) {
    const auto v0 = hn::LoadU(d, x + i), v1 = hn::LoadU(d, x + i + w);
    const auto v2 = hn::LoadU(d, x + i + 2 * w), v3 = hn::LoadU(d, x + i + 3 * w);
    a0 = better(v0, a0);
    a1 = better(v1, a1);
    a2 = better(v2, a2);
    a3 = better(v3, a3);
    sum = hn::Add(sum, hn::Add(hn::Add(v0, v1), hn::Add(v2, v3)));
  }
  bool nan = !hn::AllFalse(d, hn::IsNaN(sum)) || seed != seed;
  a0 = better(a1, a0);
  a2 = better(a3, a2);
  a0 = better(a2, a0);
  alignas(64) double lanes[HWY_MAX_BYTES / sizeof(double)];
  hn::Store(a0, d, lanes);
  double r = seed;
  for (; i < n; ++i) {
    nan = nan || x[i] != x[i];
    r = (smallest ? x[i] < r : x[i] > r) ? x[i] : r;
  }
  for (std::size_t j = 0; j < w; ++j) r = (smallest ? lanes[j] < r : lanes[j] > r) ? lanes[j] : r;
  *maybe_nan = nan;
  return r;
}

double lane_min(const double* x, std::size_t n, double seed, bool* maybe_nan) {
  return lane_extreme<true>(x, n, seed, maybe_nan);
}
double lane_max(const double* x, std::size_t n, double seed, bool* maybe_nan) {
  return lane_extreme<false>(x, n, seed, maybe_nan);
}

// For NaN-free data: the last position of the largest element, in one pass (each lane of each
// set keeps its last maximum; the lanes are then joined by value, ties going to the later
// position, which no order of joining can change).
// Sets *has_nan instead when some element is NaN; the result is then meaningless.
std::size_t lane_argmax(const double* x, std::size_t n, bool* has_nan) {
  const D d;
  const hn::RebindToSigned<D> di;
  const std::size_t w = hn::Lanes(d);
  constexpr std::size_t sets = 4;  // independent running maxima, so their compares overlap
  hn::Vec<D> acc[sets];
  hn::Vec<decltype(di)> pos[sets];
  for (std::size_t s = 0; s < sets; ++s) {
    acc[s] = hn::Set(d, -INFINITY);
    pos[s] = hn::Set(di, -1);
  }
  auto nan = hn::IsNaN(acc[0]);
  auto at_i = hn::Iota(di, 0);
  const auto stride = hn::Set(di, static_cast<std::int64_t>(w));
  std::size_t i = 0;
  for (; i + sets * w <= n; i += sets * w)
    for (std::size_t s = 0; s < sets; ++s) {
      const auto v = hn::LoadU(d, x + i + s * w);
      const auto take = hn::Ge(v, acc[s]);
      acc[s] = hn::IfThenElse(take, v, acc[s]);
      pos[s] = hn::IfThenElse(hn::RebindMask(di, take), at_i, pos[s]);
      nan = hn::Or(nan, hn::IsNaN(v));
      at_i = hn::Add(at_i, stride);
    }
  double best = -INFINITY;
  std::int64_t at = -1;
  for (std::size_t s = 0; s < sets; ++s) {
    alignas(64) double vals[HWY_MAX_BYTES / sizeof(double)];
    alignas(64) std::int64_t where[HWY_MAX_BYTES / sizeof(double)];
    hn::Store(acc[s], d, vals);
    hn::Store(pos[s], di, where);
    for (std::size_t j = 0; j < w; ++j)
      if (where[j] >= 0 && (vals[j] > best || (vals[j] == best && where[j] > at))) {
        best = vals[j];
        at = where[j];
      }
  }
  bool seen = !hn::AllFalse(d, nan);
  for (; i < n; ++i) {
    seen |= x[i] != x[i];
    if (x[i] >= best) {
      best = x[i];
      at = static_cast<std::int64_t>(i);
    }
  }
  *has_nan = seen;
  return static_cast<std::size_t>(at);
}

// The first position of a NaN, or n.
std::size_t first_nan(const double* x, std::size_t n) {
  const D d;
  const std::size_t w = hn::Lanes(d);
  std::size_t i = 0;
  for (; i + 2 * w <= n; i += 2 * w)
    if (!hn::AllFalse(d, hn::Or(hn::IsNaN(hn::LoadU(d, x + i)), hn::IsNaN(hn::LoadU(d, x + i + w))))) break;
  for (; i < n; ++i)
    if (x[i] != x[i]) return i;
  return n;
}

// The first position whose element equals v, or n: two vectors compared per step, then the
// step that holds it searched in order.
std::size_t first_equal(const double* x, std::size_t n, double v) {
  const D d;
  const std::size_t w = hn::Lanes(d);
  const auto vv = hn::Set(d, v);
  std::size_t i = 0;
  for (; i + 2 * w <= n; i += 2 * w)
    if (!hn::AllFalse(d, hn::Or(hn::Eq(hn::LoadU(d, x + i), vv), hn::Eq(hn::LoadU(d, x + i + w), vv)))) break;
  for (; i < n; ++i)
    if (x[i] == v) return i;
  return n;
}

// The last position whose element equals v, or n.
std::size_t last_equal(const double* x, std::size_t n, double v) {
  const D d;
  const std::size_t w = hn::Lanes(d);
  const auto vv = hn::Set(d, v);
  std::size_t end = n;
  for (; end >= 2 * w; end -= 2 * w)
    if (!hn::AllFalse(d, hn::Or(hn::Eq(hn::LoadU(d, x + end - 2 * w), vv), hn::Eq(hn::LoadU(d, x + end - w), vv))))
      break;
  for (std::size_t i = end; i-- > 0;)
    if (x[i] == v) return i;
  return n;
}

}  // namespace
}  // namespace vorka::array::kernels::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "core/simd.hpp"

namespace vorka::array::kernels {

namespace {
HWY_EXPORT(binary);
HWY_EXPORT(add_scalar);
HWY_EXPORT(mul_scalar);
HWY_EXPORT(abs);
HWY_EXPORT(sqrt);
HWY_EXPORT(clip);
HWY_EXPORT(binary_rows);
HWY_EXPORT(sum_lanes);
HWY_EXPORT(extreme_lanes);
HWY_EXPORT(sq_dev_lanes);
HWY_EXPORT(lane_min);
HWY_EXPORT(lane_max);
HWY_EXPORT(lane_argmax);
HWY_EXPORT(first_nan);
HWY_EXPORT(first_equal);
HWY_EXPORT(last_equal);
}  // namespace

void binary(int op, const double* a, bool as, const double* b, bool bs, double* out, std::size_t n) {
  VORKA_SIMD_CALL(binary)(op, a, as, b, bs, out, n);
}
void add_scalar(const double* a, double s, double* out, std::size_t n) { VORKA_SIMD_CALL(add_scalar)(a, s, out, n); }
void mul_scalar(const double* a, double s, double* out, std::size_t n) { VORKA_SIMD_CALL(mul_scalar)(a, s, out, n); }
void abs(const double* a, double* out, std::size_t n) { VORKA_SIMD_CALL(abs)(a, out, n); }
void sqrt(const double* a, double* out, std::size_t n) { VORKA_SIMD_CALL(sqrt)(a, out, n); }
void clip(const double* a, double lo, double hi, double* out, std::size_t n) {
  VORKA_SIMD_CALL(clip)(a, lo, hi, out, n);
}
void binary_rows(int op, const double* a, bool as, std::size_t a_next, const double* b, bool bs,
                 std::size_t b_next, double* out, std::size_t row, std::size_t rows) {
  VORKA_SIMD_CALL(binary_rows)(op, a, as, a_next, b, bs, b_next, out, row, rows);
}
void sum_lanes(const double* x, std::size_t len, std::size_t inner, std::size_t w, double* out) {
  VORKA_SIMD_CALL(sum_lanes)(x, len, inner, w, out);
}
void extreme_lanes(bool smallest, const double* x, std::size_t len, std::size_t inner, std::size_t w, double* out) {
  VORKA_SIMD_CALL(extreme_lanes)(smallest, x, len, inner, w, out);
}
void sq_dev_lanes(const double* x, std::size_t len, std::size_t inner, std::size_t w, const double* means,
                  double* out) {
  VORKA_SIMD_CALL(sq_dev_lanes)(x, len, inner, w, means, out);
}

double sum(const double* x, std::size_t n) {
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s = s + x[i];
  return s;
}

void sum_rows(const double* x, std::size_t rows, std::size_t len, double* out) {
  constexpr std::size_t interleave = 8;
  std::size_t r = 0;
  for (; r + interleave <= rows; r += interleave) {
    double acc[interleave] = {};
    const double* base = x + r * len;
    for (std::size_t j = 0; j < len; ++j)
      for (std::size_t q = 0; q < interleave; ++q) acc[q] = acc[q] + base[q * len + j];
    for (std::size_t q = 0; q < interleave; ++q) out[r + q] = acc[q];
  }
  for (; r < rows; ++r) out[r] = sum(x + r * len, len);
}

double sum_sq_dev(const double* x, std::size_t n, double m) {
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double d = x[i] - m;
    s = s + d * d;
  }
  return s;
}

std::size_t first_nan(const double* x, std::size_t n) { return VORKA_SIMD_CALL(first_nan)(x, n); }

// The extreme r of x (lane_min or lane_max), or the first NaN where there is one; of equal zeros
// of either sign, the first (the sequential scan keeps it).
template <class Lane>
double extreme_or_nan(const double* x, std::size_t n, Lane lane) {
  bool maybe_nan = false;
  double r = lane(x, n, x[0], &maybe_nan);
  if (maybe_nan)
    if (std::size_t at = first_nan(x, n); at < n) return x[at];
  if (r == 0.0) return x[VORKA_SIMD_CALL(first_equal)(x, n, 0.0)];
  return r;
}

double min(const double* x, std::size_t n) { return extreme_or_nan(x, n, VORKA_SIMD_CALL(lane_min)); }
double max(const double* x, std::size_t n) { return extreme_or_nan(x, n, VORKA_SIMD_CALL(lane_max)); }

std::size_t argmin(const double* x, std::size_t n) {
  // A NaN is the answer wherever it stands (the first one); ties keep the first.
  bool maybe_nan = false;
  double r = VORKA_SIMD_CALL(lane_min)(x, n, x[0], &maybe_nan);
  if (maybe_nan)
    if (std::size_t at = first_nan(x, n); at < n) return at;
  return VORKA_SIMD_CALL(first_equal)(x, n, r);
}

std::size_t argmax(const double* x, std::size_t n) {
  // The first NaN wins; without one, the last of the equal maxima.
  bool has_nan = false;
  std::size_t at = VORKA_SIMD_CALL(lane_argmax)(x, n, &has_nan);
  return has_nan ? first_nan(x, n) : at;
}

}  // namespace vorka::array::kernels
#endif  // HWY_ONCE

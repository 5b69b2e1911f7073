// array/kernels.cpp: flat loops, each built for AVX-512, AVX2 and baseline x86-64.
#include "array/kernels.hpp"

#include <cmath>

#include "core/target_clones.hpp"

#define VORKA_MULTIVERSION VORKA_TARGET_CLONES("avx512f", "avx2", "default")

namespace vorka::array::kernels {

namespace {
template <class F>
inline void binary_loop(const double* a, bool as, const double* b, bool bs, double* out, std::size_t n, F f) {
  if (as && bs) {
    for (std::size_t i = 0; i < n; ++i) out[i] = f(a[i], b[i]);
  } else if (as) {
    double y = b[0];
    for (std::size_t i = 0; i < n; ++i) out[i] = f(a[i], y);
  } else if (bs) {
    double x = a[0];
    for (std::size_t i = 0; i < n; ++i) out[i] = f(x, b[i]);
  } else {
    double v = f(a[0], b[0]);
    for (std::size_t i = 0; i < n; ++i) out[i] = v;
  }
}
}  // namespace

VORKA_MULTIVERSION
void binary(int op, const double* a, bool as, const double* b, bool bs, double* out, std::size_t n) {
  switch (op) {
    case 0: binary_loop(a, as, b, bs, out, n, [](double x, double y) { return x + y; }); break;
    case 1: binary_loop(a, as, b, bs, out, n, [](double x, double y) { return x - y; }); break;
    case 2: binary_loop(a, as, b, bs, out, n, [](double x, double y) { return x * y; }); break;
    default: binary_loop(a, as, b, bs, out, n, [](double x, double y) { return x / y; }); break;
  }
}

VORKA_MULTIVERSION
void add_scalar(const double* a, double s, double* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i] + s;
}

VORKA_MULTIVERSION
void mul_scalar(const double* a, double s, double* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i] * s;
}

VORKA_MULTIVERSION
void abs(const double* a, double* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = std::fabs(a[i]);
}

// Built with -fno-math-errno: sqrt becomes the instruction, with the same bits.
VORKA_MULTIVERSION
void sqrt(const double* a, double* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = std::sqrt(a[i]);
}

VORKA_MULTIVERSION
void clip(const double* a, double lo, double hi, double* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    double x = a[i];
    double r = x > hi ? hi : x;
    out[i] = lo > x ? lo : r;
  }
}

VORKA_MULTIVERSION
void add_into(double* acc, const double* x, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) acc[i] = acc[i] + x[i];
}

VORKA_MULTIVERSION
void add_sq_dev_into(double* acc, const double* x, const double* m, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    double d = x[i] - m[i];
    acc[i] = acc[i] + d * d;
  }
}

VORKA_MULTIVERSION
void min_into(double* acc, const double* x, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) acc[i] = x[i] < acc[i] ? x[i] : acc[i];
}

VORKA_MULTIVERSION
void max_into(double* acc, const double* x, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) acc[i] = x[i] > acc[i] ? x[i] : acc[i];
}

VORKA_MULTIVERSION
void axpy(double* c, double a, const double* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) c[i] = c[i] + a * b[i];
}

double sum(const double* x, std::size_t n) {
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s = s + x[i];
  return s;
}

double sum_sq_dev(const double* x, std::size_t n, double m) {
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double d = x[i] - m;
    s = s + d * d;
  }
  return s;
}

namespace {
constexpr std::size_t lanes = 32;

// The smallest (largest) non-NaN element, seeded with `seed`: lane order cannot change the value,
// only which of two equal zeros is kept, and callers settle zeros on their own.
VORKA_MULTIVERSION
double lane_min(const double* x, std::size_t n, double seed) {
  double acc[lanes];
  for (double& v : acc) v = seed;
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes)
    for (std::size_t j = 0; j < lanes; ++j) acc[j] = x[i + j] < acc[j] ? x[i + j] : acc[j];
  double r = seed;
  for (; i < n; ++i) r = x[i] < r ? x[i] : r;
  for (double v : acc) r = v < r ? v : r;
  return r;
}

VORKA_MULTIVERSION
double lane_max(const double* x, std::size_t n, double seed) {
  double acc[lanes];
  for (double& v : acc) v = seed;
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes)
    for (std::size_t j = 0; j < lanes; ++j) acc[j] = x[i + j] > acc[j] ? x[i + j] : acc[j];
  double r = seed;
  for (; i < n; ++i) r = x[i] > r ? x[i] : r;
  for (double v : acc) r = v > r ? v : r;
  return r;
}

// For NaN-free data: the last position of the largest element, in one pass (each lane keeps
// its last maximum; the lanes are then joined by value, ties going to the later position).
// Sets *has_nan instead when some element is NaN; the result is then meaningless.
VORKA_MULTIVERSION
std::size_t lane_argmax(const double* x, std::size_t n, bool* has_nan) {
  double acc[lanes];
  std::int64_t pos[lanes], bad[lanes];
  for (std::size_t j = 0; j < lanes; ++j) {
    acc[j] = -INFINITY;
    pos[j] = -1;
    bad[j] = 0;
  }
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes)
    for (std::size_t j = 0; j < lanes; ++j) {
      double v = x[i + j];
      bool take = v >= acc[j];
      acc[j] = take ? v : acc[j];
      pos[j] = take ? static_cast<std::int64_t>(i + j) : pos[j];
      bad[j] |= v != v;
    }
  double best = -INFINITY;
  std::int64_t at = -1;
  bool nan = false;
  for (std::size_t j = 0; j < lanes; ++j) {
    nan |= bad[j] != 0;
    if (pos[j] >= 0 && (acc[j] > best || (acc[j] == best && pos[j] > at))) {
      best = acc[j];
      at = pos[j];
    }
  }
  for (; i < n; ++i) {
    nan |= x[i] != x[i];
    if (x[i] >= best) {
      best = x[i];
      at = static_cast<std::int64_t>(i);
    }
  }
  *has_nan = nan;
  return static_cast<std::size_t>(at);
}

// Whether some element of a chunk equals v (no early exit inside, so it vectorises).
VORKA_MULTIVERSION
bool chunk_has(const double* x, double v) {
  bool found = false;
  for (std::size_t j = 0; j < lanes; ++j) found |= x[j] == v;
  return found;
}

std::size_t first_equal(const double* x, std::size_t n, double v) {
  std::size_t i = 0;
  for (; i + lanes <= n && !chunk_has(x + i, v); i += lanes) {
  }
  for (; i < n; ++i)
    if (x[i] == v) return i;
  return n;
}

std::size_t last_equal(const double* x, std::size_t n, double v) {
  std::size_t end = n;
  while (end >= lanes && !chunk_has(x + end - lanes, v)) end -= lanes;
  for (std::size_t i = end; i-- > 0;)
    if (x[i] == v) return i;
  return n;
}
}  // namespace

double min(const double* x, std::size_t n) {
  double r = lane_min(x, n, x[0]);
  // Equal zeros of either sign: the sequential scan keeps the first one.
  if (r == 0.0) return x[first_equal(x, n, 0.0)];
  return r;
}

double max(const double* x, std::size_t n) {
  double r = lane_max(x, n, x[0]);
  if (r == 0.0) return x[first_equal(x, n, 0.0)];
  return r;
}

std::size_t argmin(const double* x, std::size_t n) {
  // A NaN first is never replaced; a later NaN is never taken; ties keep the first.
  if (x[0] != x[0]) return 0;
  return first_equal(x, n, lane_min(x, n, x[0]));
}

std::size_t argmax(const double* x, std::size_t n) {
  // A NaN always takes the lead and the element after it always replaces it, so the scan
  // starts afresh after the last NaN; in a NaN-free stretch the last of the equal maxima wins.
  bool has_nan = false;
  std::size_t at = lane_argmax(x, n, &has_nan);
  if (!has_nan) return at;
  std::size_t last_nan = n - 1;
  while (x[last_nan] == x[last_nan]) --last_nan;
  if (last_nan == n - 1) return last_nan;
  std::size_t from = last_nan + 1;
  const double* s = x + from;
  std::size_t len = n - from;
  return from + last_equal(s, len, lane_max(s, len, s[0]));
}

}  // namespace vorka::array::kernels

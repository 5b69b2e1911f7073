// array/stats.cpp: whole-array statistics.
#include "array/stats.hpp"

#include "array/errors.hpp"
#include "array/kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unistd.h>
#include <unordered_map>

namespace vorka::array {

namespace {

// IEEE totalOrder as a signed integer order.
inline std::int64_t order_key(double x) noexcept {
  std::int64_t k;
  std::memcpy(&k, &x, sizeof k);
  // The mask is zero for a clear sign bit and all ones below the sign bit for a set one, so
  // negatives have their magnitude bits flipped and larger magnitudes sort lower. For example -0.0
  // becomes -1 and sits just below +0.0, which stays 0.
  return k ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(k >> 63) >> 1);
}
inline double from_key(std::int64_t k) noexcept {
  // The same XOR undoes itself, because order_key leaves the sign bit that selects the mask
  // unchanged.
  k ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(k >> 63) >> 1);
  double x;
  std::memcpy(&x, &k, sizeof x);
  return x;
}

// Works on a copy, so selection and sorting never reorder the caller's values.
std::vector<std::int64_t> keys_of(const double* v, std::size_t n) {
  std::vector<std::int64_t> keys(n);
  for (std::size_t i = 0; i < n; ++i) keys[i] = order_key(v[i]);
  return keys;
}

// s[i] of the sorted copy, with keys partly reordered (selection, not a sort).
double select(std::vector<std::int64_t>& keys, std::size_t i) {
  // Besides placing key i, this leaves no larger key before it and no smaller key after it; the
  // two neighbour helpers below depend on that split. i must be below keys.size().
  std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(i), keys.end());
  return from_key(keys[i]);
}
// s[i + 1] right after select(keys, i).
double next_after_selected(const std::vector<std::int64_t>& keys, std::size_t i) {
  // Needs i + 1 < keys.size(), since the minimum of an empty range cannot be dereferenced.
  return from_key(*std::min_element(keys.begin() + static_cast<std::ptrdiff_t>(i) + 1, keys.end()));
}
// s[i - 1] right after select(keys, i).
double prev_before_selected(const std::vector<std::int64_t>& keys, std::size_t i) {
  // Needs i > 0, for the same reason.
  return from_key(*std::max_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(i)));
}

// Converting an out-of-range double to an integer is undefined, so the limits are tested first.
// The negated comparison also sends NaN to 0.
std::size_t saturate_index(double v) noexcept {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return SIZE_MAX;
  return static_cast<std::size_t>(v);
}

std::int64_t saturate_i64(double v) noexcept {
  if (v != v) return 0;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  // 2^63 itself does not fit in int64_t, hence >= here.
  if (v >= 9223372036854775808.0) return INT64_MAX;
  return static_cast<std::int64_t>(v);
}

const double* ptr(const NdArray& a) { return a.data.data(); }
std::size_t count(const NdArray& a) { return static_cast<std::size_t>(a.size()); }

double sum_sq_dev(const NdArray& a, double m) { return kernels::sum_sq_dev(ptr(a), count(a), m); }

}  // namespace

bool fits_in_memory(double bytes) noexcept {
  long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  // sysconf reports failure as -1; a fixed limit then stands in for the physical memory size.
  if (pages <= 0 || page <= 0) return bytes < 1e12;
  // Multiplying as doubles avoids overflowing long.
  return bytes < static_cast<double>(pages) * static_cast<double>(page);
}

double stat_sum(const NdArray& a) { return kernels::sum(ptr(a), count(a)); }

double stat_mean(const NdArray& a) {
  if (a.size() == 0) return NAN;  // a mean of no values is 0.0 / 0.0
  return stat_sum(a) / static_cast<double>(a.size());
}

std::optional<double> stat_min(const NdArray& a) {
  if (a.size() == 0) return std::nullopt;
  return kernels::min(ptr(a), count(a));
}
std::optional<double> stat_max(const NdArray& a) {
  if (a.size() == 0) return std::nullopt;
  return kernels::max(ptr(a), count(a));
}

double stat_var(const NdArray& a) {
  // The sample form has no value below two elements (numpy's ddof=1 gives NaN): 0.0 for one
  // element claimed a spread it cannot know, and hid a NaN element.
  if (a.size() < 2) return NAN;
  // Takes two passes: the mean first, then the squared deviations from it.
  return sum_sq_dev(a, stat_mean(a)) / static_cast<double>(a.size() - 1);
}
double stat_std(const NdArray& a) { return std::sqrt(stat_var(a)); }

double stat_var_pop(const NdArray& a) {
  if (a.size() == 0) return NAN;
  // Dividing by n rather than n - 1 makes a single element enough.
  return sum_sq_dev(a, stat_mean(a)) / static_cast<double>(a.size());
}
double stat_std_pop(const NdArray& a) { return std::sqrt(stat_var_pop(a)); }

namespace {
// A NaN has no place in the order: it makes every order statistic NaN (the first one).
std::optional<double> first_nan_value(const double* values, std::size_t n) {
  std::size_t at = kernels::first_nan(values, n);
  // An index equal to n means that no NaN was found.
  if (at == n) return std::nullopt;
  return values[at];
}
}  // namespace

std::optional<double> median_value(const double* values, std::size_t n) {
  if (n == 0) return std::nullopt;
  if (n == 1) return values[0];
  // Must come before the keys are built, because totalOrder would give a NaN an ordinary place at
  // one end.
  if (auto nan = first_nan_value(values, n)) return nan;
  auto keys = keys_of(values, n);
  double upper = select(keys, n / 2);
  if (n % 2) return upper;
  // The lower middle is the largest key left of the selected one, so no second selection is
  // needed. For {4, 1, 3, 2}, upper is 3, lower is 2 and the median is 2.5.
  double lower = prev_before_selected(keys, n / 2);
  return (lower + upper) * 0.5;
}

std::optional<double> percentile_linear(const double* values, std::size_t n, double p) {
  if (p > 100 || p < 0 || n == 0) return std::nullopt;
  if (auto nan = first_nan_value(values, n)) return nan;
  // For {10, 20, 30, 40} and p = 25 the rank is 0.75, so lo = 0, hi = 1, f = 0.75 and the result
  // is 0.75 * 20 + 0.25 * 10 = 17.5.
  double rank = static_cast<double>(n - 1) * (p / 100);
  std::size_t lo = saturate_index(std::floor(rank)), hi = saturate_index(std::ceil(rank));
  // The clamps keep both indices inside the array even if floating-point rounding pushes rank past
  // n - 1.
  if (lo > n - 1) lo = n - 1;
  if (hi > n - 1) hi = n - 1;
  auto keys = keys_of(values, n);
  double s_lo = select(keys, lo);
  // A whole rank needs no interpolation. Returning here also covers the last element, which has no
  // successor for next_after_selected to find.
  if (lo == hi) return s_lo;
  double s_hi = next_after_selected(keys, lo);  // hi == lo + 1
  double f = rank - static_cast<double>(lo);
  return f * s_hi + (1 - f) * s_lo;
}

std::optional<double> stat_percentile(const NdArray& a, double q, bool fraction) {
  // A NaN q names no rank: it is the caller's mistake, not the lowest value.
  if (std::isnan(q)) throw NdArrayError::invalid_operation(fraction ? "quantile q is NaN" : "percentile q is NaN");
  return percentile_linear(ptr(a), count(a), fraction ? q * 100 : q);
}

std::optional<double> stat_median(const NdArray& a) { return median_value(ptr(a), count(a)); }

std::optional<double> stat_mode(const NdArray& a) {
  if (a.size() == 0) return std::nullopt;
  struct Seen {
    std::uint64_t count;
    std::size_t first;  // position of the first element with this key
  };
  std::unordered_map<std::int64_t, Seen> seen;
  const double* x = ptr(a);
  for (std::size_t i = 0; i < count(a); ++i) {
    // Values are grouped on a grid of 1e-10, so 0.1 + 0.2 and 0.3 share one key despite differing
    // in their last bits.
    std::int64_t key = saturate_i64(std::round(x[i] * 1e10));
    // An existing key keeps its first position; the count starts at 0 because the next line
    // increments it for new and old keys alike.
    auto [it, fresh] = seen.try_emplace(key, Seen{0, i});
    ++it->second.count;
  }
  // Among keys of equal count, the one seen first.
  Seen best{0, 0};
  // Map iteration order is unspecified, so the tie-break on first is what makes the result
  // repeatable. For {2, 1, 1, 2} both counts are 2 and the answer is 2.
  for (const auto& [key, s] : seen)
    if (s.count > best.count || (s.count == best.count && s.first < best.first)) best = s;
  // Returns the original element, not the rounded key.
  return x[best.first];
}

double stat_skew(const NdArray& a) {
  std::size_t n = count(a);
  if (n < 3) return NAN;
  double m = stat_mean(a), nf = static_cast<double>(n);
  double m2 = sum_sq_dev(a, m) / nf;
  double s3 = 0.0;
  const double* x = ptr(a);
  for (std::size_t i = 0; i < n; ++i) {
    double d = x[i] - m;
    s3 = s3 + (d * d) * d;
  }
  double m3 = s3 / nf;
  // Without any spread the ratio below would be 0 / 0.
  if (m2 == 0) return 0.0;
  double g1 = m3 / std::pow(m2, 1.5);
  // Small-sample correction of g1; its n - 2 divisor is why fewer than three elements give NaN.
  return g1 * (std::sqrt((nf - 1) * nf) / (nf - 2));
}

double stat_kurtosis(const NdArray& a) {
  std::size_t n = count(a);
  if (n < 4) return NAN;
  double m = stat_mean(a), nf = static_cast<double>(n);
  double m2 = sum_sq_dev(a, m) / nf;
  double s4 = 0.0;
  const double* x = ptr(a);
  for (std::size_t i = 0; i < n; ++i) {
    double d = x[i] - m;
    double sq = d * d;
    s4 = s4 + sq * sq;
  }
  double m4 = s4 / nf;
  if (m2 == 0) return 0.0;
  double g2 = m4 / (m2 * m2) - 3;
  // g2 is the excess over 3, and this corrects it for sample size. The n - 3 divisor is why four
  // elements are required.
  return ((nf + 1) * g2 + 6) * ((nf - 1) / ((nf - 3) * (nf - 2)));
}

NdArray stat_zscore(const NdArray& a) {
  if (a.size() < 2) return a;
  double m = stat_mean(a);
  double var = sum_sq_dev(a, m) / static_cast<double>(a.size() - 1);
  double s = std::sqrt(var);
  NdArray out = array_like(a);
  const double* x = ptr(a);
  double* o = out.data.data();
  // Zero variance yields zeros instead of dividing by a zero s.
  for (std::size_t i = 0; i < count(a); ++i) o[i] = var == 0 ? 0.0 : (x[i] - m) / s;
  return out;
}

double stat_moment(const NdArray& a, std::int32_t n) {
  if (a.size() == 0) return NAN;
  double m = stat_mean(a);
  double s = 0.0;
  const double* x = ptr(a);
  // An exponent of 0 makes each term 1, so the result is 1; a negative exponent sums reciprocal
  // powers.
  for (std::size_t i = 0; i < count(a); ++i) s = s + __builtin_powi(x[i] - m, n);
  return s / static_cast<double>(a.size());
}

std::optional<double> stat_iqr(const NdArray& a) {
  auto p25 = percentile_linear(ptr(a), count(a), 25);
  if (!p25) return std::nullopt;
  auto p75 = percentile_linear(ptr(a), count(a), 75);
  // p75 needs no check: both calls share the same n and use a p within range, so a value for p25
  // implies one for p75.
  return *p75 - *p25;
}

double stat_geometric_mean(const NdArray& a) {
  std::size_t n = count(a);
  if (n == 0) return NAN;
  const double* x = ptr(a);
  // A negative value has no real logarithm (NaN); otherwise a 0 makes the product 0.
  bool zero = false;
  for (std::size_t i = 0; i < n; ++i) {
    // The scan does not stop at a zero, so a negative value after it still gives NaN.
    if (x[i] < 0) return NAN;
    zero = zero || x[i] == 0;
  }
  if (zero) return 0.0;
  double s = 0.0;
  // Summing logarithms avoids overflow of the direct product, as with {1e200, 1e200}.
  for (std::size_t i = 0; i < n; ++i) s = s + std::log(x[i]);
  return std::exp(s / static_cast<double>(n));
}

double stat_harmonic_mean(const NdArray& a) {
  std::size_t n = count(a);
  if (n == 0) return NAN;
  const double* x = ptr(a);
  for (std::size_t i = 0; i < n; ++i)
    if (x[i] <= 0) return NAN;
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s = s + 1 / x[i];
  // For {1, 4} this is 2 / (1 + 0.25) = 1.6.
  return static_cast<double>(n) / s;
}

double stat_trim_mean(const NdArray& a, double proportiontocut) {
  std::size_t n = count(a);
  if (n == 0) return NAN;
  // The cut per end is rounded down: 10 elements at 0.25 give k = 2, leaving the middle 6 to
  // average.
  std::size_t k = saturate_index(proportiontocut * static_cast<double>(n));
  // 2k >= n, written so that a huge k cannot wrap.
  if (k >= n - n / 2) return *median_value(ptr(a), n);
  if (auto nan = first_nan_value(ptr(a), n)) return *nan;
  auto keys = keys_of(ptr(a), n);
  std::sort(keys.begin(), keys.end());
  double s = 0.0;
  for (std::size_t i = k; i < n - k; ++i) s = s + from_key(keys[i]);
  // The median branch above guarantees 2k < n, so at least one value is kept and the divisor is
  // not zero.
  return s / static_cast<double>(n - 2 * k);
}

double stat_sem(const NdArray& a) {
  if (a.size() < 2) return NAN;
  return std::sqrt(stat_var(a)) / std::sqrt(static_cast<double>(a.size()));
}

double stat_coefficient_of_variation(const NdArray& a) {
  if (a.size() == 0) return NAN;
  double m = stat_mean(a);
  if (m == 0) return NAN;
  // A single element gives NaN through stat_var; the absolute mean keeps the ratio from turning
  // negative.
  return std::sqrt(stat_var(a)) / std::fabs(m);
}

}  // namespace vorka::array

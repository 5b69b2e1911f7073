// array/stats.hpp: whole-array statistics, axis reductions, covariance and histogram.
//
// Sums add one value at a time in storage order from +0.0 (no pairwise or compensated sums);
// axis reductions keep each lane in its own order and vectorise across lanes only. A NaN
// element makes min, max and the order statistics (median, percentile, iqr, trim_mean) the
// first NaN, wherever it stands. Otherwise order statistics use the IEEE totalOrder sorted
// copy; equal keys are bit-identical, so they select on the integer key instead of sorting.
#pragma once

#include "array/ndarray.hpp"

#include <optional>
#include <vector>

namespace vorka::array {

double stat_sum(const NdArray& a);
double stat_mean(const NdArray& a);
std::optional<double> stat_min(const NdArray& a);
std::optional<double> stat_max(const NdArray& a);
double stat_var(const NdArray& a);      // N - 1 denominator; NaN below two elements
double stat_std(const NdArray& a);
double stat_var_pop(const NdArray& a);  // N denominator
double stat_std_pop(const NdArray& a);
std::optional<double> stat_median(const NdArray& a);
std::optional<double> stat_mode(const NdArray& a);
double stat_skew(const NdArray& a);
double stat_kurtosis(const NdArray& a);
NdArray stat_zscore(const NdArray& a);
double stat_moment(const NdArray& a, std::int32_t n);
std::optional<double> stat_iqr(const NdArray& a);
double stat_geometric_mean(const NdArray& a);
double stat_harmonic_mean(const NdArray& a);
double stat_trim_mean(const NdArray& a, double proportiontocut);
double stat_sem(const NdArray& a);
double stat_coefficient_of_variation(const NdArray& a);

std::optional<double> percentile_linear(const double* values, std::size_t n, double p);
// percentile(q) (q in percent) and quantile(q) (q from 0 to 1, `fraction`): a q outside the
// range gives None, a NaN q is refused (NdArrayError, invalid operation), as numpy refuses it.
std::optional<double> stat_percentile(const NdArray& a, double q, bool fraction);
std::optional<double> median_value(const double* values, std::size_t n);

enum class AxisOp : std::uint8_t { sum, mean, min, max, var, std };
// IndexOutOfBounds [axis] for an axis past the last.
NdArray reduce_axis(const NdArray& a, std::uint64_t axis, AxisOp op);

NdArray covariance(const NdArray& a);   // ShapeMismatch, InvalidOperation
NdArray correlation(const NdArray& a);

struct Histogram {
  std::vector<std::uint64_t> counts;
  std::vector<double> edges;
};
// Throws std::bad_alloc when the lists for `bins` could not be held in memory.
Histogram histogram(const NdArray& a, std::uint64_t bins);

// Whether `bytes` more could plausibly be held: below the machine's physical memory. Used for
// results that are built as Python objects (whose allocator would otherwise run the machine out
// of memory before failing).
bool fits_in_memory(double bytes) noexcept;

}  // namespace vorka::array

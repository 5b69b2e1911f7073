// qc/bench/stats.cpp: compute_stats (one sort, then linear passes) and the detailed stats text.
#include "qc/bench/stats.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "qc/bench/text_cells.hpp"

namespace vorka::qc::bench {

namespace {

constexpr std::uint64_t sign_bit = 0x8000000000000000ULL;

// An unsigned key whose order is the samples' order: negatives flipped, NaN above +inf, and
// -0.0 keyed as 0.0 so that the two zeros compare equal (and keep their given order).
inline std::uint64_t sort_key(double x) noexcept {
  if (x != x) return std::numeric_limits<std::uint64_t>::max();
  if (x == 0.0) return sign_bit;
  auto bits = std::bit_cast<std::uint64_t>(x);
  return (bits & sign_bit) ? ~bits : bits | sign_bit;
}

// Below this a comparison sort beats the radix passes' fixed cost.
constexpr std::size_t radix_threshold = 512;

// LSD radix sort on the keys, 8 passes of one byte, moving the values themselves so that
// -0.0 and NaN payloads survive. Stable; a pass whose byte is the same for all is skipped.
void radix_sort(std::vector<double>& v) {
  const std::size_t n = v.size();
  std::vector<std::size_t> counts(8 * 256, 0);
  for (double x : v) {
    std::uint64_t k = sort_key(x);
    for (int b = 0; b < 8; ++b) ++counts[static_cast<std::size_t>(b) * 256 + ((k >> (8 * b)) & 0xFF)];
  }
  std::vector<double> tmp(n);
  double* src = v.data();
  double* dst = tmp.data();
  for (int b = 0; b < 8; ++b) {
    std::size_t* c = counts.data() + static_cast<std::size_t>(b) * 256;
    std::uint64_t first = (sort_key(src[0]) >> (8 * b)) & 0xFF;
    if (c[first] == n) continue;
    std::size_t pos = 0;
    for (int d = 0; d < 256; ++d) {
      std::size_t here = c[d];
      c[d] = pos;
      pos += here;
    }
    for (std::size_t i = 0; i < n; ++i) {
      double x = src[i];
      dst[c[(sort_key(x) >> (8 * b)) & 0xFF]++] = x;
    }
    std::swap(src, dst);
  }
  if (src != v.data()) std::copy(src, src + n, v.data());
}

double t_value(std::size_t n) noexcept {
  if (n <= 10) return 2.57;
  if (n <= 20) return 2.23;
  if (n <= 30) return 2.09;
  if (n <= 60) return 2.04;
  if (n <= 120) return 2.0;
  return 1.96;
}

std::uint32_t clamp_u32(std::uint64_t v) noexcept {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(v);
}

void fill_counts(BenchmarkStats& s, std::uint32_t iterations, std::uint32_t rounds, std::uint32_t warmup) {
  s.iterations = iterations;
  s.rounds = rounds;
  s.warmup = warmup;
  // The product may pass 32 bits; it saturates rather than wrap to a small, wrong count.
  s.total_runs = clamp_u32(std::uint64_t{iterations} * rounds);
}

void fill_histogram(BenchmarkStats& s, std::span<const double> sorted) {
  const std::size_t n = sorted.size();
  const double lo = sorted.front(), hi = sorted.back(), range = hi - lo;
  if (range < 1e-10) {
    s.histogram.push_back({lo, hi, n, 100.0});
    return;
  }
  const double w = range / 10.0;
  s.histogram.reserve(10);
  std::size_t cursor = 0;
  for (int i = 0; i < 10; ++i) {
    HistogramBucket b;
    b.min_ms = i * w + lo;
    b.max_ms = i == 9 ? hi + 1e-10 : (i + 1) * w + lo;
    while (cursor < n && sorted[cursor] < b.max_ms) {
      ++cursor;
      ++b.count;
    }
    b.percentage = static_cast<double>(b.count) / static_cast<double>(n) * 100.0;
    s.histogram.push_back(b);
  }
}

}  // namespace

double BenchmarkStats::ops_per_second() const noexcept { return bench::ops_per_second(mean_ms); }

void sort_samples(std::vector<double>& v) {
  if (v.size() >= radix_threshold) {
    radix_sort(v);
    return;
  }
  std::stable_sort(v.begin(), v.end(), [](double a, double b) { return sort_key(a) < sort_key(b); });
}

double percentile(std::span<const double> s, double p) {
  const double f = p / 100.0;
  const double x = f * static_cast<double>(s.size() - 1);
  const double fl = std::floor(x);
  auto lo = static_cast<std::size_t>(fl);
  auto hi = static_cast<std::size_t>(std::ceil(x));
  hi = std::min(hi, s.size() - 1);
  lo = std::min(lo, hi);
  if (lo == hi) return s[lo];
  const double d = x - fl;
  return d * s[hi] + (1.0 - d) * s[lo];
}

const StatsPtr& zero_stats() {
  static const StatsPtr zero = std::make_shared<const BenchmarkStats>();
  return zero;
}

StatsPtr compute_stats(std::vector<double> times_ms, std::uint32_t iterations, std::uint32_t rounds,
                       std::uint32_t warmup) {
  auto out = std::make_shared<BenchmarkStats>();
  BenchmarkStats& s = *out;
  fill_counts(s, iterations, rounds, warmup);
  const std::size_t n = times_ms.size();
  if (n == 0) return out;
  const double dn = static_cast<double>(n);

  double total = 0.0;
  double mn = std::numeric_limits<double>::infinity(), mx = -std::numeric_limits<double>::infinity();
  for (double x : times_ms) {
    total += x;
    if (x < mn) mn = x;  // a NaN never compares, so it never replaces a number
    if (x > mx) mx = x;
  }
  s.total_ms = total;
  s.mean_ms = total / dn;
  s.min_ms = mn;
  s.max_ms = mx;
  double variance = 0.0;
  if (n > 1) {
    double sq = 0.0;
    for (double x : times_ms) {
      double d = x - s.mean_ms;
      sq += d * d;
    }
    variance = sq / (dn - 1.0);
  }
  s.stddev_ms = std::sqrt(variance);

  std::vector<double> all_sorted(times_ms);
  sort_samples(all_sorted);
  // Percentiles, the histogram and the outliers read the finite samples alone: one NaN or
  // infinity would make every bucket's bounds and the upper percentiles NaN. They lie between
  // the -inf samples at the front and the +inf and NaN ones at the end.
  auto first = std::find_if(all_sorted.begin(), all_sorted.end(), [](double x) { return std::isfinite(x); });
  auto last = std::find_if(first, all_sorted.end(), [](double x) { return !std::isfinite(x); });
  std::span<const double> sorted(first, last);
  s.non_finite = clamp_u32(n - sorted.size());
  if (sorted.empty()) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    s.median_ms = s.p25_ms = s.p75_ms = s.p95_ms = s.p99_ms = s.p999_ms = s.p9999_ms = s.iqr_ms = nan;
    s.tail_latency_ratio = nan;
  } else if (sorted.size() == 1) {
    s.median_ms = s.p25_ms = s.p75_ms = s.p95_ms = s.p99_ms = s.p999_ms = s.p9999_ms = sorted[0];
  } else {
    s.median_ms = percentile(sorted, 50.0);
    s.p25_ms = percentile(sorted, 25.0);
    s.p75_ms = percentile(sorted, 75.0);
    s.p95_ms = percentile(sorted, 95.0);
    s.p99_ms = percentile(sorted, 99.0);
    s.p999_ms = percentile(sorted, 99.9);
    s.p9999_ms = percentile(sorted, 99.99);
  }
  if (!sorted.empty()) {
    s.tail_latency_ratio = s.median_ms > 1e-10 ? s.p99_ms / s.median_ms : 1.0;
    fill_histogram(s, sorted);
    s.iqr_ms = s.p75_ms - s.p25_ms;
  }
  const double low_fence = s.p25_ms - 1.5 * s.iqr_ms, high_fence = s.p75_ms + 1.5 * s.iqr_ms;
  std::uint64_t low = 0, high = 0;
  for (double x : sorted) {
    if (x < low_fence)
      ++low;
    else if (x > high_fence)
      ++high;
  }
  s.outliers_low = clamp_u32(low);
  s.outliers_high = clamp_u32(high);
  s.outliers = clamp_u32(low + high);

  s.std_error_ms = s.stddev_ms / std::sqrt(dn);
  const double t = t_value(n);
  s.ci_lower_ms = s.mean_ms - t * s.std_error_ms;
  s.ci_upper_ms = s.mean_ms + t * s.std_error_ms;
  s.all_times_ms = std::move(times_ms);
  return out;
}

namespace {

// The bar of a bucket: one block per 2 %, at least one (also for a NaN or negative share).
std::size_t bar_length(double percentage) {
  double half = percentage * 0.5;
  if (!(half >= 1.0)) return 1;
  if (half > 1000.0) return 1000;  // a percentage is at most 100; bound it all the same
  return static_cast<std::size_t>(half);
}

}  // namespace

std::string render_benchmark_stats_text(const BenchmarkStats& s) {
  std::string o;
  o.reserve(1024);
  o += "Mean:   ";
  append_fixed_right(o, s.mean_ms, 3, 10);
  o += "ms \xC2\xB1 " + fixed(s.std_error_ms, 3) + "ms (95% CI: " + fixed(s.ci_lower_ms, 3) + "-" +
       fixed(s.ci_upper_ms, 3) + "ms)\n";
  auto line = [&](const char* label, double v) {
    o += label;
    append_fixed_right(o, v, 3, 10);
    o += "ms\n";
  };
  line("Min:    ", s.min_ms);
  line("Max:    ", s.max_ms);
  line("Stddev: ", s.stddev_ms);
  line("Median: ", s.median_ms);
  o += "P25:    ";
  append_fixed_right(o, s.p25_ms, 3, 10);
  o += "ms  P75: " + fixed(s.p75_ms, 3) + "ms  P95: " + fixed(s.p95_ms, 3) + "ms  P99: " + fixed(s.p99_ms, 3) + "ms\n";
  line("P99.9:  ", s.p999_ms);
  line("P99.99: ", s.p9999_ms);
  o += "Tail Ratio: ";
  append_fixed_right(o, s.tail_latency_ratio, 2, 7);
  o += "x (p99/p50)\n\nDistribution Histogram:\n";
  for (std::size_t i = 0; i < s.histogram.size(); ++i) {
    const HistogramBucket& b = s.histogram[i];
    o += "  [";
    append_right(o, std::to_string(i), 2);
    o += "] ";
    append_fixed_right(o, b.min_ms, 2, 8);
    o += "-";
    append_left(o, fixed(b.max_ms, 2), 8);
    o += " ms: ";
    append_fixed_right(o, b.percentage, 1, 5);
    o += "% ";
    for (std::size_t k = bar_length(b.percentage); k > 0; --k) o += "\xE2\x96\x88";
    o += "\n";
  }
  o += "\nIQR:    ";
  append_fixed_right(o, s.iqr_ms, 3, 10);
  o += "ms  Outliers: " + std::to_string(s.outliers) + " (" + std::to_string(s.outliers_low) + " low, " +
       std::to_string(s.outliers_high) + " high)\n";
  if (s.non_finite)
    o += "Left out: " + std::to_string(s.non_finite) + " non-finite samples (NaN or infinite) from the percentiles, histogram and outliers\n";
  o += "Ops/s:  ";
  append_fixed_right(o, s.ops_per_second(), 1, 10);
  o += "\nRuns:   " + std::to_string(s.total_runs) + " (" + std::to_string(s.iterations) + "x" +
       std::to_string(s.rounds) + ")";
  return o;
}

}  // namespace vorka::qc::bench

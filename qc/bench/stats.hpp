// qc/bench/stats.hpp: the timing statistics of one benchmark, computed once from its samples.
//
//   auto stats = compute_stats(std::move(times_ms), 20, 3, 3);   // never fails
//   std::string text = render_benchmark_stats_text(*stats);
//
// A record never changes after compute_stats built it, so it is handed around as
// shared_ptr<const BenchmarkStats>: results, report groups and every Python `stats` object
// share one record instead of copying a million samples per read.
// NaN and infinite samples are allowed: the sort puts NaN after +inf, min/max skip NaN, the
// mean, total and deviation take them as they are, and the percentiles, histogram and outliers
// leave them out (`non_finite` counts them; the text says so). Every loop is bounded by the
// sample count, so odd samples give odd numbers, never a fault.
// Threads: pure functions; records may be read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vorka::qc::bench {

struct HistogramBucket {
  double min_ms = 0.0;
  double max_ms = 0.0;
  std::uint64_t count = 0;
  double percentage = 0.0;
};

struct BenchmarkStats {
  std::uint32_t iterations = 0;
  std::uint32_t rounds = 0;
  std::uint32_t warmup = 0;
  std::uint32_t total_runs = 0;
  double mean_ms = 0.0;
  double min_ms = 0.0;
  double max_ms = 0.0;
  double stddev_ms = 0.0;
  double median_ms = 0.0;
  double total_ms = 0.0;
  double p25_ms = 0.0;
  double p75_ms = 0.0;
  double p95_ms = 0.0;
  double p99_ms = 0.0;
  double p999_ms = 0.0;
  double p9999_ms = 0.0;
  double tail_latency_ratio = 0.0;
  std::vector<HistogramBucket> histogram;
  double iqr_ms = 0.0;
  std::uint32_t outliers = 0;
  std::uint32_t outliers_low = 0;
  std::uint32_t outliers_high = 0;
  std::uint32_t non_finite = 0;  // samples left out of the percentiles, histogram and outliers
  double std_error_ms = 0.0;
  double ci_lower_ms = 0.0;
  double ci_upper_ms = 0.0;
  std::vector<double> all_times_ms;
  bool adaptive_stopped_early = false;
  std::optional<std::string> adaptive_reason;
  std::uint32_t adaptive_iterations_used = 0;

  double ops_per_second() const noexcept;
};

using StatsPtr = std::shared_ptr<const BenchmarkStats>;

StatsPtr compute_stats(std::vector<double> times_ms, std::uint32_t iterations, std::uint32_t rounds,
                       std::uint32_t warmup);
// The all-zero record of a failed result (one shared instance).
const StatsPtr& zero_stats();

// Ascending by value, NaN last, -0.0 equal to 0.0, equal values in their given order.
void sort_samples(std::vector<double>& v);
// The percentile p (in percent) of an ascending list of at least two values, by linear
// interpolation between the neighbouring ranks.
double percentile(std::span<const double> sorted, double p);

std::string render_benchmark_stats_text(const BenchmarkStats& s);

}  // namespace vorka::qc::bench

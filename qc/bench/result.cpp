// qc/bench/result.cpp: benchmark results, their texts, and the loop-size presets.
#include "qc/bench/result.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "qc/bench/text_cells.hpp"
#include "qc/report/escape.hpp"

namespace vorka::qc::bench {

// An empty sample list still gives a successful result: compute_stats then fills only the run
// counts and leaves the timings at zero.
BenchmarkResult BenchmarkResult::from_times(std::string name, std::vector<double> times_ms, std::uint32_t iterations,
                                            std::uint32_t rounds, std::uint32_t warmup) {
  return {std::move(name), compute_stats(std::move(times_ms), iterations, rounds, warmup), true, std::nullopt};
}

// The shared zero record keeps stats non-null, so code that sums or reads statistics needs no
// special case for failures.
BenchmarkResult BenchmarkResult::failure(std::string name, std::string error) {
  return {std::move(name), zero_stats(), false, std::move(error)};
}

// The success text ends without a newline, because the stats text stops after its Runs line;
// detailed_lines ends each line with one.
std::string format_result(const BenchmarkResult& r) {
  std::string o = terminal_safe(r.name);
  if (!r.success) return o + ": FAILED - " + terminal_safe(r.error.value_or(""));
  return o + ":\n" + render_benchmark_stats_text(*r.stats);
}

// A failure yields a single line, and its statistics are not read because they are only zeros.
std::vector<std::string> detailed_lines(const BenchmarkResult& r) {
  std::vector<std::string> lines;
  if (!r.success) {
    lines.push_back("  " + terminal_safe(r.name) + ": FAILED - " + terminal_safe(r.error.value_or("")) + "\n");
    return lines;
  }
  const BenchmarkStats& s = *r.stats;
  lines.push_back("  " + terminal_safe(r.name) + ":\n");
  std::string l = "    Mean:    ";
  append_fixed_right(l, s.mean_ms, 3, 8);
  // The figure after the plus-minus sign is the standard error of the mean.
  l += "ms \xC2\xB1 " + fixed(s.std_error_ms, 3) + "ms (95% CI: " + fixed(s.ci_lower_ms, 3) + "-" +
       fixed(s.ci_upper_ms, 3) + "ms)\n";
  lines.push_back(std::move(l));
  // The string was moved from just above, so it must be assigned afresh, not appended to.
  l = "    Median:  ";
  append_fixed_right(l, s.median_ms, 3, 8);
  lines.push_back(l + "ms\n");
  l = "    P95:     ";
  append_fixed_right(l, s.p95_ms, 3, 8);
  lines.push_back(l + "ms  P99: " + fixed(s.p99_ms, 3) + "ms\n");
  l = "    IQR:     ";
  append_fixed_right(l, s.iqr_ms, 3, 8);
  lines.push_back(l + "ms  (P25=" + fixed(s.p25_ms, 3) + ", P75=" + fixed(s.p75_ms, 3) + ")\n");
  lines.push_back("    Outliers: " + std::to_string(s.outliers) + " (" + std::to_string(s.outliers_low) + " low, " +
                  std::to_string(s.outliers_high) + " high)\n");
  l = "    Ops/s:   ";
  append_fixed_right(l, s.ops_per_second(), 1, 8);
  lines.push_back(l + "\n");
  // total_runs saturates at the 32-bit maximum, so for huge loop sizes it can be less than the
  // product shown in brackets.
  lines.push_back("    Runs:    " + std::to_string(s.total_runs) + " (" + std::to_string(s.iterations) + "x" +
                  std::to_string(s.rounds) + ")\n");
  return lines;
}

// Unlike format_result, this puts the name and error in raw, without escaping quotes or control
// characters; a caller that prints to a terminal has to sanitise.
std::string result_repr(const BenchmarkResult& r) {
  if (!r.success) return "BenchmarkResult(name='" + r.name + "', FAILED: " + r.error.value_or("") + ")";
  return "BenchmarkResult(name='" + r.name + "', mean=" + fixed(r.stats->mean_ms, 3) +
         "ms, ops/s=" + fixed(r.stats->ops_per_second(), 1) + ")";
}

// Picks the iterations that fill the target time, held between 10 and 10000. A 0.3 ms sample with
// a 100 ms target gives ceil(333.3) = 334; a 50 ms sample gives 2, raised to 10. A zero or
// negative sample time returns the default 20, 3, 3.
BenchmarkConfig BenchmarkConfig::calibrated(double sample_time_ms, double target_time_ms) noexcept {
  if (sample_time_ms <= 0.0) return {};
  const double ratio = std::ceil(target_time_ms / sample_time_ms);
  double r = 0.0;  // a ratio that is not a number counts as 0
  // The cap comes before the cast because converting a double beyond the uint32 range is
  // undefined; a tiny sample time can make the ratio huge or infinite. A NaN fails the comparison
  // and leaves 0, which the clamp raises to 10.
  if (ratio > 0.0) r = std::min(ratio, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
  auto iterations = static_cast<std::uint32_t>(r);
  iterations = std::clamp<std::uint32_t>(iterations, 10, 10000);
  return {iterations, 5, 3};
}

std::string config_repr(const BenchmarkConfig& c) {
  return "BenchmarkConfig(iterations=" + std::to_string(c.iterations) + ", rounds=" + std::to_string(c.rounds) +
         ", warmup=" + std::to_string(c.warmup) + ")";
}

}  // namespace vorka::qc::bench

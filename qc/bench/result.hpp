// qc/bench/result.hpp: a named benchmark outcome (statistics or an error) and the loop sizes.
//
// A result shares its statistics record (stats.hpp); copying a result copies its name and error
// and one pointer. Texts here are plain data: the callers that write to a terminal sanitise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qc/bench/stats.hpp"

namespace vorka::qc::bench {

struct BenchmarkResult {
  std::string name;
  StatsPtr stats = zero_stats();
  bool success = true;
  std::optional<std::string> error;

  static BenchmarkResult from_times(std::string name, std::vector<double> times_ms, std::uint32_t iterations,
                                    std::uint32_t rounds, std::uint32_t warmup);
  static BenchmarkResult failure(std::string name, std::string error);
};

// "name:\n" and the detailed stats text, or "name: FAILED - error"; names and errors sanitised
// for a terminal.
std::string format_result(const BenchmarkResult& r);
// The lines print_detailed writes, each with its newline.
std::vector<std::string> detailed_lines(const BenchmarkResult& r);
std::string result_repr(const BenchmarkResult& r);

struct BenchmarkConfig {
  std::uint32_t iterations = 20;
  std::uint32_t rounds = 3;
  std::uint32_t warmup = 3;

  static BenchmarkConfig quick() noexcept { return {5, 2, 1}; }
  static BenchmarkConfig thorough() noexcept { return {100, 5, 10}; }
  static BenchmarkConfig calibrated(double sample_time_ms, double target_time_ms) noexcept;
};

std::string config_repr(const BenchmarkConfig& c);

}  // namespace vorka::qc::bench

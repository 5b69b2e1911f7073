// qc/bench/compare.hpp: results compared with one of them: the rule every results table shares
// (compare_benchmarks, print_comparison_table and the report tables of report.hpp), and the texts
// of compare_benchmarks and print_comparison_table.
//
// The baseline is the first *successful* result of the given name (or the first successful one
// when no name is given); a failed result of that name is passed over and nothing takes its
// place, so without a successful one there is no ratio ("-"). A failed result's row reads
// "FAILED: {error}" with no statistics or ratio. Names and errors are sanitised for a terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qc/bench/result.hpp"

namespace vorka::qc::bench {

class Baseline {
 public:
  enum class Relation : std::uint8_t { none, baseline, faster, slower };

  Baseline(const std::vector<BenchmarkResult>& results, const std::optional<std::string>& name);

  // For a successful result: no baseline to compare with, a row of the baseline's name, or
  // faster or slower than it (a ratio that is not a number reads as slower).
  Relation relation(const BenchmarkResult& r) const;
  // "-", "(baseline)", "2.00x faster", "1.50x slower".
  std::string text(const BenchmarkResult& r) const;

 private:
  const BenchmarkResult* result_ = nullptr;  // none: no successful result of that name
  double mean_ = 0.0;
};

// "FAILED: " and the failed result's error ("?" when it has none), as it is: each writer escapes it.
std::string failed_text(const BenchmarkResult& r);

// The text of compare_benchmarks, without a final newline.
std::string comparison_text(const std::vector<BenchmarkResult>& results, const std::optional<std::string>& baseline);
// The lines of print_comparison_table, each with its newline.
std::vector<std::string> comparison_table_lines(const std::vector<BenchmarkResult>& results,
                                                const std::optional<std::string>& baseline);

}  // namespace vorka::qc::bench

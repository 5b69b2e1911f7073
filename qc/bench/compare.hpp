// qc/bench/compare.hpp: a list of results compared with one of them (compare_benchmarks and
// print_comparison_table).
//
// The baseline here is the first *successful* result of the given name (or the first successful
// one); this differs on purpose from a report group's rule (report.hpp), which takes any result.
// Names and errors are sanitised for a terminal.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qc/bench/result.hpp"

namespace vorka::qc::bench {

// The text of compare_benchmarks, without a final newline.
std::string comparison_text(const std::vector<BenchmarkResult>& results, const std::optional<std::string>& baseline);
// The lines of print_comparison_table, each with its newline.
std::vector<std::string> comparison_table_lines(const std::vector<BenchmarkResult>& results,
                                                const std::optional<std::string>& baseline);

}  // namespace vorka::qc::bench

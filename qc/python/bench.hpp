// qc/python/bench.hpp: the Python classes over the benchmark records, shared by the benchmark
// bindings (results, reports, comparison).
#pragma once

#include <string>
#include <vector>

#include "core/py/cls.hpp"
#include "qc/bench/report.hpp"

namespace vorka::qc {

// Holds the shared, immutable record: handing one out costs a pointer copy, not the samples.
struct PyBenchmarkStats {
  bench::StatsPtr stats;
};
struct PyBenchmarkResult {
  bench::BenchmarkResult result;
};
struct PyBenchmarkConfig {
  bench::BenchmarkConfig config;
};
struct PyBenchmarkEnvironment {
  bench::BenchmarkEnvironment env;
};
struct PyBenchmarkReportGroup {
  bench::BenchmarkReportGroup group;
};
struct PyBenchmarkReport {
  bench::BenchmarkReport report;
};

py::Ref new_benchmark_result_object(bench::BenchmarkResult r);
// The results of a sequence argument (not a str) of BenchmarkResult objects, copied; TypeError
// naming `param` otherwise.
std::vector<bench::BenchmarkResult> extract_results(const py::Args& args, const char* param);

// Flushes sys.stdout (so earlier print() output comes first), then writes each line to file
// descriptor 1; a failed write raises OSError "failed printing to stdout: {}".
void write_stdout_lines(const std::vector<std::string>& lines);

}  // namespace vorka::qc

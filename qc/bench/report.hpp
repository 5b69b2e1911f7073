// qc/bench/report.hpp: benchmark results gathered into groups and a report, and the renderers.
//
// Records hold their data by value (results share their immutable statistics). The renderers
// read a report and return a new text; a group's table compares its results by the rule of
// compare.hpp (the group's baseline name, else its first successful result; a failed result's row
// reads "FAILED: {error}" with no statistics or ratio); they never fail (JSON falls back to "{}", YAML to
// "# Error generating YAML"). Console and Markdown texts pass names through the terminal
// sanitiser; HTML escapes every data text and writes chart labels as JS string literals.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qc/bench/result.hpp"

namespace vorka::qc::bench {

struct BenchmarkReportGroup {
  std::string name;
  std::optional<std::string> baseline;
  std::vector<BenchmarkResult> results;
};

struct BenchmarkEnvironment {
  std::optional<std::string> python_version;
  std::optional<std::string> native_version;
  std::optional<std::string> platform;
  std::optional<std::string> cpu;
  std::optional<std::string> hostname;
};

struct BenchmarkReport {
  std::string title;
  std::optional<std::string> description;
  std::string generated_at;  // RFC 3339, taken by make_report
  double total_duration_ms = 0.0;
  std::vector<BenchmarkReportGroup> groups;
  BenchmarkEnvironment environment;

  void add_group(BenchmarkReportGroup group);
};

BenchmarkReport make_report(std::string title, std::optional<std::string> description);

// The first 19 characters of the RFC 3339 time with "T" shown as a space.
std::string display_time(std::string_view rfc3339);

std::string render_benchmark_console(const BenchmarkReport& r);
std::string render_benchmark_markdown(const BenchmarkReport& r);
std::string render_benchmark_html(const BenchmarkReport& r);
std::string render_benchmark_report_json(const BenchmarkReport& r);
std::string render_benchmark_yaml(const BenchmarkReport& r);

// The address and sha384 integrity of the pinned charting script the HTML page loads.
extern const char* const chart_script_url;
extern const char* const chart_script_integrity;

}  // namespace vorka::qc::bench

// qc/report/test_report.hpp: the test report record (results, summary, environment, coverage)
// and its six renderings. Plain values without Python: any thread may copy or render them.
//
//   auto report = qc::TestReport::make("suite", std::move(results));
//   std::string page = qc::render_test_report(report, qc::ReportFormat::html);
//
// Every text taken from a test (names, paths, errors, traces) goes through qc/report/escape.hpp
// for its format, so any text gives a well-formed document. Rendering never fails: the JSON
// writer's fallback "{}" stands for a failure of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qc/model.hpp"
#include "qc/report/format.hpp"

namespace vorka::qc {

struct FileCoverage {
  std::string path;
  std::uint64_t statements = 0;
  std::uint64_t covered = 0;
  std::vector<std::uint64_t> missing_lines;
  double coverage_percent = 0;  // covered / statements * 100, 0 for no statements; fixed at make

  static FileCoverage make(std::string path, std::uint64_t statements, std::uint64_t covered,
                           std::vector<std::uint64_t> missing_lines);
};

struct CoverageInfo {
  std::uint64_t total_statements = 0;
  std::uint64_t covered_statements = 0;
  double coverage_percent = 0;  // from the two totals; recomputed by add_file
  std::vector<FileCoverage> files;
  std::vector<std::string> uncovered_files;

  // The percentage comes from the given totals only, whatever the files hold.
  static CoverageInfo make(std::uint64_t total_statements, std::uint64_t covered_statements,
                           std::vector<FileCoverage> files, std::vector<std::string> uncovered_files);
  void add_file(const FileCoverage& file);
};

struct TestEnvironment {
  std::optional<std::string> python_version;
  std::optional<std::string> native_version;
  std::optional<std::string> platform;
  std::optional<std::string> hostname;
};

struct TestReport {
  std::string suite_name;
  std::string generated_at;  // RFC 3339, stamped by make
  std::uint64_t duration_ms = 0;
  TestSummary summary;
  std::vector<TestResult> results;
  TestEnvironment environment;
  std::optional<CoverageInfo> coverage;

  static TestReport make(std::string suite_name, std::vector<TestResult> results);
};

std::string render_test_report(const TestReport& report, ReportFormat format);

std::string render_test_report_markdown(const TestReport& report);
std::string render_test_report_console(const TestReport& report);
std::string render_test_report_html(const TestReport& report);
std::string render_test_report_json(const TestReport& report);
std::string render_test_report_yaml(const TestReport& report);
std::string render_test_report_junit(const TestReport& report);

}  // namespace vorka::qc

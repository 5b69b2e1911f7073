// qc/report/test_report.cpp: building the report and coverage records, and the choice of
// rendering.
#include "qc/report/test_report.hpp"

namespace vorka::qc {
namespace {

// The zero test avoids 0/0, which would be NaN. 3 of 4 gives 75; a part larger than the whole
// gives more than 100.
double percent_of(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole) * 100.0;
}

}  // namespace

FileCoverage FileCoverage::make(std::string path, std::uint64_t statements, std::uint64_t covered,
                                std::vector<std::uint64_t> missing_lines) {
  // Positional values follow the member order in the header, so reordering FileCoverage means
  // changing this line too.
  FileCoverage f{std::move(path), statements, covered, std::move(missing_lines), 0.0};
  f.coverage_percent = percent_of(covered, statements);
  return f;
}

CoverageInfo CoverageInfo::make(std::uint64_t total_statements, std::uint64_t covered_statements,
                                std::vector<FileCoverage> files, std::vector<std::string> uncovered_files) {
  // The percentage sits third here, between the totals and the files. Swapping the two totals in
  // the struct would still compile and silently exchange them.
  CoverageInfo c{total_statements, covered_statements, 0.0, std::move(files), std::move(uncovered_files)};
  c.coverage_percent = percent_of(covered_statements, total_statements);
  return c;
}

void CoverageInfo::add_file(const FileCoverage& file) {
  files.push_back(file);
  total_statements += file.statements;
  covered_statements += file.covered;
  // Computed from the new sums, not averaged over files: 1 of 10 plus 90 of 90 gives 91 percent.
  coverage_percent = percent_of(covered_statements, total_statements);
}

TestReport TestReport::make(std::string suite_name, std::vector<TestResult> results) {
  TestReport r;
  r.suite_name = std::move(suite_name);
  // The summary has to be taken before results is moved into the report below.
  r.summary = TestSummary::of(results);
  r.duration_ms = r.summary.total_duration_ms;
  r.results = std::move(results);
  // Environment and coverage stay empty; the caller fills them in before rendering.
  r.generated_at = now_rfc3339();
  return r;
}

std::string render_test_report(const TestReport& report, ReportFormat format) {
  switch (format) {
    case ReportFormat::markdown: return render_test_report_markdown(report);
    case ReportFormat::html: return render_test_report_html(report);
    case ReportFormat::json: return render_test_report_json(report);
    case ReportFormat::yaml: return render_test_report_yaml(report);
    case ReportFormat::junit: return render_test_report_junit(report);
    case ReportFormat::console: return render_test_report_console(report);
  }
  // Reached only by a format value outside the cases above, which then renders as Markdown.
  return render_test_report_markdown(report);
}

}  // namespace vorka::qc

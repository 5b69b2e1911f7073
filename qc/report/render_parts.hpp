// qc/report/render_parts.hpp: the values the test-report renderings derive alike (internal to
// qc/report).
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/writer.hpp"
#include "core/text/fixed_text.hpp"
#include "qc/report/test_report.hpp"

namespace vorka::qc::report_parts {

inline double seconds(std::uint64_t ms) { return static_cast<double>(ms) / 1000.0; }

// The calendar date: the stamp's first ten characters.
inline std::string_view date_of(const TestReport& r) { return std::string_view(r.generated_at).substr(0, 10); }

inline bool failing(const TestReport& r) { return r.summary.failed != 0 || r.summary.errors != 0; }

inline bool is_failed(const TestResult& r) {
  return r.status == TestStatus::failed || r.status == TestStatus::error;
}

// passed / (total - skipped), 1 when nothing ran.
inline double pass_fraction(const TestSummary& s) {
  if (s.total == 0 || s.total == s.skipped) return 1.0;
  return static_cast<double>(s.passed) / static_cast<double>(s.total - s.skipped);
}

// "1, 2, 3, 4, 5, ... (2 more)": the first five line numbers and the count of the rest.
inline void append_missing_lines(std::string& out, const std::vector<std::uint64_t>& lines) {
  std::size_t shown = lines.size() > 5 ? 5 : lines.size();
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) out += ", ";
    json::append_unsigned(out, lines[i]);
  }
  if (lines.size() > 5) {
    out += ", ... (";
    json::append_unsigned(out, lines.size() - 5);
    out += " more)";
  }
}

// A percentage below 100; NaN is not.
inline bool incomplete(const FileCoverage& f) { return f.coverage_percent < 100.0; }

}  // namespace vorka::qc::report_parts

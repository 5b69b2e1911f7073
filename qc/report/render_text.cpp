// qc/report/render_text.cpp: the Markdown and console test reports. Both usually end up on a
// terminal, so every text of a test passes through terminal_safe: colours survive, titles,
// clipboard writes and forged lines do not.
#include <array>

#include "qc/report/escape.hpp"
#include "qc/report/render_parts.hpp"

namespace vorka::qc {

using namespace report_parts;

namespace {

// Sets the row order of the Markdown summary table. A type missing from this list gets no summary
// row, though its tests still appear under All Tests.
constexpr std::array<TestType, 4> type_order{TestType::unit, TestType::profile, TestType::stress, TestType::security};

// The return after the switch serves a status outside the listed cases and gives an empty table
// cell.
std::string_view markdown_glyph(TestStatus s) {
  switch (s) {
    case TestStatus::passed: return "\u2705";
    case TestStatus::failed: return "\u274C";
    case TestStatus::skipped: return "\u23ED\uFE0F";
    case TestStatus::error: return "\U0001F4A5";
  }
  return "";
}

// "1.50KB": binary units from KB up, bytes below.
void append_memory(std::string& out, std::uint64_t bytes) {
  // Tested from the largest unit down with inclusive bounds: 1023 bytes print as 1023B, 1024 as
  // 1.00KB, and 1536 as 1.50KB.
  constexpr std::uint64_t kib = 1024, mib = kib * 1024, gib = mib * 1024;
  if (bytes >= gib) {
    append_fixed_text(out, static_cast<double>(bytes) / static_cast<double>(gib), 2);
    out += "GB";
  } else if (bytes >= mib) {
    append_fixed_text(out, static_cast<double>(bytes) / static_cast<double>(mib), 2);
    out += "MB";
  } else if (bytes >= kib) {
    append_fixed_text(out, static_cast<double>(bytes) / static_cast<double>(kib), 2);
    out += "KB";
  } else {
    json::append_unsigned(out, bytes);
    out += "B";
  }
}

// The short route for every name, path, error and trace in this file. Add new text taken from a
// test through it, not with a plain +=.
void safe(std::string& out, std::string_view text) { append_terminal_safe(out, text); }

// Ends each part with a blank line, so the section that follows starts as a new Markdown block.
void markdown_coverage(std::string& out, const CoverageInfo& c) {
  out += "## Coverage\n\n";
  const double pct = c.coverage_percent;
  // Same bounds as the other renderings: green from 80, yellow from 60, red below and for NaN.
  out += pct >= 80 ? "\U0001F7E2" : pct >= 60 ? "\U0001F7E1" : "\U0001F534";
  out += " **";
  append_fixed_text(out, pct, 1);
  out += "%** coverage (";
  json::append_unsigned(out, c.covered_statements);
  out += '/';
  json::append_unsigned(out, c.total_statements);
  out += " statements)\n\n";
  // Heading and table header wait for the first incomplete file, so full coverage leaves no empty
  // table behind.
  bool head = false;
  for (const auto& f : c.files) {
    if (!incomplete(f)) continue;
    if (!head) {
      out += "### Files with Incomplete Coverage\n\n| File | Coverage | Statements | Missing Lines |\n"
             "|------|----------|------------|---------------|\n";
      head = true;
    }
    out += "| ";
    safe(out, f.path);
    out += " | ";
    append_fixed_text(out, f.coverage_percent, 1);
    out += "% | ";
    json::append_unsigned(out, f.covered);
    out += '/';
    json::append_unsigned(out, f.statements);
    out += " | ";
    append_missing_lines(out, f.missing_lines);
    out += " |\n";
  }
  if (head) out += '\n';
  if (!c.uncovered_files.empty()) {
    out += "### Uncovered Files (0%)\n\n";
    for (const auto& p : c.uncovered_files) {
      out += "- ";
      safe(out, p);
      out += '\n';
    }
    out += '\n';
  }
}

}  // namespace

// The status line takes its counts from r.summary, while the table by type is counted afresh from
// r.results. The two agree only as long as the summary was built from the same results, as
// TestReport::make does.
std::string render_test_report_markdown(const TestReport& r) {
  std::string out;
  out.reserve(1024 + r.results.size() * 96);
  out += "# Test Report: ";
  safe(out, r.suite_name);
  out += "\n\n**Date**: ";
  out += date_of(r);
  out += " | **Duration**: ";
  append_fixed_text(out, seconds(r.duration_ms), 2);
  // The denominator is the whole total, skipped tests included, unlike the pass rate of the
  // console report: 8 passed and 2 skipped of 10 give 8/10 here.
  out += failing(r) ? "s | **Status**: \u274C FAILED (" : "s | **Status**: \u2705 PASSED (";
  json::append_unsigned(out, r.summary.passed);
  out += '/';
  json::append_unsigned(out, r.summary.total);
  out += ")\n\n## Summary\n\n| Type | Passed | Failed | Skipped | Duration |\n"
         "|------|--------|--------|---------|----------|\n";
  // Walks all results once per type, which keeps the rows in type_order whatever the order of the
  // results.
  for (TestType t : type_order) {
    std::uint64_t n = 0, passed = 0, failed = 0, skipped = 0, ms = 0;
    for (const auto& res : r.results) {
      if (res.meta.test_type != t) continue;
      ++n;
      // Each comparison adds 0 or 1. Errors count as failed through is_failed, since the table has
      // no column for them.
      passed += res.status == TestStatus::passed;
      failed += is_failed(res);
      skipped += res.status == TestStatus::skipped;
      ms = saturating_add(ms, res.duration_ms);
    }
    // A type without tests gets no row, so a report without results shows only the table header.
    if (n == 0) continue;
    out += "| ";
    out += test_type_text(t);
    out += " | ";
    json::append_unsigned(out, passed);
    out += " | ";
    json::append_unsigned(out, failed);
    out += " | ";
    json::append_unsigned(out, skipped);
    out += " | ";
    append_fixed_text(out, seconds(ms), 2);
    out += "s |\n";
  }
  out += '\n';
  if (r.coverage) markdown_coverage(out, *r.coverage);

  // Marks whether the current section has its heading; the failed, profile and stress sections
  // share it in turn. This first section needs no closing blank line after its loop because each
  // test writes its own.
  bool head = false;
  for (const auto& res : r.results) {
    if (!is_failed(res)) continue;
    if (!head) {
      out += "## Failed Tests\n\n";
      head = true;
    }
    out += "### ";
    safe(out, res.meta.name);
    out += " \u274C\n\n";
    if (res.error) {
      out += "**Error**: ";
      safe(out, *res.error);
      out += '\n';
    }
    // The newline before the closing fence is needed because a trace may not end with one, and a
    // fence counts only on a line of its own.
    if (res.stack_trace) {
      out += "```\n";
      safe(out, *res.stack_trace);
      out += "\n```\n";
    }
    out += '\n';
  }

  // Without this reset, a failed test above would suppress the heading and table header here, and
  // the metric rows would stand without a table.
  head = false;
  for (const auto& res : r.results) {
    // Having metrics puts a test in this table; its test_type is not consulted. The stress table
    // below works the same way.
    if (!res.profile_metrics) continue;
    if (!head) {
      out += "## Profile Metrics\n\n| Test | Iterations | Avg CPU (ms) | Peak Memory | Boundary Overhead |\n"
             "|------|------------|--------------|-------------|-------------------|\n";
      head = true;
    }
    const auto& m = *res.profile_metrics;
    out += "| ";
    safe(out, res.meta.name);
    out += " | ";
    json::append_unsigned(out, m.iterations);
    out += " | ";
    append_fixed_text(out, m.avg_cpu_time_ms, 2);
    out += " | ";
    append_memory(out, m.peak_memory_bytes);
    out += " | ";
    append_fixed_text(out, m.boundary_overhead_ms, 2);
    out += "ms |\n";
  }
  if (head) out += '\n';

  // Reset again for the stress table, which would otherwise lose its header whenever profile rows
  // were written.
  head = false;
  for (const auto& res : r.results) {
    if (!res.stress_metrics) continue;
    if (!head) {
      out += "## Stress Test Results\n\n| Test | RPS | P50 (ms) | P95 (ms) | P99 (ms) | Error Rate |\n"
             "|------|-----|----------|----------|----------|------------|\n";
      head = true;
    }
    const auto& m = *res.stress_metrics;
    out += "| ";
    safe(out, res.meta.name);
    out += " | ";
    append_fixed_text(out, m.rps, 1);
    out += " | ";
    json::append_unsigned(out, m.latency_p50_ms);
    out += " | ";
    json::append_unsigned(out, m.latency_p95_ms);
    out += " | ";
    json::append_unsigned(out, m.latency_p99_ms);
    out += " | ";
    // The stored rate is a fraction: 0.025 prints as 2.50%.
    append_fixed_text(out, m.error_rate * 100.0, 2);
    out += "% |\n";
  }
  if (head) out += '\n';

  out += "## All Tests\n\n| Status | Test | Duration | Type |\n|--------|------|----------|------|\n";
  for (const auto& res : r.results) {
    out += "| ";
    out += markdown_glyph(res.status);
    out += " | ";
    safe(out, res.meta.name);
    out += " | ";
    json::append_unsigned(out, res.duration_ms);
    out += "ms | ";
    out += test_type_text(res.meta.test_type);
    out += " |\n";
  }
  out += '\n';

  const auto& env = r.environment;
  // Either a Python version or a platform opens the section; a native version or hostname alone
  // does not. Once it is open, each of the four lines depends on its own value.
  if (env.python_version || env.platform) {
    out += "## Environment\n\n";
    auto line = [&](const char* label, const std::optional<std::string>& v) {
      if (!v) return;
      out += label;
      safe(out, *v);
      out += '\n';
    };
    line("- **Python**: ", env.python_version);
    line("- **Native**: ", env.native_version);
    line("- **Platform**: ", env.platform);
    line("- **Hostname**: ", env.hostname);
  }
  return out;
}

namespace {

using namespace sgr;

std::string_view coverage_colour(double pct) { return pct >= 80 ? green : pct >= 60 ? yellow : red; }

// Draws a bar of 40 cells, then names at most five files below 50 percent. Unlike the other two
// coverage sections, it does not print uncovered_files.
void console_coverage(std::string& out, const CoverageInfo& c) {
  out += '\n';
  out += bold;
  out += cyan;
  out += "Coverage:";
  out += reset;
  out += "\n  ";
  out += dim;
  out += '[';
  const double pct = c.coverage_percent;
  const auto colour = coverage_colour(pct);
  out += colour;
  // Truncated toward zero; NaN and negatives fill nothing, and more than 100 percent fills the
  // whole bar rather than growing it.
  const double cells = pct / 100.0 * 40.0;
  // 62.5 percent gives 25 filled cells and 62.4 gives 24.96, cut to 24. The range is tested before
  // the cast because converting a double that does not fit an int is undefined.
  int filled = cells > 0 ? (cells >= 40 ? 40 : static_cast<int>(cells)) : 0;
  for (int i = 0; i < filled; ++i) out += "\u2588";
  // Starts where the filled cells stop, so the bar is 40 cells wide at any percentage.
  for (int i = filled; i < 40; ++i) out += "\u2591";
  out += "] ";
  out += colour;
  append_fixed_text(out, pct, 1);
  out += '%';
  out += reset;
  out += " (";
  json::append_unsigned(out, c.covered_statements);
  out += '/';
  json::append_unsigned(out, c.total_statements);
  out += " statements)\n";
  int listed = 0;
  for (const auto& f : c.files) {
    // The limit is exclusive, so a file at exactly 50 percent is left out. Written as a negated
    // comparison, it also skips NaN.
    if (!(f.coverage_percent < 50.0)) continue;
    // The count doubles as the heading flag: zero means no file has been listed yet.
    if (listed == 0) {
      out += "  ";
      out += dim;
      out += "Low coverage files:";
      out += reset;
      out += '\n';
    }
    out += "    ";
    out += red;
    safe(out, f.path);
    out += dim;
    out += ' ';
    append_fixed_text(out, f.coverage_percent, 1);
    out += '%';
    out += reset;
    out += '\n';
    // Stops at the first five in stored order, which need not be the five lowest.
    if (++listed == 5) break;
  }
}

}  // namespace

std::string render_test_report_console(const TestReport& r) {
  std::string out;
  out.reserve(1024 + r.results.size() * 64);
  // Chosen once, so the title and the status word share one colour; it is written again after dim
  // switches the style.
  const auto status_colour = failing(r) ? red : green;
  out += '\n';
  out += bold;
  out += status_colour;
  out += "\u2550\u2550\u2550 Test Report: ";
  safe(out, r.suite_name);
  out += " \u2550\u2550\u2550";
  out += reset;
  out += '\n';
  out += dim;
  out += "Status: ";
  out += status_colour;
  out += failing(r) ? "FAILED" : "PASSED";
  out += dim;
  out += "  |  Duration: ";
  append_fixed_text(out, seconds(r.duration_ms), 2);
  out += "s  |  Date: ";
  out += date_of(r);
  out += reset;
  out += "\n\n";
  out += bold;
  out += cyan;
  out += "Summary:";
  out += reset;
  out += "\n  ";
  // The last flag ends the line; the other counts are followed by two spaces so that all four
  // share one row.
  auto count = [&](std::string_view colour, std::string_view label, std::uint64_t n, bool last) {
    out += colour;
    out += label;
    json::append_unsigned(out, n);
    out += reset;
    out += last ? "\n" : "  ";
  };
  count(green, "\u2713 Passed: ", r.summary.passed, false);
  // Failed tests and errors are shown apart here, whereas the HTML report adds them into one box.
  count(red, "\u2717 Failed: ", r.summary.failed, false);
  count(yellow, "\u2298 Skipped: ", r.summary.skipped, false);
  count(red, "! Errors: ", r.summary.errors, true);
  if (r.coverage) console_coverage(out, *r.coverage);

  out += '\n';
  out += bold;
  out += cyan;
  out += "Test Results:";
  out += reset;
  out += '\n';
  for (const auto& res : r.results) {
    std::string_view colour, icon;
    switch (res.status) {
      case TestStatus::passed: colour = green, icon = "\u2713"; break;
      case TestStatus::failed: colour = red, icon = "\u2717"; break;
      case TestStatus::skipped: colour = yellow, icon = "\u2298"; break;
      case TestStatus::error: colour = red, icon = "!"; break;
    }
    out += "  ";
    out += colour;
    out += icon;
    out += ' ';
    safe(out, res.meta.name);
    out += reset;
    out += "  ";
    out += dim;
    json::append_unsigned(out, res.duration_ms);
    out += "ms";
    out += reset;
    out += '\n';
    // Any result that carries an error prints it in full, whatever its status. Stack traces are
    // left to the other renderings.
    if (res.error) {
      out += "    ";
      out += dim;
      out += "\u2192 ";
      safe(out, *res.error);
      out += reset;
      out += '\n';
    }
  }
  out += '\n';
  out += dim;
  for (int i = 0; i < 40; ++i) out += "\u2500";
  out += reset;
  out += '\n';
  out += dim;
  out += "Total: ";
  json::append_unsigned(out, r.summary.total);
  out += " tests  |  Pass rate: ";
  // Skipped tests leave the denominator: 8 passed of 12 with 2 skipped is 8/10, printed as 80.0%.
  // When all tests were skipped, or there were none, it prints 100.0%.
  append_fixed_text(out, pass_fraction(r.summary) * 100.0, 1);
  out += '%';
  out += reset;
  out += '\n';
  return out;
}

}  // namespace vorka::qc

// qc/report/render_html.cpp: the self-contained HTML test report. Every text of a test is
// HTML-escaped where it is written, so a name or an error cannot add markup or scripts.
#include "core/text/number_text.hpp"
#include "qc/report/escape.hpp"
#include "qc/report/render_parts.hpp"
#include "core/text/unicode.hpp"

namespace vorka::qc {

using namespace report_parts;

namespace {

// Leaves the head element open on purpose: the renderer writes the title next, and style_sheet
// then closes the head. It holds fixed text only, so it is copied without escaping.
constexpr std::string_view page_head =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "  <meta charset=\"UTF-8\">\n"
    "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n";

// Ends the head and opens the body and the container div, which the last literal of
// render_test_report_html closes; change the two together. The class names must match those passed
// to stat_box and those set per status in the results table, or the styling is lost.
constexpr std::string_view style_sheet =
    "  <style>\n"
    "    body { font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, sans-serif; margin: 40px; background: #f5f5f5; }\n"
    "    .container { max-width: 1200px; margin: 0 auto; background: white; padding: 30px; border-radius: 8px; box-shadow: 0 2px 4px rgba(0,0,0,0.1); }\n"
    "    h1 { color: #333; border-bottom: 2px solid #4CAF50; padding-bottom: 10px; }\n"
    "    h2 { color: #555; margin-top: 30px; }\n"
    "    .status-passed { color: #4CAF50; }\n"
    "    .status-failed { color: #f44336; }\n"
    "    .status-skipped { color: #ff9800; }\n"
    "    .status-error { color: #9c27b0; }\n"
    "    table { border-collapse: collapse; width: 100%; margin: 20px 0; }\n"
    "    th, td { border: 1px solid #ddd; padding: 12px; text-align: left; }\n"
    "    th { background: #f8f9fa; font-weight: 600; }\n"
    "    tr:hover { background: #f5f5f5; }\n"
    "    .summary { display: flex; gap: 20px; margin: 20px 0; }\n"
    "    .stat { padding: 20px; border-radius: 8px; text-align: center; flex: 1; }\n"
    "    .stat-passed { background: #e8f5e9; }\n"
    "    .stat-failed { background: #ffebee; }\n"
    "    .stat-skipped { background: #fff3e0; }\n"
    "    .stat-value { font-size: 2em; font-weight: bold; }\n"
    "    .error-box { background: #ffebee; padding: 15px; border-radius: 4px; margin: 10px 0; }\n"
    "    pre { background: #263238; color: #aed581; padding: 15px; border-radius: 4px; overflow-x: auto; }\n"
    "  </style>\n"
    "</head>\n"
    "<body>\n"
    "<div class=\"container\">\n";

// Both bounds are inclusive: 80 is green, 79.9 and 60 are orange, 59.9 is red. NaN fails both
// comparisons and ends up red.
std::string_view percent_colour(double pct) { return pct >= 80 ? "#4CAF50" : pct >= 60 ? "#ff9800" : "#f44336"; }

// Writes cls and label unescaped, so callers must pass markup-free text; the calls below pass
// literals.
void stat_box(std::string& out, std::string_view cls, std::uint64_t n, std::string_view label) {
  out += "    <div class=\"stat ";
  out += cls;
  out += "\"><div class=\"stat-value\">";
  json::append_unsigned(out, n);
  out += "</div><div>";
  out += label;
  out += "</div></div>\n";
}

// Uses the percentages as stored and recomputes nothing. The two lists are independent: a path
// held in both c.files and c.uncovered_files can appear twice.
void coverage_section(std::string& out, const CoverageInfo& c) {
  const double pct = c.coverage_percent;
  // One text serves both gradient stops, so the colour ends exactly where the grey begins. At 75
  // percent both stops stand at 75, which gives a hard edge instead of a blend.
  const std::string shortest = float_plain_text(pct);
  out += "  <h2>Coverage</h2>\n  <div style=\"background: linear-gradient(90deg, ";
  out += percent_colour(pct);
  out += ' ';
  out += shortest;
  out += "%, #e0e0e0 ";
  out += shortest;
  out += "%); padding: 15px; border-radius: 8px; margin: 20px 0;\">\n"
         "    <span style=\"font-size: 1.5em; font-weight: bold; color: white; text-shadow: 1px 1px 2px rgba(0,0,0,0.5);\">";
  append_fixed_text(out, pct, 1);
  out += "%</span>\n    <span style=\"color: white; text-shadow: 1px 1px 2px rgba(0,0,0,0.5);\"> (";
  json::append_unsigned(out, c.covered_statements);
  out += '/';
  json::append_unsigned(out, c.total_statements);
  out += " statements)</span>\n  </div>\n";
  // The first incomplete file opens the heading and table, and the same flag decides whether the
  // table is closed after the loop. With no such file, neither is written.
  bool head = false;
  for (const auto& f : c.files) {
    // A file without statements gets 0 percent from FileCoverage::make, so it is listed here as
    // 0/0.
    if (!incomplete(f)) continue;
    if (!head) {
      out += "  <h3>Files with Incomplete Coverage</h3>\n  <table>\n"
             "    <tr><th>File</th><th>Coverage</th><th>Statements</th><th>Missing Lines</th></tr>\n";
      head = true;
    }
    out += "    <tr><td>";
    append_html_escaped(out, f.path);
    out += "</td><td style=\"color: ";
    out += percent_colour(f.coverage_percent);
    out += "\">";
    append_fixed_text(out, f.coverage_percent, 1);
    out += "%</td><td>";
    json::append_unsigned(out, f.covered);
    out += '/';
    json::append_unsigned(out, f.statements);
    out += "</td><td><code>";
    append_missing_lines(out, f.missing_lines);
    out += "</code></td></tr>\n";
  }
  if (head) out += "  </table>\n";
  if (!c.uncovered_files.empty()) {
    out += "  <h3>Uncovered Files (0%)</h3>\n  <ul>\n";
    for (const auto& p : c.uncovered_files) {
      out += "    <li style=\"color: #f44336;\">";
      append_html_escaped(out, p);
      out += "</li>\n";
    }
    out += "  </ul>\n";
  }
}

}  // namespace

std::string render_test_report_html(const TestReport& r) {
  std::string out;
  // Only a first guess at the size: 100 results reserve 4096 + 16000 = 20096 bytes, and a longer
  // page still grows.
  out.reserve(4096 + r.results.size() * 160);
  out += page_head;
  out += "  <title>Test Report: ";
  append_html_escaped(out, r.suite_name);
  out += "</title>\n";
  out += style_sheet;
  out += "  <h1>Test Report: ";
  append_html_escaped(out, r.suite_name);
  // The verdict comes from the summary counts, so one errored test is enough for FAILED even when
  // no test has failed.
  out += failing(r) ? " <span class=\"status-failed\">(FAILED)</span></h1>\n"
                    : " <span class=\"status-passed\">(PASSED)</span></h1>\n";
  out += "  <p>Generated: ";
  // generated_at is a public field that a caller can overwrite, so even the date is escaped.
  append_html_escaped(out, date_of(r));
  out += " | Duration: ";
  append_fixed_text(out, seconds(r.duration_ms), 2);
  out += "s</p>\n  <div class=\"summary\">\n";
  stat_box(out, "stat-passed", r.summary.passed, "Passed");
  // Errors are folded into this box: 2 failed and 1 error show as 3. The table below keeps the two
  // apart by class and glyph.
  stat_box(out, "stat-failed", r.summary.failed + r.summary.errors, "Failed");
  stat_box(out, "stat-skipped", r.summary.skipped, "Skipped");
  out += "  </div>\n";
  if (r.coverage) coverage_section(out, *r.coverage);

  out += "  <h2>Test Results</h2>\n  <table>\n"
         "    <tr><th>Status</th><th>Test</th><th>Type</th><th>Duration</th><th>Details</th></tr>\n";
  // Collected while the table is written, so the details section needs no search of its own. It
  // follows the results, whereas the title follows the summary.
  bool any_failed = false;
  for (const auto& res : r.results) {
    std::string_view cls, glyph;
    // There is no default: a status outside these cases leaves both views empty and still gets its
    // row. The glyphs take the compiler's execution charset, which has to be UTF-8 to match the
    // charset page_head declares.
    switch (res.status) {
      case TestStatus::passed: cls = "status-passed", glyph = "\u2705"; break;
      case TestStatus::failed: cls = "status-failed", glyph = "\u274C"; break;
      case TestStatus::skipped: cls = "status-skipped", glyph = "\u23ED\uFE0F"; break;
      case TestStatus::error: cls = "status-error", glyph = "\U0001F4A5"; break;
    }
    any_failed = any_failed || is_failed(res);
    out += "    <tr><td class=\"";
    out += cls;
    out += "\">";
    out += glyph;
    out += "</td><td>";
    append_html_escaped(out, res.meta.name);
    out += "</td><td>";
    out += test_type_text(res.meta.test_type);
    out += "</td><td>";
    json::append_unsigned(out, res.duration_ms);
    out += "ms</td><td>";
    // Cut before escaping: an entity is never split, and the cell shows 50 characters of text.
    if (res.error) append_html_escaped(out, first_chars(*res.error, 50));
    out += "</td></tr>\n";
  }
  out += "  </table>\n";

  // Here the error is written in full, while the table cell above cuts it to 50 characters.
  if (any_failed) {
    out += "  <h2>Failed Tests Details</h2>\n";
    for (const auto& res : r.results) {
      if (!is_failed(res)) continue;
      out += "  <div class=\"error-box\">\n    <h3>";
      append_html_escaped(out, res.meta.name);
      out += "</h3>\n";
      // Error and trace are separate optionals, so a failed test with neither gets a box with its
      // name alone. A present but empty error still writes its paragraph.
      if (res.error) {
        out += "    <p><strong>Error:</strong> ";
        append_html_escaped(out, *res.error);
        out += "</p>\n";
      }
      if (res.stack_trace) {
        out += "    <pre>";
        // A parser drops one line break right after <pre>: give it one to drop.
        if (res.stack_trace->starts_with('\n') || res.stack_trace->starts_with('\r')) out += '\n';
        append_html_escaped(out, *res.stack_trace);
        out += "</pre>\n";
      }
      out += "  </div>\n";
    }
  }
  out += "</div>\n</body>\n</html>\n";
  return out;
}

}  // namespace vorka::qc

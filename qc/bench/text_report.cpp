// qc/bench/text_report.cpp: the console and Markdown benchmark reports.
#include <string>

#include "qc/bench/compare.hpp"
#include "qc/bench/report.hpp"
#include "qc/bench/text_cells.hpp"
#include "qc/report/escape.hpp"

namespace vorka::qc::bench {

namespace {

using namespace sgr;

// Writes one result as one line. A failed result puts its error text where the figures would start
// and returns early, since its statistics are placeholder zeros.
void console_row(std::string& o, const BenchmarkResult& r, const Baseline& base) {
  o += "  ";
  // Sanitised before padding, so the width counts the characters really shown.
  append_left(o, terminal_safe(r.name), 30);
  o += ' ';
  if (!r.success) {
    o += red;
    append_terminal_safe(o, failed_text(r));
    o += reset;
    o += '\n';
    return;
  }
  const BenchmarkStats& s = *r.stats;
  append_fixed_right(o, s.mean_ms, 3, 9);
  o += "ms ";
  append_fixed_right(o, s.min_ms, 3, 9);
  o += "ms ";
  append_fixed_right(o, s.max_ms, 3, 9);
  o += "ms ";
  append_fixed_right(o, s.ops_per_second(), 1, 12);
  o += ' ';
  // The colour codes are appended outside the padded cell; inside it they would count towards the
  // 15 columns and shift the text. A row with no relation and the baseline itself are both dimmed.
  switch (base.relation(r)) {
    case Baseline::Relation::none:
    case Baseline::Relation::baseline: o += dim; break;
    case Baseline::Relation::slower: o += red; break;
    case Baseline::Relation::faster: o += green; break;
  }
  append_right(o, base.text(r), 15);
  o += reset;
  o += '\n';
}

// A text in a Markdown table cell (a result's name, a failed result's text): terminal-safe, on
// one line, "|" escaped, so the row keeps its cells.
void append_markdown_cell(std::string& o, std::string_view text) {
  // Going byte by byte cannot split a character, because bytes of a multi-byte UTF-8 sequence are
  // all above the ASCII range. A name "a|b" becomes "a\|b".
  for (char c : terminal_safe(text)) {
    if (c == '|') o += "\\|";
    else if (c == '\n' || c == '\r') o += ' ';
    else o += c;
  }
}

// An absent value drops the whole line, while a present but empty one still prints its label.
void env_line(std::string& o, const char* label, const std::optional<std::string>& v) {
  if (!v) return;
  o += label;
  append_terminal_safe(o, *v);
  o += '\n';
}

}  // namespace

// Builds the page in order: title, optional description, times, one table per group, then the
// environment. Each style is closed with reset before the next part so that it doesn't run on. The
// Environment heading appears even when no field is set, and the hostname is not printed.
std::string render_benchmark_console(const BenchmarkReport& r) {
  std::string o;
  o += '\n';
  o += bold;
  o += cyan;
  o += "\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90 ";
  append_terminal_safe(o, r.title);
  o += " \xE2\x95\x90\xE2\x95\x90\xE2\x95\x90";
  o += reset;
  o += "\n\n";
  if (r.description) {
    o += dim;
    append_terminal_safe(o, *r.description);
    o += reset;
    o += "\n\n";
  }
  o.append(bold).append("Generated:").append(reset).append(" " + display_time(r.generated_at) + "\n");
  // Milliseconds become seconds with two decimals, so 1534 shows as 1.53s.
  o.append(bold).append("Total Duration:").append(reset).append(" " + fixed(r.total_duration_ms / 1000.0, 2) + "s\n\n");
  for (const BenchmarkReportGroup& g : r.groups) {
    o.append(bold).append(yellow).append("\xE2\x94\x80\xE2\x94\x80 ");
    append_terminal_safe(o, g.name);
    o += " \xE2\x94\x80\xE2\x94\x80";
    o += reset;
    o += "\n\n  ";
    o += dim;
    append_left(o, "Benchmark", 30);
    o += ' ';
    append_right(o, "Mean", 10);
    o += ' ';
    append_right(o, "Min", 10);
    o += ' ';
    append_right(o, "Max", 10);
    o += ' ';
    append_right(o, "Ops/s", 12);
    o += ' ';
    append_right(o, "vs Baseline", 15);
    o += reset;
    o += "\n  ";
    o += dim;
    for (int i = 0; i < 95; ++i) o += "\xE2\x94\x80";
    o += reset;
    o += '\n';
    // Built once per group from that group's own results, so ratios never compare across groups
    // and every row uses the same reference.
    Baseline base(g.results, g.baseline);
    for (const BenchmarkResult& res : g.results) console_row(o, res, base);
    o += '\n';
  }
  o.append(bold).append(cyan).append("Environment").append(reset).append("\n");
  env_line(o, "  Python:   ", r.environment.python_version);
  env_line(o, "  Native:   ", r.environment.native_version);
  env_line(o, "  Platform: ", r.environment.platform);
  env_line(o, "  CPU:      ", r.environment.cpu);
  return o;
}

// Follows the same order as the console report, with the same figures and decimals. Table cells go
// through append_markdown_cell, whereas the title, description and group names are only made
// terminal-safe, so Markdown marks in them stay active.
std::string render_benchmark_markdown(const BenchmarkReport& r) {
  std::string o = "# ";
  append_terminal_safe(o, r.title);
  o += "\n\n";
  if (r.description) {
    append_terminal_safe(o, *r.description);
    o += "\n\n";
  }
  // The two spaces before the newline are a Markdown hard break; without them this line and the
  // next would join into one paragraph.
  o += "**Generated:** " + display_time(r.generated_at) + "  \n";
  o += "**Total Duration:** " + fixed(r.total_duration_ms / 1000.0, 2) + "s  \n\n";
  for (const BenchmarkReportGroup& g : r.groups) {
    o += "## ";
    append_terminal_safe(o, g.name);
    o += "\n\n| Benchmark | Mean | Min | Max | Ops/s | vs Baseline |\n";
    o += "|-----------|------|-----|-----|-------|-------------|\n";
    Baseline base(g.results, g.baseline);
    for (const BenchmarkResult& res : g.results) {
      o += "| ";
      append_markdown_cell(o, res.name);
      o += " | ";
      if (!res.success) {
        append_markdown_cell(o, failed_text(res));
        // The failure text fills the Mean cell and four empty cells follow, keeping the six
        // columns of the header.
        o += " | | | | |\n";
        continue;
      }
      const BenchmarkStats& s = *res.stats;
      o += fixed(s.mean_ms, 3) + "ms | " + fixed(s.min_ms, 3) + "ms | " + fixed(s.max_ms, 3) + "ms | " +
           fixed(s.ops_per_second(), 1) + " | ";
      // Only a faster result is set in bold; slower, baseline and unrelated rows stay plain, as
      // there is no colour here to tell them apart.
      if (base.relation(res) == Baseline::Relation::faster) o += "**" + base.text(res) + "**";
      else o += base.text(res);
      o += " |\n";
    }
    o += '\n';
  }
  o += "## Environment\n\n";
  env_line(o, "- **Python:** ", r.environment.python_version);
  env_line(o, "- **Native:** ", r.environment.native_version);
  env_line(o, "- **Platform:** ", r.environment.platform);
  env_line(o, "- **CPU:** ", r.environment.cpu);
  return o;
}

}  // namespace vorka::qc::bench

// qc/bench/text_report.cpp: the console and Markdown benchmark reports.
#include <string>

#include "qc/bench/report.hpp"
#include "qc/bench/text_cells.hpp"
#include "qc/report/escape.hpp"

namespace vorka::qc::bench {

namespace {

using namespace sgr;

void console_row(std::string& o, const BenchmarkResult& r, const GroupBaseline& base) {
  const BenchmarkStats& s = *r.stats;
  o += "  ";
  append_left(o, terminal_safe(r.name), 30);
  o += ' ';
  append_fixed_right(o, s.mean_ms, 3, 9);
  o += "ms ";
  append_fixed_right(o, s.min_ms, 3, 9);
  o += "ms ";
  append_fixed_right(o, s.max_ms, 3, 9);
  o += "ms ";
  append_fixed_right(o, s.ops_per_second(), 1, 12);
  o += ' ';
  std::string text;
  if (base.is_baseline_row(r)) {
    o += dim;
    text = "(baseline)";
  } else if (double ratio = base.ratio(r); ratio >= 1.0) {
    o += red;
    text = fixed(ratio, 2) + "x slower";
  } else {
    o += green;
    text = fixed(1.0 / ratio, 2) + "x faster";
  }
  append_right(o, text, 15);
  o += reset;
  o += '\n';
}

void env_line(std::string& o, const char* label, const std::optional<std::string>& v) {
  if (!v) return;
  o += label;
  append_terminal_safe(o, *v);
  o += '\n';
}

}  // namespace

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
    GroupBaseline base(g);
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

std::string render_benchmark_markdown(const BenchmarkReport& r) {
  std::string o = "# ";
  append_terminal_safe(o, r.title);
  o += "\n\n";
  if (r.description) {
    append_terminal_safe(o, *r.description);
    o += "\n\n";
  }
  o += "**Generated:** " + display_time(r.generated_at) + "  \n";
  o += "**Total Duration:** " + fixed(r.total_duration_ms / 1000.0, 2) + "s  \n\n";
  for (const BenchmarkReportGroup& g : r.groups) {
    o += "## ";
    append_terminal_safe(o, g.name);
    o += "\n\n| Benchmark | Mean | Min | Max | Ops/s | vs Baseline |\n";
    o += "|-----------|------|-----|-----|-------|-------------|\n";
    GroupBaseline base(g);
    for (const BenchmarkResult& res : g.results) {
      const BenchmarkStats& s = *res.stats;
      o += "| ";
      append_terminal_safe(o, res.name);
      o += " | " + fixed(s.mean_ms, 3) + "ms | " + fixed(s.min_ms, 3) + "ms | " + fixed(s.max_ms, 3) + "ms | " +
           fixed(s.ops_per_second(), 1) + " | ";
      if (base.is_baseline_row(res)) {
        o += "(baseline)";
      } else if (double ratio = base.ratio(res); ratio >= 1.0) {
        o += fixed(ratio, 2) + "x slower";
      } else {
        o += "**" + fixed(1.0 / ratio, 2) + "x faster**";
      }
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

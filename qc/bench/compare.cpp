// qc/bench/compare.cpp: the comparison text and table against a successful baseline.
#include "qc/bench/compare.hpp"

#include "qc/bench/text_cells.hpp"
#include "qc/report/escape.hpp"

namespace vorka::qc::bench {

namespace {

struct Baseline {
  const BenchmarkResult* result = nullptr;  // none: no successful result of that name
  double mean = 0.0;

  Baseline(const std::vector<BenchmarkResult>& results, const std::optional<std::string>& name) {
    for (const BenchmarkResult& r : results) {
      // A failed result of the baseline's name is passed over, and nothing takes its place.
      if (r.success && (!name || r.name == *name)) {
        result = &r;
        mean = r.stats->mean_ms;
        return;
      }
    }
  }

  // A ratio that is not a number reads as slower here (a report group reads it as faster).
  // Without a baseline there is nothing to compare with: no ratio, rather than one against
  // an invented time.
  std::string relative(const BenchmarkResult& r) const {
    if (!result) return "-";
    if (r.name == result->name) return "(baseline)";
    double ratio = r.stats->mean_ms / mean;
    if (ratio < 1.0) return fixed(1.0 / ratio, 2) + "x faster";
    return fixed(ratio, 2) + "x slower";
  }
};

std::string failed_line(const BenchmarkResult& r, std::size_t width) {
  std::string o;
  append_left(o, terminal_safe(r.name), width);
  o += " FAILED: ";
  o += r.error ? terminal_safe(*r.error) : "?";
  return o;
}

}  // namespace

std::string comparison_text(const std::vector<BenchmarkResult>& results, const std::optional<std::string>& name) {
  if (results.empty()) return "No results to compare";
  Baseline base(results, name);
  std::string o(75, '=');
  o += '\n';
  append_left(o, "Benchmark", 30);
  o += ' ';
  append_right(o, "Mean (ms)", 12);
  o += ' ';
  append_right(o, "Ops/s", 12);
  o += ' ';
  append_right(o, "vs Baseline", 15);
  o += '\n';
  o.append(75, '-');
  for (const BenchmarkResult& r : results) {
    o += '\n';
    if (!r.success) {
      o += failed_line(r, 30);
      continue;
    }
    append_left(o, terminal_safe(r.name), 30);
    o += ' ';
    append_fixed_right(o, r.stats->mean_ms, 3, 12);
    o += ' ';
    append_fixed_right(o, r.stats->ops_per_second(), 1, 12);
    o += ' ';
    append_right(o, base.relative(r), 15);
  }
  o += '\n';
  o.append(75, '=');
  return o;
}

std::vector<std::string> comparison_table_lines(const std::vector<BenchmarkResult>& results,
                                                const std::optional<std::string>& name) {
  std::vector<std::string> lines;
  if (results.empty()) {
    lines.emplace_back("No results to compare\n");
    return lines;
  }
  Baseline base(results, name);
  lines.emplace_back("\n");
  std::string head;
  append_left(head, "Benchmark", 15);
  for (const char* h : {"Mean", "P50", "P95", "P99", "Outliers"}) {
    head += ' ';
    append_right(head, h, 10);
  }
  head += ' ';
  append_right(head, "vs Base", 12);
  lines.push_back(head + "\n");
  lines.push_back(std::string(82, '-') + "\n");
  for (const BenchmarkResult& r : results) {
    if (!r.success) {
      lines.push_back(failed_line(r, 15) + "\n");
      continue;
    }
    const BenchmarkStats& s = *r.stats;
    std::string l;
    append_left(l, terminal_safe(r.name), 15);
    for (double v : {s.mean_ms, s.median_ms, s.p95_ms, s.p99_ms}) {
      l += ' ';
      append_fixed_right(l, v, 3, 9);
      l += "ms";
    }
    l += ' ';
    append_right(l, std::to_string(s.outliers), 10);
    l += ' ';
    append_right(l, base.relative(r), 12);
    lines.push_back(l + "\n");
  }
  lines.emplace_back("\n");
  return lines;
}

}  // namespace vorka::qc::bench

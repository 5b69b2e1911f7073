// qc/bench/compare.cpp: the baseline rule, and the comparison text and table by it.
#include "qc/bench/compare.hpp"

#include "qc/bench/text_cells.hpp"
#include "qc/report/escape.hpp"

namespace vorka::qc::bench {

// Keeps a pointer into `results`, so that vector must outlive this object and not be changed
// meanwhile. The mean is copied at the same time, as the divisor for later ratios.
Baseline::Baseline(const std::vector<BenchmarkResult>& results, const std::optional<std::string>& name) {
  for (const BenchmarkResult& r : results) {
    if (r.success && (!name || r.name == *name)) {
      result_ = &r;
      mean_ = r.stats->mean_ms;
      return;
    }
  }
}

// The name is tested before the ratio, so a later successful result with the baseline's name also
// reads as baseline, whatever its mean. An equal mean gives 1.0, which counts as slower.
Baseline::Relation Baseline::relation(const BenchmarkResult& r) const {
  if (!result_) return Relation::none;
  if (r.name == result_->name) return Relation::baseline;
  return r.stats->mean_ms / mean_ < 1.0 ? Relation::faster : Relation::slower;
}

// The ratio is this mean over the baseline's, turned over for faster rows so that the figure shown
// is 1 or more. Against a baseline of 10 ms, 5 ms gives 0.5 and "2.00x faster", while 15 ms gives
// "1.50x slower". The 0.0 used without a baseline is never printed, as relation() then returns
// none.
std::string Baseline::text(const BenchmarkResult& r) const {
  const double ratio = result_ ? r.stats->mean_ms / mean_ : 0.0;
  switch (relation(r)) {
    case Relation::none: return "-";
    case Relation::baseline: return "(baseline)";
    case Relation::faster: return fixed(1.0 / ratio, 2) + "x faster";
    case Relation::slower: break;
  }
  return fixed(ratio, 2) + "x slower";
}

std::string failed_text(const BenchmarkResult& r) { return "FAILED: " + (r.error ? *r.error : std::string("?")); }

namespace {

// The name is sanitised before it is padded, so the width applies to the text that is printed. No
// line feed is added, because the two callers place theirs differently.
std::string failed_line(const BenchmarkResult& r, std::size_t width) {
  std::string o;
  append_left(o, terminal_safe(r.name), width);
  o += ' ';
  append_terminal_safe(o, failed_text(r));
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
    // Each row starts with its line feed, since the rule above ends without one; the closing rule
    // gets its own after the loop.
    o += '\n';
    if (!r.success) {
      o += failed_line(r, 30);
      // Leaves before the columns that read statistics and before base.text(), which is meant for
      // successful results only.
      continue;
    }
    append_left(o, terminal_safe(r.name), 30);
    o += ' ';
    append_fixed_right(o, r.stats->mean_ms, 3, 12);
    o += ' ';
    append_fixed_right(o, r.stats->ops_per_second(), 1, 12);
    o += ' ';
    append_right(o, base.text(r), 15);
  }
  o += '\n';
  o.append(75, '=');
  return o;
}

std::vector<std::string> comparison_table_lines(const std::vector<BenchmarkResult>& results,
                                                const std::optional<std::string>& name) {
  std::vector<std::string> lines;
  if (results.empty()) {
    // With nothing to compare, this is the only line, without the blank lines that frame the
    // table.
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
    append_right(l, base.text(r), 12);
    lines.push_back(l + "\n");
  }
  lines.emplace_back("\n");
  return lines;
}

}  // namespace vorka::qc::bench

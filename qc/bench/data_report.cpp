// qc/bench/data_report.cpp: the benchmark report as JSON and as YAML, one tree for both.
//
// The tree is walked once by emit_report into a writer; each writer knows every container's
// size up front (the records do), so empty ones come out as [] / {} without lookahead.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/utf8.hpp"
#include "core/json/writer.hpp"
#include "qc/bench/report.hpp"
#include "qc/report/escape.hpp"

namespace vorka::qc::bench {

namespace {

// JSON through the shared pretty writer; the walk's sizes are for the YAML writer.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : w_(out) {}
  void begin_object(std::size_t) { value().open('{'); }
  void end_object() { w_.close('}'); }
  void begin_array(std::size_t) { value().open('['); }
  void end_array() { w_.close(']'); }
  void key(std::string_view k) {
    w_.key(k);
    after_key_ = true;
  }
  void null() { value().null(); }
  void boolean(bool b) { value().boolean(b); }
  void integer(std::uint64_t v) { value().unsigned_int(v); }
  void number(double v) { value().number(v); }  // null for NaN and the infinities
  void string(std::string_view s) { value().string(s); }

 private:
  // A value after a key goes on the key's line; any other (an array's element) on its own.
  json::PrettyWriter& value() {
    if (after_key_) {
      after_key_ = false;
      return w_;
    }
    if (!root_written_) {
      root_written_ = true;
      return w_;
    }
    return w_.element();
  }

  json::PrettyWriter w_;
  bool after_key_ = false;
  bool root_written_ = false;
};

// A text YAML reads back as that same string without quotes: a letter first, then letters,
// digits and a few punctuation marks, and not one of the words YAML reads as null or a boolean.
bool plain_yaml_safe(std::string_view s) {
  if (s.empty() || s.back() == ' ') return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(s[0])) return false;
  for (char c : s) {
    if (!(letter(c) || (c >= '0' && c <= '9') || c == ' ' || c == '_' || c == '.' || c == '/' || c == '(' ||
          c == ')' || c == '-'))
      return false;
  }
  static constexpr std::string_view reserved[] = {"null", "true", "false", "yes", "no", "on", "off", "y", "n"};
  for (std::string_view w : reserved) {
    if (w.size() != s.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < s.size() && same; ++i) same = (s[i] | 0x20) == w[i];
    if (same) return false;
  }
  return true;
}

// The JSON number form, with exponents written "1.0e-7" / "1.0e+300": YAML 1.1 readers (PyYAML)
// take "1e-7" for a string; this form is a float for 1.1 and 1.2 readers alike.
void yaml_float(std::string& out, double v) {
  std::size_t start = out.size();
  json::append_float(out, v);
  std::size_t e = out.find('e', start);
  if (e == std::string::npos) return;
  if (out.find('.', start) == std::string::npos) {
    out.insert(e, ".0");
    e += 2;
  }
  if (out[e + 1] != '-' && out[e + 1] != '+') out.insert(e + 1, "+");
}

// YAML, block style: nested mappings indented by two, a sequence's "- " at its key's column,
// the first key of a mapping item on the dash line.
class YamlWriter {
 public:
  explicit YamlWriter(std::string& out) : out_(out) {}
  void begin_object(std::size_t n) {
    if (levels_.empty()) {
      levels_.push_back({false, 0});
      return;
    }
    if (n == 0) {
      scalar_text("{}");
      levels_.push_back({false, 0, true});
      return;
    }
    if (levels_.back().sequence) {
      // A mapping item: its keys two columns right of the dash, the first on the dash line.
      levels_.push_back({false, levels_.back().indent + 2});
      dash_pending_ = true;
    } else {
      line_start(levels_.back().indent);
      out_ += key_;
      out_ += ":\n";
      levels_.push_back({false, levels_.back().indent + 2});
    }
  }
  void end_object() { levels_.pop_back(); }
  void begin_array(std::size_t n) {
    if (n == 0) {
      scalar_text("[]");
      levels_.push_back({true, 0, true});
      return;
    }
    line_start(levels_.back().indent);
    out_ += key_;
    out_ += ":\n";
    levels_.push_back({true, levels_.back().indent});
  }
  void end_array() { levels_.pop_back(); }
  void key(std::string_view k) { key_.assign(k); }
  void null() { scalar_text("null"); }
  void boolean(bool b) { scalar_text(b ? "true" : "false"); }
  void integer(std::uint64_t v) {
    buf_.clear();
    json::append_unsigned(buf_, v);
    scalar_text(buf_);
  }
  void number(double v) {
    buf_.clear();
    if (std::isnan(v))
      buf_ = ".nan";
    else if (std::isinf(v))
      buf_ = v > 0 ? ".inf" : "-.inf";
    else
      yaml_float(buf_, v);
    scalar_text(buf_);
  }
  void string(std::string_view s) {
    buf_.clear();
    if (plain_yaml_safe(s))
      buf_.assign(s);
    else
      append_yaml_quoted(buf_, s);
    scalar_text(buf_);
  }

 private:
  struct Level {
    bool sequence;
    std::size_t indent;
    bool closed_inline = false;  // written as [] or {}: nothing goes inside
  };
  void line_start(std::size_t indent) {
    if (dash_pending_) {
      dash_pending_ = false;
      out_.append(indent - 2, ' ');
      out_ += "- ";
    } else {
      out_.append(indent, ' ');
    }
  }
  void scalar_text(std::string_view text) {
    const Level& l = levels_.back();
    if (l.sequence) {
      line_start(l.indent);
      out_ += "- ";
    } else {
      line_start(l.indent);
      out_ += key_;
      out_ += ": ";
    }
    out_ += text;
    out_ += '\n';
  }

  std::string& out_;
  std::vector<Level> levels_;
  std::string key_, buf_;
  bool dash_pending_ = false;
};

template <class W>
void opt_string(W& w, std::string_view k, const std::optional<std::string>& v) {
  w.key(k);
  if (v)
    w.string(*v);
  else
    w.null();
}
template <class W>
void num(W& w, std::string_view k, double v) {
  w.key(k);
  w.number(v);
}
template <class W>
void count(W& w, std::string_view k, std::uint64_t v) {
  w.key(k);
  w.integer(v);
}

template <class W>
void emit_stats(W& w, const BenchmarkStats& s) {
  w.begin_object(29);
  count(w, "iterations", s.iterations);
  count(w, "rounds", s.rounds);
  count(w, "warmup", s.warmup);
  count(w, "total_runs", s.total_runs);
  num(w, "mean_ms", s.mean_ms);
  num(w, "min_ms", s.min_ms);
  num(w, "max_ms", s.max_ms);
  num(w, "stddev_ms", s.stddev_ms);
  num(w, "median_ms", s.median_ms);
  num(w, "total_ms", s.total_ms);
  num(w, "p25_ms", s.p25_ms);
  num(w, "p75_ms", s.p75_ms);
  num(w, "p95_ms", s.p95_ms);
  num(w, "p99_ms", s.p99_ms);
  num(w, "p999_ms", s.p999_ms);
  num(w, "p9999_ms", s.p9999_ms);
  num(w, "tail_latency_ratio", s.tail_latency_ratio);
  w.key("histogram");
  w.begin_array(s.histogram.size());
  for (const HistogramBucket& b : s.histogram) {
    w.begin_object(4);
    num(w, "min_ms", b.min_ms);
    num(w, "max_ms", b.max_ms);
    count(w, "count", b.count);
    num(w, "percentage", b.percentage);
    w.end_object();
  }
  w.end_array();
  num(w, "iqr_ms", s.iqr_ms);
  count(w, "outliers", s.outliers);
  count(w, "outliers_low", s.outliers_low);
  count(w, "outliers_high", s.outliers_high);
  num(w, "std_error_ms", s.std_error_ms);
  num(w, "ci_lower_ms", s.ci_lower_ms);
  num(w, "ci_upper_ms", s.ci_upper_ms);
  w.key("all_times_ms");
  w.begin_array(s.all_times_ms.size());
  for (double t : s.all_times_ms) w.number(t);
  w.end_array();
  w.key("adaptive_stopped_early");
  w.boolean(s.adaptive_stopped_early);
  opt_string(w, "adaptive_reason", s.adaptive_reason);
  count(w, "adaptive_iterations_used", s.adaptive_iterations_used);
  w.end_object();
}

template <class W>
void emit_groups(W& w, const std::vector<BenchmarkReportGroup>& groups) {
  w.key("groups");
  w.begin_array(groups.size());
  for (const BenchmarkReportGroup& g : groups) {
    w.begin_object(3);
    w.key("name");
    w.string(g.name);
    opt_string(w, "baseline", g.baseline);
    w.key("results");
    w.begin_array(g.results.size());
    for (const BenchmarkResult& r : g.results) {
      w.begin_object(4);
      w.key("name");
      w.string(r.name);
      w.key("stats");
      emit_stats(w, *r.stats);
      w.key("success");
      w.boolean(r.success);
      opt_string(w, "error", r.error);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
}

template <class W>
void emit_report(W& w, const BenchmarkReport& r) {
  w.begin_object(6);
  w.key("title");
  w.string(r.title);
  opt_string(w, "description", r.description);
  w.key("generated_at");
  w.string(r.generated_at);
  num(w, "total_duration_ms", r.total_duration_ms);
  emit_groups(w, r.groups);
  w.key("environment");
  w.begin_object(5);
  opt_string(w, "python_version", r.environment.python_version);
  opt_string(w, "native_version", r.environment.native_version);
  opt_string(w, "platform", r.environment.platform);
  opt_string(w, "cpu", r.environment.cpu);
  opt_string(w, "hostname", r.environment.hostname);
  w.end_object();
  w.end_object();
}

}  // namespace

std::string render_benchmark_report_json(const BenchmarkReport& r) {
  try {
    std::string out;
    JsonWriter w(out);
    emit_report(w, r);
    return out;
  } catch (const std::exception&) {
    return "{}";
  }
}

std::string render_benchmark_yaml(const BenchmarkReport& r) {
  try {
    std::string out;
    YamlWriter w(out);
    emit_report(w, r);
    if (!json::is_valid_utf8(out)) return "# Error generating YAML";
    return out;
  } catch (const std::exception&) {
    return "# Error generating YAML";
  }
}

}  // namespace vorka::qc::bench

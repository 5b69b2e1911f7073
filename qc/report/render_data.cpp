// qc/report/render_data.cpp: the JSON, YAML and JUnit XML test reports. Every text of a test is
// written in its format's escaped form, so any text gives a document its reader accepts and
// reads back (YAML and JSON exactly; XML with what XML 1.0 cannot hold shown as \x1b-style text).
#include <new>

#include "core/json/writer.hpp"
#include "qc/report/escape.hpp"
#include "qc/report/render_parts.hpp"

namespace vorka::qc {

using namespace report_parts;

namespace {

// The mask keeps the index within the four names whatever number the enum holds: a stored 5 gives
// 5 & 3 = 1, so "Profile", not a read past the array. The names must stay in the order of the
// enumerators' stored values, since nothing but position ties them together.
std::string_view json_type_name(TestType t) {
  constexpr std::string_view names[] = {"Unit", "Profile", "Stress", "Security"};
  return names[static_cast<std::size_t>(t) & 3];
}
// Indexed and masked like json_type_name, so the same rule on order holds; a fifth status would
// wrap round to "Passed" unless both the array and the mask grow with it.
std::string_view json_status_name(TestStatus s) {
  constexpr std::string_view names[] = {"Passed", "Failed", "Skipped", "Error"};
  return names[static_cast<std::size_t>(s) & 3];
}
std::string_view json_language_name(TestLanguage l) {
  switch (l) {
    case TestLanguage::python: return "Python";
    case TestLanguage::native: return "Native";
    case TestLanguage::typescript: return "TypeScript";
  }
  // Reached only when the value matches none of the three cases; such a value is written as
  // "Python".
  return "Python";
}

// The framework's report documents sign positive exponents (1e+16).
using Pretty = json::PrettyWriter;

// Writes one complete object and leaves the writer just after it, so the caller must already have
// written the key or announced the array element this object belongs to.
void json_meta(Pretty& w, const TestMeta& m) {
  w.open('{');
  w.key("name").string(m.name);
  w.key("full_name").string(m.full_name);
  w.key("test_type").string(json_type_name(m.test_type));
  w.key("language").string(json_language_name(m.lang));
  w.key("timeout");
  // The test is for presence, not for a non-zero value: a timeout of 0 is written as a number and
  // only an absent one as null. The same holds for the line number below.
  m.timeout ? w.number(*m.timeout) : w.null();
  w.key("tags").open('[');
  // Array items are announced with element() just as object members are with key(). With no tags
  // the loop does nothing and the array is opened and closed empty.
  for (const auto& t : m.tags) w.element().string(t);
  w.close(']');
  w.key("skip_reason").optional_string(m.skip_reason);
  w.key("file_path").optional_string(m.file_path);
  w.key("line_number");
  m.line_number ? w.unsigned_int(*m.line_number) : w.null();
  w.close('}');
}

// Keeps the same set of keys for every test: metrics that were not gathered appear as null rather
// than being left out, so a reader can look up each key without checking that it exists.
void json_result(Pretty& w, const TestResult& r) {
  w.open('{');
  w.key("meta");
  json_meta(w, r.meta);
  w.key("status").string(json_status_name(r.status));
  w.key("duration_ms").unsigned_int(r.duration_ms);
  w.key("error").optional_string(r.error);
  w.key("stack_trace").optional_string(r.stack_trace);
  w.key("profile_metrics");
  if (const auto& p = r.profile_metrics) {
    w.open('{');
    w.key("iterations").unsigned_int(p->iterations);
    w.key("avg_cpu_time_ms").number(p->avg_cpu_time_ms);
    w.key("peak_memory_bytes").unsigned_int(p->peak_memory_bytes);
    w.key("boundary_overhead_ms").number(p->boundary_overhead_ms);
    w.close('}');
  } else {
    w.null();
  }
  w.key("stress_metrics");
  if (const auto& s = r.stress_metrics) {
    w.open('{');
    w.key("total_requests").unsigned_int(s->total_requests);
    w.key("successful").unsigned_int(s->successful);
    w.key("failed").unsigned_int(s->failed);
    w.key("rps").number(s->rps);
    w.key("latency_p50_ms").unsigned_int(s->latency_p50_ms);
    w.key("latency_p95_ms").unsigned_int(s->latency_p95_ms);
    w.key("latency_p99_ms").unsigned_int(s->latency_p99_ms);
    w.key("error_rate").number(s->error_rate);
    w.close('}');
  } else {
    w.null();
  }
  w.key("started_at").string(r.started_at);
  w.close('}');
}

// The percentages are copied from the coverage data, not worked out here from the statement
// counts, so whoever fills CoverageInfo must keep the two in step.
void json_coverage(Pretty& w, const CoverageInfo& c) {
  w.open('{');
  w.key("total_statements").unsigned_int(c.total_statements);
  w.key("covered_statements").unsigned_int(c.covered_statements);
  w.key("coverage_percent").number(c.coverage_percent);
  w.key("files").open('[');
  for (const auto& f : c.files) {
    w.element().open('{');
    w.key("path").string(f.path);
    w.key("statements").unsigned_int(f.statements);
    w.key("covered").unsigned_int(f.covered);
    w.key("missing_lines").open('[');
    for (auto line : f.missing_lines) w.element().unsigned_int(line);
    w.close(']');
    w.key("coverage_percent").number(f.coverage_percent);
    w.close('}');
  }
  w.close(']');
  w.key("uncovered_files").open('[');
  for (const auto& p : c.uncovered_files) w.element().string(p);
  w.close(']');
  w.close('}');
}

}  // namespace

std::string render_test_report_json(const TestReport& r) {
  try {
    std::string out;
    // A starting guess of 640 bytes a result, so 10 results reserve 1024 + 6400 = 7424 bytes. It
    // only saves reallocations; longer texts still make the string grow.
    out.reserve(1024 + r.results.size() * 640);
    Pretty w(out, json::ExponentSign::always);
    w.open('{');
    w.key("suite_name").string(r.suite_name);
    w.key("generated_at").string(r.generated_at);
    w.key("duration_ms").unsigned_int(r.duration_ms);
    // The totals come from the stored summary and are not recounted from the results written
    // below.
    w.key("summary").open('{');
    w.key("total").unsigned_int(r.summary.total);
    w.key("passed").unsigned_int(r.summary.passed);
    w.key("failed").unsigned_int(r.summary.failed);
    w.key("skipped").unsigned_int(r.summary.skipped);
    w.key("errors").unsigned_int(r.summary.errors);
    w.key("total_duration_ms").unsigned_int(r.summary.total_duration_ms);
    w.close('}');
    w.key("results").open('[');
    for (const auto& res : r.results) {
      w.element();
      json_result(w, res);
    }
    w.close(']');
    w.key("environment").open('{');
    w.key("python_version").optional_string(r.environment.python_version);
    w.key("native_version").optional_string(r.environment.native_version);
    w.key("platform").optional_string(r.environment.platform);
    w.key("hostname").optional_string(r.environment.hostname);
    w.close('}');
    // Unlike the metrics of a single result, a report without coverage has no "coverage" key at
    // all.
    if (r.coverage) {
      w.key("coverage");
      json_coverage(w, *r.coverage);
    }
    w.close('}');
    return out;
  } catch (const std::bad_alloc&) {
    // Running out of memory discards the partly built text and gives an empty object, which still
    // parses as JSON. Callers can tell it from a real report by the missing keys; other exceptions
    // pass through.
    return "{}";
  }
}

// Builds the document by hand, so the spaces inside the literals are the structure: changing the
// indent of one key moves it to another level. Texts from the report go through
// append_yaml_quoted, which also keeps a name such as yes or 12 a string.
std::string render_test_report_yaml(const TestReport& r) {
  std::string out;
  out.reserve(1024 + r.results.size() * 128);
  out += "# Test Report\nsuite_name: ";
  append_yaml_quoted(out, r.suite_name);
  out += "\ngenerated_at: ";
  append_yaml_quoted(out, r.generated_at);
  out += "\nduration_ms: ";
  json::append_unsigned(out, r.duration_ms);
  out += "\n\nsummary:\n  total: ";
  json::append_unsigned(out, r.summary.total);
  out += "\n  passed: ";
  json::append_unsigned(out, r.summary.passed);
  out += "\n  failed: ";
  json::append_unsigned(out, r.summary.failed);
  out += "\n  skipped: ";
  json::append_unsigned(out, r.summary.skipped);
  out += "\n  errors: ";
  json::append_unsigned(out, r.summary.errors);
  out += "\n  total_duration_ms: ";
  json::append_unsigned(out, r.summary.total_duration_ms);
  out += "\n  pass_rate: ";
  append_fixed_text(out, pass_fraction(r.summary), 2);
  // Ends the pass_rate line and leaves one blank line. The coverage block ends with its own blank
  // line, so the results follow exactly one, with or without coverage.
  out += "\n\n";
  if (const auto& c = r.coverage) {
    out += "coverage:\n  total_statements: ";
    json::append_unsigned(out, c->total_statements);
    out += "\n  covered_statements: ";
    json::append_unsigned(out, c->covered_statements);
    out += "\n  coverage_percent: ";
    append_fixed_text(out, c->coverage_percent, 2);
    out += '\n';
    // Empty lists are left out together with their key, where the JSON report writes an empty
    // array.
    if (!c->files.empty()) {
      out += "  files:\n";
      for (const auto& f : c->files) {
        // The dash sits at column 4 and path at column 6, so the keys that follow need six spaces
        // to belong to the same list item.
        out += "    - path: ";
        append_yaml_quoted(out, f.path);
        out += "\n      statements: ";
        json::append_unsigned(out, f.statements);
        out += "\n      covered: ";
        json::append_unsigned(out, f.covered);
        out += "\n      coverage_percent: ";
        append_fixed_text(out, f.coverage_percent, 2);
        out += '\n';
        if (!f.missing_lines.empty()) {
          out += "      missing_lines: [";
          for (std::size_t i = 0; i < f.missing_lines.size(); ++i) {
            if (i) out += ", ";
            json::append_unsigned(out, f.missing_lines[i]);
          }
          out += "]\n";
        }
      }
    }
    if (!c->uncovered_files.empty()) {
      out += "  uncovered_files:\n";
      for (const auto& p : c->uncovered_files) {
        out += "    - ";
        append_yaml_quoted(out, p);
        out += '\n';
      }
    }
    out += '\n';
  }
  out += "results:\n";
  for (const auto& res : r.results) {
    out += "  - name: ";
    append_yaml_quoted(out, res.meta.name);
    out += "\n    status: \"";
    // Status and type go between literal quotes without escaping, so their texts must hold no
    // quote, backslash or line break.
    out += test_status_text(res.status);
    out += "\"\n    duration_ms: ";
    json::append_unsigned(out, res.duration_ms);
    out += "\n    test_type: \"";
    out += test_type_text(res.meta.test_type);
    out += "\"\n";
    if (res.error) {
      out += "    error: ";
      append_yaml_quoted(out, *res.error);
      out += '\n';
    }
  }
  const auto& env = r.environment;
  if (env.python_version || env.platform) {
    out += "\nenvironment:\n";
    // Each key carries its own indent and colon, and an absent value drops the whole line. Quoting
    // matters for versions: a bare 3.10 would be read as the number 3.1.
    auto line = [&](std::string_view key, const std::optional<std::string>& v) {
      if (!v) return;
      out += key;
      append_yaml_quoted(out, *v);
      out += '\n';
    };
    line("  python_version: ", env.python_version);
    line("  native_version: ", env.native_version);
    line("  platform: ", env.platform);
    line("  hostname: ", env.hostname);
  }
  return out;
}

std::string render_test_report_junit(const TestReport& r) {
  std::string out;
  out.reserve(512 + r.results.size() * 160);
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuite name=\"";
  append_xml_attr(out, r.suite_name);
  out += "\" tests=\"";
  json::append_unsigned(out, r.summary.total);
  out += "\" failures=\"";
  json::append_unsigned(out, r.summary.failed);
  out += "\" errors=\"";
  json::append_unsigned(out, r.summary.errors);
  out += "\" skipped=\"";
  json::append_unsigned(out, r.summary.skipped);
  out += "\" time=\"";
  // Three decimals keep single milliseconds visible, as 1 ms is 0.001 s.
  append_fixed_text(out, seconds(r.duration_ms), 3);
  out += "\" timestamp=\"";
  out += r.generated_at;
  out += "\">\n";
  for (const auto& res : r.results) {
    out += "  <testcase name=\"";
    append_xml_attr(out, res.meta.name);
    out += "\" classname=\"";
    append_xml_attr(out, res.meta.full_name);
    out += "\" time=\"";
    append_fixed_text(out, seconds(res.duration_ms), 3);
    out += '"';
    if (res.meta.file_path) {
      out += " file=\"";
      append_xml_attr(out, *res.meta.file_path);
      out += '"';
    }
    if (res.meta.line_number) {
      out += " line=\"";
      json::append_unsigned(out, *res.meta.line_number);
      out += '"';
    }
    // Closes the start tag only after the optional file and line attributes, so any new attribute
    // must be written before this point.
    out += ">\n";
    // The fallback stands in only when there is no error text; one that is present but empty gives
    // an empty message. As an attribute value, an error of "a < b", a newline and "c" becomes a
    // &lt; b&#10;c.
    auto message = [&](std::string_view fallback) {
      append_xml_attr(out, res.error ? std::string_view(*res.error) : fallback);
    };
    switch (res.status) {
      // A passed test gets no child element, which is how JUnit readers recognise success.
      case TestStatus::passed: break;
      case TestStatus::failed:
        out += "    <failure message=\"";
        message("Assertion failed");
        out += "\">";
        // The trace is element text, not an attribute, so its line breaks and tabs stay as they
        // are and it remains readable in the raw file.
        if (res.stack_trace) append_xml_text(out, *res.stack_trace);
        out += "</failure>\n";
        break;
      case TestStatus::skipped:
        out += "    <skipped message=\"";
        message("Skipped");
        out += "\" />\n";
        break;
      case TestStatus::error:
        out += "    <error type=\"Error\" message=\"";
        message("Test error");
        out += "\">";
        if (res.stack_trace) append_xml_text(out, *res.stack_trace);
        out += "</error>\n";
        break;
    }
    out += "  </testcase>\n";
  }
  out += "</testsuite>\n";
  return out;
}

}  // namespace vorka::qc

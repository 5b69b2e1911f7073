// fuzz/qc_reports.cpp: libFuzzer target for the report writers' text forms and the six test
// report renderings.
//
// Input: the first byte picks the check; the rest is the text (any bytes for the text forms,
// cut at the first invalid UTF-8 byte for the reports, whose texts come from Python str).
// Properties: every form gives valid UTF-8 that its format reads as plain text (no markup, no
// control sequence but SGR on a terminal, nothing XML 1.0 or YAML forbids); the YAML scalar
// decodes back to the input; every report rendering carries the text without a forbidden raw
// character.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/text/unicode.hpp"
#include "qc/report/escape.hpp"
#include "qc/report/test_report.hpp"

using namespace vorka;

namespace {

[[noreturn]] void fail() { __builtin_trap(); }

bool noncharacter(char32_t c) { return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE; }
bool control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Each code point of a text that must be valid UTF-8.
template <class F>
void each_char(std::string_view s, F&& f) {
  if (!valid_utf8(s)) fail();
  for (std::size_t i = 0; i < s.size();) {
    std::size_t at = i;
    f(next_char(s, i), at);
  }
}

void check_entities(std::string_view s, std::size_t at, std::initializer_list<std::string_view> known) {
  for (auto e : known)
    if (s.substr(at, e.size()) == e) return;
  fail();
}

void check_html(std::string_view out) {
  each_char(out, [&](char32_t c, std::size_t at) {
    if (c == '<' || c == '>' || c == '"' || c == '\'') fail();
    if (c == '&') check_entities(out, at, {"&amp;", "&lt;", "&gt;", "&quot;", "&#39;"});
    if ((control(c) && c != '\t' && c != '\n' && c != '\f' && c != '\r') || noncharacter(c)) fail();
  });
}

bool hex(char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F') || (ch >= 'a' && ch <= 'f'); }

void check_js(std::string_view out) {
  if (out.size() < 2 || out.front() != '"' || out.back() != '"') fail();
  std::string_view inner = out.substr(1, out.size() - 2);
  each_char(inner, [&](char32_t c, std::size_t at) {
    if (c == '"' || c == '\'' || c == '<' || c == '>' || c == '&' || control(c) || c == 0x2028 || c == 0x2029)
      fail();
    if (c == '\\') {
      if (inner.size() < at + 6 || inner[at + 1] != 'u') fail();
      for (std::size_t k = 2; k < 6; ++k)
        if (!hex(inner[at + k])) fail();
    }
  });
}

void check_terminal(std::string_view out) {
  std::size_t skip_to = 0;
  each_char(out, [&](char32_t c, std::size_t at) {
    if (at < skip_to) return;
    if (c == 0x1B) {
      std::size_t k = at + 1;
      if (k >= out.size() || out[k] != '[') fail();
      for (++k; k < out.size() && out[k] != 'm'; ++k)
        if (!((out[k] >= '0' && out[k] <= '9') || out[k] == ';' || out[k] == ':')) fail();
      if (k >= out.size()) fail();
      skip_to = k + 1;
      return;
    }
    if (control(c) && c != '\n' && c != '\t') fail();
  });
}

std::uint32_t hex_value(std::string_view s) {
  std::uint32_t v = 0;
  for (char ch : s) {
    if (!hex(ch)) fail();
    v = v * 16 + static_cast<std::uint32_t>(ch <= '9' ? ch - '0' : (ch | 0x20) - 'a' + 10);
  }
  return v;
}

// Decodes the YAML double-quoted scalar, refusing anything a YAML reader would not take.
std::string decode_yaml(std::string_view out) {
  if (out.size() < 2 || out.front() != '"' || out.back() != '"') fail();
  std::string_view inner = out.substr(1, out.size() - 2);
  if (!valid_utf8(inner)) fail();
  std::string text;
  for (std::size_t i = 0; i < inner.size();) {
    char32_t c = next_char(inner, i);
    if (c == '"' || control(c) || c == 0xFEFF || c == 0x2028 || c == 0x2029 || noncharacter(c)) fail();
    if (c != '\\') {
      append_utf8(text, c);
      continue;
    }
    if (i >= inner.size()) fail();
    char e = inner[i++];
    std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits) {
      if (inner.size() - i < digits) fail();
      append_utf8(text, hex_value(inner.substr(i, digits)));
      i += digits;
      continue;
    }
    constexpr std::string_view from = "0abtnvfre\"\\";
    constexpr char32_t to[] = {0, 7, 8, 9, 10, 11, 12, 13, 0x1B, '"', '\\'};
    if (auto k = from.find(e); k != std::string_view::npos) append_utf8(text, to[k]);
    else if (e == 'N') append_utf8(text, 0x85);
    else if (e == 'L') append_utf8(text, 0x2028);
    else if (e == 'P') append_utf8(text, 0x2029);
    else fail();
  }
  return text;
}

void check_xml(std::string_view out, bool attribute) {
  each_char(out, [&](char32_t c, std::size_t at) {
    if (c == '<' || c == '>' || c == '"' || c == '\'') fail();
    if (c == '&') check_entities(out, at, {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "&#9;", "&#10;", "&#13;"});
    if (c == 0xFFFE || c == 0xFFFF || (c < 0x20 && c != '\t' && c != '\n' && c != '\r')) fail();
    if (c == '\r' || (attribute && (c == '\t' || c == '\n'))) fail();
  });
}

// No raw character the format forbids anywhere in a whole rendering.
void check_rendering(std::string_view out, bool xml, bool terminal) {
  if (terminal) return check_terminal(out);
  each_char(out, [&](char32_t c, std::size_t) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r') fail();
    if (xml && (c == 0xFFFE || c == 0xFFFF || c == '\f')) fail();
  });
}

void check_reports(std::string_view text) {
  while (!text.empty() && !valid_utf8(text)) text.remove_suffix(1);
  std::string t(text);
  qc::TestResult failed;
  failed.meta.name = failed.meta.full_name = t;
  failed.meta.file_path = t;
  failed.status = qc::TestStatus::failed;
  failed.error = failed.stack_trace = t;
  qc::TestResult skipped = failed;
  skipped.status = qc::TestStatus::skipped;
  auto report = qc::TestReport::make(t, {failed, skipped});
  report.coverage = qc::CoverageInfo::make(1, 1, {qc::FileCoverage::make(t, 2, 1, {3})}, {t});
  report.environment = {t, t, t, t};
  check_rendering(qc::render_test_report_markdown(report), false, true);
  check_rendering(qc::render_test_report_console(report), false, true);
  check_rendering(qc::render_test_report_html(report), false, false);
  check_rendering(qc::render_test_report_json(report), false, false);
  check_rendering(qc::render_test_report_yaml(report), false, false);
  check_rendering(qc::render_test_report_junit(report), true, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 7) {
    case 0: check_html(qc::html_escaped(text)); break;
    case 1: check_js(qc::js_string(text)); break;
    case 2: check_terminal(qc::terminal_safe(text)); break;
    case 3: {
      std::string back = decode_yaml(qc::yaml_quoted(text));
      if (valid_utf8(text) && back != text) fail();
      break;
    }
    case 4: check_xml(qc::xml_text(text), false); break;
    case 5: check_xml(qc::xml_attr(text), true); break;
    default: check_reports(text); break;
  }
  return 0;
}

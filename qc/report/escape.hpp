// qc/report/escape.hpp: the text forms every report writer of the test framework puts names,
// paths and error texts through, so that no text a test produces can break or take over a page,
// a terminal, a YAML or an XML document.
//
//   std::string cell = qc::html_escaped(result.meta.name);
//   qc::append_yaml_quoted(out, path);      // "..." with YAML escapes
//   qc::append_js_string(out, label);       // "..." safe inside a <script> element
//
// Characters a format cannot carry are written as visible text: "\x1b" for a code point below
// U+0100, "\uFFFE" for one in the basic plane, "\U0001FFFE" above it; a byte that is not UTF-8
// becomes "\xHH" of that byte. Everything else passes unchanged as UTF-8.
// Threads: pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vorka::qc {

// HTML text and attribute values (double- or single-quoted): & < > " ' become &amp; &lt; &gt;
// &quot; &#39;. Code points HTML parsers report as errors (NUL and the other C0 controls except
// \t \n \f \r, DEL, C1 controls, noncharacters) become visible text.
void append_html_escaped(std::string& out, std::string_view text);
std::string html_escaped(std::string_view text);

// A JavaScript string literal with its double quotes, safe inside an HTML <script> element:
// \ ' " < > & , every C0 control, DEL, C1 controls, U+2028, U+2029 and noncharacters are written
// as \uXXXX (astral noncharacters as a surrogate pair); a byte that is not UTF-8 as \uFFFD.
void append_js_string(std::string& out, std::string_view text);
std::string js_string(std::string_view text);

// Text for a terminal: SGR sequences (ESC [ digits ; : ... m), \n and \t are kept; every other
// ESC, C0 control, DEL and C1 control is written as visible text, so the sequence after it
// (a title, a clipboard write, a cursor move) shows as plain characters.
void append_terminal_safe(std::string& out, std::string_view text);
std::string terminal_safe(std::string_view text);

// The SGR sequences the console reports write around those texts.
namespace sgr {
inline constexpr std::string_view bold = "\x1b[1m", dim = "\x1b[2m", reset = "\x1b[0m", red = "\x1b[31m",
                                  green = "\x1b[32m", yellow = "\x1b[33m", cyan = "\x1b[36m";
}  // namespace sgr

// A YAML double-quoted scalar with its quotes, reading back as the same text: " and \ get a
// backslash; controls, DEL, C1, U+FEFF, U+2028/9 and noncharacters use the YAML escapes (\n, \e,
// \N, \L, \P, \x7F, \uFFFE, ...). A byte that is not UTF-8 becomes the visible text \xHH.
void append_yaml_quoted(std::string& out, std::string_view text);
std::string yaml_quoted(std::string_view text);

// XML 1.0 element text: & < > " ' become &amp; &lt; &gt; &quot; &apos;, \r becomes &#13; (a
// parser would turn it into \n); the characters XML 1.0 forbids (NUL and the other C0 controls
// except \t \n \r, U+FFFE, U+FFFF) become visible text.
void append_xml_text(std::string& out, std::string_view text);
std::string xml_text(std::string_view text);

// XML 1.0 attribute value: as element text, and \t \n \r as &#9; &#10; &#13;, which attribute
// value normalisation would otherwise turn into spaces.
void append_xml_attr(std::string& out, std::string_view text);
std::string xml_attr(std::string_view text);

}  // namespace vorka::qc

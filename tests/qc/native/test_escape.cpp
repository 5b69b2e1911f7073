// tests/qc/native/test_escape.cpp: the text forms of the report writers, one table per format.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "qc/report/escape.hpp"

namespace {

// Views rather than C strings let a case hold a NUL byte: a literal alone would end at the first
// NUL, so those cases give their length.
struct Case {
  std::string_view in;
  std::string_view out;
};

using Form = std::string (*)(std::string_view);

// EXPECT_EQ lets the remaining cases run after a mismatch, and the message names the input because
// all cases share one source line.
void check(Form form, std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(form(c.in), c.out) << "input: " << std::string(c.in);
}

// "é" U+00E9, "\u2028" line separator, U+0085 next line, U+009B CSI, U+FFFE, U+1FFFE, emoji.
#define E_ACUTE "\xC3\xA9"
// Adjacent literals are joined only after their escapes are read, so text after one of these
// macros can't become part of its last hex escape.
#define LSEP "\xE2\x80\xA8"
#define PSEP "\xE2\x80\xA9"
#define NEL "\xC2\x85"
#define CSI8 "\xC2\x9B"
#define NONCHAR "\xEF\xBF\xBE"
#define ASTRAL_NONCHAR "\xF0\x9F\xBF\xBE"
#define EMOJI "\xF0\x9F\x92\xA5"
#define BOM "\xEF\xBB\xBF"

// Text that is already escaped is escaped again. Control characters other than tab, newline, form
// feed and carriage return become visible \x text. Malformed UTF-8 is shown byte by byte, so the
// encoded surrogate ED A0 80 gives three escapes.
TEST(Escape, Html) {
  check(vorka::qc::html_escaped, {
      {"plain " E_ACUTE " " EMOJI, "plain " E_ACUTE " " EMOJI},
      {"", ""},
      {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {"a & b \"q\"", "a &amp; b &quot;q&quot;"},
      {"&amp;", "&amp;amp;"},
      {"tab\tnl\nff\fcr\r", "tab\tnl\nff\fcr\r"},
      {std::string_view("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f c1" CSI8 " nel" NEL, "del\\x7f c1\\x9b nel\\x85"},
      {"non" NONCHAR ASTRAL_NONCHAR "\xEF\xB7\x90", "non\\uFFFE\\U0001FFFE\\uFDD0"},
      {"bad\xff\xc3", "bad\\xff\\xc3"},
      {"over\xC0\xAF", "over\\xc0\\xaf"},
      {"sur\xED\xA0\x80", "sur\\xed\\xa0\\x80"},
  });
}

TEST(Escape, JsString) {
  check(vorka::qc::js_string, {
      {"bench " E_ACUTE " " EMOJI, "\"bench " E_ACUTE " " EMOJI "\""},
      {"", "\"\""},
      {"</script><script>x()", "\"\\u003C/script\\u003E\\u003Cscript\\u003Ex()\""},
      {"a\\b'c\"d&e", "\"a\\u005Cb\\u0027c\\u0022d\\u0026e\""},
      {"l1\nl2\rl3" LSEP PSEP, "\"l1\\u000Al2\\u000Dl3\\u2028\\u2029\""},
      {std::string_view("\0\t\x1b\x7f", 4), "\"\\u0000\\u0009\\u001B\\u007F\""},
      {CSI8 NONCHAR ASTRAL_NONCHAR, "\"\\u009B\\uFFFE\\uD83F\\uDFFE\""},
      {"x\xff", "\"x\\uFFFD\""},
  });
}

// Only complete colour and style sequences, ESC [ up to a final m, pass through; for others the
// ESC is made visible and the rest stays as text. A carriage return is escaped since it would let
// later text overwrite the line. "raw\x9b" is split from "2J" because a hex escape takes every hex
// digit that follows.
TEST(Escape, Terminal) {
  check(vorka::qc::terminal_safe, {
      {"ok " E_ACUTE " \u2713", "ok " E_ACUTE " \u2713"},
      {"\x1b[31mred\x1b[0m \x1b[1;38;5;208mo\x1b[38:2:1:2:3m", "\x1b[31mred\x1b[0m \x1b[1;38;5;208mo\x1b[38:2:1:2:3m"},
      {"\x1b[m", "\x1b[m"},
      {"line\n\ttab", "line\n\ttab"},
      {"\x1b]52;c;ZXZpbA==\x07", "\\x1b]52;c;ZXZpbA==\\x07"},
      {"\x1b]0;title\x1b\\", "\\x1b]0;title\\x1b\\"},
      {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
      {"\x1b[31", "\\x1b[31"},
      {"\x1b", "\\x1b"},
      {"cr\rforged", "cr\\x0dforged"},
      {"bell\x07 bs\x08 del\x7f", "bell\\x07 bs\\x08 del\\x7f"},
      {CSI8 "2J" NEL, "\\x9b2J\\x85"},
      {"raw\x9b" "2J", "raw\\x9b2J"},
      {std::string_view("n\0", 2), "n\\x00"},
  });
}

// U+009B becomes a YAML escape that reads back as the character, but the malformed byte FF first
// becomes the text \xff, whose backslash is then doubled, so it reads back as four characters.
TEST(Escape, YamlQuoted) {
  check(vorka::qc::yaml_quoted, {
      {"name " E_ACUTE " " EMOJI, "\"name " E_ACUTE " " EMOJI "\""},
      {"", "\"\""},
      {"say \"hi\" \\ there", "\"say \\\"hi\\\" \\\\ there\""},
      {"a\nb: injected\r\t", "\"a\\nb: injected\\r\\t\""},
      {std::string_view("\0\a\b\v\f\x1b\x01\x7f", 8), "\"\\0\\a\\b\\v\\f\\e\\x01\\x7f\""},
      {NEL LSEP PSEP CSI8 BOM NONCHAR, "\"\\N\\L\\P\\x9b\\uFEFF\\uFFFE\""},
      {"#: - [x] {y} & * ! | > % @ `", "\"#: - [x] {y} & * ! | > % @ `\""},
      {"b\xff", "\"b\\\\xff\""},
  });
}

// A carriage return is written as a reference because XML parsers turn a literal one into a
// newline. XML 1.0 forbids most other control characters even as references, hence the visible \x
// text.
TEST(Escape, XmlTextAndAttribute) {
  check(vorka::qc::xml_text, {
      {"ok " E_ACUTE " " EMOJI " " CSI8 " \x7f", "ok " E_ACUTE " " EMOJI " " CSI8 " \x7f"},
      {"<a href='x'>&\"", "&lt;a href=&apos;x&apos;&gt;&amp;&quot;"},
      {"trace\n\tat x\r\n", "trace\n\tat x&#13;\n"},
      {"\x1b[31mAssertionError\x1b[0m", "\\x1b[31mAssertionError\\x1b[0m"},
      {std::string_view("nul\0\x01\x0b\x0c\x1f", 8), "nul\\x00\\x01\\x0b\\x0c\\x1f"},
      {NONCHAR "\xEF\xBF\xBF", "\\uFFFE\\uFFFF"},
      {"x\xfe", "x\\xfe"},
  });
  // Attributes also need references for tab and newline, which a parser would otherwise turn into
  // spaces.
  check(vorka::qc::xml_attr, {
      {"a\tb\nc\rd", "a&#9;b&#10;c&#13;d"},
      {"<\"'>&", "&lt;&quot;&apos;&gt;&amp;"},
      {"\x1b", "\\x1b"},
  });
}

TEST(Escape, AppendsToWhatIsThere) {
  std::string out = "<td>";
  vorka::qc::append_html_escaped(out, "a<b");
  vorka::qc::append_yaml_quoted(out, "\n");
  EXPECT_EQ(out, "<td>a&lt;b\"\\n\"");
}

}  // namespace

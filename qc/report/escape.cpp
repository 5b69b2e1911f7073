// qc/report/escape.cpp: one walk over UTF-8 text that copies safe runs whole and hands each
// character a format cannot carry to that format's writer.
#include "qc/report/escape.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorka::qc {
namespace {

constexpr char32_t not_utf8 = 0xFFFFFFFF;
constexpr char hex_digits[] = "0123456789ABCDEF";

// The code point at s[i] and its length; not_utf8 with length 1 for a byte that does not begin
// a well-formed sequence (overlong forms, surrogates, truncated tails, past U+10FFFF).
char32_t decode(const unsigned char* s, std::size_t n, std::size_t i, std::size_t& len) {
  unsigned char b = s[i];
  len = 1;
  char32_t c;
  std::size_t need;
  if (b >= 0xC2 && b <= 0xDF) { need = 2; c = b & 0x1F; }
  else if (b >= 0xE0 && b <= 0xEF) { need = 3; c = b & 0x0F; }
  else if (b >= 0xF0 && b <= 0xF4) { need = 4; c = b & 0x07; }
  else return not_utf8;
  if (n - i < need) return not_utf8;
  for (std::size_t k = 1; k < need; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return not_utf8;
    c = (c << 6) | (s[i + k] & 0x3F);
  }
  if ((need == 3 && c < 0x800) || (need == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
      (c >= 0xD800 && c <= 0xDFFF))
    return not_utf8;
  len = need;
  return c;
}

bool noncharacter(char32_t c) { return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE; }
bool c1_control(char32_t c) { return c >= 0x80 && c <= 0x9F; }

void append_hex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(hex_digits[(v >> shift) & 0xF]);
}

// "\x1b" below U+0100, "\uFFFE" in the basic plane, "\U0001FFFE" above; lower-case \x digits
// match the form people know from Python reprs and terminals.
void append_visible(std::string& out, char32_t c) {
  if (c < 0x100) {
    constexpr char lower[] = "0123456789abcdef";
    out += "\\x";
    out.push_back(lower[c >> 4]);
    out.push_back(lower[c & 0xF]);
  } else if (c < 0x10000) {
    out += "\\u";
    append_hex(out, c, 4);
  } else {
    out += "\\U";
    append_hex(out, c, 8);
  }
}

using AsciiSet = std::array<bool, 128>;

constexpr AsciiSet ascii_set(std::string_view chars, bool controls, std::string_view keep_controls) {
  AsciiSet set{};
  if (controls) {
    for (int b = 0; b < 0x20; ++b) set[b] = true;
    set[0x7F] = true;
    for (char k : keep_controls) set[static_cast<unsigned char>(k)] = false;
  }
  for (char ch : chars) set[static_cast<unsigned char>(ch)] = true;
  return set;
}

// The walk: Policy::ascii marks the ASCII bytes to hand over, Policy::wide(c) the other code
// points, and Policy::write(out, text, i, c, len) writes the character at i (c is not_utf8 for a
// stray byte) and returns how many bytes it consumed (at least len).
template <class Policy>
void escape_into(std::string& out, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size(), i = 0, run = 0;
  out.reserve(out.size() + n);
  while (i < n) {
    unsigned char b = s[i];
    char32_t c;
    std::size_t len = 1;
    if (b < 0x80) {
      if (!Policy::ascii[b]) { ++i; continue; }
      c = b;
    } else {
      c = decode(s, n, i, len);
      if (c != not_utf8 && !Policy::wide(c)) { i += len; continue; }
    }
    out.append(text.data() + run, i - run);
    i += Policy::write(out, text, i, c, len);
    run = i;
  }
  out.append(text.data() + run, n - run);
}

struct Html {
  static constexpr AsciiSet ascii = ascii_set("&<>\"'", true, "\t\n\f\r");
  static bool wide(char32_t c) { return c1_control(c) || noncharacter(c); }
  static std::size_t write(std::string& out, std::string_view text, std::size_t i, char32_t c, std::size_t len) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: append_visible(out, c == not_utf8 ? static_cast<unsigned char>(text[i]) : c);
    }
    return len;
  }
};

struct Js {
  static constexpr AsciiSet ascii = ascii_set("\\'\"<>&", true, "");
  static bool wide(char32_t c) { return c1_control(c) || c == 0x2028 || c == 0x2029 || noncharacter(c); }
  static void unit(std::string& out, std::uint32_t u) {
    out += "\\u";
    append_hex(out, u, 4);
  }
  static std::size_t write(std::string& out, std::string_view, std::size_t, char32_t c, std::size_t len) {
    if (c == not_utf8) {
      unit(out, 0xFFFD);
    } else if (c >= 0x10000) {
      unit(out, 0xD800 + ((c - 0x10000) >> 10));
      unit(out, 0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(out, c);
    }
    return len;
  }
};

struct Terminal {
  static constexpr AsciiSet ascii = ascii_set("", true, "\n\t");
  static bool wide(char32_t c) { return c1_control(c); }
  // ESC [ then parameter digits, ';' or ':' and the final 'm': colours and text attributes only.
  static std::size_t sgr_length(std::string_view text, std::size_t i) {
    std::size_t k = i + 1;
    if (k >= text.size() || text[k] != '[') return 0;
    for (++k; k < text.size(); ++k) {
      char ch = text[k];
      if (ch == 'm') return k + 1 - i;
      if (!((ch >= '0' && ch <= '9') || ch == ';' || ch == ':')) return 0;
    }
    return 0;
  }
  static std::size_t write(std::string& out, std::string_view text, std::size_t i, char32_t c, std::size_t len) {
    if (c == 0x1B) {
      if (std::size_t sgr = sgr_length(text, i)) {
        out.append(text.substr(i, sgr));
        return sgr;
      }
    }
    append_visible(out, c == not_utf8 ? static_cast<unsigned char>(text[i]) : c);
    return len;
  }
};

struct Yaml {
  static constexpr AsciiSet ascii = ascii_set("\"\\", true, "");
  static bool wide(char32_t c) {
    return c1_control(c) || c == 0xFEFF || c == 0x2028 || c == 0x2029 || noncharacter(c);
  }
  static std::size_t write(std::string& out, std::string_view text, std::size_t i, char32_t c, std::size_t len) {
    const char* named = nullptr;
    switch (c) {
      case 0x00: named = "\\0"; break;
      case 0x07: named = "\\a"; break;
      case 0x08: named = "\\b"; break;
      case 0x09: named = "\\t"; break;
      case 0x0A: named = "\\n"; break;
      case 0x0B: named = "\\v"; break;
      case 0x0C: named = "\\f"; break;
      case 0x0D: named = "\\r"; break;
      case 0x1B: named = "\\e"; break;
      case '"': named = "\\\""; break;
      case '\\': named = "\\\\"; break;
      case 0x85: named = "\\N"; break;
      case 0x2028: named = "\\L"; break;
      case 0x2029: named = "\\P"; break;
      default: break;
    }
    if (named) {
      out += named;
    } else if (c == not_utf8) {
      // No YAML escape stands for a raw byte: show it as text (an escaped backslash, then xHH).
      out += '\\';
      append_visible(out, static_cast<unsigned char>(text[i]));
    } else {
      // YAML's own \x, \u and \U take upper- or lower-case digits alike.
      append_visible(out, c);
    }
    return len;
  }
};

template <bool Attribute>
struct Xml {
  static constexpr AsciiSet ascii =
      Attribute ? ascii_set("&<>\"'", true, "\x7f") : ascii_set("&<>\"'\r", true, "\t\n\x7f");
  static bool wide(char32_t c) { return c == 0xFFFE || c == 0xFFFF; }
  static std::size_t write(std::string& out, std::string_view text, std::size_t i, char32_t c, std::size_t len) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default: append_visible(out, c == not_utf8 ? static_cast<unsigned char>(text[i]) : c);
    }
    return len;
  }
};

template <void (*Append)(std::string&, std::string_view)>
std::string to_string(std::string_view text) {
  std::string out;
  Append(out, text);
  return out;
}

}  // namespace

void append_html_escaped(std::string& out, std::string_view text) { escape_into<Html>(out, text); }
std::string html_escaped(std::string_view text) { return to_string<append_html_escaped>(text); }

void append_js_string(std::string& out, std::string_view text) {
  out += '"';
  escape_into<Js>(out, text);
  out += '"';
}
std::string js_string(std::string_view text) { return to_string<append_js_string>(text); }

void append_terminal_safe(std::string& out, std::string_view text) { escape_into<Terminal>(out, text); }
std::string terminal_safe(std::string_view text) { return to_string<append_terminal_safe>(text); }

void append_yaml_quoted(std::string& out, std::string_view text) {
  out += '"';
  escape_into<Yaml>(out, text);
  out += '"';
}
std::string yaml_quoted(std::string_view text) { return to_string<append_yaml_quoted>(text); }

void append_xml_text(std::string& out, std::string_view text) { escape_into<Xml<false>>(out, text); }
std::string xml_text(std::string_view text) { return to_string<append_xml_text>(text); }

void append_xml_attr(std::string& out, std::string_view text) { escape_into<Xml<true>>(out, text); }
std::string xml_attr(std::string_view text) { return to_string<append_xml_attr>(text); }

}  // namespace vorka::qc

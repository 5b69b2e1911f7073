// core/json/writer.cpp: compact and pretty JSON text, shortest round-trip floats (std::to_chars).
#include "core/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <variant>

namespace vorka::json {
namespace {

// Bytes that need an escape: '"', '\\' and everything below 0x20.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Two spaces per level, so level 0 gives a bare line break.
void newline(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// Recurses once per nesting level, so stack use grows with the tree's depth; nothing here limits
// it. `level` is the depth of the container itself: members are indented at level + 1, its closing
// bracket at level.
void write_value(std::string& out, const JsonValue& value, const WriteOptions& options, int level) {
  const bool pretty = options.layout == Layout::pretty;
  switch (value.kind()) {
    case JsonKind::null: out += "null"; return;
    case JsonKind::boolean: out += value.as_bool() ? "true" : "false"; return;
    case JsonKind::integer: append_int(out, value.as_int()); return;
    case JsonKind::unsigned_: append_unsigned(out, value.as_unsigned()); return;
    case JsonKind::float_: append_float(out, value.as_float(), options.exponent_sign); return;
    // Copied as it stands, without quotes or a check, so the stored text must already be a valid
    // JSON number.
    case JsonKind::big_integer: out += value.as_big_integer(); return;
    case JsonKind::string: append_string(out, value.as_string()); return;
    case JsonKind::array: {
      const auto& items = value.as_array();
      out.push_back('[');
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(',');
        if (pretty) newline(out, level + 1);
        write_value(out, items[i], options, level + 1);
      }
      // Skipped for an empty array, which keeps it as [] on one line.
      if (pretty && !items.empty()) newline(out, level);
      out.push_back(']');
      return;
    }
    case JsonKind::object: {
      const auto& members = value.as_object();
      out.push_back('{');
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i) out.push_back(',');
        if (pretty) newline(out, level + 1);
        append_string(out, members[i].first);
        out += pretty ? ": " : ":";
        write_value(out, members[i].second, options, level + 1);
      }
      if (pretty && !members.empty()) newline(out, level);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

// Copies unescaped stretches in one go: `run` is the start of the bytes not yet written, and each
// escape flushes up to itself and moves `run` past it.
void append_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c)) continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
  }
  // The tail after the last escape, or the whole text when there was none; `run` may equal the
  // size, which gives an empty piece.
  out.append(text.substr(run));
  out.push_back('"');
}

// The longest int64 takes 20 characters with its sign, so the conversion cannot run out of buffer
// and its error code is not read.
void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_unsigned(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Splits the scientific form into digits and exponent, then places the point itself: 12.25 gives
// "1.225e+01", so digits 1225, exponent 1 and kk 2.
void append_float(std::string& out, double v, ExponentSign sign) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  // Scientific form with the shortest round-trip digits: "-d.ddde+XX".
  char buf[48];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  char digits[24];
  std::size_t n = 0;
  for (char c : sci.substr(0, e))
    if (c != '.') digits[n++] = c;
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // std::from_chars rejects a leading '+', which would leave the exponent at 0.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int kk = exponent + 1;
  const int count = static_cast<int>(n);
  std::string_view d(digits, n);
  // 1500 has digits 15 and kk 4, giving 1500.0. The ".0" makes a reader see a float, not an
  // integer.
  if (kk >= count && kk <= 16) {
    out.append(d);
    out.append(static_cast<std::size_t>(kk - count), '0');
    out += ".0";
  } else if (kk >= 1 && kk <= 16) {
    out.append(d.substr(0, static_cast<std::size_t>(kk)));
    out.push_back('.');
    out.append(d.substr(static_cast<std::size_t>(kk)));
  } else if (kk >= -4 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(d);
  } else {
    out.push_back(d.front());
    if (n > 1) {
      out.push_back('.');
      out.append(d.substr(1));
    }
    out.push_back('e');
    // append_int writes a minus itself, so only the plus needs adding.
    if (sign == ExponentSign::always && kk - 1 > 0) out.push_back('+');
    append_int(out, kk - 1);
  }
}

// Appends; what `out` already holds stays.
void write_json(std::string& out, const JsonValue& value, const WriteOptions& options) {
  write_value(out, value, options, 0);
}

std::string write_json(const JsonValue& value, const WriteOptions& options) {
  std::string out;
  out.reserve(128);
  write_value(out, value, options, 0);
  return out;
}

// The exponent sign keeps its default, minus_only.
void write_json(std::string& out, const JsonValue& value, Layout layout) { write_json(out, value, WriteOptions{layout}); }

std::string write_json(const JsonValue& value, Layout layout) { return write_json(value, WriteOptions{layout}); }

}  // namespace vorka::json

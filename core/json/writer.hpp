// core/json/writer.hpp: the JSON writer, for JsonValue trees and for callers with their own trees.
//
//   std::string text = json::write_json(doc);                     // compact: no spaces, no breaks
//   std::string doc_text = json::write_json(doc, json::Layout::pretty);
//
// Strings: '"' and '\\' get a backslash; bytes 8, 9, 10, 12, 13 become \b \t \n \f \r; every
// other byte below 0x20 becomes \u00XX (lower-case hex); everything else, DEL and non-ASCII
// UTF-8 included, is copied unchanged ("/" is not escaped). The caller gives valid UTF-8.
// Floats: the shortest digits that read back as the same binary64, written as 2.0, 12.25,
// 0.001, 1e16 or 1.5e-7 (see append_float); NaN and the infinities are written as null.
// WriteOptions::exponent_sign = ExponentSign::always writes a positive exponent with its sign
// (1e+16, 1.5e+300), as the test framework's report documents do; the default leaves it out.
// Objects are written pair by pair as they stand, repeated keys included.
// Pretty layout: two spaces per level, one member or element per line, "key": value, and {} or
// [] for an empty container; no line break after the last closing bracket.
// Threads: pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace vorka::json {

enum class Layout : std::uint8_t { compact, pretty };
enum class ExponentSign : std::uint8_t { minus_only, always };

struct WriteOptions {
  Layout layout = Layout::compact;
  ExponentSign exponent_sign = ExponentSign::minus_only;
};

std::string write_json(const JsonValue& value, Layout layout = Layout::compact);
void write_json(std::string& out, const JsonValue& value, Layout layout = Layout::compact);
std::string write_json(const JsonValue& value, const WriteOptions& options);
void write_json(std::string& out, const JsonValue& value, const WriteOptions& options);

// The pieces, for writers of other value trees.
void append_string(std::string& out, std::string_view utf8_text);  // with the quotes
void append_int(std::string& out, std::int64_t v);
void append_unsigned(std::string& out, std::uint64_t v);
// With the shortest round-trip digits d1..dn and decimal point position kk (value = 0.d1..dn
// * 10^kk): a whole value with kk <= 16 is "digits, zeros, .0"; 1 <= kk <= 16 puts the point
// inside the digits; -4 <= kk <= 0 is "0." then -kk zeros then the digits; otherwise
// "d1.d2..dn" (or "d1") then "e" and kk - 1 ("+" before a positive exponent only with
// ExponentSign::always). Zero is 0.0 and negative zero -0.0.
void append_float(std::string& out, double v, ExponentSign sign = ExponentSign::minus_only);

// A streaming writer in the pretty layout, for callers with their own trees (reports of many
// records, where building a JsonValue first would double the work):
//   json::PrettyWriter w(out);
//   w.open('{');
//   w.key("name").string(name);
//   w.key("lines").open('[');
//   for (auto n : lines) w.element().unsigned_int(n);
//   w.close(']');
//   w.close('}');
class PrettyWriter {
 public:
  explicit PrettyWriter(std::string& out, ExponentSign sign = ExponentSign::minus_only) : out_(out), sign_(sign) {}

  void open(char bracket) {
    out_ += bracket;
    ++depth_;
    first_ = true;
  }
  void close(char bracket) {
    --depth_;
    if (!first_) newline();
    out_ += bracket;
    first_ = false;
  }
  PrettyWriter& key(std::string_view k) {
    next();
    append_string(out_, k);
    out_ += ": ";
    return *this;
  }
  PrettyWriter& element() {
    next();
    return *this;
  }

  void string(std::string_view s) { append_string(out_, s); }
  void unsigned_int(std::uint64_t v) { append_unsigned(out_, v); }
  void number(double v) { append_float(out_, v, sign_); }
  void boolean(bool b) { out_ += b ? "true" : "false"; }
  void null() { out_ += "null"; }
  template <class T>
  void optional_string(const T& s) {
    s ? string(*s) : null();
  }

 private:
  void next() {
    if (!first_) out_ += ',';
    first_ = false;
    newline();
  }
  void newline() {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
  }

  std::string& out_;
  ExponentSign sign_;
  int depth_ = 0;
  bool first_ = true;
};

}  // namespace vorka::json

// core/json/reader.cpp: a recursive-descent JSON reader with exact fault positions.
#include "core/json/reader.hpp"

#include <fast_float/fast_float.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <type_traits>
#include <vector>

#include "core/json/utf8.hpp"

namespace vorka::json {
namespace {

// The error path only: builds "<description> at line L column C" and, when asked, the excerpt frame.
std::string located_message(std::string_view text, Errc code, std::size_t pos, const ReadOptions& options) {
  // Only too_deep has a placeholder among the descriptions that arrive here, and max_depth fills
  // it; too_large has one too, but read() builds that message itself.
  std::string message = make_error(json_errors, code, options.max_depth).message();
  auto [line, column] = line_column(text, pos);
  message += fill(" at line {} column {}", line, column);
  if (!options.excerpt) return message;

  auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  std::size_t start = pos > 8 ? pos - 8 : 0;
  std::size_t end = std::min(text.size(), pos + 8);
  // A UTF-8 character has at most three continuation bytes, so three steps reach its edge. The cap
  // matters because the text may be invalid UTF-8, where a run of such bytes can be of any length.
  for (int k = 0; k < 3 && start > 0 && continuation(start); ++k) --start;
  for (int k = 0; k < 3 && end < text.size() && continuation(end); ++k) ++end;
  std::string before, after;
  append_utf8_lossy(before, text.substr(start, pos - start));
  append_utf8_lossy(after, text.substr(pos, end - pos));
  // Counted on the repaired text, not on the input, so that an invalid byte shown as U+FFFD moves
  // the marker by one place like any other character.
  std::size_t marker = 0;
  for (char c : before)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++marker;
  message += "\n\n\t";
  message += before;
  message += after;
  message += "\n\t";
  message.append(marker, ' ');
  message += "^\n";
  return message;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Eight bytes at a time: the bytes of w that are '"', '\\' or below 0x20 have their high bit
// set in the result. Bits above the first such byte may be set spuriously (borrows), so only
// the lowest set bit is exact.
inline std::uint64_t attention_bits(std::uint64_t w) {
  // XOR turns a byte equal to the wanted one into zero, and subtracting one from zero sets its
  // high bit. Masking with the complement drops bytes of 0x80 and up, so non-ASCII text is not
  // flagged. A borrow explains the spurious bits: after a byte 0x1F, a following 0x20 becomes 0xFF
  // in the control subtraction and is flagged as well.
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  std::uint64_t quote = has_zero(w ^ (ones * '"'));
  std::uint64_t backslash = has_zero(w ^ (ones * '\\'));
  std::uint64_t control = (w - ones * 0x20) & ~w & highs;
  return quote | backslash | control;
}

// The sink is a template parameter so that a final class such as TreeBuilder can be called
// directly, while a plain JsonSink goes through virtual calls.
template <class Sink>
class Reader {
 public:
  Reader(std::string_view text, Sink& sink, const ReadOptions& options)
      : text_(text), p_(text.data()), end_(text.data() + text.size()), sink_(sink), options_(options) {
    // The sink gets the address of p_ itself and so can follow the position without being told;
    // that address holds only as long as this Reader lives.
    if constexpr (std::is_base_of_v<JsonSink, Sink>) sink_.bind_cursor(&p_, text.data());
  }

  void document() {
    value(0);
    skip_ws();
    if (p_ != end_) fail(Errc::trailing_characters, p_);
  }

 private:
  [[noreturn]] void fail(Errc code, const char* at) {
    auto pos = static_cast<std::size_t>(at - text_.data());
    throw JsonError(code, pos, located_message(text_, code, pos, options_));
  }

  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // depth is the number of containers already open around this value. Each container tests its own
  // depth before it recurses, which bounds the stack: with max_depth 2, "[[1]]" is read and "[[["
  // fails on the third bracket.
  void value(std::size_t depth) {
    skip_ws();
    if (p_ == end_) fail(Errc::eof, p_);
    switch (*p_) {
      case '{': object(depth + 1); return;
      case '[': array(depth + 1); return;
      case '"': sink_.string(string()); return;
      case 't': literal("true"); sink_.boolean(true); return;
      case 'f': literal("false"); sink_.boolean(false); return;
      case 'n': literal("null"); sink_.null(); return;
      default:
        if (*p_ == '-' || is_digit(*p_)) return number();
        fail(Errc::invalid_value, p_);
    }
  }

  // Compared byte by byte so that the fault lands on the first wrong byte: "trux" is an invalid
  // literal at offset 3, while "tru" is an EOF. What follows the word is left to the caller to
  // judge.
  void literal(std::string_view word) {
    for (char expected : word) {
      if (p_ == end_) fail(Errc::eof, p_);
      if (*p_ != expected) fail(Errc::invalid_literal, p_);
      ++p_;
    }
  }

  void array(std::size_t depth) {
    if (depth > options_.max_depth) fail(Errc::too_deep, p_);
    ++p_;  // '['
    std::size_t count = 0;
    skip_ws();
    if (p_ == end_) fail(Errc::eof, p_);
    if (*p_ == ']') {
      ++p_;
      // The sink hears of an array only when it ends, after all its elements; the count is what
      // tells it how many of the latest values belong to it.
      sink_.end_array(0);
      return;
    }
    for (;;) {
      value(depth);
      ++count;
      skip_ws();
      if (p_ == end_) fail(Errc::eof, p_);
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        if (p_ == end_) fail(Errc::eof, p_);
        // Tested here because value() would call the bracket an invalid value. The fault is placed
        // on the bracket, not on the comma.
        if (*p_ == ']') fail(Errc::trailing_comma, p_);
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        sink_.end_array(count);
        return;
      }
      fail(Errc::expected_array_comma_or_end, p_);
    }
  }

  // Repeated keys are not looked for: {"a":1,"a":2} sends both members and a count of 2.
  void object(std::size_t depth) {
    if (depth > options_.max_depth) fail(Errc::too_deep, p_);
    ++p_;  // '{'
    std::size_t count = 0;
    skip_ws();
    if (p_ == end_) fail(Errc::eof, p_);
    if (*p_ == '}') {
      ++p_;
      sink_.end_object(0);
      return;
    }
    for (;;) {
      // p_ cannot be at the end here: the first pass follows the EOF test above the loop, and
      // later ones the test after the comma.
      if (*p_ != '"') fail(Errc::expected_key_or_end, p_);
      std::string_view key = string();  // valid until the next string(), after the sink has it
      skip_ws();
      if (p_ == end_) fail(Errc::eof, p_);
      if (*p_ != ':') fail(Errc::expected_colon, p_);
      ++p_;
      // The key must be handed over before the value is read, since a string with escapes inside
      // the value overwrites scratch_, where the key may lie.
      sink_.key(key);
      value(depth);
      ++count;
      skip_ws();
      if (p_ == end_) fail(Errc::eof, p_);
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        if (p_ == end_) fail(Errc::eof, p_);
        if (*p_ == '}') fail(Errc::trailing_comma, p_);
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        sink_.end_object(count);
        return;
      }
      fail(Errc::expected_object_comma_or_end, p_);
    }
  }

  // Four hex digits after "\u"; p_ is on the first.
  char32_t hex4() {
    char32_t cp = 0;
    // Each digit shifts the earlier ones up by four bits: "00e9" goes through 0, 0, 0xE and ends
    // as 0xE9.
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) fail(Errc::eof, p_);
      int h = hex_value(*p_);
      if (h < 0) fail(Errc::invalid_escape, p_);
      cp = (cp << 4) | static_cast<char32_t>(h);
      ++p_;
    }
    return cp;
  }

  void escape(std::string& out) {
    const char* at = p_;  // the backslash
    ++p_;
    if (p_ == end_) fail(Errc::eof, p_);
    char c = *p_++;
    switch (c) {
      case '"': out.push_back('"'); return;
      case '\\': out.push_back('\\'); return;
      case '/': out.push_back('/'); return;
      case 'b': out.push_back('\b'); return;
      case 'f': out.push_back('\f'); return;
      case 'n': out.push_back('\n'); return;
      case 'r': out.push_back('\r'); return;
      case 't': out.push_back('\t'); return;
      case 'u': break;
      default: fail(Errc::invalid_escape, p_ - 1);
    }
    char32_t cp = hex4();
    // A low surrogate with no high one before it is reported at its backslash, as p_ is already
    // past the digits.
    if (cp >= 0xDC00 && cp <= 0xDFFF) fail(Errc::invalid_unicode_code_point, at);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate must be followed at once by an escaped low one.
      if (end_ - p_ < 2) {
        // With fewer than two bytes left, nothing or a lone backslash could still have become a
        // second escape, so the input was cut short; any other byte already rules that out.
        if (p_ == end_ || (*p_ == '\\' && p_ + 1 == end_)) fail(Errc::eof, end_);
        fail(Errc::invalid_surrogate, p_);
      }
      if (p_[0] != '\\' || p_[1] != 'u') fail(Errc::invalid_surrogate, p_);
      const char* low_at = p_;
      p_ += 2;
      char32_t low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) fail(Errc::invalid_surrogate, low_at);
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_code_point(out, cp);
  }

  // Moves p_ over bytes that need no attention: up to '"', '\\', a byte below 0x20, or the end.
  void skip_plain() {
    while (end_ - p_ >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p_, 8);
      if (std::uint64_t bits = attention_bits(w)) {
        if constexpr (std::endian::native == std::endian::little) {
          // A flag is the top bit of its byte, so dividing by 8 gives the byte's index: a quote in
          // the third byte sets bit 23, and 23 / 8 is 2.
          p_ += std::countr_zero(bits) / 8;
          return;
        }
        // On a big-endian machine the lowest bit is not the first byte in memory, so the byte loop
        // below finds the exact place.
        break;
      }
      p_ += 8;
    }
    while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
  }

  // p_ is on the opening quote; the input is known to be valid UTF-8. A string without escapes
  // is returned as a view of the input; one with escapes is decoded into scratch_ and is valid
  // until the next call.
  std::string_view string() {
    const char* start = ++p_;
    skip_plain();
    // The length is taken before the increment moves p_ past the closing quote. Every other stop,
    // including a control character or the end, goes on to the slow path, which reports it.
    if (p_ != end_ && *p_ == '"') return {start, static_cast<std::size_t>(p_++ - start)};
    scratch_.assign(start, static_cast<std::size_t>(p_ - start));
    for (;;) {
      if (p_ == end_) fail(Errc::eof, p_);
      if (*p_ == '"') {
        ++p_;
        return scratch_;
      }
      // skip_plain() stops only at a quote, a backslash, a control character or the end, so a
      // control character is all that remains.
      if (*p_ != '\\') fail(Errc::control_character, p_);
      escape(scratch_);
      const char* run = p_;
      skip_plain();
      scratch_.append(run, static_cast<std::size_t>(p_ - run));
    }
  }

  // A digit is due at p_.
  void require_digit() {
    if (p_ == end_) fail(Errc::eof, p_);
    if (!is_digit(*p_)) fail(Errc::invalid_number, p_);
  }

  void number() {
    const char* start = p_;
    bool negative = *p_ == '-';
    if (negative) ++p_;
    require_digit();
    const char* digits = p_;
    // A leading zero must stand alone: "0", "-0" and "0.5" pass, "01" fails on the 1.
    if (*p_ == '0') {
      ++p_;
      if (p_ != end_ && is_digit(*p_)) fail(Errc::invalid_number, p_);
    } else {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    const char* digits_end = p_;
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      require_digit();
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      require_digit();
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (integral && digits_end - digits <= 20) {
      // At most 20 digits: accumulate in 64 bits with an overflow check.
      std::uint64_t magnitude = 0;
      bool overflow = false;
      for (const char* d = digits; d != digits_end; ++d) {
        unsigned digit = static_cast<unsigned>(*d - '0');
        // Tests whether the next step would pass 2^64 - 1 before taking it. From
        // 1844674407370955161 a digit 5 is accepted and gives exactly the maximum; with a digit 6
        // the bound drops to 1844674407370955160 and the number overflows.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          overflow = true;
          break;
        }
        magnitude = magnitude * 10 + digit;
      }
      if (!overflow) {
        constexpr std::uint64_t int64_limit = std::uint64_t{1} << 63;
        if (!negative) {
          if (magnitude < int64_limit) return sink_.integer(static_cast<std::int64_t>(magnitude));
          return sink_.unsigned_integer(magnitude);
        }
        // The negative range reaches one further, so 2^63 itself is allowed; negating in unsigned
        // arithmetic avoids signed overflow. "-0" arrives as integer 0, without its sign.
        if (magnitude <= int64_limit) return sink_.integer(static_cast<std::int64_t>(0 - magnitude));
      }
    }
    double d = 0;
    auto result = fast_float::from_chars(start, p_, d);
    if (result.ptr != p_) fail(Errc::invalid_number, start);
    // Overflow is recognised by the infinite result, so 1e999 is refused, while a number too small
    // for a double passes as zero.
    if (std::isinf(d)) fail(Errc::number_out_of_range, start);
    // Kept exactly within the float range only: longer ones stay refused as out of range.
    if (integral && options_.big_integers && sink_.big_integer(std::string_view(start, p_))) return;
    // Also the way out for integers beyond 64 bits when big_integers is off or the sink returned
    // false; they are then rounded to a double.
    sink_.floating(d);
  }

  std::string_view text_;
  const char* p_;
  const char* end_;
  Sink& sink_;
  const ReadOptions& options_;
  std::string scratch_;  // the decoded text of a string with escapes
};

// Builds a JsonValue on a stack: a container is made when it ends, at its exact size.
class TreeBuilder final : public JsonSink {
 public:
  void null() override { values_.emplace_back(); }
  void boolean(bool b) override { values_.emplace_back(b); }
  void integer(std::int64_t i) override { values_.emplace_back(i); }
  void unsigned_integer(std::uint64_t u) override { values_.emplace_back(u); }
  void floating(double d) override { values_.emplace_back(d); }
  bool big_integer(std::string_view text) override {
    values_.emplace_back(JsonBigInteger{std::string(text)});
    return true;
  }
  void string(std::string_view s) override { values_.emplace_back(s); }
  void key(std::string_view k) override { keys_.emplace_back(k); }
  // The array's elements are the top count values, as inner containers have already been folded
  // into one value each. For [1,[2,3]] the stack goes 1, 2, 3, then 1, [2,3], then the whole
  // array.
  void end_array(std::size_t count) override {
    JsonArray items(std::make_move_iterator(values_.end() - static_cast<std::ptrdiff_t>(count)),
                    std::make_move_iterator(values_.end()));
    values_.resize(values_.size() - count);
    values_.emplace_back(std::move(items));
  }
  void end_object(std::size_t count) override {
    JsonObject members;
    members.reserve(count);
    auto v = values_.end() - static_cast<std::ptrdiff_t>(count);
    // The top count keys match the top count values one to one, because nested objects removed
    // their own keys when they ended.
    auto k = keys_.end() - static_cast<std::ptrdiff_t>(count);
    for (std::size_t i = 0; i < count; ++i) members.emplace_back(std::move(k[i]), std::move(v[i]));
    values_.resize(values_.size() - count);
    keys_.resize(keys_.size() - count);
    values_.emplace_back(std::move(members));
  }
  // Call once, after a read that did not throw: just one value, the root, is then on the stack,
  // and it is moved out.
  JsonValue take() { return std::move(values_.back()); }

 private:
  // Finished values whose container is still open, innermost on top; keys_ holds the keys of open
  // objects in the same order.
  std::vector<JsonValue> values_;
  std::vector<std::string> keys_;
};

template <class Sink>
void read(std::string_view text, Sink& sink, const ReadOptions& options) {
  if (text.size() >= (std::size_t{1} << 32))
    throw JsonError(Errc::too_large, 0, make_error(json_errors, Errc::too_large, text.size()).message());
  // The whole text is checked before the first event, which lets string() hand out views
  // unchecked. So an invalid byte is reported ahead of any syntax fault, even an earlier one, and
  // the sink has received nothing.
  if (!is_valid_utf8(text)) {
    auto fault = first_utf8_fault(text);
    std::size_t at = fault ? fault->index : 0;
    throw JsonError(Errc::invalid_utf8, at, located_message(text, Errc::invalid_utf8, at, options));
  }
  Reader<Sink>(text, sink, options).document();
}

}  // namespace

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) noexcept {
  std::size_t line = 1, line_start = 0;
  offset = std::min(offset, text.size());
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, offset - line_start};
}

// A syntax fault throws midway, so the sink may already hold events from the text before it.
void parse_json(std::string_view text, JsonSink& sink) { read(text, sink, ReadOptions{}); }
void parse_json(std::string_view text, JsonSink& sink, const ReadOptions& options) { read(text, sink, options); }

JsonValue parse_json(std::string_view text) { return parse_json(text, ReadOptions{}); }

JsonValue parse_json(std::string_view text, const ReadOptions& options) {
  TreeBuilder builder;
  read(text, builder, options);
  return builder.take();
}

}  // namespace vorka::json

// queue/record_reader.cpp: the pull reader behind task_state_from_json and task_result_from_json.
//
// A small reader of its own rather than core/json's parse_json: the record needs typed field
// errors ("invalid type: ..., expected u32"), a duplicate field refused before its value is read,
// unknown members skipped without building them, and its own depth and message texts.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/json/utf8.hpp"
#include "queue/task_result.hpp"

namespace vorka::queue {
namespace {

// Turns stored JSON text into a task state or a whole result record, and a state value back into
// its names. One cursor moves over the text and the reading steps share it, starting at the value
// they read and leaving it just past the end. The first fault throws RecordError with a line and
// column, so a caller gets a complete record or none. The entry functions at the bottom refuse
// empty text, read one value, then refuse anything but white space after it. A record may be an
// object with named members or an array in field order.
constexpr std::string_view state_names[task_state_count] = {"PENDING", "RECEIVED", "STARTED", "OFFLOADED", "SUCCESS",
                                                            "FAILURE", "RETRY",    "REVOKED", "REJECTED"};
// Both state tables are indexed by the numeric value of TaskState, and state_from_name casts an
// index back to it, so their order has to follow the enum. A new state needs its entry at the same
// index in both.
constexpr std::string_view state_displays[task_state_count] = {"Pending", "Received", "Started", "Offloaded", "Success",
                                                               "Failure", "Retry",    "Revoked", "Rejected"};
// A name sits at the index of its Field enumerator: "retries" is entry 8 and f_retries is 8.
// read_record casts an index found here straight to Field.
constexpr std::string_view field_names[10] = {"task_id",      "state",      "result",  "error",   "traceback",
                                              "started_at",   "completed_at", "runtime_ms", "retries", "worker_id"};
// This is also the order of the array form, where position k is read as field k, so moving an
// enumerator changes which arrays parse.
enum Field { f_task_id, f_state, f_result, f_error, f_traceback, f_started, f_completed, f_runtime, f_retries, f_worker };

std::string expected_states() {
  std::string out = "one of ";
  for (std::size_t i = 0; i < task_state_count; ++i) {
    if (i) out += ", ";
    out += '`';
    out += state_names[i];
    out += '`';
  }
  return out;
}

// A scalar as the invalid-type message names it.
std::string describe_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fill("\\u{{}}", static_cast<int>(c));
    } else {
      out += c;
    }
  }
  return out + '"';
}

std::string describe_float(double d) {
  // Wide enough for fixed notation at both extremes: the largest double has 309 integer digits,
  // and 5e-324 takes 326 characters.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, ec == std::errc{} ? end : buf);
  // Fixed notation gives a whole number no point, so 1e3 prints as 1000 and becomes 1000.0 here,
  // which tells it apart from an integer in the message.
  if (s.find('.') == std::string::npos) s += ".0";
  return "floating point `" + s + "`";
}

// The kind says which member holds the value. read_number uses i64 for integers with a minus sign,
// u64 for integers without one, and f64 for fractions, exponents and integers that do not fit 64
// bits.
struct Number {
  enum Kind { i64, u64, f64 } kind;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
};

// Holds a view and not a copy, so the text must outlive the reader. Several methods look at the
// current character without a bounds check and rely on the caller having ruled out the end of the
// text.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // Finds the line by rescanning from the start, so the normal path pays nothing to track
  // positions.
  [[noreturn]] void fail_at(std::size_t at, std::string_view message) const {
    if (at > s_.size()) at = s_.size();
    std::size_t line = 1, line_start = 0;
    for (std::size_t k = 0; k < at; ++k)
      if (s_[k] == '\n') ++line, line_start = k + 1;
    std::size_t column = at - line_start + (at < s_.size() ? 1 : 0);
    throw RecordError(fill("{} at line {} column {}", message, line, column));
  }
  [[noreturn]] void fail(std::string_view message) const { fail_at(i_, message); }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool at_end() const { return i_ >= s_.size(); }
  // Needs at_end() to be false; value_start establishes that for most callers.
  char peek() const { return s_[i_]; }
  std::size_t pos() const { return i_; }

  void finish() {
    skip_ws();
    if (!at_end()) fail("trailing characters");
  }

  // --- scalars ---------------------------------------------------------------------------

  std::string read_string() {  // at the opening quote
    ++i_;
    std::string out;
    for (;;) {
      // Plain bytes are taken in runs that stop at a quote, a backslash or a control byte. Those
      // are ASCII and cannot occur inside a multi-byte UTF-8 sequence, so a cut there splits no
      // valid character and a run can be checked by itself.
      std::size_t run = i_;
      while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' && static_cast<unsigned char>(s_[i_]) >= 0x20) ++i_;
      std::string_view piece = s_.substr(run, i_ - run);
      if (auto fault = json::first_utf8_fault(piece)) fail_at(run + fault->index, "invalid unicode code point");
      out.append(piece);
      if (at_end()) fail("EOF while parsing a string");
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return out;
      }
      // The run also stops at the end of the text and at a quote, both dealt with above, so
      // anything but a backslash here is a control byte.
      if (c != '\\') fail("control character (\\u0000-\\u001F) found while parsing a string");
      ++i_;
      if (at_end()) fail("EOF while parsing a string");
      switch (s_[i_++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          char32_t cp = read_hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // The cursor does not pass the size, so the unsigned subtraction cannot wrap.
            if (s_.size() - i_ < 2 || s_[i_] != '\\' || s_[i_ + 1] != 'u') fail("unexpected end of hex escape");
            i_ += 2;
            char32_t low = read_hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
            // Joins the pair: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200, which is 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          json::append_code_point(out, cp);
          break;
        }
        default:
          // The switch has already stepped past the character; going back makes the error point at
          // it.
          --i_;
          fail("invalid escape");
      }
    }
  }

  // Walks the JSON grammar first and converts afterwards, because from_chars alone would take
  // forms that JSON forbids, such as 01.
  Number read_number() {
    std::size_t start = i_;
    bool negative = false;
    if (s_[i_] == '-') negative = true, ++i_;
    if (at_end()) fail("EOF while parsing a value");
    if (s_[i_] == '0') {
      ++i_;
      // A leading zero must stand alone: 0 and 0.5 pass, 01 is refused.
      if (!at_end() && is_digit(s_[i_])) fail("invalid number");
    } else if (is_digit(s_[i_])) {
      while (!at_end() && is_digit(s_[i_])) ++i_;
    } else {
      fail("invalid number");
    }
    bool integral = true;
    if (!at_end() && s_[i_] == '.') {
      integral = false;
      ++i_;
      if (at_end()) fail("EOF while parsing a value");
      if (!is_digit(s_[i_])) fail("invalid number");
      while (!at_end() && is_digit(s_[i_])) ++i_;
    }
    if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integral = false;
      ++i_;
      if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (at_end()) fail("EOF while parsing a value");
      if (!is_digit(s_[i_])) fail("invalid number");
      while (!at_end() && is_digit(s_[i_])) ++i_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    // f64 is the fallback when no integer conversion below succeeds: 18446744073709551616 is one
    // too large for u64 and so ends up as a double.
    Number n{Number::f64};
    if (integral) {
      if (negative) {
        if (std::from_chars(first, last, n.i).ec == std::errc{}) return n.kind = Number::i64, n;
      } else if (std::from_chars(first, last, n.u).ec == std::errc{}) {
        return n.kind = Number::u64, n;
      }
    }
    auto [end, ec] = std::from_chars(first, last, n.d);
    if (ec == std::errc::result_out_of_range) {
      // from_chars leaves the value alone when out of range: strtod tells overflow from underflow.
      std::string copy(first, last);
      n.d = std::strtod(copy.c_str(), nullptr);
      // 1e400 becomes infinity and is refused at the number's first character, while an underflow
      // such as 1e-400 keeps what strtod returned.
      if (std::isinf(n.d)) fail_at(start, "number out of range");
    }
    return n;
  }

  // Does not look at what follows the word: in nullx the literal succeeds and the x is refused by
  // whichever step reads next.
  void read_literal(std::string_view word) {
    for (char c : word) {
      if (at_end()) fail("EOF while parsing a value");
      if (s_[i_] != c) fail("expected ident");
      ++i_;
    }
  }

  // Reads a scalar at the cursor for an invalid-type message; containers are named unread.
  std::string describe_value() {
    char c = peek();
    switch (c) {
      case 'n': read_literal("null"); return "null";
      case 't': read_literal("true"); return "boolean `true`";
      case 'f': read_literal("false"); return "boolean `false`";
      case '"': return describe_string(read_string());
      case '[': return "sequence";
      case '{': return "map";
      default:
        if (c == '-' || is_digit(c)) return describe_number(read_number());
        fail("expected value");
    }
  }
  static std::string describe_number(const Number& n) {
    switch (n.kind) {
      case Number::i64: return fill("integer `{}`", n.i);
      case Number::u64: return fill("integer `{}`", n.u);
      default: return describe_float(n.d);
    }
  }

  [[noreturn]] void invalid_type(std::string_view expected) {
    // Saved first because describe_value moves the cursor, and the error should point at the start
    // of the value. If that value is itself malformed, its own syntax error is thrown instead.
    std::size_t at = i_;
    std::string found = describe_value();
    fail_at(at, fill("invalid type: {}, expected {}", found, expected));
  }

  // Before a value: skip space, refuse the end of the text.
  void value_start() {
    skip_ws();
    if (at_end()) fail("EOF while parsing a value");
  }

  // --- values ---------------------------------------------------------------------------

  // A whole JSON value as a tree; `level` is the nesting of the container holding it.
  json::JsonValue read_value(std::size_t level) {
    value_start();
    char c = peek();
    switch (c) {
      case 'n': read_literal("null"); return {};
      case 't': read_literal("true"); return true;
      case 'f': read_literal("false"); return false;
      case '"': return read_string();
      case '[': {
        enter(level);
        ++i_;
        json::JsonArray items;
        skip_ws();
        // An empty list needs its own test, since list_next expects an element to have been read.
        if (!at_end() && peek() == ']') {
          ++i_;
          return items;
        }
        for (;;) {
          items.push_back(read_value(level + 1));
          if (!list_next()) return items;
        }
      }
      case '{': {
        enter(level);
        ++i_;
        json::JsonObject members;
        if (!object_first()) return members;
        for (;;) {
          std::string key = read_key();
          // Members are appended without a lookup, so a key repeated inside a result value is kept
          // twice.
          members.emplace_back(std::move(key), read_value(level + 1));
          if (!object_next()) return members;
        }
      }
      default:
        if (c == '-' || is_digit(c)) {
          Number n = read_number();
          if (n.kind == Number::i64) return n.i;
          if (n.kind == Number::u64) {
            // Integers up to 9223372036854775807 are stored signed whatever their sign, so only
            // larger ones reach the tree as unsigned.
            if (n.u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(n.u);
            return n.u;
          }
          return n.d;
        }
        fail("expected value");
    }
  }

  // Steps over one value of any depth without building it; the open containers live on an
  // explicit stack, so a deeply nested unknown member cannot exhaust the native stack.
  void skip_value() {
    // Holds the opening character of each unfinished container. For [1,{"a":2}] it grows to two
    // entries; after the 2, object_next and then list_next report an end, both are popped, and the
    // empty stack ends the skip.
    std::vector<char> open;
    for (;;) {
      value_start();
      char c = peek();
      bool opened = false;
      if (c == '[' || c == '{') {
        ++i_;
        open.push_back(c);
        opened = true;
        if (c == '[') {
          skip_ws();
          if (!at_end() && peek() == ']') ++i_, open.pop_back(), opened = false;
        } else if (!object_first()) {
          open.pop_back();
          opened = false;
        } else {
          // The key is consumed here so that the next round starts at a value, as it does in a
          // list.
          read_key();
          continue;
        }
        if (opened) continue;
      } else if (c == '"') {
        read_string();
      } else if (c == 'n' || c == 't' || c == 'f' || c == '-' || is_digit(c)) {
        // The description is thrown away; the call is made because it consumes the scalar and
        // checks its syntax.
        describe_value();
      } else {
        fail("expected value");
      }
      // A value ended: close every container it completes.
      for (;;) {
        // With nothing left open, the value that just ended is the one being skipped.
        if (open.empty()) return;
        bool more = open.back() == '[' ? list_next() : object_next();
        if (more) {
          if (open.back() == '{') read_key();
          break;
        }
        open.pop_back();
      }
    }
  }

  // After '{': false when the object is empty (its '}' consumed).
  bool object_first() {
    skip_ws();
    if (at_end()) fail("EOF while parsing an object");
    if (peek() == '}') return ++i_, false;
    return true;
  }
  // A member's key and its colon.
  std::string read_key() {
    skip_ws();
    if (at_end()) fail("EOF while parsing an object");
    if (peek() != '"') fail("key must be a string");
    std::string key = read_string();
    skip_ws();
    if (at_end()) fail("EOF while parsing an object");
    if (peek() != ':') fail("expected `:`");
    ++i_;
    return key;
  }
  // After a member: true when another follows (its comma consumed), false at '}'.
  bool object_next() {
    skip_ws();
    if (at_end()) fail("EOF while parsing an object");
    char c = peek();
    ++i_;
    if (c == '}') return false;
    // Steps back so that the position reported is the offending character and not the one after
    // it.
    if (c != ',') --i_, fail("expected `,` or `}`");
    skip_ws();
    // A comma promises another member, so a closing brace right after it is refused here, where
    // the message can say why.
    if (!at_end() && peek() == '}') fail("trailing comma");
    return true;
  }
  bool list_next() {
    skip_ws();
    if (at_end()) fail("EOF while parsing a list");
    char c = peek();
    ++i_;
    if (c == ']') return false;
    if (c != ',') --i_, fail("expected `,` or `]`");
    skip_ws();
    if (!at_end() && peek() == ']') fail("trailing comma");
    return true;
  }

  // --- states ---------------------------------------------------------------------------

  TaskState state_from_name(std::string_view name, std::size_t at) {
    for (std::size_t k = 0; k < task_state_count; ++k)
      if (state_names[k] == name) return static_cast<TaskState>(k);
    fail_at(at, fill("unknown variant `{}`, expected {}", name, expected_states()));
  }

  // Accepts a plain string or an object with a single member whose value is null, so "STARTED" and
  // {"STARTED":null} give the same state. A second member is refused because only a closing brace
  // may follow the null.
  TaskState read_state() {
    value_start();
    std::size_t at = i_;
    if (peek() == '"') return state_from_name(read_string(), at);
    if (peek() != '{') fail("expected value");
    ++i_;
    skip_ws();
    if (at_end()) fail("EOF while parsing an object");
    if (peek() != '"') fail("key must be a string");
    std::size_t key_at = i_;
    std::string name = read_string();
    // Checked before the colon is looked for, so an unknown name is reported ahead of any later
    // fault in the object.
    TaskState s = state_from_name(name, key_at);
    skip_ws();
    if (at_end()) fail("EOF while parsing an object");
    if (peek() != ':') fail("expected `:`");
    ++i_;
    value_start();
    if (peek() != 'n') invalid_type("unit");
    read_literal("null");
    skip_ws();
    if (at_end()) fail("EOF while parsing an object");
    if (peek() != '}') fail("expected `}`");
    ++i_;
    return s;
  }

  // --- record fields --------------------------------------------------------------------

  bool take_null() {
    value_start();
    if (peek() != 'n') return false;
    read_literal("null");
    return true;
  }

  std::optional<std::string> optional_text() {
    if (take_null()) return std::nullopt;
    if (peek() != '"') invalid_type("a string");
    return read_string();
  }

  std::optional<UtcTime> optional_time() {
    if (take_null()) return std::nullopt;
    if (peek() != '"') invalid_type("an RFC 3339 formatted date and time string");
    // Kept so that a date that does not parse is reported at its opening quote.
    std::size_t at = i_;
    std::string text = read_string();
    Rfc3339Parse p = parse_rfc3339(text);
    if (!p.ok()) fail_at(at, p.error);
    return p.value;
  }

  // An unsigned integer field: u64 or u32 by `max`.
  std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected) {
    value_start();
    char c = peek();
    if (c != '-' && !is_digit(c)) invalid_type(expected);
    std::size_t at = i_;
    Number n = read_number();
    // A fraction or exponent is a wrong type even when the value is whole, so 3.0 is refused. So
    // is an integer too large for 64 bits, which arrives here as a double.
    if (n.kind == Number::f64) fail_at(at, fill("invalid type: {}, expected {}", describe_float(n.d), expected));
    // i64 means a minus sign was written, so even -0 is refused.
    if (n.kind == Number::i64) fail_at(at, fill("invalid value: integer `{}`, expected {}", n.i, expected));
    if (n.u > max) fail_at(at, fill("invalid value: integer `{}`, expected {}", n.u, expected));
    return n.u;
  }

  // The three flags stand for task_id, state and retries, in that order, and are set after the
  // field has been read successfully.
  void read_field(Field f, TaskResult& r, bool (&seen_required)[3]) {
    switch (f) {
      case f_task_id: {
        value_start();
        if (peek() != '"') invalid_type("a formatted UUID string");
        std::size_t at = i_;
        UuidParse p = parse_uuid(read_string());
        if (!p.ok()) fail_at(at, "UUID parsing failed: " + p.error);
        r.task_id = p.value;
        seen_required[0] = true;
        break;
      }
      case f_state:
        r.state = read_state();
        seen_required[1] = true;
        break;
      case f_result: {
        json::JsonValue v = read_value(1);
        // An explicit null leaves the result unset, the same as a record without the member.
        if (!v.is_null()) r.result = std::move(v);
        break;
      }
      case f_error: r.error = optional_text(); break;
      case f_traceback: r.traceback = optional_text(); break;
      case f_started: r.started_at = optional_time(); break;
      case f_completed: r.completed_at = optional_time(); break;
      case f_runtime:
        if (!take_null()) r.runtime_ms = read_unsigned(UINT64_MAX, "u64");
        break;
      case f_retries:
        // The limit passed to read_unsigned makes the narrowing lossless: 4294967295 passes and
        // 4294967296 is refused.
        r.retries = static_cast<std::uint32_t>(read_unsigned(UINT32_MAX, "u32"));
        seen_required[2] = true;
        break;
      case f_worker: r.worker_id = optional_text(); break;
    }
  }

  TaskResult read_record() {
    value_start();
    TaskResult r;
    bool required[3] = {false, false, false};
    if (peek() == '[') {
      ++i_;
      for (int k = 0; k < 10; ++k) {
        skip_ws();
        if (at_end()) fail("EOF while parsing a list");
        if (peek() == ']') {
          ++i_;
          // k is the number of elements already read, so an array that closes after three reports
          // length 3.
          fail(fill("invalid length {}, expected struct TaskResult with 10 elements", k));
        }
        if (k > 0) {
          if (peek() != ',') fail("expected `,` or `]`");
          ++i_;
        }
        // The array form needs no check for missing fields afterwards, because it returns only
        // once all ten positions have been read.
        read_field(static_cast<Field>(k), r, required);
      }
      skip_ws();
      if (at_end()) fail("EOF while parsing a list");
      if (peek() != ']') fail("trailing characters");
      ++i_;
      return r;
    }
    if (peek() != '{') invalid_type("struct TaskResult");
    ++i_;
    // Marks known names even when their value is null, so "error" given twice as null is still a
    // duplicate. Unknown members are not tracked and may repeat.
    bool seen[10] = {};
    if (object_first()) {
      for (;;) {
        std::size_t key_at = i_;
        skip_ws();
        key_at = i_;
        std::string key = read_key();
        int field = -1;
        for (int k = 0; k < 10; ++k)
          if (field_names[k] == key) field = k;
        if (field < 0) {
          skip_value();
        } else {
          if (seen[field]) fail_at(key_at, fill("duplicate field `{}`", key));
          seen[field] = true;
          read_field(static_cast<Field>(field), r, required);
        }
        if (!object_next()) break;
      }
    }
    // When several required fields are absent, the first in this order is named.
    const char* missing = !required[0] ? "task_id" : !required[1] ? "state" : !required[2] ? "retries" : nullptr;
    // The closing brace has just been consumed on both ways out of the branch above, so one step
    // back points at it.
    if (missing) fail_at(i_ - 1, fill("missing field `{}`", missing));
    return r;
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  // Builds the value from the high digit down: 00e9 goes 0, 0, 14, then 14 * 16 + 9 = 233. Upper
  // and lower case digits are both taken.
  char32_t read_hex4() {
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) fail("EOF while parsing a string");
      char c = s_[i_];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) fail("invalid escape");
      v = v * 16 + static_cast<char32_t>(d);
      ++i_;
    }
    return v;
  }
  // The level counts the containers already around the new one, so the new one is at level + 1,
  // and a depth equal to the limit is still allowed.
  void enter(std::size_t level) {
    if (level + 1 > max_record_depth) fail("recursion limit exceeded");
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

// Indexes without a bounds check, so the state must be one of the enum's listed values.
std::string_view storage_name(TaskState s) noexcept { return state_names[static_cast<std::size_t>(s)]; }
std::string_view display_name(TaskState s) noexcept { return state_displays[static_cast<std::size_t>(s)]; }

// The names are plain capital letters, so they go between the quotes without escaping.
std::string task_state_to_json(TaskState s) {
  std::string out = "\"";
  out += storage_name(s);
  out += '"';
  return out;
}

TaskState task_state_from_json(std::string_view text) {
  Reader r(text);
  r.skip_ws();
  if (r.at_end()) r.fail("EOF while parsing a value");
  TaskState s = r.read_state();
  // Without this, text such as "RETRY" followed by a second value would be accepted.
  r.finish();
  return s;
}

TaskResult task_result_from_json(std::string_view text) {
  Reader r(text);
  r.skip_ws();
  if (r.at_end()) r.fail("EOF while parsing a value");
  char c = r.peek();
  // Refuses scalars before the record reader starts; read_record then handles the two container
  // forms.
  if (c != '[' && c != '{') r.invalid_type("struct TaskResult");
  TaskResult result = r.read_record();
  r.finish();
  return result;
}

}  // namespace vorka::queue

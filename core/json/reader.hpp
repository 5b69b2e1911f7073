// core/json/reader.hpp: the strict JSON reader.
//
//   json::JsonValue doc = json::parse_json(body);   // throws json::JsonError (core/json/errors.hpp)
//
// Accepts exactly one JSON value (RFC 8259) with optional space, tab, line feed and carriage
// return around it. Refuses everything else: comments, trailing commas, NaN and Infinity,
// leading zeros, a byte-order mark, control characters in strings, lone surrogates in \u
// escapes, and text that is not UTF-8 (checked first, over the whole input).
// Numbers: integers keep int64 or uint64 when they fit; every other number is the nearest
// binary64, and one beyond binary64's range is refused (the tree never holds NaN or infinity).
// Limits: nesting deeper than max_json_depth levels (or ReadOptions::max_depth) is refused
// before it is built; an input of 2^32 bytes or more is refused before anything is read.
// Threads: re-entrant, no shared state; any thread, no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/errors.hpp"
#include "core/json/value.hpp"

namespace vorka::json {

// Arrays and objects nested deeper than this are refused: the tree's own recursive walks
// (conversion, writing, destruction) then stay well inside a worker thread's stack.
inline constexpr std::size_t max_json_depth = 512;

// What a caller may tighten. The defaults are parse_json(text)'s.
struct ReadOptions {
  // Containers nested deeper than this fail with too_deep (the outermost one is level 1).
  std::size_t max_depth = max_json_depth;
  // false: the message stops after "at line L column C", for callers that embed the
  // description in a one-line text of their own.
  bool excerpt = true;
  // true: an integer beyond the 64-bit range (no fraction, no exponent) is kept exactly, as a
  // big_integer (JsonSink::big_integer), instead of the nearest float. Integers beyond the
  // float range are refused as out of range either way.
  bool big_integers = false;
};

JsonValue parse_json(std::string_view text);
JsonValue parse_json(std::string_view text, const ReadOptions& options);

// For building another tree without a JsonValue in between: the reader hands the document's
// values to a sink in reading order. A container is announced when it ends, with its member
// count: its members are the last `count` values (and, for an object, the last `count` keys)
// the sink was given. Strings and keys arrive decoded (valid UTF-8) as views that are valid
// only during the call: a string without escapes is a view of the input itself, so the sink
// copies each text once, into the place it keeps it.
class JsonSink {
 public:
  virtual ~JsonSink() = default;
  virtual void null() = 0;
  virtual void boolean(bool b) = 0;
  virtual void integer(std::int64_t i) = 0;
  virtual void unsigned_integer(std::uint64_t u) = 0;  // above int64's range
  virtual void floating(double d) = 0;                 // finite
  // Only with ReadOptions::big_integers: "-"? digits, beyond the 64-bit range. Returns whether
  // the sink kept it; when not, floating() gets the nearest float (by default).
  virtual bool big_integer(std::string_view) { return false; }
  virtual void string(std::string_view text) = 0;
  virtual void key(std::string_view text) = 0;
  virtual void end_array(std::size_t count) = 0;
  virtual void end_object(std::size_t count) = 0;

  // During a call: the byte offset just past what is being reported (the closing quote of a
  // string, the last digit, the closing bracket; for a key, the ':' after it). Record readers
  // use it to place their own faults ("missing field `x` at line L column C").
  std::size_t offset() const noexcept { return cursor_ ? static_cast<std::size_t>(*cursor_ - start_) : 0; }
  // Set by the reader before it reports anything.
  void bind_cursor(const char* const* cursor, const char* start) noexcept {
    cursor_ = cursor;
    start_ = start;
  }

 private:
  const char* const* cursor_ = nullptr;
  const char* start_ = nullptr;
};
// Same checks and errors as parse_json(text); on an error the sink holds a partial document.
void parse_json(std::string_view text, JsonSink& sink);
void parse_json(std::string_view text, JsonSink& sink, const ReadOptions& options);

// Line and column of a byte offset, counted as the reader's messages count them: lines from 1
// after each line feed, the column in bytes from the line's start.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) noexcept;

}  // namespace vorka::json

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
// Limits: nesting deeper than max_json_depth levels is refused before it is built; an input of
// 2^32 bytes or more is refused before anything is read.
// Threads: re-entrant, no shared state; any thread, no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/errors.hpp"
#include "core/json/value.hpp"

namespace vorka::json {

// Arrays and objects nested deeper than this are refused: the tree's own recursive walks
// (conversion, writing, destruction) then stay well inside a worker thread's stack.
inline constexpr std::size_t max_json_depth = 512;

JsonValue parse_json(std::string_view text);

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
  virtual void string(std::string_view text) = 0;
  virtual void key(std::string_view text) = 0;
  virtual void end_array(std::size_t count) = 0;
  virtual void end_object(std::size_t count) = 0;
};
// Same checks and errors as parse_json(text); on an error the sink holds a partial document.
// max_depth lowers the nesting limit for consumers with a smaller budget (never above
// max_json_depth); the too_deep text then names that limit.
void parse_json(std::string_view text, JsonSink& sink, std::size_t max_depth = max_json_depth);

}  // namespace vorka::json

// core/json/errors.hpp: the JSON reader's faults and their fixed descriptions.
//
// A JsonError is a vorka::Error of kind value (ValueError in Python). Its message is the fault's
// description followed by where it happened:
//   "<description> at line L column C\n\n\t<excerpt>\n\t<marker>\n"
// L counts line feeds before the fault plus one; C is the number of bytes between the last line
// feed (or the start) and the fault. The excerpt is the input from 8 bytes before to 8 bytes
// after the fault, widened to whole characters (invalid bytes shown as U+FFFD, so the message is
// always valid UTF-8); the marker line puts "^" under the fault. Only too_large has no location.
// A reader asked for no excerpt (ReadOptions::excerpt) stops after "column C".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace vorka::json {

enum class Errc : std::uint8_t {
  eof,
  expected_colon,
  expected_array_comma_or_end,
  expected_object_comma_or_end,
  invalid_literal,
  invalid_value,
  invalid_escape,
  invalid_number,
  number_out_of_range,
  invalid_unicode_code_point,
  invalid_surrogate,
  invalid_utf8,
  control_character,
  expected_key_or_end,
  trailing_comma,
  trailing_characters,
  too_deep,
  too_large,
  count_,
};

inline constexpr ErrorTable<Errc> json_errors{
    {Errc::eof, ErrorKind::value, "EOF while parsing"},
    {Errc::expected_colon, ErrorKind::value, "Expected this character to be a ':' while parsing"},
    {Errc::expected_array_comma_or_end, ErrorKind::value,
     "Expected this character to be either a ',' or a ']' while parsing"},
    {Errc::expected_object_comma_or_end, ErrorKind::value,
     "Expected this character to be either a ',' or a '}' while parsing"},
    {Errc::invalid_literal, ErrorKind::value, "Invalid literal (`true`, `false`, or a `null`) while parsing"},
    {Errc::invalid_value, ErrorKind::value, "Invalid JSON value"},
    {Errc::invalid_escape, ErrorKind::value, "Invalid escape chars"},
    {Errc::invalid_number, ErrorKind::value, "Invalid number"},
    {Errc::number_out_of_range, ErrorKind::value, "Number is bigger than the maximum value of its type"},
    {Errc::invalid_unicode_code_point, ErrorKind::value, "Invalid unicode code point"},
    {Errc::invalid_surrogate, ErrorKind::value, "Invalid surrogate Unicode code point"},
    {Errc::invalid_utf8, ErrorKind::value, "Invalid UTF-8 characters in json"},
    {Errc::control_character, ErrorKind::value, "Control character found while parsing a string"},
    {Errc::expected_key_or_end, ErrorKind::value, "Expected this character to be '\"' or '}'"},
    {Errc::trailing_comma, ErrorKind::value, "JSON has a comma after the last value in an array or object"},
    {Errc::trailing_characters, ErrorKind::value, "JSON has non-whitespace trailing characters after the value"},
    {Errc::too_deep, ErrorKind::value, "JSON nesting is deeper than {} levels"},
    {Errc::too_large, ErrorKind::value,
     "Only support JSON less than 2 GB, the input JSON is too large here, len is {}"},
};

class JsonError : public Error {
 public:
  JsonError(Errc code, std::size_t offset, std::string message)
      : Error(ErrorKind::value, std::move(message)), code_(code), offset_(offset) {}
  Errc code() const noexcept { return code_; }
  std::size_t offset() const noexcept { return offset_; }  // byte offset of the fault

 private:
  Errc code_;
  std::size_t offset_;
};

}  // namespace vorka::json

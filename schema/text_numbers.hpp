// schema/text_numbers.hpp: reading integers and floats from text with the standard grammars.
//
// Integers: optional "+" or "-", then ASCII digits only. Floats: optional sign, digits with an
// optional "." (a digit on at least one side), optional exponent; or inf, infinity, nan in any
// case. No spaces, underscores or hexadecimal. Out-of-range floats become infinities or zero.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorka::schema {

enum class IntTextError : std::uint8_t { none, empty, invalid_digit, too_large, too_small };

IntTextError parse_int_text(std::string_view text, std::int64_t& out);
std::optional<double> parse_float_text(std::string_view text);

}  // namespace vorka::schema

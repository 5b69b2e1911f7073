// core/text/number_text.hpp: the fixed text forms of numbers and quoted texts used in messages,
// debug texts, JSON Schema and coerced values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorka {

std::string int_text(std::int64_t v);

// Shortest digits that read back to v, always positional (1e21 is 1 and 21 zeros, 1e-7 is
// 0.0000001), no fraction when integral (5, -0); NaN, inf and -inf for the special values.
std::string float_plain_text(double v);

// Shortest digits; exponent form (1e16, 1.5e-7) from 1e16 up and below 0.0001, otherwise
// positional with at least one fractional digit (1.0, -0.0); NaN, inf, -inf.
std::string float_debug_text(double v);

// As Python's repr writes a float: shortest digits; exponent form with its sign and at least two
// exponent digits (1e+16, 1.5e-07, 5e-324) from 1e16 up and below 0.0001, otherwise positional
// with at least one fractional digit (1.0, -0.0); nan, inf, -inf.
std::string float_repr_text(double v);

// The text between double quotes; \" \\ \t \r \n \0 escaped, other non-printable characters
// as \u{hex}, bytes that are not UTF-8 as \xHH. Printable characters stay as they are;
// combining (grapheme-extending) marks too unless `marks` says to escape them.
enum class CombiningMarks : bool { keep, escape };
std::string quoted_text(std::string_view text, CombiningMarks marks = CombiningMarks::keep);

}  // namespace vorka

// util/human.hpp: short English texts for numbers, sizes and durations, and the number forms the
// progress bars share (grouped digits, compact durations, rates).
//
// Pure functions of their arguments: no Python, no shared state. Every double is handled,
// NaN and the infinities included, without an undefined float-to-integer cast: intcomma_f64
// writes them "NaN", "inf" and "-inf"; naturaldelta and naturaltime raise ValueError for them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorka::util {

std::string group_digits(std::string_view digits);  // "1234567" -> "1,234,567"
std::string intcomma(std::int64_t v);
std::string intcomma_f64(double v);
std::string non_finite_text(double v);  // "NaN", "inf" or "-inf"
std::string intword(std::int64_t v);
std::string ordinal(std::int64_t v);
std::string apnumber(std::int64_t v);
std::string naturalsize(std::uint64_t bytes, bool binary);
std::string naturaldelta(double seconds);
std::string naturaltime(double seconds);

// v with exactly one decimal, the nearest (ties to even on the exact binary value).
std::string one_decimal(double v);

// d truncated toward zero into [0, 2^64 - 1]; NaN and negatives give 0.
std::uint64_t saturating_u64(double d) noexcept;

// Compact duration: the largest unit U (y, w, d, h, m, s) with d + half the next smaller unit
// >= 1.5 U, the count rounded half away from zero and at least 2 unless in seconds ("89s", "2m").
std::string compact_duration(double seconds);

// A rate as "2,451.5/s": four decimals, trailing zeros and a bare point dropped, grouped.
std::string rate_text(double per_sec);

}  // namespace vorka::util

// schema/text_numbers.hpp: reading integers and floats from text with the standard grammars.
//
// Integers: optional "+" or "-", then ASCII digits only. Floats: optional sign, digits with an
// optional "." (a digit on at least one side), optional exponent; or inf, infinity, nan in any
// case. No spaces, underscores or hexadecimal. Out-of-range floats become infinities or zero.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace vorka::schema {

enum class IntTextError : std::uint8_t { none, empty, invalid_digit, too_large, too_small };

// Inline: it runs once per element of the commonest coercion, a list of numeric texts.
namespace digit_text {

constexpr std::uint64_t zeros8 = 0x3030303030303030u;  // eight '0' bytes

// The number of eight digit bytes (the first in the lowest byte); false when a byte is none.
inline bool eight_digits(std::uint64_t chunk, std::uint64_t& out) {
  // Each byte is 0x30..0x39: its high nibble is 3, and still 3 after adding 6 (no byte carries
  // into the next once the first test holds).
  if ((chunk & 0xF0F0F0F0F0F0F0F0u) != zeros8 || ((chunk + 0x0606060606060606u) & 0xF0F0F0F0F0F0F0F0u) != zeros8)
    return false;
  chunk = ((chunk & 0x0F0F0F0F0F0F0F0Fu) * 2561) >> 8;               // pairs
  chunk = ((chunk & 0x00FF00FF00FF00FFu) * 6553601) >> 16;           // fours
  out = ((chunk & 0x0000FFFF0000FFFFu) * 42949672960001u) >> 32;     // eight
  return true;
}

inline std::uint64_t load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline std::uint64_t load4(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The value of 1 to 16 digits, which always fits: the commonest texts, read without a loop by
// loads that overlap (only the text's own bytes are read), the bytes a load has in common with
// the one before it taken as leading zeros. Little-endian only.
inline bool short_digits(const char* p, std::size_t n, std::uint64_t& out) {
  static constexpr std::uint64_t pow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
  if (n < 4) {
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const unsigned digit = static_cast<unsigned char>(p[k]) - static_cast<unsigned>('0');
      if (digit > 9) return false;
      v = v * 10 + digit;
    }
    out = v;
    return true;
  }
  if (n <= 8) {
    // Bytes 0..n-1 are the text (the two loads agree where they overlap); shifted up so the
    // last digit is the highest byte, with '0' bytes below.
    const std::uint64_t text = load4(p) | load4(p + n - 4) << (8 * (n - 4));
    const unsigned pad = 8 * static_cast<unsigned>(8 - n);
    return eight_digits(text << pad | (zeros8 & ~(~std::uint64_t{0} << pad)), out);
  }
  // The first eight digits, then the last eight with the bytes the first already read as '0's.
  const unsigned shared = 8 * static_cast<unsigned>(16 - n);
  std::uint64_t high, low;
  if (!eight_digits(load8(p), high)) return false;
  const std::uint64_t shared_mask = ~(~std::uint64_t{0} << shared);
  if (!eight_digits((load8(p + n - 8) & ~shared_mask) | (zeros8 & shared_mask), low)) return false;
  out = high * pow10[n - 8] + low;
  return true;
}

}  // namespace digit_text

// The digits after the sign when there are more than sixteen (or the machine is big-endian).
IntTextError parse_long_int_text(std::string_view digits, bool negative, std::int64_t& out);

inline IntTextError parse_int_text(std::string_view text, std::int64_t& out) {
  if (text.empty()) return IntTextError::empty;
  bool negative = false;
  std::size_t i = 0;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return IntTextError::invalid_digit;
  if constexpr (std::endian::native == std::endian::little) {
    if (text.size() - i <= 16) {
      std::uint64_t magnitude = 0;
      if (!digit_text::short_digits(text.data() + i, text.size() - i, magnitude)) return IntTextError::invalid_digit;
      out = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
      return IntTextError::none;
    }
  }
  return parse_long_int_text(text.substr(i), negative, out);
}

std::optional<double> parse_float_text(std::string_view text);

}  // namespace vorka::schema

// schema/text_numbers.cpp: strict integer and float grammars; std::from_chars does the rounding.
#include "schema/text_numbers.hpp"

#include "core/ascii.hpp"

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

namespace vorka::schema {

IntTextError parse_long_int_text(std::string_view text, bool negative, std::int64_t& out) {
  // One pass: a bad character anywhere wins over a number too large, so the scan goes on
  // after the magnitude stops fitting. Up to 19 significant digits fit in 64 unsigned bits;
  // more may wrap, and are too large anyway.
  std::size_t i = 0;
  while (i < text.size() && text[i] == '0') ++i;  // leading zeros are not significant
  const std::size_t significant = text.size() - i;
  std::uint64_t magnitude = 0;
  std::size_t k = i;
  // Eight digits at a time, then four: all bytes are checked first, then combined pairwise by
  // multiplications (the first digit is in the lowest byte).
  for (; text.size() - k >= 8; k += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, text.data() + k, 8);
    if constexpr (std::endian::native == std::endian::big) chunk = __builtin_bswap64(chunk);
    if ((chunk & 0xF0F0F0F0F0F0F0F0u) != 0x3030303030303030u ||
        ((chunk + 0x0606060606060606u) & 0xF0F0F0F0F0F0F0F0u) != 0x3030303030303030u)
      return IntTextError::invalid_digit;
    chunk = ((chunk & 0x0F0F0F0F0F0F0F0Fu) * 2561) >> 8;         // pairs
    chunk = ((chunk & 0x00FF00FF00FF00FFu) * 6553601) >> 16;     // fours
    chunk = ((chunk & 0x0000FFFF0000FFFFu) * 42949672960001u) >> 32;  // eight
    magnitude = magnitude * 100000000u + chunk;
  }
  for (; text.size() - k >= 4; k += 4) {
    std::uint32_t chunk;
    std::memcpy(&chunk, text.data() + k, 4);
    if constexpr (std::endian::native == std::endian::big) chunk = __builtin_bswap32(chunk);
    // Each byte is 0x30..0x39: its high nibble is 3, and still 3 after adding 6 (no byte
    // carries into the next once the first test holds).
    if ((chunk & 0xF0F0F0F0u) != 0x30303030u || ((chunk + 0x06060606u) & 0xF0F0F0F0u) != 0x30303030u)
      return IntTextError::invalid_digit;
    std::uint32_t d = chunk - 0x30303030u;  // the digits, the first in the lowest byte
    d = d * 10 + (d >> 8);                  // bytes 0 and 2: the first and the second pair
    d = ((d & 0x00FF00FFu) * ((100u << 16) + 1)) >> 16;
    magnitude = magnitude * 10000 + d;
  }
  for (; k < text.size(); ++k) {
    unsigned digit = static_cast<unsigned char>(text[k]) - static_cast<unsigned>('0');
    if (digit > 9) return IntTextError::invalid_digit;
    magnitude = magnitude * 10 + digit;
  }
  // The most negative value has no positive twin: its magnitude is one more than the maximum.
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (significant > 19 || magnitude > max + (negative ? 1 : 0))
    return negative ? IntTextError::too_small : IntTextError::too_large;
  out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return IntTextError::none;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<double> parse_float_text(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  auto body = text.substr(i);
  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (ascii_iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // Check the grammar ourselves: from_chars alone would stop early instead of refusing.
  std::size_t k = 0, int_digits = 0, frac_digits = 0;
  while (k < body.size() && is_digit(body[k])) ++k, ++int_digits;
  if (k < body.size() && body[k] == '.') {
    ++k;
    while (k < body.size() && is_digit(body[k])) ++k, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  std::int64_t exponent = 0;  // saturates: only its sign matters once it is huge
  if (k < body.size() && (body[k] == 'e' || body[k] == 'E')) {
    ++k;
    bool exp_negative = false;
    if (k < body.size() && (body[k] == '+' || body[k] == '-')) exp_negative = body[k++] == '-';
    std::size_t exp_digits = 0;
    for (; k < body.size() && is_digit(body[k]); ++k, ++exp_digits)
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (body[k] - '0');
    if (exp_digits == 0) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (k != body.size()) return std::nullopt;

  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves v unset when the number overflows or underflows: tell which by the
    // decimal magnitude of the first non-zero digit.
    std::int64_t magnitude = 0;
    std::size_t first = body.find_first_not_of("0.");
    std::size_t point = int_digits;  // index of '.' (or the end of the integer digits)
    if (first < point)
      magnitude = static_cast<std::int64_t>(point - first) - 1;
    else
      magnitude = -static_cast<std::int64_t>(first - point);
    v = magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc{} || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

}  // namespace vorka::schema

// core/decimal.cpp: Decimal96 parsing and text.
#include "core/decimal.hpp"

#include <algorithm>

namespace vorka {

std::optional<Decimal96> Decimal96::make(bool negative, U128 coefficient, unsigned scale) noexcept {
  if (coefficient > max_coefficient || scale > max_scale) return std::nullopt;
  Decimal96 d;
  d.negative_ = negative && coefficient != 0;
  d.coefficient_ = coefficient;
  d.scale_ = static_cast<std::uint8_t>(scale);
  return d;
}

Decimal96::Parsed Decimal96::parse(std::string_view s) noexcept {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // Significant digits without leading zeros, and where the point stands among all digits. A
  // fixed buffer: parsing allocates nothing (it runs where a failure could not be thrown).
  constexpr std::size_t most_digits = 201;
  char digits[most_digits];
  std::size_t count = 0;
  bool seen_digit = false, seen_point = false;
  long long frac_digits = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      seen_digit = true;
      if (seen_point) ++frac_digits;
      if (count == 0 && c == '0') {
        if (!seen_point) continue;
        digits[count++] = c;  // zeros after the point are kept: they carry the scale
        continue;
      }
      if (count == most_digits) return "too many digits";
      digits[count++] = c;
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
  }
  if (!seen_digit) return "no digits";
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    if (i == s.size()) return "exponent without digits";
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      exponent = exponent * 10 + (s[i] - '0');
      if (exponent > 1000) return "exponent out of range";
    }
    if (eneg) exponent = -exponent;
  }
  if (i != s.size()) return "invalid character";
  // value = digits x 10^(exponent - frac_digits); leading zeros of digits are harmless.
  long long scale = frac_digits - exponent;
  // A negative scale's zeros are multiplied in after the digits.
  std::size_t zeros = 0;
  if (scale < 0) {
    if (std::all_of(digits, digits + count, [](char d) { return d == '0'; })) {
      digits[0] = '0';
      count = 1;
    } else {
      if (count + static_cast<std::size_t>(-scale) > 40) return "number exceeds 96 bits";
      zeros = static_cast<std::size_t>(-scale);
    }
    scale = 0;
  }
  // Trailing zeros past the largest scale carry no value.
  while (scale > static_cast<long long>(max_scale) && count > 0 && digits[count - 1] == '0') {
    --count;
    --scale;
  }
  if (scale > static_cast<long long>(max_scale)) return "scale exceeds 28";
  U128 c = 0;
  for (char d : std::string_view(digits, count)) {
    if (c > (max_coefficient - static_cast<unsigned>(d - '0')) / 10) return "number exceeds 96 bits";
    c = c * 10 + static_cast<unsigned>(d - '0');
  }
  for (; zeros > 0; --zeros) {
    if (c > max_coefficient / 10) return "number exceeds 96 bits";
    c *= 10;
  }
  auto v = make(negative, c, static_cast<unsigned>(scale));
  if (!v) return "number exceeds 96 bits";
  return *v;
}

std::string u128_text(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v) {
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::string Decimal96::text() const {
  std::string digits = u128_text(coefficient_);
  if (digits.size() <= scale_) digits.insert(0, scale_ + 1 - digits.size(), '0');
  std::string out = negative_ ? "-" : "";
  out.append(digits, 0, digits.size() - scale_);
  if (scale_) {
    out += '.';
    out.append(digits, digits.size() - scale_, scale_);
  }
  return out;
}

}  // namespace vorka

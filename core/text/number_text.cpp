// core/text/number_text.cpp: number and quoted-text forms built on std::to_chars.
#include "core/text/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/text/unicode.hpp"

#include <unicode/uchar.h>

namespace vorka {

std::string int_text(std::int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

namespace {

// v = sign d1.d2...dn x 10^exponent, with the fewest digits that read back to v.
struct ShortestDigits {
  // Taken from the sign character, so -0.0 counts as negative too.
  bool negative = false;
  // Without the point: 1250 is held as "125" with exponent 3.
  std::string digits;
  int exponent = 0;
};

// Splits the scientific form, to_chars without a precision giving the shortest digits. `v` must be
// finite: "nan" or "inf" has no 'e', and the substr below would throw. Callers therefore handle
// special values first.
ShortestDigits shortest_digits(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  ShortestDigits d;
  std::size_t i = 0;
  if (s[i] == '-') {
    d.negative = true;
    ++i;
  }
  for (; i < s.size() && s[i] != 'e'; ++i)
    if (s[i] != '.') d.digits.push_back(s[i]);
  // atoi reads the sign and leading zeros of "+03" or "-07"; the std::string supplies the
  // terminating null that `buf` lacks.
  d.exponent = std::atoi(std::string(s.substr(i + 1)).c_str());
  return d;
}

// Positional digits of d; fraction digits only when there are any.
std::string positional(const ShortestDigits& d) {
  std::string out = d.negative ? "-" : "";
  auto n = static_cast<int>(d.digits.size());
  if (d.exponent >= 0) {
    // All digits lie left of the point, and zeros fill the places up to it: 1e21 has one digit and
    // gets 21 zeros.
    if (n <= d.exponent + 1) {
      out += d.digits;
      out.append(static_cast<std::size_t>(d.exponent + 1 - n), '0');
    } else {
      // The integral part takes exponent + 1 digits: "125" with exponent 1 becomes 12.5.
      out.append(d.digits, 0, static_cast<std::size_t>(d.exponent + 1));
      out += '.';
      out.append(d.digits, static_cast<std::size_t>(d.exponent + 1));
    }
  } else {
    out += "0.";
    // Exponent -7 puts six zeros between the point and the first digit: 0.0000001.
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
  }
  return out;
}

// Null means finite, so callers can test and return in one step.
const char* special_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return nullptr;
}

}  // namespace

std::string float_plain_text(double v) {
  if (auto s = special_text(v)) return s;
  return positional(shortest_digits(v));
}

namespace {

// "d1.d2...dn" and "e": the exponent follows.
std::string mantissa_e(const ShortestDigits& d) {
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  // A single digit gets no point: 1e16, not 1.e16.
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += 'e';
  return out;
}

std::string with_fraction(const ShortestDigits& d) {
  auto out = positional(d);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

}  // namespace

std::string float_debug_text(double v) {
  if (auto s = special_text(v)) return s;
  auto d = shortest_digits(v);
  double mag = std::fabs(v);
  // Zero is below 1e-4 as well, so it is excluded here to come out as 0.0 or -0.0. to_string
  // writes a minus but no plus or padding.
  if (mag >= 1e16 || (mag != 0 && mag < 1e-4)) return mantissa_e(d) + std::to_string(d.exponent);
  return with_fraction(d);
}

std::string float_repr_text(double v) {
  // special_text is not used here because it spells this value "NaN".
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  auto d = shortest_digits(v);
  if (v == 0 || (d.exponent >= -4 && d.exponent < 16)) return with_fraction(d);
  std::string out = mantissa_e(d);
  out += d.exponent < 0 ? '-' : '+';
  int e = d.exponent < 0 ? -d.exponent : d.exponent;
  // Pads to two digits, as in 1.5e-07; three-digit exponents such as 324 stay whole.
  if (e < 10) out += '0';
  out += std::to_string(e);
  return out;
}

std::string quoted_text(std::string_view text, CombiningMarks marks) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // Decode one character only when its bytes are valid; otherwise show the byte.
    std::size_t len = 1;
    auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) {
      // The length comes from the lead byte alone. A stray continuation byte such as 0x80 gets 2
      // here and is then turned down by the validity check, as no valid sequence starts with it.
      len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      if (i + len > text.size() || !valid_utf8(text.substr(i, len))) {
        out += "\\x";
        out += hex[b >> 4];
        out += hex[b & 15];
        // Moves on by one byte, not len, so the bytes after a bad one get their own try: 0xE2
        // followed by "(" gives \xe2(.
        ++i;
        continue;
      }
    }
    std::size_t p = i;
    char32_t c = next_char(text, p);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_printable(c) &&
            !(marks == CombiningMarks::escape && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND))) {
          out.append(text.substr(i, len));
        } else {
          char buf[16];
          auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
          out += "\\u{";
          out.append(buf, r.ptr);
          out += '}';
        }
    }
    // The source advances by len; p only served next_char, which needs a position to move.
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace vorka

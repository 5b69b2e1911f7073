// frame/csv_classify.hpp: what a CSV field's own text makes of it: empty Null, Int, Float, Bool
// (true/false, any case), else Str (an integer past 64 bits too), appended to its column's builder. The column takes one kind
// as a whole afterwards (settle_column_kinds, frame/csv.hpp).
//
// Inline: it runs for every field a reader splits. Most texts are told from their first byte,
// the rest from their first sixteen bytes eight at a time (up to sixteen digits read eight at a
// time in three products, a short decimal as an exact quotient); only a field that may be some
// other number goes on to the full read.
// Threads: any; touches only the builder it is given.
// Errors: none; a field that is no number or word is a Str.
#pragma once

#include "core/ascii.hpp"
#include "frame/csv_split.hpp"

#include <fast_float/fast_float.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vorka::frame::csv_detail {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// inf, infinity or nan in any case (after a sign: "nan(x)" stays text).
inline bool float_word(std::string_view rest) {
  return ascii_iequals(rest, "inf") || ascii_iequals(rest, "infinity") || ascii_iequals(rest, "nan");
}

// Whether t spells an integer: a sign or none, then ASCII digits only. Such a field that is no
// Int passes 64 bits: it is kept as its text (settle_column_kinds makes it a Float beside Floats,
// and the column a text column otherwise), as a Float would round it.
inline bool integer_text(std::string_view t) {
  const std::size_t sign = !t.empty() && (t[0] == '-' || t[0] == '+');
  return t.size() > sign && std::all_of(t.begin() + static_cast<std::ptrdiff_t>(sign), t.end(), is_digit);
}

// Digits, '.', digits and nothing more from t[k] on ('.' at t[k], `magnitude` the value of the
// k - sign digits before it, nineteen at most and no overflow), nineteen digits at most, whose
// digits as an integer are at most 2^53: that integer and the power of ten (at most 10^19) are
// exact doubles, so their quotient is the correctly rounded value a full read gives. False (f
// untouched) for any other text.
[[gnu::always_inline]] inline bool decimal_quotient(std::string_view t, std::size_t sign, std::size_t k,
                                                    std::uint64_t magnitude, double& f) {
  std::size_t j = k + 1;
  std::uint64_t m = magnitude;
  for (const std::size_t safe = std::min(t.size(), j + 19 - (k - sign)); j < safe && is_digit(t[j]); ++j)
    m = 10 * m + static_cast<unsigned>(t[j] - '0');
  const std::size_t places = j - k - 1;
  if (j != t.size() || (k == sign && places == 0) || m > std::uint64_t{1} << 53) return false;
  static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,
                                      1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19};
  const double q = static_cast<double>(m) / powers[places];
  f = t[0] == '-' ? -q : q;
  return true;
}

// The number a field spells, an Int (sign, ASCII digits, 64 bits) or a Float (decimal, inf,
// infinity, nan in any case), appended, or an integer past 64 bits appended as its text; false
// for any other text (nothing appended).
[[gnu::always_inline]] inline bool read_number(ColumnBuilder& column, std::string_view t) {
  if (t.empty()) return false;
  const bool negative = t[0] == '-';
  const std::size_t sign = (negative || t[0] == '+') ? 1 : 0;
  // Sign and digits in one pass: an Int when all are digits and the value fits in 64 bits.
  std::size_t k = sign;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  // Nineteen digits always fit: only those after them are checked.
  for (const std::size_t safe = std::min(t.size(), sign + 19); k < safe && is_digit(t[k]); ++k)
    magnitude = 10 * magnitude + static_cast<unsigned>(t[k] - '0');
  for (; k < t.size() && is_digit(t[k]); ++k)
    overflow |= __builtin_mul_overflow(magnitude, 10u, &magnitude) ||
                __builtin_add_overflow(magnitude, static_cast<unsigned>(t[k] - '0'), &magnitude);
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (k == t.size() && k > sign) {
    if (overflow || magnitude > limit) column.push_text(t);
    else column.push_int(negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude));
    return true;
  }
  // Digits, '.', digits and nothing more, nineteen digits at most, whose digits as an integer
  // are at most 2^53: that integer and the power of ten (at most 10^19) are exact doubles, so
  // their quotient is the correctly rounded value a full read gives.
  if (double f; k < t.size() && t[k] == '.' && !overflow && k - sign <= 19 && decimal_quotient(t, sign, k, magnitude, f)) {
    column.push_float(f);
    return true;
  }
  // A decimal Float: digits with at most one '.', at least one digit, then an exponent with
  // digits or nothing ("1e", "1_000" and hex stay text). The reader's grammar is exactly that,
  // so the field is one when it reads to its end; a sign without a digit or '.' is a word.
  const char* begin = t.data() + (t[0] == '+' ? 1 : 0);
  const char* end = t.data() + t.size();
  const bool decimal = k < t.size() ? k > sign || t[k] == '.' : k > sign;
  if (!decimal && !float_word(t.substr(sign))) return false;
  // Digits go on only into '.' or an exponent: a date, a time or an id needs no float read.
  if (decimal && k < t.size() && t[k] != '.' && (t[k] | 0x20) != 'e') return false;
  double f = 0;
  // Out of range still stores infinity or zero, as a correctly rounded read gives.
  if (fast_float::from_chars(begin, end, f).ptr != end) return false;
  column.push_float(f);
  return true;
}

// The high bit of each byte of w that is an ASCII digit.
inline std::uint64_t digit_bytes(std::uint64_t w) {
  const std::uint64_t v = w & ~byte_highs;  // each byte below 0x80: the sums stay in it
  return (v + byte_ones * (0x80 - '0')) & ~(v + byte_ones * (0x80 - '9' - 1)) & ~w & byte_highs;
}

// A field's first eight bytes, or a shorter field's bytes after '0's (the last at the highest
// address), with no call to memcpy.
inline std::uint64_t head_bytes(std::string_view t) {
  const char* p = t.data();
  const std::size_t n = t.size();
  std::uint64_t w = byte_ones * '0';
  if (n >= 8) {
    std::memcpy(&w, p, 8);
  } else if constexpr (std::endian::native == std::endian::little) {
    const unsigned pad = 8 * static_cast<unsigned>(8 - n);  // bits of '0's in front, below 64
    w &= (std::uint64_t{1} << pad) - 1;
    if (n >= 4) {  // two loads of four, which may overlap
      std::uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      return w | std::uint64_t{a} << pad | std::uint64_t{b} << 32;
    }
    for (std::size_t i = 0; i < n; ++i) w |= std::uint64_t{static_cast<unsigned char>(p[i])} << (pad + 8 * i);
  } else {
    std::memcpy(reinterpret_cast<char*>(&w) + 8 - n, p, n);
  }
  return w;
}

// The value of eight ASCII digits, the first at the lowest address, in three products.
[[gnu::always_inline]] inline std::uint64_t eight_digits(std::uint64_t w) {
  w -= byte_ones * '0';  // the first digit in the lowest byte
  w = (w * 10 + (w >> 8)) & 0x00FF00FF00FF00FFull;
  w = (w * 100 + (w >> 16)) & 0x0000FFFF0000FFFFull;
  return (w * 10000 + (w >> 32)) & 0xFFFFFFFFull;
}

// The high bit of each byte of w that can be in a number: a digit, a sign, '.', 'e' or 'E'.
inline std::uint64_t number_bytes(std::uint64_t w) {
  return digit_bytes(w) | zero_bytes(w ^ (byte_ones * '+')) | zero_bytes(w ^ (byte_ones * '-')) |
         zero_bytes(w ^ (byte_ones * '.')) | zero_bytes((w | byte_ones * 0x20) ^ (byte_ones * 'e'));
}

// Appends a field to its column as its own text decides: empty Null, Int, Float, Bool
// (true/false, any case), else Str.
inline void push_field(ColumnBuilder& column, std::string_view t) {
  if (t.empty()) return column.push_null();
  // Numbers start with a digit, a sign, '.', inf or nan, and words with t or f: any other first
  // byte (most texts') makes a Str at once.
  static constexpr auto may_be_value = [] {
    std::array<bool, 256> yes{};
    for (unsigned char c : std::string_view("0123456789+-.iInNtTfF")) yes[c] = true;
    return yes;
  }();
  if (!may_be_value[static_cast<unsigned char>(t[0])]) return (void)column.push_text(t);
  // The first eight bytes, or a shorter field's bytes after '0's: no branch on each byte tells a
  // text from a number in most columns, and a short run of digits is read in three products.
  const std::uint64_t w = head_bytes(t);
  const std::uint64_t digits = digit_bytes(w);
  if constexpr (std::endian::native == std::endian::little) {
    if (digits == byte_highs && t.size() <= 8) return column.push_int(static_cast<std::int64_t>(eight_digits(w)));
  }
  // Up to sixteen bytes looked at (a date or a time as text shows itself in the second eight).
  std::uint64_t next = byte_ones * '0';
  if (t.size() > 8) std::memcpy(&next, t.data() + std::min<std::size_t>(t.size(), 16) - 8, 8);
  if constexpr (std::endian::native == std::endian::little) {
    // Nine to sixteen digits (an id, a time stamp): the last eight bytes, those they share with
    // the first eight made '0's, read the same way.
    if (digits == byte_highs && t.size() <= 16 && digit_bytes(next) == byte_highs) {
      static constexpr std::uint64_t powers[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
      const std::uint64_t shared = (std::uint64_t{1} << (8 * (16 - t.size()))) - 1;
      const std::uint64_t rest = (next & ~shared) | (byte_ones * '0' & shared);
      return column.push_int(static_cast<std::int64_t>(eight_digits(w) * powers[t.size() - 8] + eight_digits(rest)));
    }
  }
  if ((number_bytes(w) & number_bytes(next)) != byte_highs) {
    // A byte no number has: Str, but for inf, infinity or nan after a sign, and true or false
    // (any case).
    const std::size_t sign = t[0] == '+' || t[0] == '-';
    if (t.size() > 9 || t.size() == sign) return (void)column.push_text(t);
    switch (t[sign] | 0x20) {
      case 'i': case 'n': case 't': case 'f': break;
      default: column.push_text(t); return;
    }
  }
  if (read_number(column, t)) return;
  if (t.size() <= 5) {
    const bool yes = ascii_iequals(t, "true");
    if (yes || ascii_iequals(t, "false")) return column.push_bool(yes);
  }
  column.push_text(t);
}

// A field of a column that is Floats so far (FieldMode::floating): a number goes in as a Float at
// once, as the column as a whole would make it (an Int i as double(i), which is the correctly
// rounded value the full read gives, an integer past 64 bits that value too), in one read of its
// text, a '-' before it included. What that read's grammar and push_field's do not agree on goes
// to push_field: a '+' before another sign, NaN ("nan(x)" is text) and a zero with a sign ("-0" is
// the Int 0, read 0.0).
inline void push_float_field(ColumnBuilder& column, std::string_view t) {
  if (t.empty()) return column.push_null();
  // A short decimal (most Floats written with a few places) as the field rule reads it.
  const std::size_t sign = t[0] == '-' || t[0] == '+';
  std::size_t k = sign;
  std::uint64_t magnitude = 0;
  for (const std::size_t safe = std::min(t.size(), sign + 19); k < safe && is_digit(t[k]); ++k)
    magnitude = 10 * magnitude + static_cast<unsigned>(t[k] - '0');
  if (double f; k < t.size() && t[k] == '.' && decimal_quotient(t, sign, k, magnitude, f)) return column.push_float(f);
  const std::size_t plus = t[0] == '+';
  const char* const end = t.data() + t.size();
  double f = 0;
  if (t.size() > plus && (plus == 0 || (t[1] != '+' && t[1] != '-')) &&
      fast_float::from_chars(t.data() + plus, end, f).ptr == end && f == f && (f != 0 || !std::signbit(f)))
    return column.push_float(f);
  push_field(column, t);
}

// A field of a column that is Ints so far (FieldMode::integer): a '-' or none and one to sixteen
// digits read eight at a time, as push_field reads them unsigned; anything else by push_field.
inline void push_int_field(ColumnBuilder& column, std::string_view t) {
  const std::size_t minus = !t.empty() && t[0] == '-';
  const std::string_view d = t.substr(minus);
  if constexpr (std::endian::native == std::endian::little) {
    if (!d.empty() && d.size() <= 16) {
      const std::uint64_t w = head_bytes(d);
      std::uint64_t v = 0;
      bool digits = digit_bytes(w) == byte_highs;
      if (digits && d.size() <= 8) {
        v = eight_digits(w);
      } else if (digits) {
        std::uint64_t next;
        std::memcpy(&next, d.data() + d.size() - 8, 8);
        // The last eight bytes, those they share with the first eight made '0's.
        const std::uint64_t shared = (std::uint64_t{1} << (8 * (16 - d.size()))) - 1;
        const std::uint64_t rest = (next & ~shared) | (byte_ones * '0' & shared);
        digits = digit_bytes(next) == byte_highs;
        static constexpr std::uint64_t powers[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
        v = eight_digits(w) * powers[d.size() - 8] + eight_digits(rest);
      }
      if (digits) return column.push_int(minus ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v));
    }
  }
  push_field(column, t);
}

// A field of a column that is Bools so far (FieldMode::boolean): true or false in any case at
// once, anything else by push_field.
inline void push_bool_field(ColumnBuilder& column, std::string_view t) {
  if (t.size() == 4 && ascii_iequals(t, "true")) return column.push_bool(true);
  if (t.size() == 5 && ascii_iequals(t, "false")) return column.push_bool(false);
  push_field(column, t);
}

// A field as its column's mode takes it: by its own text, as a text (empty Null), or not at all.
inline void push_field_as(ColumnBuilder& column, std::string_view t, FieldMode mode) {
  if (mode == FieldMode::infer) return push_field(column, t);
  if (mode == FieldMode::integer) return push_int_field(column, t);
  if (mode == FieldMode::floating) return push_float_field(column, t);
  if (mode == FieldMode::boolean) return push_bool_field(column, t);
  if (mode == FieldMode::skip) return;
  if (t.empty()) return column.push_null();
  column.push_text(t);
}

}  // namespace vorka::frame::csv_detail

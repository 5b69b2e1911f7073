// core/decimal.hpp: Decimal96, a decimal number with a sign, a 96-bit unsigned coefficient and a
// scale of 0 to 28 (value = coefficient x 10^-scale), read from and written as decimal text.
//
//   auto d = Decimal96::parse("-12.50");        // coefficient 1250, scale 2, negative
//   if (!d) report(d.error());                  // "number exceeds 96 bits" ...
//   std::string text = d->text();               // "-12.50": the scale's digits are kept
//
// Used by the KV client (decimals on the wire) and by PostgreSQL NUMERIC values, which fall back
// to their exact text when they do not fit.
// Threads: a plain value; every function is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorka {

class Decimal96 {
 public:
  static constexpr unsigned max_scale = 28;
  using U128 = unsigned __int128;
  static constexpr U128 max_coefficient = (U128{1} << 96) - 1;

  // Result of parse: the number, or why the text is refused.
  class Parsed;

  Decimal96() = default;
  // Throws nothing: coefficient must be <= max_coefficient and scale <= max_scale (checked by
  // the factory below, which returns nullopt otherwise).
  static std::optional<Decimal96> make(bool negative, U128 coefficient, unsigned scale) noexcept;

  // Text: optional sign, digits with an optional "." (digits on at least one side), optional
  // exponent "e"/"E" with an optional sign. Surplus fraction digits beyond scale 28 are refused
  // unless they are zeros; no rounding happens, so a parsed number is always exact.
  static Parsed parse(std::string_view text) noexcept;

  bool negative() const noexcept { return negative_; }
  U128 coefficient() const noexcept { return coefficient_; }
  unsigned scale() const noexcept { return scale_; }
  bool is_zero() const noexcept { return coefficient_ == 0; }

  // "-" for negative non-zero values, the integer digits, "." and exactly scale digits.
  std::string text() const;

  friend bool operator==(const Decimal96&, const Decimal96&) = default;

 private:
  bool negative_ = false;
  U128 coefficient_ = 0;
  std::uint8_t scale_ = 0;
};

class Decimal96::Parsed {
 public:
  Parsed(Decimal96 v) : value_(v) {}                 // NOLINT: implicit on purpose
  Parsed(const char* error) : error_(error) {}       // NOLINT
  explicit operator bool() const noexcept { return value_.has_value(); }
  const Decimal96& operator*() const { return *value_; }
  const Decimal96* operator->() const { return &*value_; }
  const char* error() const noexcept { return error_; }

 private:
  std::optional<Decimal96> value_;
  const char* error_ = nullptr;
};

// Decimal digits of a 128-bit unsigned value.
std::string u128_text(unsigned __int128 v);

}  // namespace vorka

// core/uuid.hpp: UUIDs as 16 bytes, their text forms, and the process's version-7 generator.
//
//   Uuid id = new_uuid_v7();                     // time-ordered, monotonic within the process
//   std::string text = id.to_string();           // "0190a6b2-...": hyphenated, lower case
//   UuidParse p = parse_uuid("urn:uuid:...");    // p.error holds the reason when p.ok() is false
//
// Parsing accepts four forms: 32 hex digits; 8-4-4-4-12 with hyphens; that form in braces; and
// that form after "urn:uuid:". Hex digits may be either case. A refusal carries one reason text
// (invalid character, group count, group length, simple-form length).
// Threads: parsing and printing are pure; the generator is shared under a lock and rebuilt by a
// forked child, so a parent and its child never hand out the same id.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorka {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  std::string to_string() const;  // 36 characters, lower case
  unsigned version() const noexcept { return bytes[6] >> 4; }
  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

struct UuidParse {
  Uuid value;
  std::string error;  // empty on success
  bool ok() const noexcept { return error.empty(); }
};
UuidParse parse_uuid(std::string_view text);

// Whether text is the hyphenated 8-4-4-4-12 form, hex digits of either case, of an RFC 9562
// UUID: a version of 1 to 8 with the RFC variant (10xx), or the nil or the max UUID. The one
// rule for a UUID format check (version 1 from uuid1(), 4, 7 as this library makes them).
// Inline: the validator runs it per value, and its users need not link the generator.
constexpr bool is_rfc9562_text(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  bool all_zero = true, all_f = true;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
      continue;
    }
    const bool digit = c >= '0' && c <= '9', lower = c >= 'a' && c <= 'f', upper = c >= 'A' && c <= 'F';
    if (!digit && !lower && !upper) return false;
    all_zero = all_zero && c == '0';
    all_f = all_f && (c == 'f' || c == 'F');
  }
  if (all_zero || all_f) return true;
  const char version = text[14], variant = text[19];
  return version >= '1' && version <= '8' &&
         (variant == '8' || variant == '9' || variant == 'a' || variant == 'b' || variant == 'A' || variant == 'B');
}

// RFC 9562 version 7: 48 bits of Unix milliseconds, then a 12-bit sequence that counts up
// within one millisecond (a clock that steps back keeps the last millisecond), then 62 random
// bits.
Uuid new_uuid_v7();

}  // namespace vorka

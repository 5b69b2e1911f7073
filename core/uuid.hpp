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

// RFC 9562 version 7: 48 bits of Unix milliseconds, then a 12-bit sequence that counts up
// within one millisecond (a clock that steps back keeps the last millisecond), then 62 random
// bits.
Uuid new_uuid_v7();

}  // namespace vorka

// core/uuid.cpp: UUID text forms and the version-7 generator.
#include "core/uuid.hpp"

#include "core/error.hpp"
#include "core/process_local.hpp"

#include <chrono>
#include <mutex>
#include <random>

namespace vorka {
namespace {

// Turns UUIDs into text and back, and makes time-ordered version-7 ones. Parsing strips an
// optional wrapper, checks the characters, then the length or the hyphen groups, and gathers the
// hex digits before it fills the bytes; the first check that fails sets the error and returns. The
// generator keeps the last millisecond and a sequence under a mutex and writes both ahead of the
// random bits, so that a later id sorts after an earlier one.
constexpr char hex_digits[] = "0123456789abcdef";

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters are named as written; a byte that starts a multi-byte character is shown whole.
std::string char_at(std::string_view s, std::size_t i) {
  auto lead = static_cast<unsigned char>(s[i]);
  // A stray continuation byte (0x80 to 0xBF) counts as one byte; substr stops at the end of s if
  // the character is cut short.
  std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return std::string(s.substr(i, n));
}

}  // namespace

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex_digits[bytes[i] >> 4]);
    out.push_back(hex_digits[bytes[i] & 15]);
  }
  return out;
}

UuidParse parse_uuid(std::string_view text) {
  UuidParse r;
  std::string_view s = text;
  std::size_t offset = 0;  // where s starts inside text, for positions in messages
  constexpr std::string_view urn = "urn:uuid:";
  // 45 is the 9-character prefix plus the 36-character hyphenated form. At another length the
  // prefix stays, and its 'u' is then reported as an invalid character.
  if (s.size() == 45 && s.starts_with(urn)) {
    s.remove_prefix(urn.size());
    offset = urn.size();
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
    offset = 1;
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (hex_value(s[i]) < 0 && s[i] != '-') {
      r.error = fill("invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
                     "found `{}` at {}",
                     char_at(s, i), offset + i + 1);
      return r;
    }
  }
  std::string digits;
  digits.reserve(32);
  if (s.find('-') == std::string_view::npos) {
    if (s.size() != 32) {
      r.error = fill("invalid length: expected length 32 for simple format, found {}", s.size());
      return r;
    }
    digits = s;
  } else {
    constexpr std::size_t group_len[5] = {8, 4, 4, 4, 12};
    std::size_t groups = 1;
    for (char c : s) groups += c == '-';
    if (groups != 5) {
      r.error = fill("invalid group count: expected 5, found {}", groups);
      return r;
    }
    std::size_t g = 0, start = 0;
    // The extra round at i == s.size() closes the last group, which no hyphen follows. The count
    // of five was checked above, so g stays within group_len.
    for (std::size_t i = 0; i <= s.size(); ++i) {
      if (i < s.size() && s[i] != '-') continue;
      if (i - start != group_len[g]) {
        r.error = fill("invalid group length in group {}: expected {}, found {}", g, group_len[g], i - start);
        return r;
      }
      digits.append(s.substr(start, i - start));
      ++g;
      start = i + 1;
    }
  }
  if (digits.size() != 32) {
    r.error = "failed to parse a UUID";
    return r;
  }
  for (std::size_t i = 0; i < 16; ++i)
    r.value.bytes[i] = static_cast<std::uint8_t>(hex_value(digits[2 * i]) << 4 | hex_value(digits[2 * i + 1]));
  return r;
}

namespace {

struct V7Generator {
  std::mutex mu;
  std::mt19937_64 random{std::random_device{}()};
  std::uint64_t last_ms = 0;
  std::uint16_t sequence = 0;  // 12 bits used

  Uuid next() {
    // Read before the lock, so a thread that waited may bring an older time than last_ms; it is
    // then handled like the same millisecond.
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    std::lock_guard lock(mu);
    if (ms > last_ms) {
      last_ms = ms;
      // A random start within the lower half leaves room to count up inside the millisecond.
      sequence = static_cast<std::uint16_t>(random() & 0x7FF);
    } else if (++sequence > 0xFFF) {
      ++last_ms;  // the sequence ran out: borrow the next millisecond, still ordered
      sequence = static_cast<std::uint16_t>(random() & 0x7FF);
    }
    std::uint64_t tail = random();
    Uuid id;
    // Big-endian, so that comparing bytes compares times: i = 0 takes bits 40 to 47, i = 5 the
    // lowest eight.
    for (int i = 0; i < 6; ++i) id.bytes[i] = static_cast<std::uint8_t>(last_ms >> (40 - 8 * i));
    // Version 7 in the high half, the sequence's top four bits in the low: 0xABC gives 0x7A here
    // and 0xBC in the next byte.
    id.bytes[6] = static_cast<std::uint8_t>(0x70 | (sequence >> 8));
    id.bytes[7] = static_cast<std::uint8_t>(sequence & 0xFF);
    for (int i = 0; i < 8; ++i) id.bytes[8 + i] = static_cast<std::uint8_t>(tail >> (56 - 8 * i));
    id.bytes[8] = static_cast<std::uint8_t>(0x80 | (id.bytes[8] & 0x3F));  // RFC 9562 variant
    return id;
  }
};

}  // namespace

Uuid new_uuid_v7() {
  static ProcessLocal<V7Generator> generator{[] { return new V7Generator(); }};
  return generator.get().next();
}

}  // namespace vorka

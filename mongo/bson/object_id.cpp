// mongo/bson/object_id.cpp: ObjectId text forms.
#include "mongo/bson/object_id.hpp"

#include "core/error.hpp"

#include <bson/bson.h>

#include <cstring>

namespace vorka::mongo {

namespace {
// The value 0 to 15 of a digit in either case, or -1, which callers test for before combining
// digits.
int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr char digits[] = "0123456789abcdef";
}  // namespace

std::string ObjectId::hex() const {
  std::string out(24, '0');
  for (std::size_t i = 0; i < 12; ++i) {
    // The high four bits come first: byte 0xAF gives 'a' from 10, then 'f' from 15.
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

// Precondition: twelve holds at least 12 bytes. The length is not checked here.
ObjectId ObjectId::from_bytes(std::string_view twelve) noexcept {
  ObjectId id;
  std::memcpy(id.bytes.data(), twelve.data(), 12);
  return id;
}

ObjectId ObjectId::generate() {
  bson_oid_t oid;
  // A null context makes libbson use its default one.
  bson_oid_init(&oid, nullptr);
  ObjectId id;
  std::memcpy(id.bytes.data(), oid.bytes, 12);
  return id;
}

std::size_t ObjectIdHash::operator()(const ObjectId& id) const noexcept {
  std::uint64_t a;
  std::uint32_t b;
  // The 12 bytes are read as 8 and 4 through memcpy, since the array has no alignment guarantee
  // for wider integers. The multiplications spread the bits of both parts over the whole result.
  std::memcpy(&a, id.bytes.data(), 8);
  std::memcpy(&b, id.bytes.data() + 8, 4);
  return static_cast<std::size_t>((a ^ (std::uint64_t{b} * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull);
}

bool object_id_from_hex(std::string_view text, ObjectId& out) noexcept {
  if (text.size() != 24) return false;
  for (std::size_t i = 0; i < 12; ++i) {
    int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // "4f" gives 4 << 4 | 15, which is 79. A bad digit later in the text returns false with the
    // earlier bytes of out already overwritten.
    out.bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

std::variant<ObjectId, std::string> object_id_parse_hex(std::string_view text) {
  auto quoted = [&] { return "\"" + std::string(text) + "\""; };
  auto length_error = [&] {
    return fill("provided hex string representation must be exactly 12 bytes, instead got: {}, length {}", quoted(),
                text.size());
  };
  // The order of checks decides the message: "abc" is reported for its odd length, "zz" for the
  // character at index 0, and "ab" passes both checks and fails on length at the end.
  if (text.size() % 2 != 0) return length_error();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hex_digit(text[i]) < 0) {
      // The character as text: a whole UTF-8 sequence when it starts one.
      std::size_t len = 1;
      auto lead = static_cast<unsigned char>(text[i]);
      if (lead >= 0xF0) len = 4;
      else if (lead >= 0xE0) len = 3;
      else if (lead >= 0xC0) len = 2;
      // A sequence cut off by the end of the text is shortened to the bytes that are there.
      len = std::min(len, text.size() - i);
      return fill("invalid character '{}' was found at index {} in the provided hex string: {}", text.substr(i, len), i,
                  quoted());
    }
  }
  ObjectId id;
  if (!object_id_from_hex(text, id)) return length_error();
  return id;
}

}  // namespace vorka::mongo

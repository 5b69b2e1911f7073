// mongo/bson/object_id.hpp: the 12-byte ObjectId, its hexadecimal text both ways.
//
// Ids compare, sort and hash by their bytes, first byte most significant.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace vorka::mongo {

struct ObjectId {
  std::array<unsigned char, 12> bytes{};
  auto operator<=>(const ObjectId&) const = default;
  std::string hex() const;  // 24 lowercase digits
  static ObjectId from_bytes(std::string_view twelve) noexcept;
  static ObjectId generate();  // a fresh id from the driver's generator
};

struct ObjectIdHash {
  std::size_t operator()(const ObjectId& id) const noexcept;
};

// The id that text spells in hexadecimal (either case), or the reason it spells none:
// "provided hex string representation must be exactly 12 bytes, instead got: \"{}\", length {}"
// or "invalid character '{}' was found at index {} in the provided hex string: \"{}\"".
std::variant<ObjectId, std::string> object_id_parse_hex(std::string_view text);

// Just the yes/no of object_id_parse_hex, without building a message.
bool object_id_from_hex(std::string_view text, ObjectId& out) noexcept;

}  // namespace vorka::mongo

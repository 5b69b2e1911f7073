// mongo/bson/types.hpp: BSON element kinds and the little-endian reads and writes of their payloads.
//
// Documents are kept as their wire bytes (std::string): the length prefix, the elements, the
// closing zero. Nothing here touches Python or the driver.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vorka::mongo {

enum class BsonType : std::uint8_t {
  double_ = 0x01,
  string = 0x02,
  document = 0x03,
  array = 0x04,
  binary = 0x05,
  undefined = 0x06,
  object_id = 0x07,
  boolean = 0x08,
  date_time = 0x09,
  null = 0x0A,
  regex = 0x0B,
  db_pointer = 0x0C,
  code = 0x0D,
  symbol = 0x0E,
  code_with_scope = 0x0F,
  int32 = 0x10,
  timestamp = 0x11,
  int64 = 0x12,
  decimal128 = 0x13,
  min_key = 0xFF,
  max_key = 0x7F,
};

// One value without its key: the kind and the payload bytes exactly as they stand in a document.
struct BsonValue {
  BsonType type = BsonType::null;
  std::string payload;
};

inline std::int32_t read_i32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return static_cast<std::int32_t>(v);
}
inline std::int64_t read_i64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return static_cast<std::int64_t>(v);
}
inline std::uint32_t read_u32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline double read_f64(const char* p) {
  double v;
  std::memcpy(&v, p, 8);
  return v;
}

inline void put_i32(std::string& out, std::int32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}
inline void put_i64(std::string& out, std::int64_t v) {
  char b[8];
  std::memcpy(b, &v, 8);
  out.append(b, 8);
}
inline void put_f64(std::string& out, double v) {
  char b[8];
  std::memcpy(b, &v, 8);
  out.append(b, 8);
}

// The empty document's five bytes.
inline std::string empty_document() { return std::string("\x05\x00\x00\x00\x00", 5); }

}  // namespace vorka::mongo

// mongo/bson/writer.hpp: BSON written straight into one byte string.
//
//   BsonWriter w;                       // the top-level document is open
//   w.int64("age", 30);
//   auto at = w.open(BsonType::document, "name");
//   w.string("first", "Ada");
//   w.close(at);
//   std::string doc = std::move(w).finish();
//
// Keys are written as given: the caller refuses a key holding NUL before it gets here (a NUL
// would end the key early and splice the rest into the document).
// Limits: a document over 2^31 - 1 bytes cannot be framed; close() throws ValueError.
#pragma once

#include "mongo/bson/types.hpp"

#include <cstddef>

namespace vorka::mongo {

class BsonWriter {
 public:
  BsonWriter() { buf_.append(4, '\0'); }

  void key(BsonType type, std::string_view key) {
    buf_.push_back(static_cast<char>(type));
    buf_.append(key);
    buf_.push_back('\0');
  }
  // Opens an embedded document or array under key; close() with the returned mark.
  std::size_t open(BsonType type, std::string_view k) {
    key(type, k);
    std::size_t at = buf_.size();
    buf_.append(4, '\0');
    return at;
  }
  void close(std::size_t at);

  void null(std::string_view k) { key(BsonType::null, k); }
  void boolean(std::string_view k, bool v) {
    key(BsonType::boolean, k);
    buf_.push_back(v ? '\1' : '\0');
  }
  void int32(std::string_view k, std::int32_t v) {
    key(BsonType::int32, k);
    put_i32(buf_, v);
  }
  void int64(std::string_view k, std::int64_t v) {
    key(BsonType::int64, k);
    put_i64(buf_, v);
  }
  void double_(std::string_view k, double v) {
    key(BsonType::double_, k);
    put_f64(buf_, v);
  }
  void date_time(std::string_view k, std::int64_t ms) {
    key(BsonType::date_time, k);
    put_i64(buf_, ms);
  }
  void string(std::string_view k, std::string_view v);
  void binary(std::string_view k, std::uint8_t subtype, std::string_view data);
  void object_id(std::string_view k, const unsigned char (&bytes)[12]) {
    key(BsonType::object_id, k);
    buf_.append(reinterpret_cast<const char*>(bytes), 12);
  }
  void decimal128(std::string_view k, const unsigned char (&bytes)[16]) {
    key(BsonType::decimal128, k);
    buf_.append(reinterpret_cast<const char*>(bytes), 16);
  }
  // A value kept elsewhere (a query value, a copied element).
  void value(std::string_view k, const BsonValue& v) { raw(k, v.type, v.payload); }
  void raw(std::string_view k, BsonType type, std::string_view payload) {
    key(type, k);
    buf_.append(payload);
  }
  // A whole document's bytes as an embedded document or array.
  void embed(std::string_view k, BsonType type, std::string_view document) { raw(k, type, document); }

  std::size_t size() const noexcept { return buf_.size(); }
  std::string& bytes() noexcept { return buf_; }
  std::string finish() &&;  // closes the top-level document

 private:
  std::string buf_;
};

// Array keys "0", "1", ...: the text of i into a small buffer; returns the view.
std::string_view index_key(std::size_t i, char (&buf)[24]);

}  // namespace vorka::mongo

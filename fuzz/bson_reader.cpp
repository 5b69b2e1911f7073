// fuzz/bson_reader.cpp: libFuzzer target for BSON from outside.
//
// Input: one document's bytes. The walk has the shape of the BSON-to-Python conversion (every
// container entered, every payload read with the accessors the conversion uses, a depth limit
// in place of the interpreter's), then the operator walk, equality against itself, link ids and
// the debug renderer.
// Properties: no crash, no read out of bounds, no hang. (Self-equality is no property: a document
// with a repeated key is unequal to itself, as equality goes by key.)
#include <cstdint>
#include <string>
#include <string_view>

#include "mongo/bson/debug_text.hpp"
#include "mongo/bson/object_id.hpp"
#include "mongo/bson/reader.hpp"
#include "mongo/bson/value_eq.hpp"
#include "mongo/link.hpp"
#include "mongo/query/safety.hpp"

#include <bson/bson.h>

using namespace vorka::mongo;

namespace {

constexpr int depth_limit = 200;  // the interpreter's recursion limit stands in for this

std::size_t sink = 0;  // keeps the reads observable

// false when the walk met corrupt bytes or the depth limit.
bool walk(std::string_view doc, int depth) {
  if (depth > depth_limit) return false;
  BsonIter it(doc);
  BsonElement e;
  while (it.next(e)) {
    sink += e.key.size();
    extract_link_id(e.type, e.payload);
    switch (e.type) {
      case BsonType::document:
      case BsonType::array:
        if (!walk(e.payload, depth + 1)) return false;
        break;
      case BsonType::string:
      case BsonType::code:
      case BsonType::symbol: sink += string_payload(e.payload).size(); break;
      case BsonType::binary: sink += binary_payload(e.payload).data.size(); break;
      case BsonType::regex: {
        auto r = regex_payload(e.payload);
        sink += r.pattern.size() + r.options.size();
        break;
      }
      case BsonType::db_pointer: sink += ObjectId::from_bytes(db_pointer_payload(e.payload).oid).hex().size(); break;
      case BsonType::code_with_scope: {
        auto c = code_with_scope_payload(e.payload);
        sink += c.code.size();
        if (!walk(c.scope, depth + 1)) return false;
        break;
      }
      case BsonType::object_id: sink += ObjectId::from_bytes(e.payload).hex().size(); break;
      case BsonType::decimal128: {
        bson_decimal128_t d;
        std::memcpy(&d.low, e.payload.data(), 8);
        std::memcpy(&d.high, e.payload.data() + 8, 8);
        char text[BSON_DECIMAL128_STRING];
        bson_decimal128_to_string(&d, text);
        sink += std::strlen(text);
        break;
      }
      default: sink += e.payload.size(); break;
    }
  }
  return !it.corrupt();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  walk(doc, 0);
  find_operator_key(doc, dangerous_operators);
  // Equality needs no clean input: against itself, and against its own first element's value.
  sink += bson_value_eq(BsonType::document, doc, BsonType::document, doc);
  BsonIter it(doc);
  BsonElement e;
  if (it.next(e)) sink += bson_value_eq(BsonType::document, doc, e.type, e.payload);
  if (framed_document(doc)) sink += debug_document(doc).size();
  return 0;
}

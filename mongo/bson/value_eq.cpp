// mongo/bson/value_eq.cpp: bson_value_eq.
#include "mongo/bson/value_eq.hpp"

#include "mongo/bson/reader.hpp"

#include <string>
#include <vector>

namespace vorka::mongo {

namespace {

bool document_eq(std::string_view a, std::string_view b, int depth) {
  if (depth >= value_eq_depth_limit) return false;
  std::vector<BsonElement> left, right;
  BsonIter ia(a), ib(b);
  BsonElement e;
  while (ia.next(e)) left.push_back(e);
  while (ib.next(e)) right.push_back(e);
  if (ia.corrupt() || ib.corrupt() || left.size() != right.size()) return false;
  for (const auto& l : left) {
    const BsonElement* match = nullptr;
    for (const auto& r : right)
      if (r.key == l.key) {
        match = &r;
        break;
      }
    if (!match || !bson_value_eq(l.type, l.payload, match->type, match->payload, depth + 1)) return false;
  }
  return true;
}

bool array_eq(std::string_view a, std::string_view b, int depth) {
  if (depth >= value_eq_depth_limit) return false;
  BsonIter ia(a), ib(b);
  BsonElement x, y;
  for (;;) {
    bool more_a = ia.next(x), more_b = ib.next(y);
    if (!more_a || !more_b) return more_a == more_b && !ia.corrupt() && !ib.corrupt();
    if (!bson_value_eq(x.type, x.payload, y.type, y.payload, depth + 1)) return false;
  }
}

}  // namespace

bool bson_value_eq(BsonType ta, std::string_view a, BsonType tb, std::string_view b, int depth) {
  if (ta != tb) return false;
  switch (ta) {
    case BsonType::double_: return read_f64(a.data()) == read_f64(b.data());
    case BsonType::document: return document_eq(a, b, depth);
    case BsonType::array: return array_eq(a, b, depth);
    case BsonType::null:
    case BsonType::undefined:
    case BsonType::min_key:
    case BsonType::max_key: return true;
    case BsonType::code_with_scope: {
      auto ca = code_with_scope_payload(a), cb = code_with_scope_payload(b);
      return ca.code == cb.code && document_eq(ca.scope, cb.scope, depth);
    }
    // Every other kind is equal exactly when its stored bytes are: strings, code and symbols by
    // their text, regex by pattern and options, binary by length, subtype and bytes, ids,
    // dates, integers, timestamps and decimal128 by their fixed-size payloads.
    default: return a == b;
  }
}

}  // namespace vorka::mongo

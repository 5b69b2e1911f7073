// mongo/bson/value_eq.hpp: BSON equality for change tracking.
//
// Same kind or unequal (no numeric conversion between Int32, Int64 and Double); doubles by
// IEEE equality (NaN unequal to itself); documents by the same entries in any order; arrays
// pairwise in order; binary by subtype and bytes; decimal128 by its 16 bytes. Corrupt bytes
// compare unequal. Nesting beyond value_eq_depth_limit compares unequal rather than recurse.
#pragma once

#include "mongo/bson/types.hpp"

namespace vorka::mongo {

inline constexpr int value_eq_depth_limit = 256;

bool bson_value_eq(BsonType ta, std::string_view a, BsonType tb, std::string_view b, int depth = 0);
inline bool bson_value_eq(const BsonValue& a, const BsonValue& b) {
  return bson_value_eq(a.type, a.payload, b.type, b.payload);
}

}  // namespace vorka::mongo

// api/value.hpp: ApiValue, the HTTP server's value tree, and its reading from JSON text.
//
// The server's values and the validator's are one type (schema::SchemaValue): request values
// are validated where they lie, without a copy. Kinds in their fixed order: null, boolean,
// integer (int64), float (binary64, NaN and infinities allowed), string (UTF-8), bytes, list,
// object, big integer (beyond int64, its exact decimal digits). An object is an ordered list of (key, value) pairs in which a key may repeat; what a
// repeat means is the consumer's decision (the JSON writer and the conversion to a Python dict
// keep the first position and the last value). A value owns its whole subtree.
#pragma once

#include <cstdint>
#include <string_view>

#include "schema/value.hpp"

namespace vorka::api {

using ApiValue = schema::SchemaValue;
using ApiList = schema::SchemaList;
using ApiObject = schema::SchemaObject;

// The kinds by their index in ApiValue's variant.
enum class ApiKind : std::uint8_t { null, boolean, integer, float_, string, bytes, list, object, big_integer };
inline ApiKind kind_of(const ApiValue& v) noexcept { return static_cast<ApiKind>(v.v.index()); }

// The strict JSON reader straight into an ApiValue (json::JsonError on bad input). Integers
// within int64 stay integers, larger ones are big integers (exact, whatever their size); every
// number written with a fraction or an exponent is a float.
ApiValue parse_json_api_value(std::string_view text);

}  // namespace vorka::api

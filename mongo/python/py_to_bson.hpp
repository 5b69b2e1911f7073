// mongo/python/py_to_bson.hpp: Python values to BSON, written straight into bytes.
//
// The one rule for every value sent to the server, in order: None, exact bool, bytes (and
// bytearray, memoryview), the type-name rules (date as its UTC midnight, datetime, Decimal as
// decimal128, ObjectId and PydanticObjectId, UUID as its text, a compiled re pattern as a
// regex), integer (int64), float, str, dict, list, and tuple, set and frozenset as arrays;
// subclasses of Decimal, datetime, date and UUID of other names are written as their base is.
// Nothing is stored as its str() text or rounded: an int outside int64 raises OverflowError,
// a Decimal decimal128 cannot hold exactly ValueError, a str with a lone surrogate
// UnicodeEncodeError, any other value (complex, range, a mapping proxy, a plain Enum member,
// an object) TypeError "Cannot convert Python type to BSON: {type}"; each names the field's
// dotted path as " (field 'a.b.0')". Exact built-ins take a fast path that skips the type-name
// lookup. Dict keys are unique, so appending entries in the dict's order is exact.
// Threads: the caller holds the interpreter lock; the rules call __str__, timestamp(),
// __index__ and __float__. Self-containing values raise RecursionError.
#pragma once

#include "core/py/ref.hpp"
#include "mongo/bson/types.hpp"
#include "mongo/bson/writer.hpp"

namespace vorka::mongo {

// One value; field names it in errors.
BsonValue py_to_bson(PyObject* value, std::string_view field = {});
// A dict (or subclass; the caller checked) as a document.
std::string py_dict_to_bson_document(PyObject* dict);
// value under key into w.
void write_py_value(BsonWriter& w, std::string_view key, PyObject* value);
// The text of a key or field name: TypeError for a non-str, ValueError for one holding NUL.
std::string_view field_name(PyObject* key);
// ValueError "Field name cannot contain null characters" when text holds NUL.
void check_field_name(std::string_view text);

}  // namespace vorka::mongo

// mongo/python/py_to_bson.hpp: Python values to BSON, written straight into bytes.
//
// The rules in order: None, exact bool, bytes (and bytearray, memoryview), the type-name rules
// (date, datetime, Decimal, ObjectId, PydanticObjectId), integer, float, str, dict, list, and
// last str(value). Exact built-ins take a fast path that skips the type-name lookup.
// Dict keys are unique, so appending entries in the dict's order is exact.
// Threads: the caller holds the interpreter lock; the rules call __str__, timestamp(),
// __index__ and __float__. Self-containing values raise RecursionError.
#pragma once

#include "core/py/ref.hpp"
#include "mongo/bson/types.hpp"
#include "mongo/bson/writer.hpp"

namespace vorka::mongo {

// One value.
BsonValue py_to_bson(PyObject* value);
// A dict (or subclass; the caller checked) as a document.
std::string py_dict_to_bson_document(PyObject* dict);
// value under key into w.
void write_py_value(BsonWriter& w, std::string_view key, PyObject* value);
// The text of a key or field name: TypeError for a non-str, ValueError for one holding NUL.
std::string_view field_name(PyObject* key);
// ValueError "Field name cannot contain null characters" when text holds NUL.
void check_field_name(std::string_view text);

}  // namespace vorka::mongo

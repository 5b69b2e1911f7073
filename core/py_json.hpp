// core/py_json.hpp: Python values to JsonValue trees, and JSON text to Python values.
//
//   json::JsonValue body = py_json::to_json(obj);             // lock held; raises at the call
//   py::Ref value = py_json::parse_to_python(text, {.max_depth = 127});  // json::JsonError on bad text
//   py::Ref tree = py_json::to_python(json_value);
//
// The rule for a Python value on its way to JSON (to_json, json_copy, and the API's own value
// tree through the pieces below), tested in order; the first that applies decides:
//   None null; exactly bool a boolean; int (and subclasses: IntEnum) the exact integer whatever
//   its size (beyond 64 bits a big_integer, its decimal digits); float (and subclasses) the
//   float, ValueError "Cannot convert float to JSON" for NaN and the infinities; str (and
//   subclasses) its text, UnicodeEncodeError for a lone surrogate; list and tuple (and
//   subclasses, read through their own storage) arrays; dict (and subclasses, read through
//   their own storage: an overridden __iter__ or items is not called) objects, a key that is
//   not a str a TypeError with the binding layer's conversion text; set and frozenset arrays
//   (in their iteration order); an object with __index__ (numpy integers) that integer; an
//   Enum member its value, and a dataclass instance (not of the text types) an object of its fields in field order,
//   each converted by this same rule; datetime, date and time their isoformat() text; UUID and
//   Decimal their str() text; anything else (bytes, bytearray, complex, range, mappingproxy,
//   Fraction, any other object) TypeError "Object of type X is not JSON serializable".
// Nothing is ever written as its str() text or as a float it is not. Nesting deeper than
// max_to_json_depth levels (a list or dict that contains itself ends here too) raises
// RecursionError.
//
// to_python builds the Python values of a tree the same way; more than max_to_python_depth
// nested containers raise RecursionError (parsed input is far shallower: this guards trees
// built in code).
//
// parse_to_python reads one document with core/json's strict reader, nesting bounded by
// max_depth, and builds the Python values directly: null None, booleans bool, integers the
// exact int whatever their size (ReadOptions::big_integers is always on), other numbers float, strings str, arrays lists, objects dicts in document order (a repeated
// key keeps its first place and its last value).
// Threads: both need the interpreter lock.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/py/ref.hpp"

namespace vorka::py_json {

inline constexpr std::size_t max_to_json_depth = 500;
inline constexpr std::size_t max_strict_depth = 128;

json::JsonValue to_json(PyObject* obj);
// to_python(to_json(obj)) in one walk, without the tree: the same failures, new lists and dicts,
// immutable values of the exact built-in types shared.
py::Ref json_copy(PyObject* obj);
// The items of a list, in order, as a JSON array; the first failing item ends the conversion.
json::JsonValue list_to_json(PyObject* list);
// Only what JSON holds as it is: None, bool, int within 64 bits (signed, or unsigned from
// 2^63), finite float, str, list and tuple (as arrays), dict with str keys, nested at most
// max_strict_depth containers deep. Anything else, a non-str key, NaN and the infinities, an
// int beyond 64 bits and deeper nesting (a list that contains itself ends there too) raise
// ValueError at the call (task arguments).
json::JsonValue strict_to_json(PyObject* obj);

// The rule's pieces, for converters into other value trees (the API's): each returns an empty
// Ref when the object is not of its kind.
// A set or frozenset (and subclasses): a new list of its items.
py::Ref set_items(PyObject* o);
// An object with __index__ that is not an int: the exact int it stands for.
py::Ref index_of(PyObject* o);
// An Enum member (not an int or str one, which the rule reads as such): its value; a dataclass
// instance (not of the text types below, which keep their text): a new dict of its fields
// (dataclasses.fields, so no class variables) in field order.
// The caller converts what it gets by the rule again.
py::Ref stand_in(PyObject* o);
// The text the rule gives a datetime, date, time, UUID or Decimal; for any other object the
// rule's TypeError "Object of type X is not JSON serializable".
py::Ref text_form(PyObject* o);
// An exact int's decimal digits, "-" first when negative.
std::string int_digits(PyObject* exact);

inline constexpr std::size_t max_to_python_depth = 512;
py::Ref to_python(const json::JsonValue& value);

py::Ref parse_to_python(std::string_view text, const json::ReadOptions& options);

}  // namespace vorka::py_json

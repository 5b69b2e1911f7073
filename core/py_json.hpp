// core/py_json.hpp: Python values to JsonValue trees, and JSON text to Python values.
//
//   json::JsonValue body = py_json::to_json(obj);             // lock held; raises at the call
//   py::Ref value = py_json::parse_to_python(text, {.max_depth = 127});  // json::JsonError on bad text
//   py::Ref tree = py_json::to_python(json_value);
//
// to_json tests, in order: None; exactly bool; int (and subclasses: enum members of int) as a
// signed 64-bit integer (unsigned when >= 0), the interpreter's OverflowError outside that
// range; float (and subclasses), ValueError "Cannot convert float to JSON" for NaN and the
// infinities; str (and subclasses: the stored text); list and dict (and subclasses, read
// through their own storage: an overridden __iter__ or items is not called), a dict key that
// is not a str a TypeError with the binding layer's conversion text; anything else becomes
// the string str(obj). Nesting deeper than max_to_json_depth levels (a list or dict that
// contains itself ends here too) raises RecursionError.
//
// to_python builds the Python values of a tree the same way; more than max_to_python_depth
// nested containers raise RecursionError (parsed input is far shallower: this guards trees
// built in code).
//
// parse_to_python reads one document with core/json's strict reader, nesting bounded by
// max_depth, and builds the Python values directly: null None, booleans bool, integers int,
// other numbers float, strings str, arrays lists, objects dicts in document order (a repeated
// key keeps its first place and its last value).
// Threads: both need the interpreter lock.
#pragma once

#include <cstddef>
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

inline constexpr std::size_t max_to_python_depth = 512;
py::Ref to_python(const json::JsonValue& value);

py::Ref parse_to_python(std::string_view text, const json::ReadOptions& options);

}  // namespace vorka::py_json

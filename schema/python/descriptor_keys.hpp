// schema/python/descriptor_keys.hpp: the keys every descriptor dict may hold beside its own,
// and the errors of a key that a descriptor does not know or that has the wrong shape.
//
// Both forms of descriptor (the schema's own dicts, py_descriptor.hpp; the API's validator and
// JSON-Schema-style dicts, api/python/validators.hpp and types.hpp) refuse a key their kind
// does not read: an ignored key would check nothing without a word. The annotation keys below
// describe and check nothing, as in JSON Schema, and every descriptor dict may hold them; a
// reader lists them among the names it scans for (descriptor_annotations) and never reads them.
// Runs with the interpreter lock held.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/py/ref.hpp"

namespace vorka::schema {

// "title", "description", "examples", "deprecated", "readOnly", "writeOnly", "$comment".
inline constexpr std::size_t annotation_count = 7;
extern const py::Name descriptor_annotations[annotation_count];

// Whether key is one of them: by identity (both interned, as the keys of dict literals are),
// then, for a str or str subclass, by text. Runs no Python code.
bool is_annotation(PyObject* key);

// ValueError "Unknown key {repr of key} in {place}" (place: "'object' type descriptor").
[[noreturn]] void refuse_key(PyObject* key, std::string_view place);
// TypeError "'{key}' must be {expected}, not {type of value}".
[[noreturn]] void refuse_shape(std::string_view key, std::string_view expected, PyObject* value);
// The same for a list (or tuple) whose item has the wrong type: "..., not a list holding {type}".
[[noreturn]] void refuse_item_shape(std::string_view key, std::string_view expected, PyObject* item);

}  // namespace vorka::schema

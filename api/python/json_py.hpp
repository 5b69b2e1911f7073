// api/python/json_py.hpp: JsonValue trees to Python objects, for the MCP and A2A bindings.
//
// object -> dict (keys in order; a repeated key keeps its last value), array -> list,
// string -> str, integer -> int, other number -> float, true/false -> bool, null -> None.
// Depth: more than json_to_py_depth_limit nested containers raise RecursionError (parsed input
// is far shallower; this only guards trees built in code).
// Runs with the interpreter lock held.
#pragma once

#include "core/json/value.hpp"
#include "core/py/ref.hpp"

namespace vorka::api {

inline constexpr std::size_t json_to_py_depth_limit = 512;

py::Ref json_to_py(const json::JsonValue& value);

}  // namespace vorka::api

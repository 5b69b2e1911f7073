// pg/python/enums.hpp: OrderDirection, JoinType, AccessMode and IsolationLevel.
//
// Members are one-byte values with their SQL keyword as str(); they equal members of their own
// class and objects with __index__ of the same value, and have no hash and no __index__ (so
// JoinType.Left != OrderDirection.Desc although both are 1).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/py/python.hpp"
#include "pg/keywords.hpp"

namespace vorka::pg {

PyTypeObject* order_direction_type();
PyTypeObject* join_type_type();
PyTypeObject* access_mode_type();
PyTypeObject* isolation_level_type();

// The member's value; TypeError "argument '{}': '{}' object cannot be converted to '{}'" for
// anything but a member of that class.
OrderDirection order_direction_arg(PyObject* o, std::string_view param);
JoinType join_type_arg(PyObject* o, std::string_view param);
IsolationLevel isolation_level_arg(PyObject* o, std::string_view param);

}  // namespace vorka::pg

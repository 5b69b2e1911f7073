// pg/python/enums.cpp: the four enumerations of _pg.
#include "pg/python/enums.hpp"

#include "core/py/args.hpp"
#include "core/py/lazy.hpp"
#include "core/py/module.hpp"

#include <cxxabi.h>

namespace vorka::pg {

namespace {

constexpr py::EnumOptions keyword_enum{.hashable = false, .index = false, .equality = py::EnumEquality::any_index};

template <class E>
E member_arg(PyTypeObject* type, PyObject* o, std::string_view param) {
  try {
    return static_cast<E>(py::enum_value(type, o));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    py::Args::rethrow_for(param);
  }
}

}  // namespace

// Each type is made once, under the interpreter lock, and kept for the process.
PyTypeObject* order_direction_type() {
  static constinit py::Lazy<PyTypeObject*> t;
  return t.get([] {
    return py::new_enum_type("OrderDirection", "Sort order direction (ASC or DESC).",
                             {{"Asc", 0, "ASC", "asc", "Create ascending order."},
                              {"Desc", 1, "DESC", "desc", "Create descending order."}},
                             keyword_enum);
  });
}

PyTypeObject* join_type_type() {
  static constinit py::Lazy<PyTypeObject*> t;
  return t.get([] {
    return py::new_enum_type("JoinType", "SQL JOIN types.",
                             {{"Inner", 0, "INNER JOIN", "inner"},
                              {"Left", 1, "LEFT JOIN", "left"},
                              {"Right", 2, "RIGHT JOIN", "right"},
                              {"Full", 3, "FULL OUTER JOIN", "full"}},
                             keyword_enum);
  });
}

PyTypeObject* access_mode_type() {
  static constinit py::Lazy<PyTypeObject*> t;
  return t.get([] {
    return py::new_enum_type("AccessMode", "Transaction access modes.",
                             {{"ReadWrite", 0, "READ WRITE", "read_write"},
                              {"ReadOnly", 1, "READ ONLY", "read_only"}},
                             keyword_enum);
  });
}

PyTypeObject* isolation_level_type() {
  static constinit py::Lazy<PyTypeObject*> t;
  return t.get([] {
    return py::new_enum_type("IsolationLevel", "Transaction isolation levels.",
                             {{"ReadUncommitted", 0, "READ UNCOMMITTED", "read_uncommitted"},
                              {"ReadCommitted", 1, "READ COMMITTED", "read_committed"},
                              {"RepeatableRead", 2, "REPEATABLE READ", "repeatable_read"},
                              {"Serializable", 3, "SERIALIZABLE", "serializable"}},
                             keyword_enum);
  });
}

OrderDirection order_direction_arg(PyObject* o, std::string_view param) {
  return member_arg<OrderDirection>(order_direction_type(), o, param);
}
JoinType join_type_arg(PyObject* o, std::string_view param) {
  return member_arg<JoinType>(join_type_type(), o, param);
}
IsolationLevel isolation_level_arg(PyObject* o, std::string_view param) {
  return member_arg<IsolationLevel>(isolation_level_type(), o, param);
}

}  // namespace vorka::pg

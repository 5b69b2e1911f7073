// core/py/module.hpp: filling modules, enumerations and exception classes.
//
//   int init_kv_module(PyObject* m) {                  // a population function
//     return py::entry_status([&] {
//       py::module_add(m, "KvClient", py::type_object<KvClient>());
//       py::module_add(m, "connect", py::function(m, connect_def));
//       py::module_add(m, "__doc__", py::str("KV store client"));
//     });
//   }
//
// module_add appends the name to the module's __all__ (made on first use) and sets the attribute,
// so __all__ lists every addition in order, "__doc__" included.
#pragma once

#include "core/py/cls.hpp"

#include <initializer_list>
#include <span>

namespace vorka::py {

void module_add(PyObject* module, const char* name, PyObject* value);
inline void module_add(PyObject* module, const char* name, PyTypeObject* type) {
  module_add(module, name, reinterpret_cast<PyObject*>(type));
}
inline void module_add(PyObject* module, const char* name, const Ref& value) { module_add(module, name, value.get()); }
void module_add_submodule(PyObject* parent, PyObject* child);
void py_set_item_str(PyObject* mapping, const char* key, PyObject* value);
Ref new_module(const char* name);  // PyModule_NewObject from the bare name

// A module-level function bound to module (its __module__); the def must live for the process.
struct FunctionDef {
  const char* name;
  FastMethod fn;
  const Signature* sig;
};
Ref function(PyObject* module, const FunctionDef& def);

// An exception class derived from base, made once per process by the caller and kept.
PyObject* new_exception_type(const char* qualified_name, PyObject* base, const char* doc = nullptr);

// Enumerations: a class whose members are class attributes holding instances; members support
// int(), == (with members and with ints), hash() and repr() "Name.Member".
// A member may also give its str() text and the name (and docstring text) of a static method
// that returns a new member object on each call.
struct EnumMember {
  const char* name;
  long long value;
  const char* text = nullptr;         // str(member); repr() when absent
  const char* constructor = nullptr;  // static method "name()" returning a new member
  const char* constructor_doc = nullptr;
};
// The defaults keep the members hashable, usable as an index (__index__) and equal to ints only.
// Without hash and index, members may instead equal any object with __index__ (ints, bools ...)
// of the same value, or only members of their own class.
enum class EnumEquality { members_and_ints, any_index, own_class };
struct EnumOptions {
  bool hashable = true;
  bool index = true;
  EnumEquality equality = EnumEquality::members_and_ints;
  bool repr_text = false;               // repr() "Name.{text}" instead of "Name.{member}"
  const PyMethodDef* methods = nullptr;  // further class methods (null-terminated, kept for the process)
};
PyTypeObject* new_enum_type(const char* name, const char* doc, std::span<const EnumMember> members,
                            EnumOptions options = {});
inline PyTypeObject* new_enum_type(const char* name, const char* doc, std::initializer_list<EnumMember> members,
                                   EnumOptions options = {}) {
  return new_enum_type(name, doc, std::span<const EnumMember>(members.begin(), members.size()), options);
}
// The member of an enum type with the given value (new reference); KeyError-free: throws internal.
Ref enum_member(PyTypeObject* type, long long value);
// A new object equal to the given member (for getters that hand out a fresh object each time).
Ref enum_copy(PyObject* member);
// The value of an enum member; TypeError "'{}' object cannot be converted to '{}'" otherwise.
long long enum_value(PyTypeObject* type, PyObject* o);

}  // namespace vorka::py

// core/py/module.cpp: module additions, functions, exception classes and enumerations.
#include "core/py/module.hpp"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace vorka::py {

// Builds what a native module exposes: attributes listed in __all__, functions, exception classes
// and enumeration classes. An enumeration starts as a slot table turned into a heap type; its
// members are then allocated as instances and stored as class attributes, where enum_member later
// finds them by number. Slots read the EnumObject fields directly, so they rely on exact type
// checks before a cast. Method definitions and enumeration types are kept for the process, because
// Python objects go on pointing at them.
void module_add(PyObject* module, const char* name, PyObject* value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing __all__ is made good here; another failure of the lookup goes to the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
    PyErr_Clear();
    all = Ref::check(PyList_New(0));
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw PythonError{};
  } else if (!PyList_Check(all.get())) {
    conversion_error(all.get(), "PyList");
  }
  // The name goes into __all__ before the attribute is set, and without a search: adding a name
  // twice lists it twice, while the attribute just takes the later value.
  Ref key = str(name);
  if (PyList_Append(all.get(), key.get()) < 0) {
    PyErr_Clear();
    throw Error(ErrorKind::internal, "could not append __name__ to __all__");
  }
  if (PyObject_SetAttr(module, key.get(), value) < 0) throw PythonError{};
}

void module_add_submodule(PyObject* parent, PyObject* child) {
  Ref name = Ref::check(PyModule_GetNameObject(child));
  // The child's whole __name__ becomes the attribute, dots included: "a.b" is stored as "a.b", not
  // as "b".
  std::string text(utf8(name.get()));
  module_add(parent, text.c_str(), child);
}

void py_set_item_str(PyObject* mapping, const char* key, PyObject* value) {
  Ref k = str(key);
  if (PyObject_SetItem(mapping, k.get(), value) < 0) throw PythonError{};
}

Ref new_module(const char* name) { return Ref::check(PyModule_NewObject(str(name).get())); }

Ref function(PyObject* module, const FunctionDef& def) {
  // CPython keeps the pointer to a PyMethodDef rather than a copy, so it lives on the heap and is
  // not freed. The flags must match the signature of def.fn: an argument array, a count and the
  // keyword names.
  auto* ml = new PyMethodDef{def.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(def.fn)),
                             METH_FASTCALL | METH_KEYWORDS, def.sig ? def.sig->doc() : nullptr};
  // The name only fills the function's __module__, so the function is still made without it.
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) PyErr_Clear();
  return Ref::check(PyCFunction_NewEx(ml, nullptr, module_name.get()));
}

PyObject* new_exception_type(const char* qualified_name, PyObject* base, const char* doc) {
  // The type's internal doc carries the text signature; __doc__ is the text after it.
  const char* full = class_doc_with_signature(qualified_name, doc, "*args");
  PyObject* t = PyErr_NewExceptionWithDoc(qualified_name, full, base, nullptr);
  if (!t) throw PythonError{};
  // The marker ends the signature and is 5 characters long, so the view starts at the first
  // character of the text proper. An empty text is shown as None.
  std::string_view text = std::strstr(full, "\n--\n\n") + 5;
  Ref shown = text.empty() ? Ref::borrow(Py_None) : str(text);
  if (PyObject_SetAttrString(t, "__doc__", shown.get()) < 0) {
    Py_DECREF(t);
    throw PythonError{};
  }
  return t;
}

// ---- enumerations ----
namespace {

// ob_base must stay first: a PyObject* to a member is cast straight to this struct.
struct EnumObject {
  PyObject ob_base;
  long long value;
  PyObject* name;  // the member's name as str (owned)
  PyObject* text;  // str() of the member, or nullptr (owned)
};

void enum_dealloc(PyObject* self) {
  // The type is read before the memory is freed and released last, since an instance of a heap
  // type owns a reference to its type. The fields may be null when new_member failed halfway.
  PyTypeObject* tp = Py_TYPE(self);
  Py_XDECREF(reinterpret_cast<EnumObject*>(self)->name);
  Py_XDECREF(reinterpret_cast<EnumObject*>(self)->text);
  reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free))(self);
  Py_DECREF(tp);
}

PyObject* enum_repr(PyObject* self) {
  return entry([&] {
    Ref type_name = Ref::check(PyType_GetName(Py_TYPE(self)));
    return str(fill("{}.{}", utf8(type_name.get()), utf8(reinterpret_cast<EnumObject*>(self)->name)));
  });
}

PyObject* enum_repr_text(PyObject* self) {
  return entry([&] {
    auto* e = reinterpret_cast<EnumObject*>(self);
    Ref type_name = Ref::check(PyType_GetName(Py_TYPE(self)));
    return str(fill("{}.{}", utf8(type_name.get()), utf8(e->text ? e->text : e->name)));
  });
}

PyObject* enum_str(PyObject* self) {
  auto* e = reinterpret_cast<EnumObject*>(self);
  // Without a text, str() and repr() agree: member RED of Color gives "Color.RED" for both.
  if (!e->text) return enum_repr(self);
  Py_INCREF(e->text);
  return e->text;
}

PyObject* enum_int(PyObject* self) { return PyLong_FromLongLong(reinterpret_cast<EnumObject*>(self)->value); }

Py_hash_t enum_hash(PyObject* self) {
  long long v = reinterpret_cast<EnumObject*>(self)->value;
  // -1 is how a hash slot reports an error, so it becomes -2, as for Python's int. Member 3 hashes
  // to 3 like the int 3 it may equal, so either finds the same dict entry.
  return v == -1 ? -2 : static_cast<Py_hash_t>(v);
}

PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  long long mine = reinterpret_cast<EnumObject*>(self)->value;
  long long theirs;
  if (Py_TYPE(other) == Py_TYPE(self)) {
    theirs = reinterpret_cast<EnumObject*>(other)->value;
  } else if (PyLong_Check(other)) {
    int overflow = 0;
    theirs = PyLong_AsLongLongAndOverflow(other, &overflow);
    // An int that does not fit a long long cannot equal a stored value: == is False and != is
    // True.
    if (overflow) return PyBool_FromLong(op == Py_NE);
  } else {
    Py_RETURN_NOTIMPLEMENTED;
  }
  // One expression serves both operators: for 2 and 3 under !=, both sides are false, so the
  // result is True.
  return PyBool_FromLong((mine == theirs) == (op == Py_EQ));
}

// Equality with members of the same class and with any object that has __index__.
PyObject* enum_richcompare_index(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  long long mine = reinterpret_cast<EnumObject*>(self)->value;
  long long theirs;
  if (Py_TYPE(other) == Py_TYPE(self)) {
    theirs = reinterpret_cast<EnumObject*>(other)->value;
  } else if (PyIndex_Check(other)) {
    PyObject* index = PyNumber_Index(other);
    if (!index) return nullptr;
    int overflow = 0;
    theirs = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    // Overflow also returns -1 but sets no exception, so it passes this test and is handled on the
    // next line.
    if (theirs == -1 && PyErr_Occurred()) return nullptr;
    if (overflow) return PyBool_FromLong(op == Py_NE);
  } else {
    Py_RETURN_NOTIMPLEMENTED;
  }
  return PyBool_FromLong((mine == theirs) == (op == Py_EQ));
}

PyObject* enum_richcompare_own_class(PyObject* self, PyObject* other, int op) {
  // For another class Python gets NotImplemented, not False, so the other operand still has its
  // say before == falls back to identity.
  if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
  bool same = reinterpret_cast<EnumObject*>(self)->value == reinterpret_cast<EnumObject*>(other)->value;
  return PyBool_FromLong(same == (op == Py_EQ));
}

void* richcompare_for(EnumEquality equality) {
  switch (equality) {
    case EnumEquality::any_index: return reinterpret_cast<void*>(&enum_richcompare_index);
    case EnumEquality::own_class: return reinterpret_cast<void*>(&enum_richcompare_own_class);
    case EnumEquality::members_and_ints: break;
  }
  return reinterpret_cast<void*>(&enum_richcompare);
}

// Calling the class raises TypeError. new_member and copy_member go through tp_alloc and do not
// pass here.
PyObject* enum_new(PyTypeObject* type, PyObject*, PyObject*) {
  return entry([&]() -> Ref {
    Ref name = Ref::check(PyType_GetName(type));
    throw Error(ErrorKind::type, fill("No constructor defined for {}", utf8(name.get())));
  });
}

Ref new_member(PyTypeObject* tp, long long value, const char* name, const char* text) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  Ref member = Ref::check(alloc(tp, 0));
  auto* e = reinterpret_cast<EnumObject*>(member.get());
  e->value = value;
  // Both pointers are null before str() can throw, because dropping the half-built member runs
  // enum_dealloc on them.
  e->name = nullptr;
  e->text = nullptr;
  e->name = str(name).release();
  if (text) e->text = str(text).release();
  return member;
}

// Gives a distinct object that shares the prototype's strings, each with a reference of its own.
// It compares equal to the prototype, but "is" tells them apart.
Ref copy_member(PyObject* prototype) {
  auto* e = reinterpret_cast<EnumObject*>(prototype);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(Py_TYPE(prototype), Py_tp_alloc));
  Ref member = Ref::check(alloc(Py_TYPE(prototype), 0));
  auto* m = reinterpret_cast<EnumObject*>(member.get());
  m->value = e->value;
  Py_INCREF(e->name);
  m->name = e->name;
  Py_XINCREF(e->text);
  m->text = e->text;
  return member;
}

// A static constructor's self is the class attribute it copies.
PyObject* enum_construct(PyObject* prototype, PyObject*) {
  return entry([&] { return copy_member(prototype); });
}

}  // namespace

PyTypeObject* new_enum_type(const char* name, const char* doc, std::span<const EnumMember> members,
                            EnumOptions options) {
  std::vector<PyType_Slot> slots = {
      {Py_tp_dealloc, reinterpret_cast<void*>(&enum_dealloc)},
      {Py_tp_repr, options.repr_text ? reinterpret_cast<void*>(&enum_repr_text) : reinterpret_cast<void*>(&enum_repr)},
      {Py_tp_str, reinterpret_cast<void*>(&enum_str)},
      {Py_tp_hash, options.hashable ? reinterpret_cast<void*>(&enum_hash)
                                    : reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
      {Py_tp_richcompare, richcompare_for(options.equality)},
      {Py_nb_int, reinterpret_cast<void*>(&enum_int)},
      {Py_tp_new, reinterpret_cast<void*>(&enum_new)},
      {Py_tp_doc, const_cast<char*>(class_doc_with_signature(name, doc, ""))},
  };
  if (options.index) slots.push_back({Py_nb_index, reinterpret_cast<void*>(&enum_int)});
  // The method table is not copied, so it must live as long as the type.
  if (options.methods) slots.push_back({Py_tp_methods, const_cast<PyMethodDef*>(options.methods)});
  // The zero slot ends the table, so it has to follow the optional ones.
  slots.push_back({0, nullptr});
  // Without Py_TPFLAGS_BASETYPE the class cannot be subclassed, which is why comparing Py_TYPE
  // exactly is enough to recognise a member.
  PyType_Spec spec{qualified_type_name(name), sizeof(EnumObject), 0, Py_TPFLAGS_DEFAULT, slots.data()};
  Ref type = Ref::check(PyType_FromSpec(&spec));
  auto* tp = reinterpret_cast<PyTypeObject*>(type.get());
  const char* dot = std::strrchr(name, '.');
  const std::string short_name = dot ? dot + 1 : name;
  for (const auto& m : members) {
    Ref member = new_member(tp, m.value, m.name, m.text);
    if (PyObject_SetAttrString(type.get(), m.name, member.get()) < 0) throw PythonError{};
    if (m.constructor) {
      // Python takes the part before the marker as the signature. For constructor "red" of member
      // RED in "pkg.Color" with no text given, the doc reads "red()", the marker, then "Return
      // Color.RED."
      std::string doc_text = std::string(m.constructor) + "()\n--\n\n";
      if (m.constructor_doc) doc_text += m.constructor_doc;
      else doc_text += "Return " + short_name + "." + m.name + ".";
      // Definitions and texts live for the process, like the type.
      auto* ml = new PyMethodDef{m.constructor, &enum_construct, METH_NOARGS, (new std::string(doc_text))->c_str()};
      // The member is bound as the function's self, which is how enum_construct knows what to
      // copy.
      Ref fn = Ref::check(PyCFunction_NewEx(ml, member.get(), nullptr));
      // staticmethod() from builtins: PyStaticMethod_New is not in the limited API.
      Ref staticmethod = Ref::borrow(PyDict_GetItemString(PyEval_GetBuiltins(), "staticmethod"));
      if (!staticmethod) throw Error(ErrorKind::internal, "builtins.staticmethod is missing");
      Ref method = staticmethod.call(fn.get());
      if (PyObject_SetAttrString(type.get(), m.constructor, method.get()) < 0) throw PythonError{};
    }
  }
  return reinterpret_cast<PyTypeObject*>(type.release());  // kept for the process
}

Ref enum_member(PyTypeObject* type, long long value) {
  // Members are few; scanning the class dict is cheaper than keeping a second table.
  Ref dict = Ref::check(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__dict__"));
  Ref values = Ref::check(PyMapping_Values(dict.get()));
  Py_ssize_t n = PyList_Size(values.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* v = PyList_GetItem(values.get(), i);
    // The class dict also holds methods and docs, so the type test must come before the cast. If
    // two members share a value, the first in dict order is returned.
    if (Py_TYPE(v) == type && reinterpret_cast<EnumObject*>(v)->value == value) return Ref::borrow(v);
  }
  throw Error(ErrorKind::internal, fill("enumeration has no member with value {}", value));
}

Ref enum_copy(PyObject* member) { return copy_member(member); }

long long enum_value(PyTypeObject* type, PyObject* o) {
  // Only real members are taken: a plain int is refused, even where it compares equal to one.
  if (Py_TYPE(o) != type) {
    Ref name = Ref::check(PyType_GetName(type));
    conversion_error(o, utf8(name.get()));
  }
  return reinterpret_cast<EnumObject*>(o)->value;
}

}  // namespace vorka::py

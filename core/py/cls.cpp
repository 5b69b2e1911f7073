// core/py/cls.cpp: assembling a type object from a ClassInfo.
#include "core/py/cls.hpp"

#include <cstring>
#include <string>
#include <string_view>

namespace vorka::py {
namespace {

// Installed as tp_new when a ClassInfo has no `new_`. It receives the type being called, so the
// message carries that type's own name, and the throw stays inside entry() rather than crossing
// into the interpreter.
PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  return entry([&]() -> Ref {
    Ref name = Ref::check(PyType_GetName(type));
    throw Error(ErrorKind::type, fill("No constructor defined for {}", utf8(name.get())));
  });
}

}  // namespace

// A dotted name comes back as the same pointer, while "Counter" becomes a new "builtins.Counter",
// so callers must not free the result.
const char* qualified_type_name(const char* name) {
  // A name without a module part is a builtin-style class: its __module__ is "builtins".
  if (std::strchr(name, '.')) return name;
  return (new std::string(std::string("builtins.") + name))->c_str();  // kept with the type
}

// For "vorka_schema.X", doc "Text" and params "a" this gives "X(a)\n--\n\nText". A null doc counts
// as empty text, so the result is never null.
const char* class_doc_with_signature(const char* name, const char* doc, const char* params) {
  const char* dot = std::strrchr(name, '.');
  std::string_view short_name = dot ? dot + 1 : name;
  std::string_view text = doc ? doc : "";
  // The parenthesis must follow the name directly: "Counter holds n" is not taken for a signature
  // of Counter.
  if (text.starts_with(short_name) && text.substr(short_name.size()).starts_with('(')) return doc;
  std::string full = std::string(short_name) + "(" + params + ")\n--\n\n" + std::string(text);
  return (new std::string(std::move(full)))->c_str();  // kept with the type
}

// Only methods and getters are merged, the class's own first; everything else comes from `info`
// alone.
ClassInfo merged_info(const ClassInfo& info, const std::vector<const MethodBlockInfo*>& blocks) {
  ClassInfo all = info;
  for (const auto* block : blocks) {
    all.methods.insert(all.methods.end(), block->methods.begin(), block->methods.end());
    all.getset.insert(all.getset.end(), block->getset.begin(), block->getset.end());
  }
  return all;
}

// Returns a new reference, or null with the Python error set, which type_object turns into
// PythonError.
PyTypeObject* build_type(const ClassInfo& info, Py_ssize_t basicsize, destructor dealloc, traverseproc traverse,
                         inquiry clear) {
  // The tables must outlive the type: they are leaked with it.
  auto* methods = new std::vector<PyMethodDef>;
  for (const auto& m : info.methods)
    methods->push_back({m.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m.fn)),
                        METH_FASTCALL | METH_KEYWORDS | m.flags, m.sig ? m.sig->doc() : nullptr});
  methods->push_back({nullptr, nullptr, 0, nullptr});
  auto* getset = new std::vector<PyGetSetDef>;
  for (const auto& g : info.getset) getset->push_back({g.name, g.get, g.set, g.doc, nullptr});
  getset->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});

  Py_ssize_t size = basicsize;
  auto* members = new std::vector<PyMemberDef>;
  // The weak-reference pointer sits right after the instance: with a basicsize of 64 and 8-byte
  // pointers its offset is 64 and the size grows to 72.
  if (info.weakrefs) {
    members->push_back({"__weaklistoffset__", Py_T_PYSSIZET, size, Py_READONLY, nullptr});
    size += static_cast<Py_ssize_t>(sizeof(PyObject*));
  }
  members->push_back({nullptr, 0, 0, 0, nullptr});

  // The data() pointers are taken only once each table has its null terminator, since a later
  // push_back could move the storage.
  auto* slots = new std::vector<PyType_Slot>{
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
      {Py_tp_new, reinterpret_cast<void*>(info.new_ ? info.new_ : &no_constructor)},
      {Py_tp_methods, methods->data()},
      {Py_tp_getset, getset->data()},
      {Py_tp_members, members->data()},
  };
  const char* doc = info.new_ ? info.doc : class_doc_with_signature(info.name, info.doc, "");
  if (doc) slots->push_back({Py_tp_doc, const_cast<char*>(doc)});
  if (traverse) slots->push_back({Py_tp_traverse, reinterpret_cast<void*>(traverse)});
  if (clear) slots->push_back({Py_tp_clear, reinterpret_cast<void*>(clear)});
  for (const auto& s : info.slots) slots->push_back(s);
  slots->push_back({0, nullptr});

  unsigned flags = Py_TPFLAGS_DEFAULT;
  if (info.subclassable) flags |= Py_TPFLAGS_BASETYPE;
  // Must agree with dealloc, which untracks the object under the same has_gc condition that
  // supplies `traverse`.
  if (traverse) flags |= Py_TPFLAGS_HAVE_GC;
  auto* spec = new PyType_Spec{qualified_type_name(info.name), static_cast<int>(size), 0, flags, slots->data()};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(spec));
}

}  // namespace vorka::py

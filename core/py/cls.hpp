// core/py/cls.hpp: Python classes over native values, built with PyType_FromSpec.
//
//   struct Counter { std::int64_t n = 0; };
//   const py::Signature add_sig{"add($self, k=1)", "Add k.", "Counter"};
//   PyObject* counter_add(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
//     return py::entry([&] {
//       auto args = add_sig.parse(a, n, kw);
//       auto c = py::borrow_mut<Counter>(self);          // "Already borrowed" if in use
//       c->n += args.extract_or<std::int64_t>("k", 1);
//       return py::integer(c->n);
//     });
//   }
//   const py::ClassSpec<Counter> counter_spec{{
//       .name = "Counter", .doc = "Counter()\n--\n\nA counter.",
//       .new_ = py::default_new<Counter>,
//       .methods = {{"add", counter_add, &add_sig}},
//   }};
//   py::module_add(module, "Counter", py::type_object<Counter>());
//
// One type object per class per process, made on first use under the interpreter lock and
// shared by every module that adds it. Methods may also come from py::MethodBlock<T>
// declarations in other files; all blocks are in place before the package initialises. Classes are final unless `subclassable` is set; a class
// without `new_` raises TypeError "No constructor defined for {}". Instances hold the value
// inline after a borrow flag. A value type with `int traverse(visitproc, void*)` and
// `void clear()` joins the cycle collector.
#pragma once

#include "core/py/args.hpp"
#include "core/py/entry.hpp"

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace vorka::py {

using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

struct MethodDef {
  const char* name;
  FastMethod fn;
  const Signature* sig;
  int flags = 0;  // METH_STATIC or METH_CLASS
};

struct GetSetDef {
  const char* name;
  getter get;
  setter set = nullptr;
  const char* doc = nullptr;
};

struct ClassInfo {
  const char* name;                    // tp_name: "PyLoop", or "vorka_schema.X" for a __module__
  const char* doc = nullptr;           // "Name(params)\n--\n\ntext"
  newfunc new_ = nullptr;              // nullptr: "No constructor defined for {}"
  std::vector<MethodDef> methods;
  std::vector<GetSetDef> getset;
  std::vector<PyType_Slot> slots;      // extra slots: tp_repr, tp_richcompare, tp_call, am_await ...
  bool subclassable = false;
  bool weakrefs = false;               // a weak-reference list slot after the value
};

// Object layout: the header, then the native value.
struct InstanceHeader {
  PyObject ob_base;
  std::int64_t borrow;  // 0 free, > 0 shared borrows, -1 borrowed exclusively
  bool ready;           // the value was constructed
};

template <class T>
struct Instance {
  InstanceHeader head;
  alignas(T) std::byte storage[sizeof(T)];
  T* value() noexcept { return std::launder(reinterpret_cast<T*>(storage)); }
};

// "builtins.Name" for a bare name (the type's __module__ comes from the part before the dot).
const char* qualified_type_name(const char* name);

// A class docstring that starts with its text signature, so inspect.signature reads the class:
// doc as given when it starts with "Name(", else "Name(params)\n--\n\n" + doc (kept for the
// process). A class without a constructor gets "Name()".
const char* class_doc_with_signature(const char* name, const char* doc, const char* params);

PyTypeObject* build_type(const ClassInfo& info, Py_ssize_t basicsize, destructor dealloc, traverseproc traverse,
                         inquiry clear);

template <class T>
class ClassSpec;

// Further methods and getters of a class, declared in another file than its ClassSpec; they
// join the type when it is built (declare blocks at namespace scope, like the ClassSpec).
struct MethodBlockInfo {
  std::vector<MethodDef> methods;
  std::vector<GetSetDef> getset;
};

template <class T>
struct ClassRegistry {
  static inline const ClassSpec<T>* spec = nullptr;
  static inline PyTypeObject* type = nullptr;
  static std::vector<const MethodBlockInfo*>& blocks() {
    static std::vector<const MethodBlockInfo*> all;  // filled by static initialisers
    return all;
  }
};

template <class T>
class MethodBlock {
 public:
  explicit MethodBlock(MethodBlockInfo info) : info_(std::move(info)) { ClassRegistry<T>::blocks().push_back(&info_); }

 private:
  MethodBlockInfo info_;
};

// The ClassSpec's info with every method block of the class appended.
ClassInfo merged_info(const ClassInfo& info, const std::vector<const MethodBlockInfo*>& blocks);

template <class T>
constexpr bool has_gc = requires(T& t, visitproc v, void* a) {
  { t.traverse(v, a) } -> std::same_as<int>;
  t.clear();
};

template <class T>
class ClassSpec {
 public:
  // Declared once at namespace scope in the binding's .cpp file.
  explicit ClassSpec(ClassInfo info) : info_(std::move(info)) { ClassRegistry<T>::spec = this; }
  const ClassInfo& info() const noexcept { return info_; }
  static bool spec_weakrefs() noexcept { return ClassRegistry<T>::spec->info().weakrefs; }

  static void dealloc(PyObject* self) {
    HoldsGil held;  // called by the interpreter, not through entry()
    PyTypeObject* tp = Py_TYPE(self);
    if constexpr (has_gc<T>) PyObject_GC_UnTrack(self);
    auto* inst = reinterpret_cast<Instance<T>*>(self);
    if (spec_weakrefs()) PyObject_ClearWeakRefs(self);
    if (inst->head.ready) {
      inst->head.ready = false;
      inst->value()->~T();
    }
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
    free_fn(self);
    Py_DECREF(tp);
  }
  static int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    auto* inst = reinterpret_cast<Instance<T>*>(self);
    if constexpr (has_gc<T>) {
      if (inst->head.ready) return inst->value()->traverse(visit, arg);
    }
    return 0;
  }
  static int clear(PyObject* self) {
    auto* inst = reinterpret_cast<Instance<T>*>(self);
    if constexpr (has_gc<T>) {
      if (inst->head.ready && inst->head.borrow == 0) inst->value()->clear();
    }
    return 0;
  }

 private:
  ClassInfo info_;
};

// The class's type object (borrowed; lives for the process). Throws PythonError on failure.
template <class T>
PyTypeObject* type_object() {
  if (auto* t = ClassRegistry<T>::type) return t;
  const ClassSpec<T>* spec = ClassRegistry<T>::spec;
  if (!spec) throw Error(ErrorKind::internal, "class used before its declaration");
  PyTypeObject* t = build_type(merged_info(spec->info(), ClassRegistry<T>::blocks()), sizeof(Instance<T>),
                               &ClassSpec<T>::dealloc,
                               has_gc<T> ? &ClassSpec<T>::traverse : nullptr,
                               has_gc<T> ? &ClassSpec<T>::clear : nullptr);
  if (!t) throw PythonError{};
  // Building runs no Python code that could release the lock, but stay correct if it did.
  if (ClassRegistry<T>::type) {
    Py_DECREF(t);
    return ClassRegistry<T>::type;
  }
  ClassRegistry<T>::type = t;  // the one reference, leaked on purpose
  return t;
}

template <class T>
bool is_instance(PyObject* o) {
  return PyObject_TypeCheck(o, type_object<T>());
}

// A new instance of type (T's class or a subclass) holding T built from args.
template <class T, class... A>
Ref make_instance(PyTypeObject* type, A&&... args) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  Ref obj = Ref::check(alloc(type, 0));
  auto* inst = reinterpret_cast<Instance<T>*>(obj.get());
  inst->head.borrow = 0;
  new (inst->storage) T(std::forward<A>(args)...);
  inst->head.ready = true;
  return obj;
}

template <class T, class... A>
Ref new_object(A&&... args) {
  return make_instance<T>(type_object<T>(), std::forward<A>(args)...);
}

// A constructor that takes no arguments and default-constructs the value.
template <class T>
PyObject* default_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    static const Signature sig{"__new__()", "", ClassRegistry<T>::spec->info().name};
    sig.parse_tuple(args, kwargs);
    return make_instance<T>(type);
  });
}

// The native value of self, without a borrow check (the interpreter lock keeps it safe as long
// as the caller neither releases the lock nor calls Python while holding the reference).
template <class T>
T& unwrap(PyObject* self) {
  return *reinterpret_cast<Instance<T>*>(self)->value();
}

// The value of any object of T's class; TypeError "'{}' object cannot be converted to '{}'".
template <class T>
T& unwrap_checked(PyObject* o) {
  if (!is_instance<T>(o)) conversion_error(o, ClassRegistry<T>::spec->info().name);
  return unwrap<T>(o);
}

// Borrow guards: shared borrows may overlap; an exclusive one excludes all others.
template <class T>
class Borrowed {
 public:
  explicit Borrowed(PyObject* self) : self_(Ref::borrow(self)), head_(reinterpret_cast<InstanceHeader*>(self)) {
    if (head_->borrow < 0) throw Error(ErrorKind::runtime, "Already mutably borrowed");
    ++head_->borrow;
  }
  ~Borrowed() { --head_->borrow; }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  const T& operator*() const noexcept { return unwrap<T>(self_.get()); }
  const T* operator->() const noexcept { return &unwrap<T>(self_.get()); }

 private:
  Ref self_;  // keeps the object alive for as long as the borrow
  InstanceHeader* head_;
};

template <class T>
class BorrowedMut {
 public:
  explicit BorrowedMut(PyObject* self) : self_(Ref::borrow(self)), head_(reinterpret_cast<InstanceHeader*>(self)) {
    if (head_->borrow != 0) throw Error(ErrorKind::runtime, "Already borrowed");
    head_->borrow = -1;
  }
  ~BorrowedMut() { head_->borrow = 0; }
  BorrowedMut(const BorrowedMut&) = delete;
  BorrowedMut& operator=(const BorrowedMut&) = delete;
  T& operator*() const noexcept { return unwrap<T>(self_.get()); }
  T* operator->() const noexcept { return &unwrap<T>(self_.get()); }

 private:
  Ref self_;
  InstanceHeader* head_;
};

template <class T>
Borrowed<T> borrow(PyObject* self) {
  return Borrowed<T>(self);
}
template <class T>
BorrowedMut<T> borrow_mut(PyObject* self) {
  return BorrowedMut<T>(self);
}

template <class T>
struct Extract<T*> {
  static T* from(PyObject* o) { return &unwrap_checked<T>(o); }
};

}  // namespace vorka::py

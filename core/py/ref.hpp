// core/py/ref.hpp: owning references and interpreter-lock guards.
//
// Ref owns one strong reference: Ref::steal(p) for a new reference, Ref::borrow(p) for a
// borrowed one, release() only where the reference goes back to Python. A Ref is copied only
// with the interpreter lock held. A Ref that dies on a thread without the lock does not touch
// the count: the release is queued and done by the next entry() on any thread, or by the
// waker's drain when none comes (refs.cpp).
//
// A reference that goes to a native thread (a lambda posted to the io threads or a pool, a
// coroutine frame) travels as a RefCarrier, which cannot be copied; where the lambda itself
// must be copyable (a std::function), its copies share one carrier:
//   auto suite = std::make_shared<const py::RefCarrier>(py::Ref::borrow(obj));
//   blocking_pool().post([suite] { py::with_gil_unless_exiting([&] { use(suite->get()); }); });
//   // the last copy dies on the pool thread, without the lock: the release is queued
//
// The debug and sanitizer builds (VORKA_CHECK_GIL) abort with a message when a Ref is copied or
// released without the lock.
#pragma once

#include "core/py/python.hpp"

#include <atomic>
#include <utility>

#ifdef VORKA_CHECK_GIL
// Not in the limited API, but exported by every interpreter; only the checking builds use it.
extern "C" int PyGILState_Check(void);
#endif

namespace vorka::py {

// Thrown when a C API call failed and left its exception set; entry() hands that exception on.
struct PythonError {};

// How deep this thread is inside code that holds the interpreter lock: entry(),
// with_gil_unless_exiting (threads.hpp) and HoldsGil raise it, NoGil sets it to 0 for its span. The limited API cannot ask the
// interpreter whether this thread holds the lock, so the library keeps count itself.
// initial-exec: a plain load, not a call into the dynamic linker, on every reference change.
[[gnu::tls_model("initial-exec")]] inline thread_local int gil_depth = 0;

// Marks a span of code that runs with the lock held (slots and callbacks not made by entry()).
struct HoldsGil {
  HoldsGil() noexcept { ++gil_depth; }
  ~HoldsGil() { --gil_depth; }
  HoldsGil(const HoldsGil&) = delete;
  HoldsGil& operator=(const HoldsGil&) = delete;
};

void release_deferred();             // apply the releases queued by threads without the lock
void defer_release(PyObject* p) noexcept;  // queue one release for later; never fails
bool releases_pending() noexcept;    // whether any release is queued
// Makes the queue; the package's import calls it, so that no thread makes it on its first queuing.
void prepare_deferred_releases();
// Called (without the lock) when the queue goes from empty to not empty, so that the releases
// are applied even while no thread enters the library; set once, by the process runtime.
void set_deferred_release_waker(void (*waker)() noexcept) noexcept;

namespace detail {
// Set when interpreter exit begins (threads.cpp), and on the thread that runs the exit. From
// then on the interpreter may end any other thread inside a Python call it made, and that
// thread unwinds with its count still up but without the lock: its releases are deferred.
inline std::atomic<bool> exit_begun{false};
[[gnu::tls_model("initial-exec")]] inline thread_local bool runs_exit = false;
[[noreturn]] void lock_rule_broken(const char* what) noexcept;  // prints what and aborts
// A count changes here: the calling thread must hold the interpreter lock.
inline void expect_lock([[maybe_unused]] const char* what) noexcept {
#ifdef VORKA_CHECK_GIL
  if (!PyGILState_Check()) lock_rule_broken(what);
#endif
}
}  // namespace detail

class Ref {
 public:
  Ref() noexcept = default;
  Ref(const Ref& o) noexcept : p_(o.p_) {
    if (p_) {
      detail::expect_lock("a py::Ref was copied without the interpreter lock");
      Py_INCREF(p_);
    }
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { reset(); }

  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  static Ref borrow(PyObject* p) noexcept {
    if (p) {
      detail::expect_lock("a py::Ref was borrowed without the interpreter lock");
      Py_INCREF(p);
    }
    return Ref(p);
  }
  // A new reference from a C API call: nullptr means the call failed with its exception set.
  static Ref check(PyObject* p) {
    if (!p) throw PythonError{};
    return Ref(p);
  }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  void reset() noexcept {
    if (PyObject* p = std::exchange(p_, nullptr)) {
      if (gil_depth > 0 && (!detail::exit_begun.load(std::memory_order_relaxed) || detail::runs_exit)) {
        detail::expect_lock("a py::Ref was released without the interpreter lock");
        Py_DECREF(p);
      } else {
        defer_release(p);
      }
    }
  }
  // Leak on purpose: for objects that must outlive static destructors (type objects, runtimes).
  PyObject* leak() noexcept { return release(); }

  // Convenience wrappers; each throws PythonError on failure.
  Ref attr(const char* name) const { return check(PyObject_GetAttrString(p_, name)); }
  Ref call() const { return check(PyObject_CallNoArgs(p_)); }
  Ref call(PyObject* a) const { return check(PyObject_Vectorcall(p_, &a, 1, nullptr)); }
  template <class... A>
  Ref call(PyObject* a, PyObject* b, A*... rest) const {
    PyObject* argv[] = {a, b, rest...};
    return check(PyObject_Vectorcall(p_, argv, sizeof...(A) + 2, nullptr));
  }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// A Python reference on its way through native threads: move-only, so no thread without the
// lock can change its count. get() lends the object to code that holds the lock. Dropped
// without the lock, it is released through the deferred path (as a Ref is).
class RefCarrier {
 public:
  RefCarrier() noexcept = default;
  explicit RefCarrier(Ref r) noexcept : ref_(std::move(r)) {}
  RefCarrier(RefCarrier&&) noexcept = default;
  RefCarrier& operator=(RefCarrier&&) noexcept = default;
  RefCarrier(const RefCarrier&) = delete;
  RefCarrier& operator=(const RefCarrier&) = delete;

  PyObject* get() const noexcept { return ref_.get(); }  // borrowed; lock held to use it

 private:
  Ref ref_;
};

// An attribute name interned on first use and kept: hot paths look names up without
// building a string each time. Declare as a static: `static py::Name done{"done"};`.
class Name {
 public:
  explicit constexpr Name(const char* text) : text_(text) {}
  PyObject* get() const {
    if (!interned_) interned_ = PyUnicode_InternFromString(text_);
    if (!interned_) throw PythonError{};
    return interned_;
  }

 private:
  const char* text_;
  mutable PyObject* interned_ = nullptr;  // kept for the process
};

// Calls a method by name with positional arguments (vectorcall, no tuple built).
template <class... A>
Ref call_method(PyObject* self, const Name& name, A*... args) {
  PyObject* argv[] = {self, args...};
  return Ref::check(PyObject_VectorcallMethod(name.get(), argv, sizeof...(A) + 1, nullptr));
}
template <class... A>
Ref call_method(PyObject* self, const char* name, A*... args) {
  Ref n = Ref::check(PyUnicode_InternFromString(name));
  PyObject* argv[] = {self, args...};
  return Ref::check(PyObject_VectorcallMethod(n.get(), argv, sizeof...(A) + 1, nullptr));
}

// Releases the interpreter lock around native work; no Python object may be touched inside.
// acquire() takes the lock back inside the span for a batch of Python work, release() gives it
// up again. Taking the lock back may end the thread (the interpreter does that to a thread that
// asks for it after exit): the unwinding passes, and the destructor does not ask a second time.
class NoGil {
 public:
  NoGil() noexcept : depth_(std::exchange(gil_depth, 0)), save_(PyEval_SaveThread()) {}
  ~NoGil() noexcept(false) {
    if (save_) acquire();
  }
  void acquire() {
    // Forgotten before the call: a thread ended inside it unwinds through the destructor.
    PyEval_RestoreThread(std::exchange(save_, nullptr));
    gil_depth = depth_;
  }
  void release() noexcept {
    depth_ = std::exchange(gil_depth, 0);
    save_ = PyEval_SaveThread();
  }
  NoGil(const NoGil&) = delete;
  NoGil& operator=(const NoGil&) = delete;

 private:
  int depth_;
  PyThreadState* save_;  // null while the lock is held
};

}  // namespace vorka::py

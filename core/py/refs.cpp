// core/py/refs.cpp: native threads and the interpreter lock: pinned thread states, the exit
// gate, and reference releases deferred by threads that did not hold the lock.
#include "core/py/ref.hpp"

#include <atomic>
#include <condition_variable>
#include <new>
#include <mutex>
#include <vector>

namespace vorka::py {
namespace {
// Leaked on purpose: a static destructor must never run after the interpreter is gone.
std::mutex& pending_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<PyObject*>& pending() {
  static auto* v = new std::vector<PyObject*>;
  return *v;
}
std::atomic<bool> any_pending{false};
}  // namespace

void pin_thread_state() noexcept {
  static thread_local bool pinned = false;
  // Only threads outside Python code get pinned; a thread inside entry() already has its state.
  if (pinned || gil_depth > 0) return;
  pinned = true;
  PyGILState_Ensure();  // never released: the count stays above zero for the thread's life
  PyEval_SaveThread();
}

namespace {
struct ExitGate {
  std::mutex m;
  std::condition_variable left;
  int inside = 0;
  bool exiting = false;
  bool hooked = false;  // the exit hook is registered (changed with the lock held)
};
ExitGate& exit_gate() {
  static auto* g = new ExitGate;  // leaked: used by threads that outlive static destructors
  return *g;
}

PyObject* on_exit(PyObject*, PyObject*) {
  ExitGate& g = exit_gate();
  {
    std::lock_guard lock(g.m);
    g.exiting = true;
  }
  NoGil unlocked;  // holders waiting for the lock get it, finish and leave
  std::unique_lock lock(g.m);
  g.left.wait(lock, [&] { return g.inside == 0; });
  Py_RETURN_NONE;
}
PyMethodDef on_exit_def{"_vorka_exit_gate", on_exit, METH_NOARGS, nullptr};

// Registers the exit hook; runs once, with the lock held.
void hook_exit() {
  PyObject* atexit = PyImport_ImportModule("atexit");
  PyObject* fn = atexit ? PyCFunction_NewEx(&on_exit_def, nullptr, nullptr) : nullptr;
  PyObject* r = fn ? PyObject_CallMethod(atexit, "register", "O", fn) : nullptr;
  if (!r) PyErr_WriteUnraisable(nullptr);  // no hook: exit is as unguarded as without us
  Py_XDECREF(r);
  Py_XDECREF(fn);
  Py_XDECREF(atexit);
}
}  // namespace

GilUnlessExiting::GilUnlessExiting() {
  ExitGate& g = exit_gate();
  {
    std::lock_guard lock(g.m);
    if (g.exiting) return;
    ++g.inside;
  }
  new (gil_) Gil;
  held_ = true;
  bool hook = false;
  {
    std::lock_guard lock(g.m);
    hook = !std::exchange(g.hooked, true);
  }
  if (hook) hook_exit();
}

GilUnlessExiting::~GilUnlessExiting() {
  if (!held_) return;
  std::launder(reinterpret_cast<Gil*>(gil_))->~Gil();
  ExitGate& g = exit_gate();
  std::lock_guard lock(g.m);
  if (--g.inside == 0) g.left.notify_all();
}

bool interpreter_exiting() noexcept {
  ExitGate& g = exit_gate();
  std::lock_guard lock(g.m);
  return g.exiting;
}

void defer_release(PyObject* p) {
  std::lock_guard lock(pending_mutex());
  pending().push_back(p);
  any_pending.store(true, std::memory_order_release);
}

void release_deferred() {
  // The common case costs one load: nothing queued.
  if (!any_pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(pending_mutex());
    batch.swap(pending());
    any_pending.store(false, std::memory_order_release);
  }
  for (PyObject* p : batch) Py_DECREF(p);
}

}  // namespace vorka::py

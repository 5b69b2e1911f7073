// core/py/refs.cpp: reference releases deferred by threads that did not hold the interpreter lock.
#include "core/py/ref.hpp"

#include <atomic>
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

// core/py/refs.cpp: reference releases deferred by threads that did not hold the lock.
#include "core/py/ref.hpp"
#include "core/process_local.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <mutex>
#include <vector>

namespace vorka::py {
namespace {
// Leaked on purpose: a static destructor must never run after the interpreter is gone.
// A forked child gets a fresh mutex: a parent thread may have held this one at the fork.
struct PendingMutex final : ForkAware {
  std::mutex m;
  void forget_after_fork() noexcept override { new (&m) std::mutex; }
};
std::mutex& pending_mutex() {
  static auto* m = new PendingMutex;
  return m->m;
}
std::vector<PyObject*>& pending() {
  static auto* v = new std::vector<PyObject*>;
  return *v;
}
std::atomic<bool> any_pending{false};
std::atomic<void (*)() noexcept> waker{nullptr};
}  // namespace

namespace detail {
void lock_rule_broken(const char* what) noexcept {
  std::fprintf(stderr, "vorka: %s\n", what);
  std::abort();
}
}  // namespace detail

void defer_release(PyObject* p) {
  bool first;
  {
    std::lock_guard lock(pending_mutex());
    first = pending().empty();
    pending().push_back(p);
    any_pending.store(true, std::memory_order_release);
  }
  if (first)
    if (auto* w = waker.load(std::memory_order_acquire)) w();
}

bool releases_pending() noexcept { return any_pending.load(std::memory_order_acquire); }

void set_deferred_release_waker(void (*w)() noexcept) noexcept { waker.store(w, std::memory_order_release); }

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

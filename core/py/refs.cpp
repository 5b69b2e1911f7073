// core/py/refs.cpp: reference releases deferred by threads that did not hold the lock.
#include "core/py/ref.hpp"
#include "core/process_local.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace vorka::py {
namespace {
// The queue, made at import (prepare_deferred_releases; its first use otherwise) and leaked on
// purpose: a static destructor must never run after the interpreter is gone. A forked child gets a fresh mutex:
// a parent thread may have held this one at the fork.
//
// Queuing never fails: where the list cannot grow (a native thread out of memory), a release
// goes to a fixed spill array, and only past that is the object kept for good, said once on
// standard error. An exception there would end the process: Ref's destructor queues.
struct Pending final : ForkAware {
  std::mutex m;
  std::vector<PyObject*> list;
  static constexpr std::size_t spill_slots = 1024;
  PyObject* spilled[spill_slots];
  std::size_t spilled_count = 0;
  std::uint64_t kept = 0;  // releases with no room anywhere: their objects are never freed
  void forget_after_fork() noexcept override { new (&m) std::mutex; }
};
Pending& pending() {
  static auto* q = new Pending;
  return *q;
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

void prepare_deferred_releases() { pending(); }

void defer_release(PyObject* p) noexcept {
  Pending& q = pending();
  bool first;
  bool lost = false;
  {
    std::lock_guard lock(q.m);
    first = !any_pending.load(std::memory_order_relaxed);
    try {
      q.list.push_back(p);
    } catch (const std::bad_alloc&) {
      if (q.spilled_count < Pending::spill_slots) q.spilled[q.spilled_count++] = p;
      else lost = q.kept++ == 0;
    }
    any_pending.store(true, std::memory_order_release);
  }
  if (lost)
    std::fputs("vorka: out of memory: Python references dropped without the interpreter lock are kept, not released\n",
               stderr);
  if (first)
    if (auto* w = waker.load(std::memory_order_acquire)) w();
}

bool releases_pending() noexcept { return any_pending.load(std::memory_order_acquire); }

void set_deferred_release_waker(void (*w)() noexcept) noexcept { waker.store(w, std::memory_order_release); }

void release_deferred() {
  // The common case costs one load: nothing queued.
  if (!any_pending.load(std::memory_order_acquire)) return;
  Pending& q = pending();
  std::vector<PyObject*> batch;
  PyObject* spilled[Pending::spill_slots];
  std::size_t spilled_count;
  {
    std::lock_guard lock(q.m);
    batch.swap(q.list);
    spilled_count = std::exchange(q.spilled_count, 0);
    std::copy_n(q.spilled, spilled_count, spilled);
    any_pending.store(false, std::memory_order_release);
  }
  // Released without the queue's mutex: a release may run code that queues again.
  for (PyObject* p : batch) Py_DECREF(p);
  for (std::size_t i = 0; i < spilled_count; ++i) Py_DECREF(spilled[i]);
}

}  // namespace vorka::py

// runtime/loop_impl.cpp: building loops, scheduling, draining batches and the run bodies.
#include "runtime/loop_impl.hpp"
#include "runtime/errors.hpp"
#include "runtime/loop_runtime.hpp"

#include "core/py/lazy.hpp"
#include "core/thread_storage.hpp"

#include <limits>
#include <thread>

namespace vorka::runtime {

LoopState::~LoopState() {
  if (ready) ready->close_receiver();
  if (shared) shared->loop_gone();
}

std::shared_ptr<LoopState> build_loop_state() {
  const RuntimeOutcome& rt = force_loop_runtime();
  if (rt.error)
    throw LoopError::with_text(LoopErrorKind::runtime_init, "Failed to initialize runtime: " + rt.error->debug())
        .to_error();
  auto loop = std::make_shared<LoopState>();
  loop->runtime = rt.runtime;
  loop->ready = std::make_shared<ReadyQueue>();
  loop->wakeup = std::make_shared<Notify>();
  loop->shared = std::make_shared<LoopSharedState>(loop->ready, loop->wakeup);
  start_timer_driver(*rt.runtime, loop->shared);
  loop->registry = std::make_shared<TaskRegistry>();
  loop->stats = std::make_shared<LoopStats>();
  return loop;
}

Error loop_closed_error() {
  return LoopError::with_text(LoopErrorKind::invalid_state, "Event loop is closed").to_error();
}

namespace {
Error shutting_down_error() {
  return LoopError::with_text(LoopErrorKind::invalid_state, "Event loop is shutting down").to_error();
}
}  // namespace

CancelFlag push_ready_entry(LoopState& loop, py::Ref callback, py::Ref args) {
  if (loop.closed.load()) throw loop_closed_error();
  if (loop.stopped.load()) throw shutting_down_error();
  CancelFlag flag = new_cancel_flag();
  if (!loop.ready->send({std::move(callback), std::move(args), flag}))
    throw LoopError::with_text(LoopErrorKind::task_spawn, "Failed to schedule callback").to_error();
  loop.wakeup->notify();
  return flag;
}

CancelFlag schedule_timer(LoopState& loop, py::Ref callback, py::Ref args, double delay, std::optional<double> when) {
  if (loop.closed.load()) throw loop_closed_error();
  if (loop.stopped.load()) throw shutting_down_error();
  if (delay < 0) fail(Errc::delay_negative);
  Instant deadline = checked_add(Instant::now(), duration_from_secs(delay));
  if (when && delay > 0) {
    // call_at: the deadline is the loop clock's origin plus `when`, so equal `when`s give equal
    // deadlines (and call order) instead of differing by the nanoseconds between two clock reads.
    std::lock_guard lock(loop.start_m);
    deadline = checked_add(*loop.start_instant, duration_from_secs(*when));
  }
  CancelFlag flag = new_cancel_flag();
  loop.shared->send_registration({deadline, {std::move(callback), std::move(args), flag}});
  return flag;
}

void ensure_start_instant(LoopState& loop) {
  std::lock_guard lock(loop.start_m);
  if (!loop.start_instant) loop.start_instant = Instant::now();
}

double loop_time(LoopState& loop) {
  std::lock_guard lock(loop.start_m);
  if (!loop.start_instant) return 0.0;
  return Instant::now().since(*loop.start_instant).seconds();
}

void mark_closed(LoopState& loop) {
  loop.closed.store(true);
  loop.shared->loop_gone();
  loop.wakeup->notify();  // a run_until_complete on another thread ends its wait
}

namespace {

// Inlined by force: a function that only prefetches looks pure to the compiler, which then
// drops the calls to it, prefetches and all.
[[gnu::always_inline]] inline void prefetch_entry(const std::vector<ReadyEntry>& batch, std::size_t i) {
  if (i >= batch.size()) return;
  __builtin_prefetch(batch[i].cancelled.get());
  __builtin_prefetch(batch[i].args.get());
}

}  // namespace

namespace {

// The batch's room is kept per thread, so a turn allocates nothing; a drain nested in a callback
// (another loop's shutdown, say) takes a vector of its own.
struct Kept {
  std::vector<ReadyEntry> entries;
  // A callback that ends the process (SystemExit) leaves the rest of its batch here, and the
  // interpreter is gone when this runs: those references are left, not released.
  ~Kept() {
    for (auto& e : entries) {
      (void)e.callback.release();
      (void)e.args.release();
    }
  }
};
thread_local ThreadLocal<Kept> kept;
const bool kept_ends = end_with_thread([]() noexcept { kept.end(); });

}  // namespace

DrainResult drain_ready_batch(ReadyQueue& queue) {
  thread_local bool kept_busy = false;
  std::vector<ReadyEntry> own;
  std::vector<ReadyEntry>& batch = kept_busy ? own : kept.get().entries;
  struct Busy {
    bool& flag;
    bool was;
    ~Busy() { flag = was; }
  } busy{kept_busy, std::exchange(kept_busy, true)};
  batch.clear();
  batch.reserve(ReadyQueue::first_take);
  queue.take(batch);
  DrainResult out;
  // Timer entries come out in deadline order, not in the order their objects were made: each
  // one's flag, argument tuple and first argument would be a cache miss of its own. Asking for
  // them a few entries ahead overlaps those misses with the calls before.
  constexpr std::size_t ahead = 4;
  auto prefetch = [&](std::size_t i) { prefetch_entry(batch, i); };
  auto prefetch_items = [&](std::size_t i) {
    if (i >= batch.size()) return;
    PyObject* a = batch[i].args.get();
    if (a && PyTuple_Check(a) && PyTuple_Size(a) > 0) __builtin_prefetch(PyTuple_GetItem(a, 0));
  };
  for (std::size_t i = 0; i < 2 * ahead; ++i) prefetch(i);
  for (std::size_t i = 0; i < ahead; ++i) prefetch_items(i);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    prefetch(i + 2 * ahead);
    prefetch_items(i + ahead);
    ReadyEntry& e = batch[i];
    if (e.cancelled->load()) {
      out.took = true;
    } else if (!PyTuple_Check(e.args.get())) {
      static const std::string text(runtime_errors[Errc::callback_args_not_tuple].text);
      PyErr_SetString(PyExc_TypeError, text.c_str());
      PyErr_PrintEx(0);
    } else {
      out.took = true;
      PyObject* r = PyObject_Call(e.callback.get(), e.args.get(), nullptr);
      if (r) {
        Py_DECREF(r);
      } else if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        PyErr_PrintEx(0);
      } else if (!out.interrupt && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
        // Ctrl+C must be able to end the run: the batch finishes, then the caller raises it.
        out.interrupt = py::Ref::steal(PyErr_GetRaisedException());
      } else {
        PyErr_PrintEx(0);  // the exception hook prints it; SystemExit ends the process there
      }
    }
    e = ReadyEntry{};
  }
  return out;
}

namespace {

// Signal handlers run only on the main thread; there an idle loop looks for them this often.
constexpr auto signal_check = std::chrono::milliseconds(50);
// Elsewhere a turn sleeps until notified; the cap only bounds the cost of a missed wake-up.
constexpr auto idle_cap = std::chrono::milliseconds(50);

bool is_main_thread() {
  static constinit py::Lazy<unsigned long> main_ident;
  return PyThread_get_thread_ident() == main_ident.get([] {
    py::Ref ident = py::import_attr("threading", "main_thread").call().attr("ident");
    unsigned long n = PyLong_AsUnsignedLong(ident.get());
    if (PyErr_Occurred()) throw py::PythonError{};
    return n;
  });
}

py::Ref pending_signal() {
  if (PyErr_CheckSignals() < 0) return py::Ref::steal(PyErr_GetRaisedException());
  return {};
}

constexpr auto spin_gap = std::chrono::microseconds(50);
// A next millisecond with this many timers is a burst; the wait for it ends burst_wake early.
constexpr std::size_t burst_size = 64;
constexpr auto burst_wake = std::chrono::milliseconds(1);
constexpr std::size_t burst_warm = 1024;  // timers whose objects are asked into the cache

void spin_until(std::chrono::steady_clock::time_point until, const ReadyQueue& ready) {
  while (std::chrono::steady_clock::now() < until && ready.empty()) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

// Turns until `finished()`: drain while batches take entries, then sleep until woken.
// Marks the loop's thread as the one that fires timers for the span of a run.
struct ActiveTurns {
  LoopSharedState& shared;
  explicit ActiveTurns(LoopSharedState& s) : shared(s) { shared.set_loop_active(true); }
  ~ActiveTurns() { shared.set_loop_active(false); }
};

template <class Finished>
py::Ref run_turns(LoopState& loop, Finished finished) {
  const bool main = is_main_thread();
  ActiveTurns active(*loop.shared);
  py::NoGil gil;  // taken back per batch
  for (;;) {
    for (;;) {
      if (finished()) return {};
      loop.shared->service_timers();
      if (loop.ready->empty()) break;  // looked at without the lock
      gil.acquire();
      DrainResult r = drain_ready_batch(*loop.ready);
      if (!r.interrupt) r.interrupt = pending_signal();
      py::Ref interrupt = std::move(r.interrupt);
      gil.release();
      if (interrupt) return interrupt;
      if (!r.took) break;
    }
    loop.shared->service_timers();
    std::chrono::nanoseconds wait = main ? signal_check : idle_cap;
    std::int64_t next = loop.shared->ns_until_next_due();
    if (next < 0 || next > LoopSharedState::sort_margin_ns) {
      loop.shared->sort_ahead();
      next = loop.shared->ns_until_next_due();
    }
    if (next == 0) continue;
    if (next > 0 && std::chrono::nanoseconds(next) <= spin_gap) {
      // Dense timers: sleeping a few microseconds gives the processor away, and on a busy
      // machine getting it back can take milliseconds. Wait on the clock instead.
      spin_until(std::chrono::steady_clock::now() + std::chrono::nanoseconds(next), *loop.ready);
      continue;
    }
    if (next > 0 && loop.shared->next_bucket_size.load() >= burst_size) {
      // A burst is next. Waking from a sleep comes a few hundred microseconds late, and every
      // timer of its first millisecond would inherit that: wake early instead, ask the first
      // timers' objects into the cache, and wait the rest on the clock.
      if (std::chrono::nanoseconds(next) <= burst_wake) {
        loop.shared->warm_first(burst_warm);
        auto due = std::chrono::steady_clock::now() + std::chrono::nanoseconds(next);
        // In slices, so that a stop or close from another thread is seen meanwhile.
        while (std::chrono::steady_clock::now() < due && loop.ready->empty() && !finished())
          spin_until(std::min(due, std::chrono::steady_clock::now() + spin_gap), *loop.ready);
        continue;
      }
      next -= std::chrono::nanoseconds(burst_wake).count();
    }
    bool timer_first = next > 0 && std::chrono::nanoseconds(next) < wait;
    if (timer_first) wait = std::chrono::nanoseconds(next);
    if (loop.wakeup->wait_for(wait) || timer_first) continue;
    if (main) {
      gil.acquire();
      py::Ref interrupt = pending_signal();
      gil.release();
      if (interrupt) return interrupt;
    }
  }
}

}  // namespace

py::Ref run_turns_until_stopped(LoopState& loop) {
  return run_turns(loop, [&] { return loop.stopped.load() || loop.closed.load(); });
}

py::Ref run_turns_until_done(LoopState& loop, TaskCells& task) {
  task.add_waiter(loop.wakeup);
  py::Ref interrupt = run_turns(loop, [&] { return task.done.load() || loop.closed.load(); });
  task.remove_waiter(loop.wakeup);
  return interrupt;
}

bool shutdown_wait(LoopState& loop, Duration timeout, py::Ref& interrupt) {
  const bool main = is_main_thread();  // asked with the lock held
  py::NoGil gil;
  Instant start = Instant::now();
  while (loop.running.load()) {
    Duration waited = Instant::now().since(start);
    if (waited.sec > timeout.sec || (waited.sec == timeout.sec && waited.nsec > timeout.nsec)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Instant deadline = checked_add(start, timeout);
  bool drained = false;
  {
    ActiveTurns active(*loop.shared);  // this thread fires the timers as they fall due
    for (std::uint64_t n = 1;; ++n) {
      loop.shared->service_timers();
      if (!loop.ready->empty()) {
        if (Instant::now() > deadline) break;  // what is left is dropped
        gil.acquire();
        DrainResult r = drain_ready_batch(*loop.ready);
        gil.release();
        if (r.interrupt) {
          interrupt = std::move(r.interrupt);
          break;
        }
        if (n % 100 == 0) std::this_thread::yield();
        continue;
      }
      // Nothing is ready: a live timer due by the deadline is waited for and run; one due later
      // is dropped, and then the queue was not drained. Cancelled timers count for nothing.
      std::optional<Instant> next = loop.shared->next_live_deadline();
      if (!next) {
        drained = true;
        break;
      }
      if (*next > deadline) break;
      auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(next->to_steady() - std::chrono::steady_clock::now());
      if (wait <= std::chrono::nanoseconds::zero()) continue;
      if (main) wait = std::min<std::chrono::nanoseconds>(wait, signal_check);  // Ctrl+C ends the wait
      loop.wakeup->wait_for(wait);
      if (main) {
        gil.acquire();
        interrupt = pending_signal();
        gil.release();
        if (interrupt) break;
      }
    }
  }
  if (drained) loop.shared->stop_timers();
  return drained;
}

}  // namespace vorka::runtime

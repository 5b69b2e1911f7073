// api/python/serve.cpp: ApiApp.serve and PyRunner, the thread that owns the server's asyncio
// event loop (threads and lock holds: api/python/serve.hpp).
#include "api/python/serve.hpp"
#include "core/py/threads.hpp"

#include <malloc.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>

#include "api/python/app.hpp"
#include "api/server/server.hpp"
#include "api/server/ws_link.hpp"
#include "core/py/convert.hpp"
#include "core/native_thread.hpp"
#include "core/py/lazy.hpp"

namespace vorka::api {
namespace {

thread_local PyRunner* current_runner = nullptr;
// The runner whose work this thread is doing (loop, sync or helper thread).
thread_local PyRunner* working_for = nullptr;

struct WorkingFor {
  PyRunner* saved;
  explicit WorkingFor(PyRunner* r) : saved(std::exchange(working_for, r)) {}
  ~WorkingFor() { working_for = saved; }
};

// The watchdog looks this often; the runner counts as held up once it has been inside the same
// item on three looks in a row, 10 ms or more.
constexpr auto watchdog_tick = std::chrono::milliseconds(5);
constexpr int held_up_looks = 2;
// Helper threads: at most helpers_per_core per core (at least min_helpers) per server, the
// blocking calls that may go on at once; the requests beyond them wait in the queue. A quick
// handler on a loaded machine also looks held up (it waits for a core or the lock), and with
// no such bound it drew 63 to 273 helpers that only queued for the lock. At most this many new
// ones per look (thread creation holds up post()), and an idle one ends after this long.
constexpr std::size_t helpers_per_core = 4;
constexpr std::size_t min_helpers = 8;
constexpr std::size_t helpers_per_tick = 64;
constexpr auto helper_idle_limit = std::chrono::seconds(10);
// What a burst leaves behind, freed, stays in malloc's arenas (one per thread, each at its own
// peak): 10,000 clients that asked for 210 KB answers and left kept an idle server 340 MB above
// its size before. Once no work has come or been under way for this long, the watchdog gives the
// free pages back: once per quiet spell, so never under load.
constexpr auto idle_before_trim = std::chrono::seconds(1);

// malloc_trim() gives back the free pages inside every arena, but the free space at the end of
// an arena other than the main one (its top) only shrinks on a free of 64 KiB or more in that
// arena (glibc 2.36). That is where the arena of a thread that builds answers keeps them once
// the io threads have freed them in small pieces, so each Python thread of the server frees one
// such block in its own arena: a thread allocates in its own.
void trim_own_arena() noexcept {
  void* block = std::malloc(64u << 10);
  asm volatile("" : : "r"(block) : "memory");  // the compiler must not drop the pair
  std::free(block);
}

// The loop's life on the runner's thread, in Python: what asyncio.run() does around a loop.
constexpr const char* helper_source = R"(
import asyncio
import types

def serve(loop, stopping):
    asyncio.set_event_loop(loop)
    try:
        while True:
            loop.run_forever()
            if stopping():
                break
            # user code stopped the loop: the server still needs it
    finally:
        try:
            while True:
                pending = asyncio.all_tasks(loop)
                if not pending:
                    break
                for task in pending:
                    task.cancel()
                loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
            loop.run_until_complete(loop.shutdown_asyncgens())
            loop.run_until_complete(loop.shutdown_default_executor())
        finally:
            asyncio.set_event_loop(None)
            loop.close()

coroutine_type = types.CoroutineType
Task = asyncio.Task
ensure_future = asyncio.ensure_future
new_event_loop = asyncio.new_event_loop
)";

struct Helpers {
  py::Ref serve, coroutine_type, task_type, ensure_future, new_event_loop;
  py::Ref task_kwnames, future_kwnames;  // ("loop", "eager_start"), ("loop",)
};

const Helpers& helpers() {
  static constinit py::Lazy<Helpers> made;
  return made.get([] {
    py::Ref m = py::source_module("<vorka.api.serve>", helper_source);
    return Helpers{m.attr("serve"), m.attr("coroutine_type"), m.attr("Task"), m.attr("ensure_future"),
                   m.attr("new_event_loop"), py::Ref::check(Py_BuildValue("(ss)", "loop", "eager_start")),
                   py::Ref::check(Py_BuildValue("(s)", "loop"))};
  });
}

constexpr const char* runner_capsule = "vorka.api.runner";
constexpr const char* then_capsule = "vorka.api.task_then";

PyObject* drain_entry(PyObject* capsule, PyObject*) {
  py::EntryScope scope;  // also applies reference drops deferred by threads without the lock
  try {
    auto* runner = static_cast<PyRunner*>(PyCapsule_GetPointer(capsule, runner_capsule));
    if (runner) runner->drain();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // No C++ exception may unwind into the interpreter's frames; a drain step that failed (no
    // memory, say) is tried again at the next wake-up.
  }
  PyErr_Clear();  // the loop must never see an exception from here
  Py_RETURN_NONE;
}
PyMethodDef drain_def{"_vorka_api_drain", drain_entry, METH_NOARGS, nullptr};

PyObject* stopping_entry(PyObject* capsule, PyObject*) {
  auto* runner = static_cast<PyRunner*>(PyCapsule_GetPointer(capsule, runner_capsule));
  if (!runner) return nullptr;
  return py::boolean(runner->stop_requested()).release();
}
PyMethodDef stopping_def{"_vorka_api_stopping", stopping_entry, METH_NOARGS, nullptr};

struct ThenHolder {
  std::unique_ptr<TaskThen> then;
};

PyObject* task_done_entry(PyObject* capsule, PyObject* task) {
  py::EntryScope scope;
  auto* holder = static_cast<ThenHolder*>(PyCapsule_GetPointer(capsule, then_capsule));
  PyRunner* runner = PyRunner::current();
  WorkingFor working(runner);
  if (runner) {
    runner->forget_task(task);
    runner->task_finished();
  }
  if (holder && holder->then && runner) {
    TaskThen* then = holder->then.release();  // done() takes ownership
    try {
      then->done(*runner, task);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
    }
  }
  PyErr_Clear();
  Py_RETURN_NONE;
}
PyMethodDef task_done_def{"_vorka_api_task_done", task_done_entry, METH_O, nullptr};

bool truthy(const py::Ref& v) { return PyObject_IsTrue(v.get()) == 1; }

// ---- work items ----

class HttpWork final : public LoopWork {
 public:
  explicit HttpWork(std::unique_ptr<StageJob> job) : job_(std::move(job)), synchronous_(synchronous_route(*job_)) {}
  void run(PyRunner& runner) override { run_http_job(runner, std::move(job_), PyRunner::current() == &runner); }
  bool offloadable() const noexcept override { return synchronous_; }

 private:
  std::unique_ptr<StageJob> job_;
  bool synchronous_;
};

class WebSocketStart final : public LoopWork {
 public:
  WebSocketStart(std::shared_ptr<const WebSocketHandler> handler, WsPythonClaim claim)
      : handler_(std::move(handler)), claim_(std::move(claim)) {}
  // Dropped unrun, or run and lost on the way: the claim's release lets the session see its
  // handler gone.
  void run(PyRunner& runner) override {
    const auto* python = dynamic_cast<const PythonWebSocketHandler*>(handler_.get());
    if (!python || !python->callable) return;
    py::Ref callable = python->callable;
    run_websocket_handler(runner, callable.get(), std::move(claim_));
  }

 private:
  std::shared_ptr<const WebSocketHandler> handler_;
  WsPythonClaim claim_;
};

// Runs work or a wake-up on the loop's thread: nothing it throws reaches the loop.
template <class Work>
void run_work(PyRunner& runner, Work& work) {
  WorkingFor scope(&runner);
  try {
    work.run(runner);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // run() handles its own failures; whatever slips through must not reach the loop
  }
  PyErr_Clear();
}

// ---- servers alive, for the exit hook ----

struct ActiveServers {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Server*> servers;
  bool exiting = false;
};

ActiveServers& active_servers() {
  static auto* a = new ActiveServers;  // kept: threads may use it during exit
  return *a;
}

// At interpreter exit, before native threads are shut out of Python: every running server
// stops, and its runner (which needs the lock to finish) gets until the deadline.
void stop_servers(std::chrono::steady_clock::time_point deadline) {
  auto& a = active_servers();
  {
    std::lock_guard lock(a.m);
    a.exiting = true;
    for (Server* s : a.servers) s->stop();
  }
  // serve() then parks instead of returning.
  py::NoGil unlocked;
  std::unique_lock lock(a.m);
  a.cv.wait_until(lock, deadline, [&] { return a.servers.empty(); });
}

}  // namespace

// ---- PyRunner ----

PyRunner::PyRunner(std::shared_ptr<const MiddlewareChain> chain) : chain_(std::move(chain)) {}

PyRunner::~PyRunner() {
  if (thread_.joinable()) thread_.join();
  if (sync_thread_.joinable()) sync_thread_.join();
  if (watchdog_.joinable()) watchdog_.join();
  drop_wakes();  // a runner whose loop never ran
  if (event_fd_ >= 0) ::close(event_fd_);
}

PyRunner* PyRunner::current() noexcept { return current_runner; }

void PyRunner::start() {
  const Helpers& h = helpers();
  event_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (event_fd_ < 0) throw Error(ErrorKind::runtime, fill("Failed to create runtime: {}", std::strerror(errno)));
  loop_ = h.new_event_loop.call();
  tasks_ = py::Ref::check(PySet_New(nullptr));
  capsule_ = py::Ref::check(PyCapsule_New(this, runner_capsule, nullptr));
  drain_fn_ = py::Ref::check(PyCFunction_NewEx(&drain_def, capsule_.get(), nullptr));
  py::Ref fd = py::integer(event_fd_);
  py::call_method(loop_.get(), "add_reader", fd.get(), drain_fn_.get());
  auto join_started = [this] {
    if (sync_thread_.joinable()) {
      {
        std::lock_guard lock(m_);
        stop_requested_ = true;
      }
      sync_cv_.notify_all();
      sync_thread_.join();
    }
    if (watchdog_.joinable()) {
      {
        std::lock_guard lock(m_);
        helpers_stop_ = true;
      }
      watchdog_cv_.notify_all();
      watchdog_.join();
    }
  };
  try {
    // Each has taken its thread-local storage before it runs (core/native_thread.hpp).
    watchdog_ = start_native_thread("the server's watchdog", [this] { watchdog_main(); });
    sync_thread_ = start_native_thread("the server's sync thread", [this] { sync_main(); });
    thread_ = start_native_thread("the server's runner", [this] { thread_main(); });
  } catch (const ThreadStartError& e) {
    join_started();
    throw Error(ErrorKind::runtime, fill("Failed to create runtime: {}", e.reason()));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    join_started();
    throw;  // std::bad_alloc: no memory for a thread or its storage
  }
}

void PyRunner::thread_main() {
  // Waits until serve() has released the lock; the servers stop before exit shuts threads out.
  py::with_gil_unless_exiting([&] {
    current_runner = this;
    bool failed = false;
    try {
      py::Ref stopping = py::Ref::check(PyCFunction_NewEx(&stopping_def, capsule_.get(), nullptr));
      helpers().serve.call(loop_.get(), stopping.get());
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (const py::PythonError&) {
      // KeyboardInterrupt or SystemExit out of a task (asyncio lets only those through): serve()
      // raises it once the server has stopped.
      failed = true;
    } catch (...) {
      PyErr_SetString(PyExc_RuntimeError, "the server's event loop failed");
      failed = true;
    }
    py::Ref raised = failed ? py::Ref::steal(PyErr_GetRaisedException()) : py::Ref{};
    PyErr_Clear();
    current_runner = nullptr;
    tasks_.reset();
    std::deque<std::unique_ptr<LoopWork>> left;
    {
      std::lock_guard lock(m_);
      thread_done_ = true;
      left.swap(items_);
    }
    stopping_.store(true, std::memory_order_release);
    left.clear();  // with the lock held: the items may hold Python references
    drop_wakes();
    if (failed) stop_for(std::move(raised));  // requests would find nobody to run them
  });
}

void PyRunner::on_failure(std::function<void()> stop) {
  bool now = false;
  {
    std::lock_guard lock(m_);
    on_failure_ = stop;
    now = thread_failed_;
  }
  if (now && stop) stop();
}

bool PyRunner::stop_requested() {
  std::lock_guard lock(m_);
  return stop_requested_;
}

py::Ref PyRunner::take_failure() {
  std::lock_guard lock(m_);
  return std::move(failure_);
}

void PyRunner::post(std::unique_ptr<LoopWork> work) {
  bool wake = false;
  {
    std::lock_guard lock(m_);
    if (!thread_done_ && !stop_requested_) {
      ++posted_;
      if (work->offloadable()) {
        // A synchronous handler never runs on the loop's thread: one that blocks would hold up
        // every coroutine there.
        sync_items_.push_back(std::move(work));
        ++offloadable_;
        if (sync_waiting_) sync_cv_.notify_one();
        return;
      }
      items_.push_back(std::move(work));
      wake = !std::exchange(scheduled_, true);
    }
  }
  if (work) return;  // refused: dropped here, without the lock (its references are deferred)
  if (wake) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(event_fd_, &one, sizeof one);
  }
}

void PyRunner::submit(std::unique_ptr<StageJob> job) { post(std::make_unique<HttpWork>(std::move(job))); }

void PyRunner::start_websocket(std::shared_ptr<const WebSocketHandler> handler, WsPythonClaim claim) {
  post(std::make_unique<WebSocketStart>(std::move(handler), std::move(claim)));
}

void PyRunner::wake(const std::shared_ptr<RunnerWake>& work) noexcept {
  bool signal = false;
  {
    std::lock_guard lock(m_);
    if (thread_done_ || stop_requested_ || work->queued_) return;
    work->queued_ = work;
    *wakes_end_ = work.get();
    wakes_end_ = &work->next_;
    ++posted_;
    signal = !std::exchange(scheduled_, true);
  }
  if (signal) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(event_fd_, &one, sizeof one);
  }
}

// Under m_: the first wake-up of a chain, unlinked and no longer queued.
std::shared_ptr<RunnerWake> PyRunner::pop_wake_locked(RunnerWake*& chain) noexcept {
  RunnerWake* first = chain;
  if (!first) return {};
  chain = std::exchange(first->next_, nullptr);
  return std::move(first->queued_);
}

// Under m_: the queued wake-ups, taken off the queue in their order.
RunnerWake* PyRunner::take_wakes_locked() noexcept {
  wakes_end_ = &wakes_;
  return std::exchange(wakes_, nullptr);
}

// Each released without the mutex: a wake-up may hold the last reference to its owner.
void PyRunner::drop_wakes() noexcept {
  RunnerWake* chain = nullptr;
  {
    std::lock_guard lock(m_);
    chain = take_wakes_locked();
  }
  for (;;) {
    std::shared_ptr<RunnerWake> dropped;
    {
      std::lock_guard lock(m_);
      dropped = pop_wake_locked(chain);
    }
    if (!dropped) return;
  }
}

void PyRunner::shutdown() {
  {
    std::lock_guard lock(m_);
    if (stop_requested_) return;
    stop_requested_ = true;
    scheduled_ = true;
  }
  stopping_.store(true, std::memory_order_release);
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(event_fd_, &one, sizeof one);
  sync_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (sync_thread_.joinable()) sync_thread_.join();
  {
    // Helpers finish the call they are in; none takes another (stop_requested_).
    std::unique_lock lock(m_);
    helpers_stop_ = true;
    helper_cv_.notify_all();
    watchdog_cv_.notify_all();
    helpers_gone_.wait(lock, [&] { return helpers_ == 0; });
  }
  if (watchdog_.joinable()) watchdog_.join();
}

void PyRunner::drain() {
  std::uint64_t value = 0;
  [[maybe_unused]] auto n = ::read(event_fd_, &value, sizeof value);
  if (std::uint64_t round = trim_round_.load(std::memory_order_relaxed); round != loop_trimmed_) {
    loop_trimmed_ = round;
    trim_own_arena();
  }
  // A few rounds per wake-up: work that arrives meanwhile joins without another wake-up, and
  // the loop's own callbacks (timers, I/O of user code) still get their turn.
  // Items are taken one by one, not swapped out in one batch: while one of them holds this thread
  // up, helper threads take the ones behind it.
  for (int round = 0; round < 4; ++round) {
    std::size_t count = 0;
    RunnerWake* wakes = nullptr;  // the wake-ups of this round: those queued now
    bool stop = false;
    {
      std::lock_guard lock(m_);
      count = items_.size();
      stop = stop_requested_;
      if (!stop) wakes = take_wakes_locked();
      if (count == 0 && !wakes && !stop) {
        scheduled_ = false;
        return;
      }
    }
    if (stop) {
      std::deque<std::unique_ptr<LoopWork>> dropped;  // the server is gone: the work is dropped
      {
        std::lock_guard lock(m_);
        dropped.swap(items_);
      }
      dropped.clear();
      drop_wakes();
      // Once: a later wake-up (shutdown's own write may come after this drain read the eventfd)
      // must not stop the loop again while the shutdown lets the pending tasks finish.
      if (!std::exchange(stop_sent_, true)) py::call_method(loop_.get(), "stop");
      return;
    }
    for (std::size_t i = 0; i < count; ++i) {
      std::unique_ptr<LoopWork> work;
      {
        std::lock_guard lock(m_);
        if (items_.empty()) break;
        work = std::move(items_.front());
        items_.pop_front();
      }
      run_work(*this, *work);
      work.reset();
    }
    // The wake-ups queued when the round began, in their order; one woken again meanwhile is
    // that one until it is taken off, and queued anew for the next round after.
    for (;;) {
      std::shared_ptr<RunnerWake> wake;
      {
        std::lock_guard lock(m_);
        wake = pop_wake_locked(wakes);
      }
      if (!wake) break;
      run_work(*this, *wake);
    }
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(event_fd_, &one, sizeof one);  // still scheduled: come back
}

bool PyRunner::helpers_may_take_locked() const {
  return !stop_requested_ && offloadable_ > 0 && stall_seq_ != 0 &&
         item_seq_.load(std::memory_order_acquire) == stall_seq_;
}

std::unique_ptr<LoopWork> PyRunner::take_offloadable_locked() {
  if (sync_items_.empty()) return {};
  std::unique_ptr<LoopWork> work = std::move(sync_items_.front());
  sync_items_.pop_front();
  --offloadable_;
  return work;
}

void PyRunner::sync_main() {
  std::unique_lock lock(m_);
  std::uint64_t seq = 0, trimmed = 0;
  for (;;) {
    sync_waiting_ = true;
    sync_cv_.wait(lock, [&] { return stop_requested_ || !sync_items_.empty() || trim_round_ != trimmed; });
    sync_waiting_ = false;
    if (stop_requested_) break;
    if (trim_round_ != trimmed) {
      trimmed = trim_round_;
      if (sync_items_.empty()) {
        lock.unlock();
        trim_own_arena();
        lock.lock();
        continue;
      }
    }
    lock.unlock();
    // Requests one after another in one lock hold. Once interpreter exit began the requests are
    // left to the stopping server.
    bool exiting = !py::with_gil_unless_exiting([&] {
      for (;;) {
        std::unique_ptr<LoopWork> work;
        {
          std::lock_guard take(m_);
          if (stop_requested_) break;
          work = take_offloadable_locked();
        }
        if (!work) break;
        item_seq_.store(++seq, std::memory_order_release);  // odd: inside an item, for the watchdog
        run_work(*this, *work);
        work.reset();
        item_seq_.store(++seq, std::memory_order_release);
      }
    });
    lock.lock();
    if (exiting) break;
  }
}

void PyRunner::watchdog_main() {
  const std::size_t max_helpers = std::max<std::size_t>(min_helpers, helpers_per_core * std::thread::hardware_concurrency());
  std::unique_lock lock(m_);
  std::uint64_t last = 0;
  int looks = 0;
  // What the last look saw: work posted, the sync thread's items, tasks finished.
  std::uint64_t posted_seen = 0, items_seen = 0, tasks_seen = 0;
  auto last_busy = std::chrono::steady_clock::now();
  bool trim_due = false;  // work came since the last trim
  while (!helpers_stop_) {
    watchdog_cv_.wait_for(lock, watchdog_tick);
    if (helpers_stop_) break;
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t items = item_seq_.load(std::memory_order_acquire);
    const std::uint64_t tasks = tasks_finished_.load(std::memory_order_relaxed);
    if (posted_ != posted_seen || items != items_seen || tasks != tasks_seen || (items & 1) || !items_.empty() ||
        !sync_items_.empty() || helpers_ > idle_helpers_ + starting_helpers_) {
      posted_seen = posted_;
      items_seen = items;
      tasks_seen = tasks;
      last_busy = now;
      trim_due = true;
    } else if (trim_due && now - last_busy >= idle_before_trim) {
      trim_due = false;
      ++trim_round_;  // the sync thread, the idle helpers and the runner each trim their own arena
      sync_cv_.notify_all();
      helper_cv_.notify_all();
      lock.unlock();  // post() must not wait for the trim
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(event_fd_, &one, sizeof one);
      malloc_trim(0);
      lock.lock();
      continue;
    }
    std::uint64_t seq = item_seq_.load(std::memory_order_acquire);
    if (!(seq & 1) || seq != last) {
      last = seq;
      looks = 0;
      continue;
    }
    if (++looks < held_up_looks) continue;
    stall_seq_ = seq;
    if (stop_requested_ || offloadable_ == 0) continue;
    // One idle helper per queued request, then new ones for the rest.
    for (std::size_t i = 0, n = std::min(offloadable_, idle_helpers_); i < n; ++i) helper_cv_.notify_one();
    std::size_t ready = idle_helpers_ + starting_helpers_;
    if (offloadable_ <= ready || helpers_ >= max_helpers) continue;
    std::size_t wanted = std::min({offloadable_ - ready, max_helpers - helpers_, helpers_per_tick});
    helpers_ += wanted;
    starting_helpers_ += wanted;
    lock.unlock();
    std::size_t made = 0;
    try {
      // A helper keeps the runner alive: it may still be leaving after shutdown() returned.
      for (; made < wanted; ++made) start_native_thread("a server helper thread", [self = shared_from_this()] { self->helper_main(); }).detach();
    } catch (const std::exception&) {
      // out of threads or memory: the requests wait for the runner or for the helpers there are
    }
    lock.lock();
    helpers_ -= wanted - made;
    starting_helpers_ -= wanted - made;
    if (helpers_ == 0) helpers_gone_.notify_all();
  }
}


void PyRunner::helper_main() {
  std::unique_lock lock(m_);
  --starting_helpers_;
  std::uint64_t trimmed = trim_round_;
  for (;;) {
    ++idle_helpers_;
    const auto idle_until = std::chrono::steady_clock::now() + helper_idle_limit;
    bool ready = false;
    for (;;) {
      ready = helper_cv_.wait_until(lock, idle_until, [&] {
        return helpers_stop_ || helpers_may_take_locked() || trim_round_ != trimmed;
      });
      if (!ready || helpers_stop_ || helpers_may_take_locked()) break;
      trimmed = trim_round_;
      lock.unlock();
      trim_own_arena();
      lock.lock();
    }
    --idle_helpers_;
    if (!ready || helpers_stop_) break;
    lock.unlock();
    // Requests one after another in one lock hold, while the runner is still held up. Once
    // interpreter exit began the request is left to the stopping server.
    bool exiting = !py::with_gil_unless_exiting([&] {
      for (;;) {
        std::unique_ptr<LoopWork> work;
        {
          std::lock_guard take(m_);
          if (helpers_stop_ || !helpers_may_take_locked()) break;
          work = take_offloadable_locked();
        }
        run_work(*this, *work);
      }
    });
    lock.lock();
    if (exiting) break;
  }
  // What the io threads freed into this thread's arena since the last quiet spell stays there
  // once the thread is gone.
  lock.unlock();
  trim_own_arena();
  lock.lock();
  if (--helpers_ == 0) helpers_gone_.notify_all();
}

py::Ref PyRunner::start_task(PyObject* awaitable, std::unique_ptr<TaskThen>& then) {
  const Helpers& h = helpers();
  py::Ref task;
  if (reinterpret_cast<PyObject*>(Py_TYPE(awaitable)) == h.coroutine_type.get()) {
    PyObject* args[] = {awaitable, loop_.get(), Py_True};
    task = py::Ref::check(PyObject_Vectorcall(h.task_type.get(), args, 1, h.task_kwnames.get()));
  } else {
    PyObject* args[] = {awaitable, loop_.get()};
    task = py::Ref::check(PyObject_Vectorcall(h.ensure_future.get(), args, 1, h.future_kwnames.get()));
  }
  if (truthy(py::call_method(task.get(), "done"))) return task;
  auto* holder = new ThenHolder{nullptr};
  py::Ref capsule = py::Ref::steal(PyCapsule_New(holder, then_capsule, [](PyObject* o) {
    py::HoldsGil held;
    delete static_cast<ThenHolder*>(PyCapsule_GetPointer(o, then_capsule));
  }));
  if (!capsule) {
    delete holder;
    throw py::PythonError{};
  }
  py::Ref callback = py::Ref::check(PyCFunction_NewEx(&task_done_def, capsule.get(), nullptr));
  py::call_method(task.get(), "add_done_callback", callback.get());
  // The loop holds its tasks only weakly: one whose awaited future nothing else holds would be
  // collected half-way.
  if (PySet_Add(tasks_.get(), task.get()) < 0) throw py::PythonError{};
  holder->then = std::move(then);
  return {};
}

void PyRunner::stop_for(py::Ref exception) {
  std::function<void()> stop;
  {
    std::lock_guard lock(m_);
    if (failure_) return;  // the first one is what serve() raises; this one drops after the lock
    failure_ = std::move(exception);
    stop = on_failure_;
    thread_failed_ = true;
  }
  if (stop) stop();
}

void note_interrupt() {
  PyRunner* runner = working_for;
  if (!runner || !PyErr_Occurred()) return;
  if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) && !PyErr_ExceptionMatches(PyExc_SystemExit)) return;
  PyObject* raised = PyErr_GetRaisedException();
  py::Ref exception = py::Ref::borrow(raised);
  PyErr_SetRaisedException(raised);  // left for the caller to report as usual
  runner->stop_for(std::move(exception));
}

void PyRunner::forget_task(PyObject* task) {
  if (tasks_ && PySet_Discard(tasks_.get(), task) < 0) PyErr_Clear();
}

// ---- ApiApp.serve ----

namespace {

const py::Signature serve_sig{
    R"(serve($self, host="127.0.0.1", port=8000, ws_max_message_size=None, ws_idle_timeout=None, ws_ping_interval=None))",
    "Start the HTTP server (blocking)\n\n# Arguments\n\n* `host` - Bind host address\n* `port` - Bind port\n"
    "* `ws_max_message_size` - WebSocket max message size in bytes (default: 64MB)\n"
    "* `ws_idle_timeout` - WebSocket idle timeout in seconds (0 = no timeout, default: 300)\n"
    "* `ws_ping_interval` - WebSocket ping interval in seconds (default: 30)",
    "ApiApp"};

std::uint64_t websocket_setting(const py::Args& a, std::string_view name, std::uint64_t fallback) {
  PyObject* o = a.get(name);
  if (!o || o == Py_None) return fallback;
  try {
    return py::extract_unsigned_long_long(o);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    py::Args::rethrow_for(name);
  }
}

std::uint16_t port_argument(const py::Args& a) {
  PyObject* o = a.get("port");
  if (!o) return 8000;
  long long v = 0;
  try {
    v = py::extract_long_long(o);
  } catch (const py::PythonError&) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) py::Args::rethrow_for("port");
    PyErr_Clear();
    v = -1;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    py::Args::rethrow_for("port");
  }
  if (v < 0 || v > 65535) throw Error(ErrorKind::overflow, "out of range integral type conversion attempted");
  return static_cast<std::uint16_t>(v);
}

[[noreturn]] void park_forever() {
  // Interpreter exit stopped this server: taking the lock back would end this thread inside it.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

PyObject* app_serve(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&]() -> py::Ref {
    auto a = serve_sig.parse(args, n, kw);
    std::string host = a.extract_or<std::string>("host", "127.0.0.1");
    std::uint16_t port = port_argument(a);
    WebSocketSettings ws;
    ws.max_message_size = websocket_setting(a, "ws_max_message_size", 64u << 20);
    ws.idle_timeout_secs = websocket_setting(a, "ws_idle_timeout", 300);
    ws.ping_interval_secs = websocket_setting(a, "ws_ping_interval", 30);
    ws.ping_enabled = true;

    auto state = app_state(self);
    std::shared_ptr<const RouteTable> table;
    std::vector<py::Ref> middleware;
    with_write_lock(*state, [&] {
      if (!state->served_router) {
        if (!state->router) throw error(Errc::router_not_available);
        state->served_router = std::shared_ptr<const RouteTable>(std::move(state->router));
      }
      table = state->served_router;
      middleware = state->middleware;
    });

    ServerSettings settings;
    settings.listen_address = fill("{}:{}", host, port);
    settings.websocket_settings = ws;
    settings.max_body_size = 10u << 20;
    settings.route_table = std::move(table);
    if (!middleware.empty()) {
      auto chain = std::make_shared<MiddlewareChain>();
      for (auto& m : middleware) chain->push_back(make_python_middleware(std::move(m)));
      settings.middleware_chain = std::move(chain);
    }
    py::at_interpreter_exit(py::ExitStage::stop_servers, &stop_servers);
    auto runner = std::make_shared<PyRunner>(settings.middleware_chain);
    runner->start();
    settings.stage = runner;

    Server server(std::move(settings));
    // User code stopped it: what it was answering still goes out.
    runner->on_failure([&server] { server.stop_after_answers(); });
    auto& active = active_servers();
    {
      std::lock_guard lock(active.m);
      active.servers.push_back(&server);
    }
    std::optional<std::string> failure;
    std::exception_ptr crash;
    {
      py::NoGil unlocked;
      try {
        failure = server.run();
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        crash = std::current_exception();
      }
      runner->shutdown();  // also when the run ended before it served
      bool exiting = false;
      {
        std::lock_guard lock(active.m);
        std::erase(active.servers, &server);
        exiting = active.exiting;
      }
      active.cv.notify_all();
      if (exiting) park_forever();
    }
    runner->on_failure(nullptr);
    if (crash) std::rethrow_exception(crash);
    if (py::Ref raised = runner->take_failure()) {
      PyErr_SetRaisedException(raised.release());
      throw py::PythonError{};
    }
    if (failure) throw Error(ErrorKind::runtime, "Server error: " + *failure);
    return py::none();
  });
}

// serve() joins ApiApp's own methods (api/python/app.cpp).
const py::MethodBlock<ApiApp> serve_block{{.methods = {{"serve", app_serve, &serve_sig}}}};

}  // namespace
}  // namespace vorka::api

// api/python/serve.hpp: the Python side of a running server: PyRunner, the thread that owns the
// server's asyncio event loop and runs all of its user code.
//
// Threads and the interpreter lock:
// - The thread that calls serve() releases the lock for the whole run: it accepts connections
//   and waits for SIGINT/SIGTERM (api/server/server.hpp). The worker threads parse requests and
//   run WebSocket sessions without it; they hand user code to the runner with post(), which
//   takes a mutex and, only when the runner was idle, writes its eventfd.
// - The runner's thread holds the lock whenever it is not waiting in the event loop's selector.
//   The loop wakes on the eventfd and drain() takes every queued piece of work in one batch:
//   for a request the request dict, the handler call, its result and the middleware all run
//   in that one hold. Coroutine handlers and middleware run as tasks of this loop, started
//   eagerly, so one that never suspends also finishes inside the batch; one that suspends goes
//   on in the loop and finishes the request from its done-callback.
// - Synchronous handlers: requests whose handler is not a coroutine function never run on the
//   loop's thread (one that blocks would hold up every coroutine there). They queue for the
//   sync thread, which runs them one after another in one lock hold. A watchdog thread looks
//   every 5 ms, without the lock, at whether the sync thread has been inside one request for
//   10 ms or more. While it is and further synchronous requests are queued, helper threads
//   (made on demand, at most 4 per core and at least 8, idle ones end after 10 s; further
//   requests wait in the queue) take those requests and run them
//   whole with the lock (py::with_gil_unless_exiting), so a handler that sleeps or waits on I/O holds
//   up no one else. A step that turns out to be awaitable goes back to the runner's queue:
//   tasks only ever run on the loop's thread. One connection has at most one request in flight
//   (api/server/connection.cpp), so its responses keep their order whichever thread answers.
// - WebSocket handlers run as tasks of the same loop; their operations complete through the
//   runner as well, woken by wake(), which allocates nothing (api/python/websocket.cpp).
// - Memory: what a burst freed stays in malloc's arenas, one per thread that allocated it (io
//   threads, runner, sync thread, each helper). Once for a second no work has come or ended
//   (request, sync item, task) and none is queued or under way, the watchdog calls
//   malloc_trim() and the runner, the sync thread and every idle helper free one 64 KiB block in
//   their own arena, which gives back that arena's free top (malloc_trim leaves it); a helper
//   does the same as it ends. Once per quiet spell: a server under load never trims.
// - Interpreter exit: the exit hook's stop_servers step stops every running server and waits,
//   without the lock and at most limits::exit_stop_wait, until their runners have left Python;
//   a serve() on a daemon thread then never takes the lock again (the interpreter would end the
//   thread inside it).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/server/settings.hpp"
#include "core/py/ref.hpp"

namespace vorka::api {

class PyRunner;

// Work for the runner's thread; run() is called there with the lock held and must not throw
// a C++ exception other than PythonError (which is cleared). Work dropped unrun (the server is
// stopping) is just destroyed.
class LoopWork {
 public:
  virtual ~LoopWork() = default;
  virtual void run(PyRunner& runner) = 0;
  // May run on a helper thread while the runner is held up (fixed for the item's life).
  virtual bool offloadable() const noexcept { return false; }
};

// Work queued to the runner without allocating, for wake-ups sent where nothing may fail (a
// WebSocket's pending operations woken by its session, also from destructors): the queue's
// node is the item itself, kept alive by the queue while queued. Queued once at a time: a wake
// while it is queued is that one. Dropped unrun once the runner stops.
class RunnerWake {
 public:
  virtual ~RunnerWake() = default;
  virtual void run(PyRunner& runner) = 0;  // as LoopWork::run, on the loop's thread

 private:
  friend class PyRunner;
  std::shared_ptr<RunnerWake> queued_;  // itself while queued (under the runner's mutex)
  RunnerWake* next_ = nullptr;
};

// What to do when a task started with PyRunner::start() finishes later.
class TaskThen {
 public:
  virtual ~TaskThen() = default;
  virtual void done(PyRunner& runner, PyObject* task) = 0;  // runner's thread, lock held
};

class PyRunner final : public HandlerStage, public std::enable_shared_from_this<PyRunner> {
 public:
  explicit PyRunner(std::shared_ptr<const MiddlewareChain> chain);
  ~PyRunner() override;

  // Serving thread, lock held: makes the loop and starts the runner's thread (which waits for
  // the lock). Throws on failure.
  void start();

  // HandlerStage, called by the server without the lock.
  void submit(std::unique_ptr<StageJob> job) override;
  void start_websocket(std::shared_ptr<const WebSocketHandler> handler, WsPythonClaim claim) override;
  void shutdown() override;

  // Any thread, no lock needed: queues work; dropped once the runner stops.
  void post(std::unique_ptr<LoopWork> work);
  // The same for a wake-up, which never fails.
  void wake(const std::shared_ptr<RunnerWake>& work) noexcept;

  // Runner's thread, lock held.
  PyObject* loop() const noexcept { return loop_.get(); }  // borrowed
  bool stopping() const noexcept { return stopping_.load(std::memory_order_acquire); }
  // Runs an awaitable as a task of the loop (a coroutine starts at once, inside this call).
  // Returns the task when it has already finished; otherwise takes `then`, which is called when
  // it finishes, and returns null. Throws PythonError when the task cannot be made.
  py::Ref start_task(PyObject* awaitable, std::unique_ptr<TaskThen>& then);
  const MiddlewareChain* middleware() const noexcept { return chain_.get(); }
  // A task start_task() holds until it is done (its done-callback drops it).
  void forget_task(PyObject* task);

  // Runner's thread: a task start_task() left running has finished (one store on its own, no
  // read-modify-write: the watchdog only looks whether the count moved).
  void task_finished() noexcept {
    tasks_finished_.store(tasks_finished_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  // The runner whose loop runs on this thread, if any (runner's thread only).
  static PyRunner* current() noexcept;

  void drain();  // the eventfd's reader callback

  // Serving thread: what stops the server when the runner's thread ends with an exception
  // (called at once if it already has; null: nothing).
  void on_failure(std::function<void()> stop);
  // Serving thread, lock held, after shutdown(): that exception, if any.
  py::Ref take_failure();
  // Any of its threads, lock held: stops the server; serve() raises `exception` (the first one
  // given) once it has.
  void stop_for(py::Ref exception);
  bool stop_requested();  // shutdown() was called

 private:
  void thread_main();
  void watchdog_main();
  void helper_main();
  void sync_main();
  bool helpers_may_take_locked() const;
  RunnerWake* take_wakes_locked() noexcept;
  static std::shared_ptr<RunnerWake> pop_wake_locked(RunnerWake*& chain) noexcept;
  void drop_wakes() noexcept;
  std::unique_ptr<LoopWork> take_offloadable_locked();

  std::shared_ptr<const MiddlewareChain> chain_;
  py::Ref loop_, drain_fn_, capsule_;
  py::Ref tasks_;  // a set: the tasks start_task() left running
  int event_fd_ = -1;
  std::thread thread_;
  std::mutex m_;
  std::deque<std::unique_ptr<LoopWork>> items_;       // for the loop's thread
  RunnerWake* wakes_ = nullptr;  // queued wake-ups, in their order (the loop's thread runs them)
  RunnerWake** wakes_end_ = &wakes_;  // the last one's next_, where the next one joins
  std::deque<std::unique_ptr<LoopWork>> sync_items_;  // offloadable: for the sync thread and helpers
  std::size_t offloadable_ = 0;  // sync_items_.size()
  std::thread sync_thread_;
  std::condition_variable sync_cv_;
  bool sync_waiting_ = false;
  // Odd while the sync thread is inside one item; written by that thread only.
  std::atomic<std::uint64_t> item_seq_{0};
  // What the watchdog looks at for a quiet spell, after which it gives memory back: the work
  // post() took, and task_finished()'s count.
  std::uint64_t posted_ = 0;
  std::atomic<std::uint64_t> tasks_finished_{0};
  // The watchdog's quiet spells (changed under m_): each thread trims its own arena once for each.
  std::atomic<std::uint64_t> trim_round_{0};
  std::uint64_t loop_trimmed_ = 0;  // the round the runner's thread last trimmed for
  std::uint64_t stall_seq_ = 0;  // the item_seq_ the watchdog saw held up; helpers work while it lasts
  std::thread watchdog_;
  std::condition_variable watchdog_cv_, helper_cv_, helpers_gone_;
  bool helpers_stop_ = false;
  std::size_t helpers_ = 0, idle_helpers_ = 0, starting_helpers_ = 0;
  bool scheduled_ = false;  // the eventfd was written and drain() has not emptied the queue since
  bool stop_requested_ = false;
  bool stop_sent_ = false;  // drain() stopped the loop for the shutdown (runner's thread only)
  std::atomic<bool> stopping_{false};
  py::Ref failure_;  // the exception that ended the runner's thread early, if one did
  std::function<void()> on_failure_;
  bool thread_failed_ = false;
  bool thread_done_ = false;
};

// Inside a handler's failure, error indicator set: a KeyboardInterrupt or SystemExit stops the
// server whose work this thread is doing, and serve() raises it (the request is answered as for
// any failure). Anything else, or no server: nothing.
void note_interrupt();

// handler.cpp: the chain entry that serve() makes for a Python middleware.
std::shared_ptr<const MiddlewareHandler> make_python_middleware(py::Ref callable);

// handler.cpp: one request's handler call, result and after-steps, with the lock held: on the
// runner's thread (on_loop), or on a helper, which hands an awaitable step back to the runner.
void run_http_job(PyRunner& runner, std::unique_ptr<StageJob> job, bool on_loop);
// handler.cpp: the request's route handler is a Python callable that is not a coroutine
// function (no lock needed).
bool synchronous_route(const StageJob& job) noexcept;

// websocket.cpp: calls a WebSocket route's handler with a new WebSocket object (runner's
// thread, lock held).
void run_websocket_handler(PyRunner& runner, PyObject* handler, WsPythonClaim claim);

// The Python exception being handled (inside a catch block), rendered as "Type: text" ("Type: "
// and "<exception str() failed>" when str() fails) and passed through the redaction helper.
// Clears the Python error indicator. (py::describe_exception, core/py/exception_text.hpp, for an
// exception object.)
std::string describe_current_exception();

}  // namespace vorka::api

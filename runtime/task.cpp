// runtime/task.cpp: task cells, the coroutine driver, its stepper threads and its 10 ms waits.
#include "runtime/task.hpp"
#include "runtime/asio_runtime.hpp"
#include "runtime/errors.hpp"
#include "runtime/running_loop.hpp"

#include "core/process_local.hpp"
#include "core/reserved_post.hpp"
#include "core/py/convert.hpp"
#include "core/py/entry.hpp"
#include "core/py/lazy.hpp"
#include "core/py/threads.hpp"

#include <deque>

namespace vorka::runtime {

// ---- cells ----

void TaskCells::mark_done() {
  done.store(true);
  std::function<void()> hook;
  std::vector<std::shared_ptr<Notify>> waiters;
  {
    std::lock_guard lock(done_m_);
    if (fired_) return;
    fired_ = true;
    hook.swap(on_done_);
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) w->notify();
  if (hook) hook();
}

void TaskCells::add_waiter(const std::shared_ptr<Notify>& n) {
  std::lock_guard lock(done_m_);
  if (fired_) return;  // the caller tests `done` after adding itself
  waiters_.push_back(n);
}

void TaskCells::remove_waiter(const std::shared_ptr<Notify>& n) {
  std::lock_guard lock(done_m_);
  std::erase(waiters_, n);
}

void TaskCells::set_on_done(std::function<void()> hook) {
  std::unique_lock lock(done_m_);
  if (!fired_) {
    on_done_ = std::move(hook);
    return;
  }
  lock.unlock();
  hook();  // finished already
}

py::Ref TaskCells::read_exception() {
  std::lock_guard lock(exception_m);
  return exception;
}
py::Ref TaskCells::read_result() {
  std::lock_guard lock(result_m);
  return result;
}

int TaskRecord::traverse(visitproc visit, void* arg) {
  if (!cells) return 0;
  PyObject* refs[3];
  {
    std::lock_guard lock(cells->coro_m);
    refs[0] = cells->coro.get();
  }
  {
    std::lock_guard lock(cells->result_m);
    refs[1] = cells->result.get();
  }
  {
    std::lock_guard lock(cells->exception_m);
    refs[2] = cells->exception.get();
  }
  for (PyObject* o : refs) Py_VISIT(o);
  return 0;
}

std::uint64_t next_task_id() noexcept {
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1);
}

// ---- the driver ----

namespace {

const py::Name name_run{"run"}, name_add_done_callback{"add_done_callback"}, name_done{"done"},
    name_value{"value"}, name_throw{"throw"};

// The step function's code, compiled once; each task evaluates it into a function of its own.
PyObject* step_code() {
  static constinit py::Lazy<> code;
  try {
    return code.get([] {
      return py::Ref::check(Py_CompileString("lambda coro, send_val: coro.send(send_val)", "<string>", Py_eval_input));
    }).get();
  } catch (const py::PythonError&) {
    return nullptr;  // its exception is set
  }
}

// What cancel() throws into a coroutine: asyncio's CancelledError, the class its own code and
// the asyncio helpers it awaits expect, and a BaseException, so `except Exception` in the
// coroutine does not swallow the cancellation. Null (error set) if asyncio cannot be imported.
PyObject* asyncio_cancelled_error() {
  static constinit py::Lazy<> type;
  try {
    return type.get([] { return py::import_attr("asyncio", "CancelledError"); }).get();
  } catch (const py::PythonError&) {
    return nullptr;
  }
}

py::Ref make_step_function() {
  PyObject* code = step_code();
  if (!code) return {};
  PyObject* main = PyImport_AddModule("__main__");  // borrowed
  if (!main) return {};
  PyObject* globals = PyModule_GetDict(main);  // borrowed
  if (!PyDict_GetItemString(globals, "__builtins__")) {
    if (PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) < 0) return {};
  }
  return py::Ref::steal(PyEval_EvalCode(code, globals, globals));
}

class Stepper;
Stepper& stepper(LoopRuntime& rt);
void sleep_10ms(LoopRuntime& rt, std::shared_ptr<Driver> d, std::uint64_t generation);

}  // namespace

class Driver : public std::enable_shared_from_this<Driver> {
 public:
  Driver(LoopRuntime& rt, py::Ref coro, py::Ref context, std::shared_ptr<TaskCells> cells, py::Ref loop_ref)
      : rt_(rt), coro_(std::move(coro)), context_(std::move(context)), loop_ref_(std::move(loop_ref)),
        cells_(std::move(cells)) {}

  // The loop its steps run under (borrowed; None once the loop is gone); lock held.
  PyObject* loop_object() const { return loop_ref_ ? PyWeakref_GetObject(loop_ref_.get()) : nullptr; }

  // Ends a wait: true when this call did it (the driver must then be queued by the caller).
  bool claim(std::uint64_t generation) { return waiting_.compare_exchange_strong(generation, 0); }
  void wake(std::uint64_t generation);
  void abort() {
    std::uint64_t g = waiting_.load();
    while (g != 0 && !waiting_.compare_exchange_weak(g, 0)) {
    }
    if (g != 0) queue_step();
  }
  void queue_step();
  void step();  // on a stepper thread, lock held

 private:
  void finish() {
    finished_ = true;
    cells_->mark_done();
    coro_.reset();
    context_.reset();
    step_fn_.reset();
    loop_ref_.reset();
  }
  void wait_for(PyObject* yielded);

  LoopRuntime& rt_;
  py::Ref coro_, context_, step_fn_, loop_ref_;
  std::shared_ptr<TaskCells> cells_;
  std::atomic<std::uint64_t> waiting_{0};  // the current wait's generation; 0 while not waiting
  std::uint64_t generation_ = 0;
  bool finished_ = false;
  bool cancel_thrown_ = false;  // the cancellation went into the coroutine; its cleanup may still await
};

void WakeCell::trigger() {
  triggered.store(true);
  if (driver) driver->wake(generation);
}

void Driver::wake(std::uint64_t generation) {
  if (claim(generation)) queue_step();
}

void Driver::step() {
  if (finished_) return;
  if (!step_fn_) {
    step_fn_ = make_step_function();
    if (!step_fn_) {
      // The task must not stay pending for ever: it fails with a RuntimeError of its own.
      PyErr_Clear();
      static const std::string text(runtime_errors[Errc::poll_wrapper].text);
      py::Ref e = py::Ref::steal(PyObject_CallFunction(PyExc_RuntimeError, "s", text.c_str()));
      if (!e) PyErr_Clear();
      {
        std::lock_guard lock(cells_->exception_m);
        std::swap(cells_->exception, e);
      }
      return finish();
    }
  }
  PyObject* yielded = nullptr;
  if (cells_->cancel_requested.load() && !cancel_thrown_) {
    // As asyncio does: the coroutine gets CancelledError where it waits (or at its start, where
    // nothing of it runs), in its own context, so its cleanup runs now and not when the task is
    // collected. Task.result() still raises the package's CancelledError.
    cancel_thrown_ = true;
    py::Ref thrower = py::Ref::steal(PyObject_GetAttr(coro_.get(), name_throw.get()));
    PyObject* type = thrower ? asyncio_cancelled_error() : nullptr;
    py::Ref error = py::Ref::steal(type ? PyObject_CallFunction(type, "s", "Task was cancelled") : nullptr);
    if (!error) {
      PyErr_Clear();  // a coroutine without throw() is left as it stands
      return finish();
    }
    PyObject* argv[] = {context_.get(), thrower.get(), error.get()};
    yielded = PyObject_VectorcallMethod(name_run.get(), argv, 3, nullptr);
  } else {
    PyObject* argv[] = {context_.get(), step_fn_.get(), coro_.get(), Py_None};
    yielded = PyObject_VectorcallMethod(name_run.get(), argv, 4, nullptr);
  }
  if (yielded) {
    py::Ref hold = py::Ref::steal(yielded);
    return wait_for(yielded);
  }
  py::Ref e = py::Ref::steal(PyErr_GetRaisedException());
  if (e && PyErr_GivenExceptionMatches(reinterpret_cast<PyObject*>(Py_TYPE(e.get())), PyExc_StopIteration)) {
    py::Ref value = py::Ref::steal(PyObject_GetAttr(e.get(), name_value.get()));
    if (!value) {
      PyErr_Clear();
      value = py::none();
    }
    std::lock_guard lock(cells_->result_m);
    std::swap(cells_->result, value);  // the old content goes with `value`, after the unlock
  } else if (cells_->cancel_depth.load() == 0 && e) {
    std::lock_guard lock(cells_->exception_m);
    std::swap(cells_->exception, e);
  }
  finish();
}

void Driver::wait_for(PyObject* yielded) {
  std::uint64_t generation = ++generation_;
  const bool cancel_due = !cancel_thrown_;  // read before another stepper may run this driver
  // Published before the callback is registered: it may be called during add_done_callback.
  // From here on another stepper may run this driver, so only locals and atomics are used.
  waiting_.store(generation);
  auto self = shared_from_this();
  bool registered = false;
  // A bare yield (asyncio.sleep(0)) has no add_done_callback: skip the failed lookup, whose
  // AttributeError costs more than the rest of the step.
  py::Ref add = yielded == Py_None ? py::Ref() : py::Ref::steal(PyObject_GetAttr(yielded, name_add_done_callback.get()));
  if (add) {
    auto cell = std::make_shared<WakeCell>();
    cell->driver = self;
    cell->generation = generation;
    try {
      py::Ref callback = make_waker_callback(cell);
      PyObject* arg = callback.get();
      PyObject* r = PyObject_Vectorcall(add.get(), &arg, 1, nullptr);
      registered = r != nullptr;
      Py_XDECREF(r);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
    }
  }
  PyErr_Clear();  // a missing attribute or a failing add_done_callback is not the task's error
  if (!registered) {
    sleep_10ms(rt_, self, generation);
  } else {
    // A future finished by another thread between the yield and the registration may schedule
    // the callback on a loop that does not run for a while: look once more.
    py::Ref done = py::Ref::steal(PyObject_VectorcallMethod(name_done.get(), &yielded, 1, nullptr));
    if (!done) PyErr_Clear();
    else if (PyObject_IsTrue(done.get()) == 1) self->wake(generation);
    PyErr_Clear();
  }
  // cancel() wakes only a driver that waits: one that was stepping when it came looks here.
  if (cancel_due && cells_->cancel_requested.load()) self->wake(generation);
}

namespace {

// The queue of drivers whose next step is due, and the stepper threads that run them. One
// stepper normally serves all tasks (steps need the interpreter lock anyway); another starts
// when steps have made no progress for 10 ms, so a step that blocks does not hold up the rest.
class Stepper {
 public:
  static constexpr std::size_t batch_size = 128;  // steps per hold of the interpreter lock
  static constexpr int max_steppers = 64;
  static constexpr std::int64_t stall_ns = 10'000'000;

  explicit Stepper(LoopRuntime& rt) : rt_(rt), ctx_(rt.next_context()), watchdog_(ctx_) {}

  void push(std::shared_ptr<Driver> d) {
    std::vector<std::shared_ptr<Driver>> one;
    one.push_back(std::move(d));
    push_all(one);
  }
  void push_all(std::vector<std::shared_ptr<Driver>>& ds) {
    if (ds.empty()) return;
    bool start = false, watch = false;
    {
      std::lock_guard lock(m_);
      for (auto& d : ds) ready_.push_back(std::move(d));
      start = want_stepper();
      // Steps queued behind a busy stepper: check in 10 ms whether it is stuck in a step.
      watch = !start && !watching_;
      if (watch) watching_ = true;
    }
    ds.clear();
    if (start) post_blocking(rt_, [this] { run(); });
    if (watch) watch_post_.post(ctx_.get_executor(), [this] { arm_watchdog(); });
  }

 private:
  static std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  bool want_stepper() {  // under m_
    if (steppers_ == 0 || (steppers_ < max_steppers && now_ns() - progress_.load() > stall_ns)) {
      ++steppers_;
      progress_.store(now_ns());
      return true;
    }
    return false;
  }

  // Drivers are taken one at a time, so those behind a step that blocks stay in the queue for
  // the next stepper; the interpreter lock is held for up to batch_size steps.
  std::shared_ptr<Driver> take() {
    std::lock_guard lock(m_);
    if (ready_.empty()) return {};
    auto d = std::move(ready_.front());
    ready_.pop_front();
    return d;
  }

  void run() {
    for (;;) {
      {
        std::lock_guard lock(m_);
        if (ready_.empty() || py::interpreter_exiting()) {
          --steppers_;
          return;
        }
      }
      // Once exit has begun no stepper takes the lock (the check above then ends this one).
      py::with_gil_unless_exiting([&] {
        RunningLoopScope running;  // the thread's own running loop comes back after the batch
        for (std::size_t i = 0; i < batch_size; ++i) {
          std::shared_ptr<Driver> d = take();
          if (!d) break;
          progress_.store(now_ns());
          try {
            running.enter(d->loop_object());
          } catch (const py::PythonError&) {
            PyErr_Clear();  // the step goes on without it
          }
          d->step();
        }  // a driver that ended is released here, with the lock held
      });
      progress_.store(now_ns());
    }
  }

  void arm_watchdog() {  // on ctx_
    watchdog_.expires_after(std::chrono::nanoseconds(stall_ns));
    watchdog_.async_wait([this](const boost::system::error_code&) {
      bool start = false;
      {
        std::lock_guard lock(m_);
        if (ready_.empty()) {
          watching_ = false;
          return;
        }
        start = want_stepper();
      }
      if (start) post_blocking(rt_, [this] { run(); });
      arm_watchdog();
    });
  }

  LoopRuntime& rt_;
  asio::io_context& ctx_;
  asio::steady_timer watchdog_;
  ReservedPost watch_post_;  // from a stepper on the blocking pool too: its post cannot fail
  std::mutex m_;
  std::deque<std::shared_ptr<Driver>> ready_;
  int steppers_ = 0;
  bool watching_ = false;
  std::atomic<std::int64_t> progress_{0};
};

// One per process, kept with the runtime; a forked child makes its own.
Stepper& stepper(LoopRuntime&) {
  static ProcessLocal<Stepper> s{[] { return new Stepper(*force_loop_runtime().runtime); }};
  return s.get();
}

// The 10 ms waits of steps that registered no callback. Every wait has the same length, so
// the queue is in deadline order, and one Asio timer serves all of them.
class SleepQueue {
 public:
  static constexpr auto pause = std::chrono::milliseconds(10);

  explicit SleepQueue(LoopRuntime& rt) : rt_(rt), ctx_(rt.next_context()), timer_(ctx_) {}

  void push(std::shared_ptr<Driver> d, std::uint64_t generation) {
    std::lock_guard lock(m_);
    waits_.push_back({std::chrono::steady_clock::now() + pause, std::move(d), generation});
    if (!armed_) {
      armed_ = true;
      arm_post_.post(ctx_.get_executor(), [this] { arm(); });
    }
  }

 private:
  struct Wait {
    std::chrono::steady_clock::time_point until;
    std::shared_ptr<Driver> driver;
    std::uint64_t generation;
  };

  void arm() {
    std::chrono::steady_clock::time_point until;
    {
      std::lock_guard lock(m_);
      if (waits_.empty()) {
        armed_ = false;
        return;
      }
      until = waits_.front().until;
    }
    timer_.expires_at(until);
    timer_.async_wait([this](const boost::system::error_code&) { fire(); });
  }

  void fire() {
    // Waits due within the next millisecond end with this one: at most 10 ms each, and one
    // timer wake-up per millisecond instead of one per small group of steps.
    auto now = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    std::vector<Wait> due;
    {
      std::lock_guard lock(m_);
      while (!waits_.empty() && waits_.front().until <= now) {
        due.push_back(std::move(waits_.front()));
        waits_.pop_front();
      }
    }
    std::vector<std::shared_ptr<Driver>> wake;
    for (auto& w : due)
      if (w.driver->claim(w.generation)) wake.push_back(std::move(w.driver));
    stepper(rt_).push_all(wake);
    arm();
  }

  LoopRuntime& rt_;
  asio::io_context& ctx_;
  asio::steady_timer timer_;
  ReservedPost arm_post_;  // from a stepper on the blocking pool too: its post cannot fail
  std::mutex m_;
  std::deque<Wait> waits_;
  bool armed_ = false;
};

void sleep_10ms(LoopRuntime&, std::shared_ptr<Driver> d, std::uint64_t generation) {
  static ProcessLocal<SleepQueue> q{[] { return new SleepQueue(*force_loop_runtime().runtime); }};
  q.get().push(std::move(d), generation);
}

}  // namespace

void Driver::queue_step() { stepper(rt_).push(shared_from_this()); }

bool cancel_task(TaskCells& cells) {
  if (cells.done.load()) return false;
  if (cells.cancel_depth.fetch_add(1) != 0) return true;
  cells.cancel_requested.store(true);
  std::shared_ptr<Driver> driver;
  {
    std::lock_guard lock(cells.join_m);
    driver = cells.join.lock();
    cells.join.reset();
  }
  cells.mark_done();
  if (driver) driver->abort();
  return true;
}

void start_driver(LoopRuntime& rt, py::Ref coro, py::Ref context, const std::shared_ptr<TaskCells>& cells,
                  py::Ref loop_ref) {
  auto d = std::make_shared<Driver>(rt, std::move(coro), std::move(context), cells, std::move(loop_ref));
  {
    std::lock_guard lock(cells->join_m);
    cells->join = d;
  }
  step_code();  // compiled here, with the lock held, rather than on a stepper
  d->queue_step();
}

}  // namespace vorka::runtime

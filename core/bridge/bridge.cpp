// core/bridge/bridge.cpp: bridge_runtime, the blocking pool, and delivery to asyncio futures.
//
// Threads: spawn_* run on the caller's thread with the lock held. Native work runs on the io
// threads or the blocking pool without the lock. complete() runs there too: it queues the
// delivery in the loop's mailbox and, only when the mailbox was idle, asks the notifier thread
// (the only bridge thread that takes the lock) to schedule drain() with call_soon_threadsafe.
// drain() runs on the loop's thread.
#include "core/bridge/spawn.hpp"
#include "core/blocking_pool.hpp"
#include "core/io_threads.hpp"
#include "core/py/entry.hpp"
#include "core/py/convert.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <unordered_map>
#include <vector>

namespace vorka::bridge {
namespace {

// ---- the runtime: io threads and the blocking pool, never shut down ----

// Threads poll 50 us before they sleep and a caller sends runs of 64 tasks to one context, so
// a burst of spawns finds its thread awake and posting needs no system call.
IoThreads& io_threads() {
  static auto* threads = new IoThreads({.spin = std::chrono::microseconds(50), .run_length = 64});  // leaked
  return *threads;
}

BlockingPool& blocking_pool() {
  static auto* pool = new BlockingPool;  // leaked with its threads
  return *pool;
}

// ---- per-task state ----

struct Mailbox;

struct TaskState {
  py::Ref loop, future, context;
  std::shared_ptr<Mailbox> mailbox;
  std::atomic<bool> cancelled{false};
  // The coroutine's context: one thread, so posting there serialises with the coroutine.
  asio::io_context* context_of_work = nullptr;
  asio::cancellation_signal signal;  // emitted only on context_of_work
  // Dropped on a native thread, the references are released later by the binding layer.
};

struct Completion {
  std::shared_ptr<TaskState> state;
  std::exception_ptr error;
  Deliver deliver;
};

// One per asyncio loop: completions wait here for the loop's next drain(). It holds no
// reference to the loop, so the loop can be collected and its entry dropped.
struct Mailbox {
  std::mutex m;
  std::vector<Completion> items;
  bool scheduled = false;  // a drain() is on its way to the loop
  py::Ref weakref;         // to the loop; its callback removes the map entry
};

// Mailboxes by loop identity; an entry goes when its loop is collected.
std::unordered_map<PyObject*, std::shared_ptr<Mailbox>>& mailboxes() {
  static auto* m = new std::unordered_map<PyObject*, std::shared_ptr<Mailbox>>;
  return *m;
}

constexpr const char* mailbox_capsule = "vorka.bridge.mailbox";

template <class T>
py::Ref capsule(T* value, const char* name) {
  py::Ref cap = py::Ref::steal(PyCapsule_New(value, name, [](PyObject* o) {
    py::HoldsGil held;  // the interpreter frees capsules with the lock held
    delete static_cast<T*>(PyCapsule_GetPointer(o, PyCapsule_GetName(o)));
  }));
  if (!cap) {
    delete value;
    throw py::PythonError{};
  }
  return cap;
}

const py::Name name_done{"done"}, name_set_result{"set_result"}, name_set_exception{"set_exception"},
    name_run{"run"}, name_call_soon_threadsafe{"call_soon_threadsafe"}, name_cancelled{"cancelled"},
    name_create_future{"create_future"}, name_add_done_callback{"add_done_callback"};

// Sets one future: builds the result unless the future is done (cancelled meanwhile).
void deliver_one(Completion& c) {
  PyObject* future = c.state->future.get();
  py::Ref done = py::call_method(future, name_done);
  if (PyObject_IsTrue(done.get())) return;
  py::Ref value;
  py::Ref exception;
  try {
    if (c.error) std::rethrow_exception(c.error);
    value = c.deliver();
  } catch (...) {
    py::set_current_exception();
    exception = py::Ref::steal(PyErr_GetRaisedException());
  }
  if (exception) py::call_method(future, name_set_exception, exception.get());
  else py::call_method(future, name_set_result, value.get());
}

// A drained batch; `next` is the item the running delivery takes.
struct Batch {
  std::vector<Completion> items;
  std::size_t next = 0;
};
constexpr const char* batch_capsule = "vorka.bridge.batch";

PyObject* run_delivery(PyObject*, PyObject* cap) {
  return py::entry([&] {
    auto* batch = static_cast<Batch*>(PyCapsule_GetPointer(cap, batch_capsule));
    if (!batch) throw py::PythonError{};
    deliver_one(batch->items[batch->next]);
    return py::none();
  });
}
PyMethodDef run_delivery_def{"_vorka_bridge_deliver", run_delivery, METH_O, nullptr};

// Runs on the loop's thread: each result is built inside its caller's copied context.
PyObject* drain_mailbox(PyObject* cap, PyObject*) {
  return py::entry([&] {
    static PyObject* deliver_fn = py::Ref::check(PyCFunction_NewEx(&run_delivery_def, nullptr, nullptr)).leak();
    auto box = *static_cast<std::shared_ptr<Mailbox>*>(PyCapsule_GetPointer(cap, mailbox_capsule));
    auto* batch = new Batch;
    py::Ref holder = capsule(batch, batch_capsule);
    {
      std::lock_guard lock(box->m);
      batch->items.swap(box->items);
      box->scheduled = false;
    }
    for (; batch->next < batch->items.size(); ++batch->next) {
      PyObject* context = batch->items[batch->next].state->context.get();
      try {
        py::call_method(context, name_run, deliver_fn, holder.get());
      } catch (...) {
        // One broken future must not cost the others their results.
        py::set_current_exception();
        PyErr_WriteUnraisable(nullptr);
      }
    }
    return py::none();
  });
}
PyMethodDef drain_def{"_vorka_bridge_drain", drain_mailbox, METH_NOARGS, nullptr};

PyObject* forget_mailbox(PyObject* key, PyObject*) {
  py::HoldsGil held;
  mailboxes().erase(static_cast<PyObject*>(PyCapsule_GetPointer(key, nullptr)));
  Py_RETURN_NONE;
}
PyMethodDef forget_def{"_vorka_bridge_forget", forget_mailbox, METH_O, nullptr};

// The loop's mailbox, made on its first spawn. A loop that refuses weak references gets a
// fresh mailbox per task: correct, only without batching.
std::shared_ptr<Mailbox> mailbox_for(PyObject* loop) {
  auto& map = mailboxes();
  if (auto it = map.find(loop); it != map.end()) return it->second;
  auto box = std::make_shared<Mailbox>();
  py::Ref key = py::Ref::check(PyCapsule_New(loop, nullptr, nullptr));
  py::Ref forget = py::Ref::check(PyCFunction_NewEx(&forget_def, key.get(), nullptr));
  box->weakref = py::Ref::steal(PyWeakref_NewRef(loop, forget.get()));
  if (!box->weakref) {
    PyErr_Clear();
    return box;
  }
  map.emplace(loop, box);
  return box;
}

// Schedules drain() on the mailbox's loop; runs with the lock held.
void schedule_drain(const std::shared_ptr<Mailbox>& box, PyObject* loop) {
  try {
    py::Ref holder = capsule(new std::shared_ptr<Mailbox>(box), mailbox_capsule);
    py::Ref fn = py::Ref::check(PyCFunction_NewEx(&drain_def, holder.get(), nullptr));
    py::call_method(loop, name_call_soon_threadsafe, fn.get());
    return;
  } catch (const py::PythonError&) {
    PyErr_Clear();
  }
  // The loop is closed: nobody will drain; drop what waits while the lock is held.
  std::vector<Completion> dropped;
  std::lock_guard lock(box->m);
  dropped.swap(box->items);
  box->scheduled = false;
}

// The one native thread of the bridge that takes the interpreter lock. Workers never do: a
// worker blocked on the lock while the interpreter exits would be ended mid-task, and one
// thread waiting for the lock on behalf of all also keeps contention low.
class Notifier {
 public:
  struct Wake {
    std::shared_ptr<Mailbox> box;
    std::shared_ptr<TaskState> state;  // holds the loop to schedule on
  };

  void push(Wake w) {
    std::lock_guard lock(m_);
    pending_.push_back(std::move(w));
    cv_.notify_one();
  }

  Notifier() { std::thread([this] { run(); }).detach(); }

 private:
  void run() {
    std::vector<Wake> batch;
    for (;;) {
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [this] { return !pending_.empty(); });
        batch.swap(pending_);
      }
      py::GilUnlessExiting gil;
      if (gil) {
        for (auto& w : batch) schedule_drain(w.box, w.state->loop.get());
      }  // once exit has begun, late results are dropped
      batch.clear();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Wake> pending_;
};

Notifier& notifier() {
  static auto* n = new Notifier;  // leaked with its thread
  return *n;
}

// Runs on a native thread without the lock when the work is done.
void complete(const std::shared_ptr<TaskState>& state, std::exception_ptr error, Deliver deliver) {
  if (py::interpreter_exiting()) return;  // nobody will drain it
  auto box = state->mailbox;
  {
    std::lock_guard lock(box->m);
    box->items.push_back({state, std::move(error), std::move(deliver)});
    if (std::exchange(box->scheduled, true)) return;  // the pending drain() takes this one too
  }
  notifier().push({box, state});
}

// ---- cancellation from the Python side ----

constexpr const char* cancel_capsule = "vorka.bridge.cancel";

PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  py::HoldsGil held;
  auto* holder = static_cast<std::shared_ptr<TaskState>*>(PyCapsule_GetPointer(capsule, cancel_capsule));
  if (!holder) return nullptr;
  PyObject* cancelled = PyObject_VectorcallMethod(name_cancelled.get(), &future, 1, nullptr);
  if (!cancelled) return nullptr;
  bool was_cancelled = PyObject_IsTrue(cancelled) == 1;
  Py_DECREF(cancelled);
  if (was_cancelled) {
    auto state = *holder;
    state->cancelled.store(true);
    if (state->context_of_work)
      asio::post(*state->context_of_work, [state] { state->signal.emit(asio::cancellation_type::all); });
  }
  Py_RETURN_NONE;
}
PyMethodDef on_done_def{"_vorka_bridge_cancel", on_future_done, METH_O, nullptr};

struct Callers {
  py::Ref get_running_loop, copy_context;
};

const Callers& callers() {
  static Callers* c = [] {
    auto* made = new Callers;
    py::Ref events = py::Ref::check(PyImport_ImportModule("asyncio.events"));
    made->get_running_loop = py::Ref::check(PyObject_GetAttrString(events.get(), "_get_running_loop"));
    py::Ref contextvars = py::Ref::check(PyImport_ImportModule("contextvars"));
    made->copy_context = py::Ref::check(PyObject_GetAttrString(contextvars.get(), "copy_context"));
    return made;
  }();
  return *c;
}

// The caller's half: loop, context, future and the cancel hook.
std::shared_ptr<TaskState> prepare() {
  const Callers& c = callers();
  py::Ref loop = c.get_running_loop.call();
  if (loop.get() == Py_None) throw Error(ErrorKind::runtime, "no running event loop");
  auto state = std::make_shared<TaskState>();
  state->loop = loop;
  state->context = c.copy_context.call();
  state->future = py::call_method(loop.get(), name_create_future);
  state->mailbox = mailbox_for(loop.get());
  py::Ref cap = capsule(new std::shared_ptr<TaskState>(state), cancel_capsule);
  py::Ref hook = py::Ref::check(PyCFunction_NewEx(&on_done_def, cap.get(), nullptr));
  py::call_method(state->future.get(), name_add_done_callback, hook.get());
  return state;
}

}  // namespace

void ensure_runtime() {
  io_threads();
  notifier();
}

asio::any_io_executor io_executor() { return io_threads().next().get_executor(); }

py::Ref spawn_awaitable(asio::awaitable<Deliver> work) {
  auto state = prepare();
  state->context_of_work = &io_threads().next();
  asio::co_spawn(*state->context_of_work, std::move(work),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e, Deliver d) {
                   complete(state, std::move(e), std::move(d));
                 }));
  return state->future;
}

py::Ref spawn_blocking(std::function<Deliver(const std::atomic<bool>& cancelled)> job) {
  auto state = prepare();
  blocking_pool().post([state, job = std::move(job)] {
    std::exception_ptr error;
    Deliver deliver;
    try {
      deliver = job(state->cancelled);
    } catch (...) {
      error = std::current_exception();
    }
    complete(state, std::move(error), std::move(deliver));
  });
  return state->future;
}

}  // namespace vorka::bridge

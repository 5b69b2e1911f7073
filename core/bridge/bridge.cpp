// core/bridge/bridge.cpp: delivery of native work's results to asyncio futures.
//
// Threads: spawn_* run on the caller's thread with the lock held; the work runs on the process
// runtime (core/process_runtime.hpp) without it. complete() runs there too: it queues the result
// in the loop's mailbox and, when the mailbox was idle, wakes the loop. A loop that watches file
// descriptors (every selector loop) is woken through an eventfd of ours that it reads with
// add_reader, so waking takes no interpreter lock and never writes to a descriptor the loop owns
// (its self-pipe may be closed, and its number reused, while the loop closes). Other loops get
// the drain through call_soon_threadsafe from the notifier, the one bridge thread that takes the
// lock. drain() runs on the loop's thread and builds each result in its caller's context.
//
// A loop that closes drops our reader (or the pending drain): the mailbox turns dead, its queued
// results are released at once and later ones dropped, so nothing keeps the closed loop alive.
// At interpreter exit, work still in flight fails with RuntimeError on its loop instead of
// leaving its awaiter waiting (the after_gate step). A forked child starts with no mailboxes.
//
// Handing a result over allocates nothing on the native thread, where a std::bad_alloc would
// end the process: each mailbox keeps room for the result of every call in flight (taken when
// the call starts, on the loop's thread, where a failure is the call's MemoryError), and the
// notifier queues mailboxes through a link of their own. A drain raises nothing into the loop,
// whose handler would need memory to report it: it reuses its batch, and what it cannot take or
// deliver for want of memory waits, in order, for a drain asked for after a pause.
#include "core/bridge/spawn.hpp"
#include "core/memory_reserve.hpp"
#include "core/native_thread.hpp"
#include "core/process_local.hpp"
#include "core/process_runtime.hpp"
#include "core/reserved_post.hpp"
#include "core/spawn_on.hpp"
#include "core/py/entry.hpp"
#include "core/py/convert.hpp"
#include "core/py/lazy.hpp"
#include "core/py/threads.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include "core/awaitable.hpp"
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>
#include <cxxabi.h>

namespace vorka::bridge {
namespace {

// ---- per-task state ----

struct Mailbox;

struct TaskState : std::enable_shared_from_this<TaskState> {
  py::Ref loop, future, context;
  std::shared_ptr<Mailbox> mailbox;
  std::atomic<bool> cancelled{false};
  // The coroutine's context: one thread, so posting there serialises with the coroutine.
  asio::io_context* context_of_work = nullptr;
  asio::cancellation_signal signal;  // emitted only on context_of_work
  // The cancel's post there, taken with the future: the future's done-callback must not need
  // memory it may not get (a failed post left the work running and raised inside asyncio).
  PostRoom<128> cancel_post;
  // In the mailbox's list of work in flight (under Mailbox::m) until it completes.
  TaskState* prev = nullptr;
  TaskState* next = nullptr;
  bool live = false;
  // Dropped on a native thread, the references are released later by the binding layer.
};

struct Completion {
  std::shared_ptr<TaskState> state;
  std::exception_ptr error;
  Deliver deliver;
  std::function<void()> step;  // a progress step: run as it is, the future left alone
  py::Ref outcome;             // what the future is set to, once built (deliver_one)
  bool raised = false;
};

// A result that will never be delivered. The future's done-callback holds the state and the
// state holds the future: a cycle through a capsule, which the collector cannot see. Letting go
// of the future here breaks it (without the lock the release is deferred).
void drop(TaskState& state) {
  state.future.reset();
  state.loop.reset();
  state.context.reset();
}

// A drained batch; `next` is the item the running delivery takes. Items from `next` on are left
// for the next drain when a delivery finds no memory; otherwise it is empty between drains.
struct Batch {
  std::vector<Completion> items;
  std::size_t next = 0;
};

// One per asyncio loop: completions wait here for the loop's next drain(). It holds no
// reference to the loop, so the loop can be collected and its entry dropped.
//
// Unless dead: items.capacity() >= items.size() + live_count, so that a call in flight always
// finds room for its result. The batch's vector, once delivered, becomes the next items: in the
// steady state a drain allocates nothing, and one that would have to and cannot is tried again.
struct Mailbox {
  std::mutex m;
  std::vector<Completion> items;
  bool scheduled = false;      // the loop has been woken and has not drained since
  bool dead = false;           // the loop closed: results are dropped
  int wake_fd = -1;            // our eventfd the loop reads; -1: woken by call_soon_threadsafe
  bool watched = false;        // the loop's add_reader took wake_fd
  TaskState* live = nullptr;   // work in flight, newest first
  std::size_t live_count = 0;
  py::Ref weakref;             // to the loop; its callback removes the map entry
  std::shared_ptr<Mailbox> next_wake;  // in the notifier's queue (under its mutex)
  std::atomic<bool> wake_later{false};  // the notifier wakes it after a pause (set by push)
  // The loop's thread only, with the lock held:
  Batch batch;
  py::Ref batch_holder;  // a capsule of &batch, the argument of each delivery
  bool draining = false;

  ~Mailbox() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
  // Room for `more` items beyond the results owed; may throw std::bad_alloc. Under m.
  void make_room(std::size_t more) {
    const std::size_t need = items.size() + live_count + more;
    if (items.capacity() < need) items.reserve(std::max<std::size_t>(2 * need, 8));
  }
  void link(TaskState* s) {  // under m; may throw std::bad_alloc, before anything changes
    make_room(1);
    s->live = true;
    s->next = live;
    if (live) live->prev = s;
    live = s;
    ++live_count;
  }
  void unlink(TaskState* s) noexcept {  // under m
    if (!s->live) return;
    s->live = false;
    --live_count;
    if (s->prev) s->prev->next = s->next;
    else live = s->next;
    if (s->next) s->next->prev = s->prev;
    s->prev = s->next = nullptr;
  }
  // Marks the mailbox dead and drops what waited; the interpreter lock is held. A drain under
  // way drops the rest of its batch itself.
  void kill() {
    std::vector<Completion> dropped;
    {
      std::lock_guard lock(m);
      dead = true;
      scheduled = false;
      dropped.swap(items);
    }
    for (auto& c : dropped) drop(*c.state);
    if (draining) return;
    for (; batch.next < batch.items.size(); ++batch.next) drop(*batch.items[batch.next].state);
    batch.items.clear();
    batch.next = 0;
  }
};

using MailboxMap = std::unordered_map<PyObject*, std::shared_ptr<Mailbox>>;

// Mailboxes by loop identity, touched with the lock held; an entry goes when its loop is
// collected. A forked child starts with an empty map (the parent's is leaked).
MailboxMap& mailboxes() {
  static ProcessLocal<MailboxMap> map{[] { return new MailboxMap; }};
  return map.get();
}

template <class T>
py::Ref capsule(T* value, const char* name, void (*destructor)(PyObject*)) {
  py::Ref cap = py::Ref::steal(PyCapsule_New(value, name, destructor));
  if (!cap) {
    delete value;
    throw py::PythonError{};
  }
  return cap;
}

template <class T>
void delete_capsule_value(PyObject* o) {
  py::HoldsGil held;  // the interpreter frees capsules with the lock held
  delete static_cast<T*>(PyCapsule_GetPointer(o, PyCapsule_GetName(o)));
}

const py::Name name_done{"done"}, name_set_result{"set_result"}, name_set_exception{"set_exception"},
    name_run{"run"}, name_call_soon_threadsafe{"call_soon_threadsafe"}, name_cancelled{"cancelled"},
    name_create_future{"create_future"}, name_add_done_callback{"add_done_callback"},
    name_add_reader{"add_reader"};

// The result deliver() builds, or the exception the work (or deliver) ended with: `raised`.
py::Ref outcome_of(std::exception_ptr error, const Deliver& deliver, bool& raised) {
  try {
    if (error) std::rethrow_exception(error);
    raised = false;
    return deliver();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    py::set_current_exception();
    raised = true;
    return py::Ref::steal(PyErr_GetRaisedException());
  }
}

bool future_done(PyObject* future) { return PyObject_IsTrue(py::call_method(future, name_done).get()) == 1; }

void set_outcome(PyObject* future, PyObject* outcome, bool raised) {
  py::call_method(future, raised ? name_set_exception : name_set_result, outcome);
}

// The outcome is built once: a delivery tried again after it found no memory to set it must not
// call deliver a second time (it may have moved its result out).
void deliver_one(Completion& c) {
  PyObject* future = c.state->future.get();
  if (future_done(future)) return;
  if (!c.outcome) c.outcome = outcome_of(c.error, c.deliver, c.raised);
  set_outcome(future, c.outcome.get(), c.raised);
}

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

PyObject* delivery_function() {
  static constinit py::Lazy<> fn;
  return fn.get([] { return py::Ref::check(PyCFunction_NewEx(&run_delivery_def, nullptr, nullptr)); }).get();
}

// Inside a catch: whether the exception caught is a failure for want of memory.
bool failed_for_memory() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const py::PythonError&) {
    return PyErr_ExceptionMatches(PyExc_MemoryError);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return false;
  }
}

void drain_later(const std::shared_ptr<Mailbox>& box) noexcept;
void wake_for_waiting(const std::shared_ptr<Mailbox>& box) noexcept;

// Moves what waits in the mailbox into the delivered batch, whose vector becomes the mailbox's
// room, and takes the wake with it; false, with nothing moved, when that vector could not be
// given the room.
bool take_waiting(Mailbox& box) {
  Batch& batch = box.batch;
  std::size_t owed;
  {
    std::lock_guard lock(box.m);
    owed = box.live_count;  // calls are added only on this thread: it cannot grow meanwhile
  }
  try {
    batch.items.reserve(owed);
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::lock_guard lock(box.m);
  batch.items.swap(box.items);
  box.scheduled = false;  // from here a completion wakes the loop again
  return true;
}

// On the loop's thread: each result is built inside its caller's copied context. Raises
// nothing: what cannot be delivered for want of memory waits for a drain after a pause.
void drain(const std::shared_ptr<Mailbox>& owner) {
  Mailbox& box = *owner;
  if (box.dead) return;
  if (box.draining) {  // asked for by a delivery's own Python code: the drain under way wakes again
    std::lock_guard lock(box.m);
    box.scheduled = false;
    return;
  }
  if (box.wake_fd >= 0) {
    std::uint64_t count;
    [[maybe_unused]] auto n = ::read(box.wake_fd, &count, sizeof count);  // EAGAIN: a spurious wake
  }
  Batch& batch = box.batch;
  // Items left by a drain that found no memory go first; what waits meanwhile is woken for after.
  const bool held = batch.next < batch.items.size();
  const bool taken = !held && take_waiting(box);
  if (!taken) {
    {
      std::lock_guard lock(box.m);
      box.scheduled = false;
    }
    if (!held) return drain_later(owner);  // no room to take them
  }
  box.draining = true;
  bool wait = false;
  for (; batch.next < batch.items.size() && !box.dead; ++batch.next) {
    Completion& item = batch.items[batch.next];
    const bool delivery = !item.step;
    try {
      if (delivery) {
        py::call_method(item.state->context.get(), name_run, delivery_function(), box.batch_holder.get());
      } else if (!item.state->cancelled.load()) {
        auto step = std::move(item.step);
        step();
      }
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // A step is not run twice; a delivery that found no memory waits, with the rest, in order.
      if (delivery && failed_for_memory()) {
        PyErr_Clear();
        wait = true;
        break;
      }
      // One broken future must not cost the others their results.
      py::set_current_exception();
      PyErr_WriteUnraisable(nullptr);
    }
    // Let go of the item at once: a step's captures may pace the work that posted it, and a
    // result's native form is only memory held once its Python form is made.
    item = Completion{};
  }
  box.draining = false;
  if (box.dead) return box.kill();  // closed while delivering: the rest is dropped
  if (wait) return drain_later(owner);
  batch.items.clear();
  batch.next = 0;
  wake_for_waiting(owner);  // what came while a held batch went, or while a nested call was refused
}

// ---- waking a selector loop: our eventfd, read by add_reader ----

constexpr const char* reader_capsule = "vorka.bridge.reader";

PyObject* read_wake_fd(PyObject* cap, PyObject*) {
  return py::entry([&] {
    drain(*static_cast<std::shared_ptr<Mailbox>*>(PyCapsule_GetPointer(cap, reader_capsule)));
    return py::none();
  });
}
PyMethodDef reader_def{"_vorka_bridge_wake", read_wake_fd, METH_NOARGS, nullptr};

// The loop let go of our reader: it closed (or was collected).
void reader_dropped(PyObject* o) {
  py::HoldsGil held;
  auto* box = static_cast<std::shared_ptr<Mailbox>*>(PyCapsule_GetPointer(o, reader_capsule));
  if (!box) {
    PyErr_Clear();
    return;
  }
  if ((*box)->watched) (*box)->kill();  // released here, with the lock held
  delete box;
}

// Makes the loop watch the mailbox's eventfd; false when the loop cannot watch descriptors.
bool watch_wake_fd(PyObject* loop, const std::shared_ptr<Mailbox>& box) {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return false;
  box->wake_fd = fd;
  try {
    py::Ref holder = capsule(new std::shared_ptr<Mailbox>(box), reader_capsule, &reader_dropped);
    py::Ref fn = py::Ref::check(PyCFunction_NewEx(&reader_def, holder.get(), nullptr));
    py::Ref fd_obj = py::integer(fd);
    py::call_method(loop, name_add_reader, fd_obj.get(), fn.get());
    box->watched = true;
    return true;
  } catch (const py::PythonError&) {
    PyErr_Clear();  // NotImplementedError and the like: this loop is woken the other way
  }
  ::close(std::exchange(box->wake_fd, -1));
  return false;
}

// ---- waking other loops: call_soon_threadsafe, from the notifier ----

struct DrainTicket {
  std::shared_ptr<Mailbox> box;
  bool ran = false;  // or given up by schedule_drain: its loop may drop it without ending the box
};
constexpr const char* ticket_capsule = "vorka.bridge.ticket";

PyObject* run_ticket(PyObject* cap, PyObject*) {
  return py::entry([&] {
    auto* ticket = static_cast<DrainTicket*>(PyCapsule_GetPointer(cap, ticket_capsule));
    ticket->ran = true;
    drain(ticket->box);
    return py::none();
  });
}
PyMethodDef ticket_def{"_vorka_bridge_drain", run_ticket, METH_NOARGS, nullptr};

// A drain the loop dropped unrun: the loop closed, so nothing will ever drain this mailbox.
void ticket_dropped(PyObject* o) {
  py::HoldsGil held;
  auto* ticket = static_cast<DrainTicket*>(PyCapsule_GetPointer(o, ticket_capsule));
  if (!ticket) {
    PyErr_Clear();
    return;
  }
  if (!ticket->ran) ticket->box->kill();
  delete ticket;
}

// The loop a woken mailbox is drained on, from the work it holds; none when nothing is left.
// The interpreter lock is held: the batch left by a drain that found no memory counts too.
py::Ref loop_of(Mailbox& box) {
  std::lock_guard lock(box.m);
  if (box.dead) return {};
  if (!box.items.empty()) return box.items.front().state->loop;
  if (box.batch.next < box.batch.items.size()) return box.batch.items[box.batch.next].state->loop;
  return {};
}

const py::Name name_is_closed{"is_closed"};

// Whether the loop says it is closed; a loop that cannot say (no memory) is taken as open.
bool loop_closed(PyObject* loop) {
  try {
    py::Ref closed = py::call_method(loop, name_is_closed);
    return PyObject_IsTrue(closed.get()) == 1;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    PyErr_Clear();
    return false;
  }
}

// Schedules drain() on the loop; runs with the lock held. False when it could not be asked for
// while the loop is open (no memory, say): the caller tries again. Only a closed loop ends the
// mailbox; any other failure dropping its results would leave their awaiters waiting for ever.
bool schedule_drain(const std::shared_ptr<Mailbox>& box, PyObject* loop) {
  DrainTicket* ticket = nullptr;
  py::Ref holder;
  try {
    ticket = new DrainTicket{box};
    holder = capsule(ticket, ticket_capsule, &ticket_dropped);
    py::Ref fn = py::Ref::check(PyCFunction_NewEx(&ticket_def, holder.get(), nullptr));
    py::call_method(loop, name_call_soon_threadsafe, fn.get());
    return true;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    PyErr_Clear();
  }
  if (holder) ticket->ran = true;  // whatever becomes of it, this ticket's fate is decided here
  holder.reset();
  if (!loop_closed(loop)) return false;
  box->kill();
  return true;
}

void wake(const std::shared_ptr<Mailbox>& box) noexcept;

// The one native thread of the bridge that takes the interpreter lock, for loops that cannot
// watch our eventfd; one thread waiting for the lock on behalf of all keeps contention low. It
// also wakes, after a pause, any loop whose drain found no memory.
// Mailboxes wait in a queue linked through their next_wake: a mailbox is queued at most once,
// as its wake is (scheduled), and queuing it allocates nothing.
class Notifier {
 public:
  Notifier() { start_native_thread("the bridge's notifier thread", [this] { run(); }).detach(); }

  void push(std::shared_ptr<Mailbox> box, bool later = false) noexcept {
    std::lock_guard lock(m_);
    box->wake_later.store(later, std::memory_order_relaxed);
    Mailbox* last = box.get();
    if (tail_) tail_->next_wake = std::move(box);
    else head_ = std::move(box);
    tail_ = last;
    cv_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::shared_ptr<Mailbox> queued;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [this] { return head_ != nullptr; });
        queued = std::move(head_);
        tail_ = nullptr;
      }
      // Drains that could not be asked for or asked to wait, linked the same way; woken after a
      // pause.
      std::shared_ptr<Mailbox> again;
      // Once exit has begun the lock is not taken: the exit step fails what is left.
      py::with_gil_unless_exiting([&] {
        while (queued) {
          // Unlinked before its drain is asked for: from then on it may be queued again.
          auto box = std::move(queued);
          queued = std::move(box->next_wake);
          py::Ref loop;
          if (box->wake_later.load(std::memory_order_relaxed) ||
              ((loop = loop_of(*box)) && !schedule_drain(box, loop.get()))) {
            box->next_wake = std::move(again);
            again = std::move(box);
          }
        }
      });
      while (queued) queued = std::move(queued->next_wake);
      if (!again) continue;
      std::this_thread::sleep_for(retry_pause);
      while (again) {
        auto box = std::move(again);
        again = std::move(box->next_wake);
        wake(box);
      }
    }
  }

  // Long enough for memory to come back, short beside any time-out a caller may have set.
  static constexpr auto retry_pause = std::chrono::milliseconds(10);

  std::mutex m_;
  std::condition_variable cv_;
  std::shared_ptr<Mailbox> head_;
  Mailbox* tail_ = nullptr;
};

Notifier& notifier() {
  static ProcessLocal<Notifier> n{[] { return new Notifier; }};
  return n.get();
}

// A mailbox without a watched eventfd has its notifier made when the mailbox is (loop's thread).
void wake(const std::shared_ptr<Mailbox>& box) noexcept {
  if (box->wake_fd >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(box->wake_fd, &one, sizeof one);  // only fails when the count is huge
  } else {
    notifier().push(box);
  }
}

// A drain that found no memory: the notifier wakes the loop after a pause, since a loop that
// tried again at once would spin until memory came back. A loop woken through our eventfd has no
// notifier until then; where none can be made, the loop tries again at its next turn.
void drain_later(const std::shared_ptr<Mailbox>& box) noexcept {
  {
    std::lock_guard lock(box->m);
    if (box->dead || std::exchange(box->scheduled, true)) return;  // a completion woke it already
  }
  Notifier* n = nullptr;
  try {
    n = &notifier();
  } catch (...) {
  }
  if (n) n->push(box, true);
  else wake(box);
}

// Wakes the loop for what waits in the mailbox, unless a wake is on its way already.
void wake_for_waiting(const std::shared_ptr<Mailbox>& box) noexcept {
  {
    std::lock_guard lock(box->m);
    if (box->dead || box->items.empty() || std::exchange(box->scheduled, true)) return;
  }
  wake(box);
}

// Runs on a native thread without the lock when the work is done; allocates nothing.
void complete(const std::shared_ptr<TaskState>& state, std::exception_ptr error, Deliver deliver) noexcept {
  auto& box = state->mailbox;
  {
    std::lock_guard lock(box->m);
    // Not live: failed at interpreter exit already, and that failure waits for the loop, which
    // needs the state whole (dropping it here emptied the context a drain was about to enter).
    if (!state->live) return;
    if (box->dead) {  // the loop closed
      box->unlink(state.get());
      drop(*state);
      return;
    }
    box->unlink(state.get());
    // A std::bad_alloc waits here as the shared one, not as a thrown object of its own: hundreds
    // of those, kept until the loop takes them, used up the room the next throw needs.
    box->items.push_back({state, carried_failure(std::move(error)), std::move(deliver)});  // into the room kept
    if (std::exchange(box->scheduled, true)) return;  // the pending drain() takes this one too
  }
  wake(box);
}

bool post_step(const std::shared_ptr<TaskState>& state, std::function<void()>& step) {
  if (state->cancelled.load()) return false;
  auto& box = state->mailbox;
  {
    std::lock_guard lock(box->m);
    if (!state->live || box->dead) return false;
    box->make_room(1);
    box->items.push_back({state, nullptr, {}, std::move(step)});
    if (std::exchange(box->scheduled, true)) return true;
  }
  wake(box);
  return true;
}

PyObject* forget_mailbox(PyObject* key, PyObject*) {
  py::HoldsGil held;
  mailboxes().erase(static_cast<PyObject*>(PyCapsule_GetPointer(key, nullptr)));
  Py_RETURN_NONE;
}
PyMethodDef forget_def{"_vorka_bridge_forget", forget_mailbox, METH_O, nullptr};

// At interpreter exit, after native threads are shut out of Python: work still in flight can
// no longer be delivered through the notifier, and the awaiting code must not wait for ever.
void fail_work_in_flight(std::chrono::steady_clock::time_point) {
  auto failure = std::make_exception_ptr(
      Error(ErrorKind::runtime, "the interpreter is exiting: the native operation was abandoned"));
  // schedule_drain runs Python, which may collect a loop and so edit the map: walk a copy.
  std::vector<std::pair<PyObject*, std::shared_ptr<Mailbox>>> boxes(mailboxes().begin(), mailboxes().end());
  for (auto& [key, box] : boxes) {
    bool wake_now = false;
    py::Ref loop;
    {
      std::lock_guard lock(box->m);
      if (box->dead) continue;
      while (TaskState* s = box->live) {
        box->unlink(s);
        box->items.push_back({s->shared_from_this(), failure, {}});
      }
      wake_now = !box->items.empty() && !std::exchange(box->scheduled, true);
      if (wake_now) loop = box->items.front().state->loop;
    }
    if (!wake_now) continue;
    if (box->wake_fd >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(box->wake_fd, &one, sizeof one);
    } else if (!schedule_drain(box, loop.get())) {  // the interpreter lock is held here
      box->kill();  // past the exit gate nothing can drain it later
    }
  }
}

// The loop's mailbox, made on its first spawn (on the loop's thread). A loop that refuses weak
// references gets a fresh mailbox per task: correct, only without batching.
std::shared_ptr<Mailbox> mailbox_for(PyObject* loop) {
  auto& map = mailboxes();
  if (auto it = map.find(loop); it != map.end()) return it->second;
  auto box = std::make_shared<Mailbox>();
  // Made here, where a failure is the call's error, so that a drain needs none of them.
  box->batch_holder = py::Ref::check(PyCapsule_New(&box->batch, batch_capsule, nullptr));
  delivery_function();
  if (!watch_wake_fd(loop, box)) notifier();
  py::Ref key = py::Ref::check(PyCapsule_New(loop, nullptr, nullptr));
  py::Ref forget = py::Ref::check(PyCFunction_NewEx(&forget_def, key.get(), nullptr));
  box->weakref = py::Ref::steal(PyWeakref_NewRef(loop, forget.get()));
  if (!box->weakref) {
    PyErr_Clear();
    return box;
  }
  map.emplace(loop, box);
  py::at_interpreter_exit(py::ExitStage::after_gate, &fail_work_in_flight);
  return box;
}

// ---- cancellation from the Python side ----

constexpr const char* cancel_capsule = "vorka.bridge.cancel";

// Emits the future's cancel on the work's io thread, through the room taken with the future (free
// again once the handler runs). Asio hands the cancel on into the coroutine through its executor,
// which allocates: without memory the cancel is posted into the room again until it goes through.
void post_cancel(const std::shared_ptr<TaskState>& state) {
  post_in(state->context_of_work->get_executor(), &state->cancel_post, [state] {
    try {
      state->signal.emit(asio::cancellation_type::all);
    } catch (const std::bad_alloc&) {
      give_up_memory_reserve();
      post_cancel(state);
    }
  });
}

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
    try {
      if (state->context_of_work) post_cancel(state);  // at most once per future, into its room
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      py::set_current_exception();
      return nullptr;
    }
  }
  Py_RETURN_NONE;
}
PyMethodDef on_done_def{"_vorka_bridge_cancel", on_future_done, METH_O, nullptr};

}  // namespace

void settle_future(PyObject* future, std::exception_ptr error, const Deliver& deliver) {
  if (future_done(future)) return;
  bool raised;
  py::Ref outcome = outcome_of(std::move(error), deliver, raised);
  set_outcome(future, outcome.get(), raised);
}

bool loop_watches_descriptors(PyObject* loop) { return mailbox_for(loop)->watched; }

py::Ref running_loop() {
  static constinit py::Lazy<> get;
  py::Ref loop = get.get([] { return py::import_attr("asyncio.events", "_get_running_loop"); }).call();
  if (loop.get() == Py_None) throw Error(ErrorKind::runtime, "no running event loop");
  return loop;
}

namespace {

// The caller's half: loop, context, future and the cancel hook; the state is live on return.
// For a future of `loop` (made already, or made here): the state is live on return.
std::shared_ptr<TaskState> prepare(py::Ref loop, py::Ref future = {}) {
  static constinit py::Lazy<> copy_context;
  auto state = std::make_shared<TaskState>();
  state->loop = loop;
  state->context = copy_context.get([] { return py::import_attr("contextvars", "copy_context"); }).call();
  state->future = future ? std::move(future) : py::call_method(loop.get(), name_create_future);
  state->mailbox = mailbox_for(loop.get());
  py::Ref cap = capsule(new std::shared_ptr<TaskState>(state), cancel_capsule,
                        &delete_capsule_value<std::shared_ptr<TaskState>>);
  py::Ref hook = py::Ref::check(PyCFunction_NewEx(&on_done_def, cap.get(), nullptr));
  py::call_method(state->future.get(), name_add_done_callback, hook.get());
  std::lock_guard lock(state->mailbox->m);
  state->mailbox->link(state.get());
  return state;
}

std::shared_ptr<TaskState> prepare() { return prepare(running_loop()); }

// The work could not be started: the state leaves the list before the error reaches the caller.
void abandon(const std::shared_ptr<TaskState>& state) {
  std::lock_guard lock(state->mailbox->m);
  state->mailbox->unlink(state.get());
}

}  // namespace

void ensure_runtime() {
  io_threads();
  notifier();
}

asio::any_io_executor io_executor() { return io_threads().next().get_executor(); }

namespace {
// Runs the work on an io thread of its own; the future's cancel reaches it through the signal.
// The handler is bound to the context itself, not to the coroutine's type-erased executor: its
// dispatch then runs it in place, where the other would allocate a wrapper for it, and a failed
// allocation there would lose the result.
//
// A coroutine whose handler threw out of its io thread's loop (an operation that could not start
// for want of memory or of a thread) is destroyed without finishing: its completion, destroyed
// uncalled, fails the future instead of leaving its awaiter waiting.
class Settle {
 public:
  explicit Settle(std::shared_ptr<TaskState> state) : state_(std::move(state)) {}
  Settle(Settle&&) noexcept = default;
  Settle& operator=(Settle&&) = delete;
  // Off the io thread only when the work could not be started: the caller hears of that itself.
  ~Settle() {
    if (state_ && state_->context_of_work->get_executor().running_in_this_thread())
      complete(state_, dropped_on_io_thread, {});
  }
  void operator()(std::exception_ptr e, Deliver d) {
    auto state = std::move(state_);
    complete(state, std::move(e), std::move(d));
  }
 private:
  std::shared_ptr<TaskState> state_;
};

// Started through spawn_on: a failure to start is the call's MemoryError, with nothing started.
void launch(const std::shared_ptr<TaskState>& state, asio::awaitable<Deliver> work) {
  try {
    state->context_of_work = &io_threads().next();
    spawn_on(*state->context_of_work, std::move(work),
             asio::bind_cancellation_slot(state->signal.slot(),
                                          asio::bind_executor(*state->context_of_work, Settle(state))));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    abandon(state);
    throw;
  }
}

void start_with_progress(const std::shared_ptr<TaskState>& state,
                         const std::function<asio::awaitable<Deliver>(Progress)>& start) {
  asio::awaitable<Deliver> work;
  try {
    work = start(Progress(state));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    abandon(state);
    throw;
  }
  launch(state, std::move(work));
}
}  // namespace

py::Ref spawn_awaitable(asio::awaitable<Deliver> work) {
  auto state = prepare();
  launch(state, std::move(work));
  return state->future;
}

bool Progress::post(std::function<void()> step) const {
  return task_ && post_step(std::static_pointer_cast<TaskState>(task_), step);
}

py::Ref spawn_awaitable(std::function<asio::awaitable<Deliver>(Progress)> start) {
  auto state = prepare();
  start_with_progress(state, start);
  return state->future;
}

void spawn_awaitable_for(const py::Ref& loop, const py::Ref& future,
                         std::function<asio::awaitable<Deliver>(Progress)> start) {
  start_with_progress(prepare(loop, future), start);
}

namespace {
// The pool's job for one bridged blocking call; a gated one releases its permit when done.
std::function<void()> blocking_task(std::shared_ptr<TaskState> state, BlockingJob job, BlockingGate* gate) {
  return [state = std::move(state), job = std::move(job), gate]() mutable {
    // A gated job whose future was cancelled while it waited for its permit never starts (a
    // tool's call, a driver's query): nobody awaits it. The job goes here, on the pool thread.
    if (gate && state->cancelled.load()) {
      job = nullptr;
      gate->release();
      complete(state, nullptr, Deliver([] { return py::none(); }));
      return;
    }
    std::exception_ptr error;
    Deliver deliver;
    try {
      deliver = job(state->cancelled);
    } catch (abi::__forced_unwind&) {
      throw;  // the interpreter ended this thread inside Python after exit
    } catch (...) {
      error = std::current_exception();
    }
    if (gate) gate->release();
    complete(state, std::move(error), std::move(deliver));
  };
}
}  // namespace

py::Ref spawn_blocking(BlockingJob job) {
  auto state = prepare();
  try {
    blocking_pool().post(blocking_task(state, std::move(job), nullptr));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    abandon(state);
    throw;
  }
  return state->future;
}

py::Ref spawn_blocking(BlockingGate& gate, BlockingJob job) {
  auto state = prepare();
  try {
    gate.submit(blocking_task(state, std::move(job), &gate));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    abandon(state);
    throw;
  }
  return state->future;
}

void BlockingGate::submit(std::function<void()> job) {
  {
    std::lock_guard lock(m_);
    if (free_ == 0) {
      waiting_.push_back(std::move(job));
      return;
    }
    --free_;
  }
  try {
    blocking_pool().post(std::move(job));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    release();
    throw;
  }
}

void BlockingGate::release() {
  std::function<void()> next;
  {
    std::lock_guard lock(m_);
    if (waiting_.empty()) {
      ++free_;
      return;
    }
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  try {
    blocking_pool().post(next);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // No room in the pool's queue: this pool thread, which holds the permit, runs it; not once
    // the pool parks at exit() (the MongoDB driver's finalisers ran under such a job).
    if (!blocking_pool().parking()) next();
  }
}

void BlockingGate::forget_after_fork() noexcept {
  new (&m_) std::mutex;
  new (&waiting_) std::deque<std::function<void()>>();  // the parent's waiting jobs are leaked
  free_ = permits_;
}

}  // namespace vorka::bridge

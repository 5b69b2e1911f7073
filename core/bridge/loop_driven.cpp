// core/bridge/loop_driven.cpp: state machines stepped by the awaiting loop's descriptor watch.
//
// One Drive per call, shared by two capsules: the watch's (held by the loop's reader or writer
// handle while it is registered) and the future's done-callback. The watch capsule carries the
// generation of the watch it was made for: when the loop drops a current watch without our
// asking (the loop closed), the call can never finish, so the machine is told and the future let
// go, which breaks the cycle future -> callback -> Drive -> future.
#include "core/bridge/loop_driven.hpp"

#include "core/py/convert.hpp"
#include "core/py/entry.hpp"
#include "core/py/lazy.hpp"
#include "core/py/threads.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <utility>

namespace vorka::bridge {
namespace {

using Want = LoopDriven::Want;

const py::Name name_add_reader{"add_reader"}, name_remove_reader{"remove_reader"}, name_add_writer{"add_writer"},
    name_remove_writer{"remove_writer"}, name_create_future{"create_future"},
    name_add_done_callback{"add_done_callback"}, name_cancelled{"cancelled"};

struct Parked;
using ParkedPtr = std::shared_ptr<Parked>;

struct Drive {
  std::shared_ptr<LoopDriven> work;
  py::Ref loop, future, fd;
  ParkedPtr parked;  // the kept read watch of a keyed descriptor, if any
  Want watching = Want::done;  // done: no watch registered
  std::uint64_t generation = 0;  // of the registered watch
  bool finished = false;
};
using DrivePtr = std::shared_ptr<Drive>;

// A keyed descriptor's read watch on one loop, kept registered between calls. Owned by the
// watch's capsule while registered and by the call it serves; the table only finds it. Touched
// only with the interpreter lock held.
struct Parked {
  PyObject* loop = nullptr;  // borrowed: whatever holds this holds the loop too
  std::uint64_t key = 0;
  int fd = -1;               // our duplicate of the caller's descriptor
  bool registered = false;   // the read watch is with the loop
  DrivePtr current;          // the call it serves; none while parked
  ~Parked();
};
std::map<std::pair<PyObject*, std::uint64_t>, std::weak_ptr<Parked>> parked_table;

Parked::~Parked() {
  if (auto it = parked_table.find({loop, key}); it != parked_table.end() && it->second.expired()) parked_table.erase(it);
  if (fd >= 0) ::close(fd);
}
constexpr const char* parked_capsule = "vorka.bridge.parked_watch";

struct WatchHold {
  DrivePtr drive;
  std::uint64_t generation;
};
constexpr const char* watch_capsule = "vorka.bridge.loop_watch";
constexpr const char* cancel_capsule = "vorka.bridge.loop_cancel";

void advance(const DrivePtr& d);

// Drops the registered watch, if any (a closed loop's remove_* returns quietly). A kept read
// watch stays with the loop, serving nobody.
void unwatch(Drive& d) {
  Want was = std::exchange(d.watching, Want::done);
  ++d.generation;
  if (was == Want::done) return;
  if (d.parked && was == Want::read) {
    d.parked->current.reset();
    return;
  }
  py::call_method(d.loop.get(), was == Want::read ? name_remove_reader : name_remove_writer, d.fd.get());
}

// Ends the call without a result: the future was cancelled or the loop dropped the watch.
void abandon(Drive& d) {
  if (d.finished) return;
  d.finished = true;
  d.work->cancelled();
  d.future.reset();
}

void watch_dropped(PyObject* o) {
  py::HoldsGil held;  // handles are freed with the lock held
  auto* hold = static_cast<WatchHold*>(PyCapsule_GetPointer(o, watch_capsule));
  if (!hold) {
    PyErr_Clear();
    return;
  }
  Drive& d = *hold->drive;
  if (d.watching != Want::done && d.generation == hold->generation) {
    d.watching = Want::done;
    abandon(d);
  }
  delete hold;
}

PyObject* on_ready(PyObject* cap, PyObject*) {
  return py::entry([&] {
    auto* hold = static_cast<WatchHold*>(PyCapsule_GetPointer(cap, watch_capsule));
    if (!hold) throw py::PythonError{};
    DrivePtr d = hold->drive;  // the capsule may go while the machine steps
    if (!d->finished) advance(d);
    return py::none();
  });
}
PyMethodDef ready_def{"_vorka_loop_ready", on_ready, METH_NOARGS, nullptr};

void parked_dropped(PyObject* o) {
  py::HoldsGil held;
  auto* hold = static_cast<ParkedPtr*>(PyCapsule_GetPointer(o, parked_capsule));
  if (!hold) {
    PyErr_Clear();
    return;
  }
  ParkedPtr p = std::move(*hold);
  delete hold;
  if (!p->registered) return;  // we took it off
  // The loop let go of it (it closed): the call it served can never finish.
  p->registered = false;
  if (DrivePtr d = std::exchange(p->current, nullptr); d && d->watching == Want::read) {
    d->watching = Want::done;
    abandon(*d);
  }
}

PyObject* on_parked_ready(PyObject* cap, PyObject*) {
  return py::entry([&] {
    auto* hold = static_cast<ParkedPtr*>(PyCapsule_GetPointer(cap, parked_capsule));
    if (!hold) throw py::PythonError{};
    ParkedPtr p = *hold;  // the capsule may go while the machine steps
    if (DrivePtr d = p->current) {
      if (!d->finished) advance(d);
      return py::none();
    }
    // Readable while nobody waits (the peer closed it, or another thread drives it): let go.
    p->registered = false;
    py::call_method(p->loop, name_remove_reader, py::integer(p->fd).get());
    return py::none();
  });
}
PyMethodDef parked_ready_def{"_vorka_loop_parked_ready", on_parked_ready, METH_NOARGS, nullptr};

void watch(const DrivePtr& d, Want want) {
  if (d->watching == want) return;
  unwatch(*d);
  if (d->parked && want == Want::read) {
    Parked& p = *d->parked;
    if (!p.registered) {
      auto* hold = new ParkedPtr(d->parked);
      py::Ref cap = py::Ref::steal(PyCapsule_New(hold, parked_capsule, &parked_dropped));
      if (!cap) {
        delete hold;
        throw py::PythonError{};
      }
      py::Ref fn = py::Ref::check(PyCFunction_NewEx(&parked_ready_def, cap.get(), nullptr));
      py::call_method(d->loop.get(), name_add_reader, d->fd.get(), fn.get());
      p.registered = true;
    }
    p.current = d;
    d->watching = Want::read;
    return;
  }
  auto* hold = new WatchHold{d, d->generation};
  py::Ref cap = py::Ref::steal(PyCapsule_New(hold, watch_capsule, &watch_dropped));
  if (!cap) {
    delete hold;
    throw py::PythonError{};
  }
  py::Ref fn = py::Ref::check(PyCFunction_NewEx(&ready_def, cap.get(), nullptr));
  py::call_method(d->loop.get(), want == Want::read ? name_add_reader : name_add_writer, d->fd.get(), fn.get());
  d->watching = want;
}

// The Python exception a native one stands for; a PythonError's is taken off the error
// indicator, which is left clear.
py::Ref exception_for(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    py::set_current_exception();
  }
  return py::Ref::steal(PyErr_GetRaisedException());
}

// `raised`: the call's exception, or null for deliver's result. An exception is taken off the
// error indicator at once (exception_for), so that the calls that follow start clean.
void finish(Drive& d, py::Ref raised, const Deliver& deliver) {
  d.finished = true;
  py::Ref future = std::move(d.future);
  try {
    unwatch(d);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    py::Ref failed = exception_for(std::current_exception());
    if (!raised) raised = std::move(failed);
  }
  if (!raised) return settle_future(future.get(), nullptr, deliver);
  settle_future(future.get(), nullptr, [&raised]() -> py::Ref {
    PyErr_SetRaisedException(raised.release());
    throw py::PythonError{};
  });
}

void advance(const DrivePtr& d) {
  Want want;
  Deliver deliver;
  try {
    want = d->work->step();
    if (want == Want::done) {
      unwatch(*d);  // first: result() may hand the descriptor on (a connection back to its pool)
      deliver = d->work->result();
    } else if (want == Want::elsewhere) {
      unwatch(*d);
      spawn_awaitable_for(d->loop, d->future, d->work->elsewhere());
      d->finished = true;  // the future is the io threads' now, its cancel too
      d->future.reset();
      return;
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return finish(*d, exception_for(std::current_exception()), {});
  }
  if (want == Want::done) return finish(*d, {}, deliver);
  try {
    watch(d, want);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // The loop would not watch (it is closing): the machine stops as if cancelled.
    py::Ref raised = exception_for(std::current_exception());
    d->work->cancelled();
    finish(*d, std::move(raised), {});
  }
}

PyObject* on_done(PyObject* cap, PyObject* future) {
  return py::entry([&] {
    auto* holder = static_cast<DrivePtr*>(PyCapsule_GetPointer(cap, cancel_capsule));
    if (!holder) throw py::PythonError{};
    DrivePtr d = *holder;
    if (d->finished) return py::none();
    py::Ref cancelled = py::call_method(future, name_cancelled);
    if (PyObject_IsTrue(cancelled.get()) != 1) return py::none();
    unwatch(*d);
    abandon(*d);
    return py::none();
  });
}
PyMethodDef done_def{"_vorka_loop_cancel", on_done, METH_O, nullptr};

void delete_drive_holder(PyObject* o) {
  py::HoldsGil held;
  delete static_cast<DrivePtr*>(PyCapsule_GetPointer(o, cancel_capsule));
}

}  // namespace

py::Ref descriptor_loop() {
  static constinit py::Lazy<> get;
  py::Ref loop = get.get([] { return py::import_attr("asyncio.events", "_get_running_loop"); }).call();
  if (loop.get() == Py_None || !loop_watches_descriptors(loop.get())) return {};
  return loop;
}

namespace {

py::Ref start(const py::Ref& loop, int fd, std::shared_ptr<LoopDriven> work, ParkedPtr parked) {
  auto d = std::make_shared<Drive>();
  d->work = std::move(work);
  d->loop = loop;
  d->fd = py::integer(fd);
  d->parked = std::move(parked);
  d->future = py::call_method(loop.get(), name_create_future);
  py::Ref future = d->future;
  auto* holder = new DrivePtr(d);
  py::Ref cap = py::Ref::steal(PyCapsule_New(holder, cancel_capsule, &delete_drive_holder));
  if (!cap) {
    delete holder;
    throw py::PythonError{};
  }
  py::Ref hook = py::Ref::check(PyCFunction_NewEx(&done_def, cap.get(), nullptr));
  py::call_method(future.get(), name_add_done_callback, hook.get());
  advance(d);
  return future;
}

}  // namespace

py::Ref spawn_on_loop(const py::Ref& loop, int fd, std::shared_ptr<LoopDriven> work) {
  return start(loop, fd, std::move(work), nullptr);
}

py::Ref spawn_on_loop(const py::Ref& loop, std::uint64_t key, int fd, std::shared_ptr<LoopDriven> work) {
  ParkedPtr p;
  if (auto it = parked_table.find({loop.get(), key}); it != parked_table.end()) p = it->second.lock();
  if (p && p->current) return start(loop, fd, std::move(work), nullptr);  // in use: a watch of its own
  if (!p) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return start(loop, fd, std::move(work), nullptr);
    p = std::make_shared<Parked>();
    p->loop = loop.get();
    p->key = key;
    p->fd = copy;
    parked_table[{loop.get(), key}] = p;
  }
  int watched = p->fd;
  return start(loop, watched, std::move(work), std::move(p));
}

}  // namespace vorka::bridge

// tests/bridge/_vorka_bridge_test.cpp: a test-only module that drives the async bridge.
//
// Built beside the package from the same core objects, never installed. Its functions return
// awaitables made by spawn_awaitable / spawn_blocking.
#include "tests/test_module.hpp"
#include "core/bridge/loop_driven.hpp"
#include "core/bridge/spawn.hpp"
#include "core/json/utf8.hpp"
#include "core/native_thread.hpp"
#include "core/py/convert.hpp"
#include "core/py/module.hpp"
#include "core/py/threads.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include "core/awaitable.hpp"

#include <link.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace vorka;
using bridge::Deliver;

// Written on the thread that runs the coroutine and read from Python by cancelled_fn, hence
// atomic. It is not reset, so a test has to compare values from before and after.
std::atomic<int> cancelled_sleeps{0};

// The body runs on an executor and makes no Python object. It returns a callable holding the plain
// number, and py::integer runs only when that callable is invoked. The other coroutines here
// follow the same pattern.
asio::awaitable<Deliver> sleep_for(std::int64_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  try {
    co_await timer.async_wait(asio::use_awaitable);
  } catch (const std::exception&) {
    // Ended before its time: cancelled (operation_aborted, or the std::bad_alloc of a cancel whose
    // error found no memory for its text).
    if (std::chrono::steady_clock::now() < timer.expiry()) ++cancelled_sleeps;
    // Rethrown so that the awaiting side sees the failure; swallowing it would fall through to the
    // co_return and report a full sleep.
    throw;
  }
  co_return [ms] { return py::integer(ms); };
}

asio::awaitable<Deliver> noop_work() { co_return [] { return py::none(); }; }

// Waits ms on an io thread, then checks the text there.
asio::awaitable<Deliver> utf8_after(std::int64_t ms, std::string text) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
  // Checked before the co_return, so the work happens on this thread and the callable carries only
  // the bool.
  const bool valid = json::is_valid_utf8(text);
  co_return [valid] { return py::boolean(valid); };
}

// Checks a valid and a broken text without end, answering for the UTF-8 check while the process
// exits around it; a wrong answer ends the process with code 70.
[[noreturn]] void check_utf8_forever(std::atomic<std::int64_t>& checked) {
  // One round is 23 bytes and mixes sequences of one, two, three and four bytes, so the good text
  // is 2300 bytes long.
  std::string good;
  for (int i = 0; i < 100; ++i) good += "plain \xC5\xBC\xC3\xB3\xC5\x82w \xE2\x82\xAC \xF0\x9F\x98\x80 ";
  // The fault sits in the last three bytes, after 2300 valid ones, so a check that stops early or
  // skips its tail would accept the text.
  const std::string bad = good + "\xED\xA0\x80";  // a surrogate
  for (;;) {
    if (!json::is_valid_utf8(good) || json::is_valid_utf8(bad)) {
      std::fputs("wrong answer from the UTF-8 check\n", stderr);
      // _Exit runs no atexit handlers or static destructors, which the main thread may be running
      // at this very moment.
      std::_Exit(70);
    }
    // Relaxed is enough: the counter only shows that checks happen and publishes no other data.
    checked.fetch_add(1, std::memory_order_relaxed);
  }
}

// The libraries whose thread-local storage the calling thread has not made, one a line.
std::string unmade_storage() {
  std::string names;
  // dl_iterate_phdr visits each loaded object, and dlpi_tls_data is the address of the calling
  // thread's own block. The answer therefore depends on which thread asks.
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        // A module id of 0 means the object has no thread-local segment at all. A null data
        // pointer with a real id means it has one that this thread has not touched yet.
        if (info->dlpi_tls_modid != 0 && info->dlpi_tls_data == nullptr)
          *static_cast<std::string*>(out) += std::string(info->dlpi_name) + "\n";
        // Zero continues the walk; any other value would end it at the first library.
        return 0;
      },
      &names);
  return names;
}

asio::awaitable<Deliver> unmade_storage_after(std::int64_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
  // The capture is evaluated here, on the thread that waited. Calling unmade_storage() inside the
  // lambda's body would instead describe whichever thread delivers the result.
  co_return [names = unmade_storage()] { return py::str(names); };
}

// Holds obj ms on an io thread, then lets go of it there, without the lock.
asio::awaitable<Deliver> let_go_after(std::int64_t ms, py::RefCarrier obj) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
  { py::RefCarrier gone = std::move(obj); }
  // The carrier was moved into a block of its own and destroyed before this line, so the release
  // does not wait for the coroutine frame to be torn down.
  co_return [] { return py::none(); };
}

asio::awaitable<Deliver> fail_with(ErrorKind kind, std::string message) {
  throw Error(kind, std::move(message));
  // Not reached, but the co_return makes this function a coroutine. Without it the throw would
  // happen inside the call in fail_fn instead of when the awaitable runs.
  co_return Deliver{};
}

asio::awaitable<Deliver> crash_work() {
  // A standard exception and not the library's Error, so it takes the path for faults that carry
  // no ErrorKind.
  throw std::logic_error("native fault");
  co_return Deliver{};
}

// Posts `steps` progress steps, `ms` apart; each appends its number to a list the loop keeps.
// The result is that list: every step ran, in order, before it. Steps of a cancelled call do
// not run (the list is dropped with them).
asio::awaitable<Deliver> progress_work(std::int64_t steps, std::int64_t ms, bridge::Progress progress) {
  struct Seen {
    std::vector<std::int64_t> numbers;  // touched on the loop's thread only
  };
  // Shared because each posted step and the final callable hold their own copy of the pointer, so
  // the list does not depend on the coroutine frame staying alive.
  auto seen = std::make_shared<Seen>();
  for (std::int64_t i = 0; i < steps; ++i) {
    // With ms at 0 the loop never suspends and posts all its steps in one burst; otherwise a fresh
    // timer spaces them out.
    if (ms > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
      co_await timer.async_wait(asio::use_awaitable);
    }
    // The step captures i by value, since the loop variable has moved on by the time the step
    // runs. For steps = 3 the list becomes 0, 1, 2.
    progress.post([seen, i] { seen->numbers.push_back(i); });
  }
  co_return [seen] {
    // Python objects are made only here, in the callable. PyList_Append takes its own reference,
    // so the temporary integer can be released after each round.
    py::Ref list = py::Ref::check(PyList_New(0));
    for (auto i : seen->numbers)
      if (PyList_Append(list.get(), py::integer(i).get()) < 0) throw py::PythonError{};
    return list;
  };
}

const py::Signature progress_sig{"progress_steps(steps, ms=0)",
                                 "The numbers of the progress steps that ran before the result, in order."};
PyObject* progress_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = progress_sig.parse(args, n, kw);
    auto steps = a.extract<std::int64_t>("steps");
    auto ms = a.extract_or<std::int64_t>("ms", 0);
    // This form of spawn_awaitable is given a callable and not a finished coroutine: the bridge
    // passes in the Progress, and the callable builds the coroutine around it.
    return bridge::spawn_awaitable(
        [steps, ms](bridge::Progress progress) { return progress_work(steps, ms, std::move(progress)); });
  });
}

const py::Signature sleep_sig{"sleep(ms)", "Resolve to ms after ms milliseconds."};
PyObject* sleep_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = sleep_sig.parse(args, n, kw);
    auto ms = a.extract<std::int64_t>("ms");
    // Thrown during the call itself, before any coroutine exists, so nothing has been spawned for
    // a negative time.
    if (ms < 0) throw Error(ErrorKind::value, "ms must not be negative");
    return bridge::spawn_awaitable(sleep_for(ms));
  });
}

const py::Signature utf8_after_sig{"utf8_after(ms, data)",
                                   "After ms milliseconds on an io thread, whether data is UTF-8."};
PyObject* utf8_after_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = utf8_after_sig.parse(args, n, kw);
    // The arguments become C++ values before the coroutine is made, and it takes the text as a
    // std::string by value. The io thread thus never has to reach into a Python object.
    return bridge::spawn_awaitable(utf8_after(a.extract<std::int64_t>("ms"), a.extract<py::Bytes>("data").data));
  });
}

const py::Signature unmade_after_sig{
    "unmade_storage_after(ms)",
    "After ms milliseconds on an io thread, the libraries whose thread-local storage that thread has not made."};
PyObject* unmade_after_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = unmade_after_sig.parse(args, n, kw);
    return bridge::spawn_awaitable(unmade_storage_after(a.extract<std::int64_t>("ms")));
  });
}

const py::Signature unmade_sig{"unmade_storage()",
                               "The libraries whose thread-local storage the calling thread has not made."};
PyObject* unmade_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    unmade_sig.parse(args, n, kw);
    return py::str(unmade_storage());
  });
}

const py::Signature first_lock_sig{
    "first_lock_after(ms)",
    "From the blocking pool, start a native thread that takes the interpreter lock for the first time after ms "
    "milliseconds; resolve to 'ran' once it has."};
PyObject* first_lock_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = first_lock_sig.parse(args, n, kw);
    auto ms = a.extract<std::int64_t>("ms");
    // The pool thread only starts the native thread and waits for it. The native thread is new, so
    // its request for the interpreter lock is its first.
    return bridge::spawn_blocking([ms](const std::atomic<bool>&) -> Deliver {
      bool ran = false;
      // The lambda captures ran and ms by reference, which holds because join() returns before
      // either leaves scope; the join also makes the write to ran visible here.
      start_native_thread("a test thread", [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        ran = py::with_gil_unless_exiting([] {});
      }).join();
      // "exiting" is the answer when with_gil_unless_exiting returned false, meaning the empty
      // callback did not run.
      return [ran] { return py::str(ran ? "ran" : "exiting"); };
    });
  });
}

const py::Signature utf8_forever_sig{"check_utf8_until_exit(threads)",
                                     "Start threads that check UTF-8 texts until the process ends; return once the "
                                     "checks have begun."};
PyObject* utf8_forever_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = utf8_forever_sig.parse(args, n, kw);
    const auto threads = a.extract<std::int64_t>("threads");
    static std::atomic<std::int64_t> checked{0};  // trivially destroyed: the threads outlive exit
    // The checkers never return, so joining them would block forever; they are detached and run
    // until the process ends.
    for (std::int64_t i = 0; i < threads; ++i)
      start_native_thread("a UTF-8 checker", [] { check_utf8_forever(checked); }).detach();
    {
      // The lock is released so that other Python threads can run during the spin. The wait
      // compares the total number of checks with threads: for 4, it ends after four checks in all,
      // whichever threads made them. The total is kept between calls.
      py::NoGil unlocked;
      while (checked.load(std::memory_order_relaxed) < threads) std::this_thread::yield();
    }
    return py::none();
  });
}

const py::Signature let_go_sig{"let_go_after(ms, obj)",
                               "Hold obj ms milliseconds on an io thread, then let go of it there; resolve to None."};
PyObject* let_go_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = let_go_sig.parse(args, n, kw);
    // The coroutine receives obj in a RefCarrier and not as a bare pointer, so the object stays
    // referenced for the whole wait and is released by the carrier's destructor.
    return bridge::spawn_awaitable(let_go_after(a.extract<std::int64_t>("ms"), py::RefCarrier(py::Ref::borrow(a.get("obj")))));
  });
}

const py::Signature noop_sig{"noop()", "Resolve to None at once."};
PyObject* noop_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    noop_sig.parse(args, n, kw);
    return bridge::spawn_awaitable(noop_work());
  });
}

const py::Signature fail_sig{"fail(message, kind='value')", "Fail natively with the given error kind."};
PyObject* fail_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = fail_sig.parse(args, n, kw);
    auto message = a.extract<std::string>("message");
    auto kind = a.extract_or<std::string>("kind", "value");
    // Only "timeout" and "connection" are told apart; any other text, the default included, gives
    // ErrorKind::value.
    ErrorKind k = kind == "timeout" ? ErrorKind::timeout : kind == "connection" ? ErrorKind::connection : ErrorKind::value;
    return bridge::spawn_awaitable(fail_with(k, message));
  });
}

// An operation whose start fails on the io thread: it throws before it takes the handler, or
// after (the handler, holding the coroutine, is destroyed in the unwinding), or drops the
// handler without a word.
// (How is a number: GCC 12 copies a coroutine's lambda argument that holds a std::string wrongly.)
// Awaited as an operation object (deferred), the way the awaitable operators wait, or directly.
enum class Unstartable { throws, throws_after_taking, drops };
asio::awaitable<Deliver> unstartable_work(Unstartable how, bool deferred) {
  // Stands in for an asio initiating function: asio calls it with the completion handler, which
  // owns the suspended coroutine. It captures only the enum, for the reason given above.
  auto start = [how](auto&& handler) {
    // The handler has not been moved yet, so it still belongs to the caller when this exception
    // leaves.
    if (how == Unstartable::throws) throw std::bad_alloc();
    // From here the handler lives in this local. In the drops case the lambda simply ends, and the
    // handler is destroyed without having been called.
    auto taken = std::move(handler);
    if (how == Unstartable::throws_after_taking) throw std::bad_alloc();
  };
  // With deferred, async_initiate returns an operation object that the co_await then starts; with
  // use_awaitable it returns an awaitable of its own. The two take different paths when the start
  // throws, so both are covered.
  if (deferred)
    co_await asio::async_initiate<const asio::deferred_t&, void()>(start, asio::deferred);
  else
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(start, asio::use_awaitable);
  // None of the three ways calls the handler, so the wait never completes normally; the line gives
  // the coroutine its result type.
  co_return [] { return py::none(); };
}

const py::Signature unstartable_sig{"unstartable(how)", "Await an operation whose start fails on its io thread."};
PyObject* unstartable_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = unstartable_sig.parse(args, n, kw);
    auto how = a.extract<std::string>("how");
    const bool deferred = how.starts_with("deferred ");
    // The prefix "deferred " is 9 characters with its space, so "deferred throws" becomes
    // "throws". Text that matches neither of the two names below selects drops.
    if (deferred) how.erase(0, 9);
    return bridge::spawn_awaitable(unstartable_work(how == "throws"                ? Unstartable::throws
                                                    : how == "throws after taking" ? Unstartable::throws_after_taking
                                                                                   : Unstartable::drops,
                                                    deferred));
  });
}

const py::Signature crash_sig{"crash()", "Throw an unexpected native exception."};
PyObject* crash_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    crash_sig.parse(args, n, kw);
    return bridge::spawn_awaitable(crash_work());
  });
}

const py::Signature blocking_sig{"blocking_sleep(ms)", "Sleep on the blocking pool; stops early when cancelled."};
PyObject* blocking_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = blocking_sig.parse(args, n, kw);
    auto ms = a.extract<std::int64_t>("ms");
    // Cancellation is cooperative: the task polls the flag between sleeps of 1 ms, so it notices a
    // cancel within about that time instead of after the full ms.
    return bridge::spawn_blocking([ms](const std::atomic<bool>& cancelled) -> Deliver {
      // A steady clock, so that changes to the system time neither stretch nor shorten the sleep.
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      while (std::chrono::steady_clock::now() < until && !cancelled.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Read once more after the loop, as the loop may have ended by either condition. A cancel
      // that lands just at the deadline still counts.
      bool was_cancelled = cancelled.load();
      return [was_cancelled] { return py::boolean(was_cancelled); };
    });
  });
}

const py::Signature cancelled_sig{"cancelled_sleeps()", "How many sleeps ended by cancellation."};
PyObject* cancelled_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    cancelled_sig.parse(args, n, kw);
    return py::integer(cancelled_sleeps.load());
  });
}

// Rises and falls with the sleeps in progress, while gated_started only rises. A test can thus
// wait for a start without having to catch the sleep while it runs.
std::atomic<int> gated_running{0};
std::atomic<int> gated_started{0};

const py::Signature gated_sig{"gated_sleep(ms)",
                              "Sleep on the blocking pool behind a gate of two permits; returns how many "
                              "gated sleeps ran at once, this one included."};
PyObject* gated_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    // A static reference, so all calls share one gate and its two permits. As the object is never
    // destroyed, a pool thread still busy at exit does not find it gone.
    static auto& gate = *new bridge::BlockingGate(2);  // leaked, as every gate
    auto a = gated_sig.parse(args, n, kw);
    auto ms = a.extract<std::int64_t>("ms");
    return bridge::spawn_blocking(gate, [ms](const std::atomic<bool>&) -> Deliver {
      ++gated_started;
      // The increment returns the new value atomically, so the count includes this sleep: the
      // first gets 1, and one that overlaps it gets 2. It is taken at the start, so later arrivals
      // do not change it. A result above 2 would mean the gate let too many in.
      int running = ++gated_running;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      --gated_running;
      return [running] { return py::integer(running); };
    });
  });
}

const py::Signature gated_started_sig{"gated_started()", "How many gated sleeps have started."};
PyObject* gated_started_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    gated_started_sig.parse(args, n, kw);
    return py::integer(gated_started.load());
  });
}

const py::Signature thread_sig{"call_on_new_thread(fn)",
                               "Call fn on a new native thread (which then ends); its exception is printed."};
PyObject* thread_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = thread_sig.parse(args, n, kw);
    // Held in this frame while the worker uses it by reference; the join below ends that use
    // before the reference goes away.
    py::Ref fn = py::Ref::borrow(a.get("fn"));
    std::thread worker([&] {
      py::with_gil_unless_exiting([&] {
        PyObject* r = PyObject_CallNoArgs(fn.get());
        // PyErr_Print also clears the exception, so none is left pending when the thread gives the
        // lock back.
        if (!r) PyErr_Print();
        Py_XDECREF(r);
      });
    });
    {
      // The worker needs the interpreter lock to call fn. Joining it with the lock held would
      // leave each thread waiting for the other.
      py::NoGil unlocked;
      worker.join();
    }
    return py::none();
  });
}

const py::Signature unlocked_sig{"call_unlocked(fn)",
                                 "Let go of the interpreter lock, then call fn through a native thread's way in."};
PyObject* unlocked_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = unlocked_sig.parse(args, n, kw);
    // A borrowed pointer is enough, since the caller keeps its arguments alive until this function
    // returns, also while the lock is released.
    PyObject* fn = a.get("fn");
    bool called = false;
    {
      // The same thread gives up the lock and comes back through the entry meant for native
      // threads, so that entry meets a thread Python already knows.
      py::NoGil unlocked;
      py::with_gil_unless_exiting([&] {
        PyObject* r = PyObject_CallNoArgs(fn);
        if (!r) PyErr_Print();
        // Stays false both when fn raised and when the callback was not run at all.
        called = r != nullptr;
        Py_XDECREF(r);
      });
    }
    return py::boolean(called);
  });
}

const py::Signature drop_sig{"drop_on_native_thread(obj)",
                             "Let a native thread without the lock drop the last library reference to obj."};
PyObject* drop_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = drop_sig.parse(args, n, kw);
    py::Ref held = py::Ref::borrow(a.get("obj"));
    // The reference is moved into the closure, leaving held empty, so the reset on the worker is
    // what drops it. The lambda is mutable because reset changes its capture.
    std::thread worker([r = std::move(held)]() mutable { r.reset(); });
    {
      // Released for the join, so that the worker truly runs while this thread is without the lock
      // and could take it if it had to.
      py::NoGil unlocked;
      worker.join();
    }
    return py::none();
  });
}

// ---- a machine stepped by the loop's watch of a socket ----

std::atomic<int> abandoned_exchanges{0};

// Writes `out`, then reads until `want` bytes came back; EOF first is an error.
struct Exchange : bridge::LoopDriven {
  // Not owned: nothing here closes it, so the caller must keep it open until the exchange has
  // ended.
  int fd;
  std::string out, in;
  std::size_t sent = 0, want;
  Exchange(int f, std::string o, std::size_t w) : fd(f), out(std::move(o)), want(w) {}

  // Called again whenever the socket is ready, and resumes from sent and in, which survive between
  // calls. If out has 10 bytes and send takes 4, the next send starts at offset 4; should that one
  // block, step returns Want::write and the next call retries the remaining 6.
  Want step() override {
    while (sent < out.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would
      // by default end the process.
      ssize_t k = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Want::write;
      if (k < 0) throw Error(ErrorKind::os, "send failed");
      sent += static_cast<std::size_t>(k);
    }
    while (in.size() < want) {
      char buf[65536];
      // Never asks for more than is still missing, so later bytes stay in the socket for the next
      // exchange. With want at 70000, the first read is capped at 65536 and, if that fills, the
      // next at 4464.
      ssize_t k = ::recv(fd, buf, std::min(sizeof buf, want - in.size()), 0);
      if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Want::read;
      // Zero is the peer's orderly close and comes too early here, as the loop runs only while
      // bytes are missing. Other receive errors are reported the same way.
      if (k <= 0) throw Error(ErrorKind::connection, "the peer closed the socket");
      in.append(buf, static_cast<std::size_t>(k));
    }
    return Want::done;
  }
  Deliver result() override {
    // Moves the received bytes out of the machine, so this can be asked for only once.
    return [data = std::move(in)] { return py::bytes(data); };
  }
  void cancelled() noexcept override { ++abandoned_exchanges; }
};

const py::Signature exchange_sig{"loop_exchange(fd, out, want)",
                                 "On the running loop's thread: send out on the non-blocking socket fd, then "
                                 "read want bytes; None when the loop cannot watch descriptors."};
PyObject* exchange_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&]() -> py::Ref {
    auto a = exchange_sig.parse(args, n, kw);
    py::Ref loop = bridge::descriptor_loop();
    // A null loop is not an error: the caller gets None in place of an awaitable and can tell that
    // this loop cannot watch descriptors.
    if (!loop) return py::none();
    // The descriptor goes in twice: once for the loop to watch and once for the machine that sends
    // and receives on it.
    return bridge::spawn_on_loop(loop, static_cast<int>(a.extract<std::int64_t>("fd")),
                                 std::make_shared<Exchange>(static_cast<int>(a.extract<std::int64_t>("fd")),
                                                            a.extract<py::Bytes>("out").data,
                                                            static_cast<std::size_t>(a.extract<std::int64_t>("want"))));
  });
}

const py::Signature keyed_sig{"loop_exchange_keyed(key, fd, out, want)",
                              "loop_exchange over a descriptor named by key, whose read watch the loop keeps "
                              "between calls."};
PyObject* keyed_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&]() -> py::Ref {
    auto a = keyed_sig.parse(args, n, kw);
    py::Ref loop = bridge::descriptor_loop();
    if (!loop) return py::none();
    int fd = static_cast<int>(a.extract<std::int64_t>("fd"));
    // Same machine as in exchange_fn; only the key differs, which names the descriptor to the loop
    // across calls.
    return bridge::spawn_on_loop(loop, a.extract<std::uint64_t>("key"), fd,
                                 std::make_shared<Exchange>(fd, a.extract<py::Bytes>("out").data,
                                                            static_cast<std::size_t>(a.extract<std::int64_t>("want"))));
  });
}

const py::Signature abandoned_sig{"abandoned_exchanges()", "How many loop exchanges were told they were cancelled."};
PyObject* abandoned_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    abandoned_sig.parse(args, n, kw);
    return py::integer(abandoned_exchanges.load());
  });
}

// Memory held until unhog(): blocks from `largest` down to 16 bytes, each as many as malloc gives,
// chained through their first word (a list of them would need memory of its own).
std::mutex hogged_lock;
// Head of the chain, null when nothing is held; read and written only under hogged_lock.
void* hogged = nullptr;

// Starts with large blocks so that the bulk goes quickly, then halves the size to fill the gaps
// between them: from 4096 it tries nine sizes, 4096 down to 16. The smallest block still has room
// for the link pointer.
void take_all_memory(std::size_t largest) {
  for (std::size_t size = largest; size >= 16; size /= 2) {
    while (void* p = std::malloc(size)) {
      // Locked only for linking, after malloc has returned, because io threads in alloc_after may
      // add to the same chain at the same time.
      std::lock_guard lock(hogged_lock);
      *static_cast<void**>(p) = hogged;
      hogged = p;
    }
  }
}

const py::Signature hog_sig{"hog()", "Take every block malloc still gives, down to 16 bytes; keep them."};
PyObject* hog_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    hog_sig.parse(args, n, kw);
    take_all_memory(64u << 20);
    return py::none();
  });
}

const py::Signature unhog_sig{"unhog()", "Give back what hog() and alloc_after took."};
PyObject* unhog_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    unhog_sig.parse(args, n, kw);
    // Held for the whole walk. In the loop, std::exchange reads the link out of the head block and
    // stores it as the new head before free gets the old one, so no freed block is read.
    std::lock_guard lock(hogged_lock);
    while (hogged) std::free(std::exchange(hogged, *static_cast<void**>(hogged)));
    return py::none();
  });
}

// Coroutines waiting in alloc_after / read_until_closed, and the allocations alloc_after tried.
std::atomic<std::int64_t> waiting_steps{0};
// Counts finished attempts, whether the allocation succeeded or threw.
std::atomic<std::int64_t> tried_allocations{0};

// Tied to scope, so the count also falls when the wait ends by an exception or the coroutine frame
// is destroyed while suspended.
struct Waiting {
  Waiting() { ++waiting_steps; }
  ~Waiting() { --waiting_steps; }
};

asio::awaitable<Deliver> alloc_after(std::int64_t ms, std::int64_t bytes) {
  {
    // Its block ends before the memory is taken, so a coroutine counted here is still in its wait
    // or about to begin it.
    Waiting w;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await timer.async_wait(asio::use_awaitable);
  }
  // A destructor does the counting because the allocation below may throw; unwinding passes
  // through it just as the normal return does.
  struct Tried {
    ~Tried() { ++tried_allocations; }
  } tried;
  // What the calls failed before this one gave back (their frames) is taken too: the failure
  // thrown here finds no memory but libstdc++'s emergency pool.
  take_all_memory(4096);
  ::operator delete(::operator new(static_cast<std::size_t>(bytes)));
  co_return [] { return py::none(); };
}

const py::Signature alloc_after_sig{
    "alloc_after(ms, bytes)",
    "After ms milliseconds on an io thread, take every small block left (until unhog()), then allocate bytes."};
PyObject* alloc_after_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = alloc_after_sig.parse(args, n, kw);
    return bridge::spawn_awaitable(alloc_after(a.extract<std::int64_t>("ms"), a.extract<std::int64_t>("bytes")));
  });
}

// Reads from a duplicate of fd until its peer closes it, which it fails with.
asio::awaitable<Deliver> read_until_closed(int fd) {
  // Counted as waiting from its second read on: that read's operation takes the block the
  // first one left in the thread's cache, so its start needs no memory.
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, fd);
  char buf[256];
  // Empty during the first read. Once emplaced it lives as long as the frame, so the count falls
  // when the failing read unwinds.
  std::optional<Waiting> waiting;
  // Has no exit of its own: only an exception from the read leaves it, which is why there is no
  // co_return.
  for (;;) {
    co_await stream.async_read_some(asio::buffer(buf), asio::use_awaitable);  // the end: thrown
    if (!waiting) waiting.emplace();
  }
}

const py::Signature read_sig{"read_until_closed(fd)",
                             "Read a duplicate of fd on an io thread until its peer closes, and fail with that end."};
PyObject* read_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = read_sig.parse(args, n, kw);
    // The stream descriptor closes what it is given, so it gets a duplicate and the caller's fd
    // stays open. Both refer to the same socket, so bytes read here are gone for the caller too.
    int fd = ::dup(static_cast<int>(a.extract<std::int64_t>("fd")));
    if (fd < 0) throw Error(ErrorKind::os, "dup failed");
    return bridge::spawn_awaitable(read_until_closed(fd));
  });
}

const py::Signature waiting_sig{"waiting_steps(n)", "Whether exactly n coroutines wait in alloc_after or read_until_closed."};
PyObject* waiting_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = waiting_sig.parse(args, n, kw);
    // Here "n" is the Python argument, while the C++ n is the number of positional arguments. The
    // match is exact because this count goes up and down.
    return py::boolean(waiting_steps.load() == a.extract<std::int64_t>("n"));
  });
}

const py::Signature tried_sig{"allocations_tried(n)", "Whether alloc_after has tried n allocations."};
PyObject* tried_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = tried_sig.parse(args, n, kw);
    // At least n, because this count only rises: a test that polls slowly cannot miss the moment.
    return py::boolean(tried_allocations.load() >= a.extract<std::int64_t>("n"));
  });
}

// Ties each Python name to its function and signature. Module init registers just what is listed
// here, so a new function needs a row; the order does not matter.
const py::FunctionDef functions[] = {
    {"hog", hog_fn, &hog_sig}, {"unhog", unhog_fn, &unhog_sig},
    {"alloc_after", alloc_after_fn, &alloc_after_sig}, {"read_until_closed", read_fn, &read_sig},
    {"waiting_steps", waiting_fn, &waiting_sig}, {"allocations_tried", tried_fn, &tried_sig},
    {"sleep", sleep_fn, &sleep_sig},       {"noop", noop_fn, &noop_sig},
    {"utf8_after", utf8_after_fn, &utf8_after_sig}, {"check_utf8_until_exit", utf8_forever_fn, &utf8_forever_sig},
    {"let_go_after", let_go_fn, &let_go_sig},
    {"unmade_storage_after", unmade_after_fn, &unmade_after_sig}, {"unmade_storage", unmade_fn, &unmade_sig},
    {"first_lock_after", first_lock_fn, &first_lock_sig}, {"call_unlocked", unlocked_fn, &unlocked_sig},
    {"progress_steps", progress_fn, &progress_sig},
    {"fail", fail_fn, &fail_sig},          {"crash", crash_fn, &crash_sig},
    {"unstartable", unstartable_fn, &unstartable_sig},
    {"blocking_sleep", blocking_fn, &blocking_sig}, {"cancelled_sleeps", cancelled_fn, &cancelled_sig},
    {"call_on_new_thread", thread_fn, &thread_sig}, {"gated_sleep", gated_fn, &gated_sig},
    {"gated_started", gated_started_fn, &gated_started_sig},
    {"drop_on_native_thread", drop_fn, &drop_sig}, {"loop_exchange", exchange_fn, &exchange_sig},
    {"abandoned_exchanges", abandoned_fn, &abandoned_sig}, {"loop_exchange_keyed", keyed_fn, &keyed_sig},
};

// The method table is null because the functions are added one by one at init. It has static
// storage because the interpreter keeps a pointer to it for as long as the module exists.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_vorka_bridge_test", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

VORKA_TEST_MODULE_INIT(_vorka_bridge_test) {
  return py::entry([]() -> py::Ref {
    // The module is owned by m from the start, so an exception while the functions are added
    // releases the half-filled module.
    py::Ref m = py::Ref::check(PyModule_Create2(&module_def, 3));
    for (const auto& f : functions) py::module_add(m.get(), f.name, py::function(m.get(), f));
    return m;
  });
}

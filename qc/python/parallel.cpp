// qc/python/parallel.cpp: TestRunner.run_parallel_async. The run is a coroutine on the bridge's
// io threads that only waits: every Python call (suite set-up and tear-down, get_meta, the test
// bodies) runs on threads of the runner's own pool, entering Python through
// py::with_gil_unless_exiting. Hung bodies therefore never drain the shared blocking pool.
#include "core/awaitable.hpp"
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cmath>
#include <cxxabi.h>
#include <deque>
#include <limits>
#include <memory>
#include <variant>

#include "core/blocking_pool.hpp"
#include "core/pool_return.hpp"
#include "core/bridge/spawn.hpp"
#include "core/process_local.hpp"
#include "core/py/convert.hpp"
#include "core/py/threads.hpp"
#include "core/text/number_text.hpp"
#include "qc/python/records.hpp"

namespace vorka::qc {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Test bodies may hang for ever; they get threads of their own, grown on demand.
BlockingPool& runner_pool() {
  static ProcessLocal<BlockingPool> pool{[] {
    return new BlockingPool({.max_threads = 4096, .idle_exit = std::chrono::seconds(10)});
  }};
  return pool.get();
}

// A one-shot signal on the run's strand: wait() returns when fire() was called (or at once if
// it was), or when the deadline passes; false then.
struct Signal {
  explicit Signal(asio::any_io_executor ex) : timer(ex, Clock::time_point::max()) {}
  asio::steady_timer timer;
  bool fired = false;

  void fire() {
    fired = true;
    timer.cancel();
  }
  asio::awaitable<bool> wait(Clock::time_point deadline = Clock::time_point::max()) {
    if (fired) co_return true;
    timer.expires_at(deadline);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Aborted without firing: the awaitable was cancelled; the run stops where it waits.
    if (!fired && ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    co_return fired;
  }
};

// Runs fn on the runner's pool; the signal fires on the strand when it is done.
template <class T>
struct Job {
  std::optional<T> value;  // empty when the job could not run (interpreter exiting, no thread)
  std::shared_ptr<Signal> done;
};

template <class T, class F>
std::shared_ptr<Job<T>> start_job(asio::any_io_executor ex, F fn) {
  auto job = std::make_shared<Job<T>>();
  job->done = std::make_shared<Signal>(ex);
  // The value is read once the signal fired; the way back is taken before the job is queued.
  auto finish = [job, back = PoolReturn(ex)](std::optional<T> v) {
    job->value = std::move(v);
    back.post([job] { job->done->fire(); });
  };
  try {
    runner_pool().post([fn = std::move(fn), finish]() mutable {
      std::optional<T> v;
      try {
        py::with_gil_unless_exiting([&] { v = fn(); });
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        v.reset();  // nothing thrown here may end the process
      }
      finish(std::move(v));
    });
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    finish(std::nullopt);
  }
  return job;
}

// A counting semaphore on the run's strand.
struct Semaphore {
  std::uint64_t free;
  std::deque<std::shared_ptr<Signal>> waiting;

  asio::awaitable<void> acquire() {
    if (free > 0 && waiting.empty()) {
      --free;
      co_return;
    }
    auto s = std::make_shared<Signal>(co_await asio::this_coro::executor);
    waiting.push_back(s);
    co_await s->wait();  // the permit is handed over by release()
  }
  void release() {
    if (!waiting.empty()) {
      auto s = waiting.front();
      waiting.pop_front();
      s->fire();
    } else {
      ++free;
    }
  }
};

// "Type: text" of the exception being raised (lock held); clears it.
std::string exception_text(PyObject* exc) {
  std::string type = "Exception";
  if (py::Ref q = py::Ref::steal(PyType_GetQualName(Py_TYPE(exc)))) type = std::string(py::utf8(q.get()));
  else PyErr_Clear();
  PyObject* s = PyObject_Str(exc);
  if (!s) {
    PyErr_Clear();
    return type + ": <exception str() failed>";
  }
  py::Ref text = py::Ref::steal(s);
  Py_ssize_t n = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.get(), &n);
  if (!data) {
    PyErr_Clear();
    return type + ": <exception str() failed>";
  }
  return type + ": " + std::string(data, static_cast<std::size_t>(n));
}

std::optional<std::string> traceback_text(PyObject* exc) {
  py::Ref tb = py::Ref::steal(PyException_GetTraceback(exc));
  if (!tb || tb.get() == Py_None) return std::nullopt;
  PyObject* mod = PyImport_ImportModule("traceback");
  if (!mod) {
    PyErr_Clear();
    return std::nullopt;
  }
  py::Ref traceback = py::Ref::steal(mod);
  PyObject* lines = PyObject_CallMethod(traceback.get(), "format_tb", "O", tb.get());
  if (!lines) {
    PyErr_Clear();
    return std::nullopt;
  }
  py::Ref keep = py::Ref::steal(lines);
  py::Ref empty = py::str("");
  PyObject* joined = PyUnicode_Join(empty.get(), lines);
  if (!joined) {
    PyErr_Clear();
    return std::nullopt;
  }
  py::Ref text = py::Ref::steal(joined);
  Py_ssize_t n = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.get(), &n);
  if (!data) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (n == 0) return std::nullopt;
  return "Traceback (most recent call last):\n" + std::string(data, static_cast<std::size_t>(n));
}

// Calls the method (when given) or the object, and runs a returned coroutine with asyncio.run.
// Returns the raised exception, or nullptr.
py::Ref call_and_await(PyObject* obj, const char* method, PyObject* arg, bool force_run) {
  PyObject* value = method ? PyObject_CallMethod(obj, method, nullptr)
                           : PyObject_CallFunctionObjArgs(obj, arg, nullptr);
  if (!value) return py::Ref::steal(PyErr_GetRaisedException());
  py::Ref v = py::Ref::steal(value);
  bool run = force_run;
  if (!run) {
    PyObject* inspect = PyImport_ImportModule("inspect");
    if (!inspect) return py::Ref::steal(PyErr_GetRaisedException());
    py::Ref keep = py::Ref::steal(inspect);
    PyObject* is = PyObject_CallMethod(inspect, "iscoroutine", "O", v.get());
    if (!is) return py::Ref::steal(PyErr_GetRaisedException());
    run = PyObject_IsTrue(is) == 1;
    Py_DECREF(is);
    if (PyErr_Occurred()) return py::Ref::steal(PyErr_GetRaisedException());
  }
  if (!run) return {};
  PyObject* asyncio = PyImport_ImportModule("asyncio");
  if (!asyncio) return py::Ref::steal(PyErr_GetRaisedException());
  py::Ref keep = py::Ref::steal(asyncio);
  PyObject* r = PyObject_CallMethod(asyncio, "run", "O", v.get());
  if (!r) return py::Ref::steal(PyErr_GetRaisedException());
  Py_DECREF(r);
  return {};
}

// The descriptor's meta, or an Error result that stands for it.
std::variant<TestMeta, TestResult> meta_of(PyObject* descriptor) {
  PyObject* got = PyObject_CallMethod(descriptor, "get_meta", nullptr);
  std::string problem;
  if (!got) {
    py::Ref exc = py::Ref::steal(PyErr_GetRaisedException());
    problem = "get_meta failed: " + exception_text(exc.get());
  } else {
    py::Ref m = py::Ref::steal(got);
    if (py::is_instance<PyTestMeta>(m.get())) return py::unwrap<PyTestMeta>(m.get()).meta;
    problem = "get_meta returned " + py::type_name(m.get()) + ", not TestMeta";
  }
  TestMeta stand_in;
  PyObject* r = PyObject_Repr(descriptor);
  if (r) {
    py::Ref rr = py::Ref::steal(r);
    Py_ssize_t n = 0;
    if (const char* d = PyUnicode_AsUTF8AndSize(rr.get(), &n)) stand_in.name.assign(d, static_cast<std::size_t>(n));
  }
  if (PyErr_Occurred()) PyErr_Clear();
  if (stand_in.name.empty()) stand_in.name = "<descriptor>";
  stand_in.full_name = stand_in.name;
  return TestResult::errored(stand_in, 0, std::move(problem));
}

// Shared by the run's coroutines and its jobs on the runner threads; only code holding the lock
// looks at the Python objects, and the last owner, wherever it is, drops them (deferred).
struct RunInputs {
  py::RefCarrier suite;
  std::vector<py::RefCarrier> descriptors;
  bool fail_fast;
  std::uint64_t permits;
};

struct Limit {
  bool invalid = false;
  bool unbounded = false;
  std::chrono::nanoseconds span{};
  double seconds = 60;
};

Limit limit_of(const TestMeta& m) {
  Limit l;
  double t = m.timeout.value_or(60.0);
  if (std::isnan(t) || t < 0) {
    l.invalid = true;
    l.seconds = t;
    return l;
  }
  double ns = std::round(t * 1e9);
  // Deadlines past the clock's range mean no deadline.
  if (ns >= 1e18) {
    l.unbounded = true;
    l.seconds = t;
    return l;
  }
  l.span = std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
  l.seconds = static_cast<double>(l.span.count() / 1000000000) + static_cast<double>(l.span.count() % 1000000000) / 1e9;
  return l;
}

// The result a test gets without its body running (nor its setup and teardown), if any: a test
// marked skipped is Skipped with its reason, whatever else holds; a time limit that is no span
// is an Error.
std::optional<TestResult> outcome_without_body(const TestMeta& meta) {
  if (meta.skip_reason) return TestResult::skipped(meta, *meta.skip_reason);
  if (Limit limit = limit_of(meta); limit.invalid)
    return TestResult::errored(meta, 0, "Invalid test timeout: " + float_plain_text(limit.seconds) + " seconds");
  return std::nullopt;
}

// An Error result for the raised exception, with its traceback.
TestResult errored_by(const TestMeta& meta, std::uint64_t ms, const std::string& what, PyObject* exc) {
  TestResult r = TestResult::errored(meta, ms, what + exception_text(exc));
  r.stack_trace = traceback_text(exc);
  return r;
}

// The body of one test, on a runner thread with the interpreter lock.
TestResult run_body(PyObject* suite, PyObject* descriptor, const TestMeta& meta) {
  bool is_async = false;
  if (PyObject* a = PyObject_GetAttrString(descriptor, "is_async")) {
    is_async = a == Py_True;
    Py_DECREF(a);
  } else {
    PyErr_Clear();
  }
  if (py::Ref exc = call_and_await(suite, "setup", nullptr, false)) return errored_by(meta, 0, "Test setup failed: ", exc.get());
  auto start = Clock::now();
  py::Ref exc = call_and_await(descriptor, nullptr, suite, is_async);
  auto elapsed = Clock::now() - start;
  std::uint64_t ms = elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(
                                                  std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  // A teardown that raises fails a test that passed; a test that failed keeps its own message.
  py::Ref teardown_exc = call_and_await(suite, "teardown", nullptr, false);
  if (!exc && teardown_exc) return errored_by(meta, ms, "Test teardown failed: ", teardown_exc.get());
  if (!exc) return TestResult::passed(meta, ms);
  std::string text = exception_text(exc.get());
  TestResult r = PyErr_GivenExceptionMatches(exc.get(), PyExc_AssertionError) ? TestResult::failed(meta, ms, std::move(text))
                                                                               : TestResult::errored(meta, ms, std::move(text));
  r.stack_trace = traceback_text(exc.get());
  return r;
}

struct Slot {
  std::optional<TestResult> result;
  std::shared_ptr<Signal> done;
};

// One test on one runner thread: its meta first (handed to the waiting task at once, so the
// deadline starts before the body), then the body unless the meta already decided the outcome.
struct TestJob {
  std::optional<std::variant<TestMeta, TestResult>> meta;
  std::optional<TestResult> result;
  std::shared_ptr<Signal> meta_ready, done;
};

void start_test_job(asio::any_io_executor ex, std::shared_ptr<RunInputs> in, std::size_t i, std::shared_ptr<TestJob> job) {
  // Each is read once its signal fired; the two ways back are taken before the job is queued.
  auto post_meta = [job, back = PoolReturn(ex)](std::optional<std::variant<TestMeta, TestResult>> m) {
    job->meta = std::move(m);
    back.post([job] { job->meta_ready->fire(); });
  };
  auto post_done = [job, back = PoolReturn(ex)](std::optional<TestResult> r) {
    job->result = std::move(r);
    back.post([job] { job->done->fire(); });
  };
  try {
    runner_pool().post([in = std::move(in), i, post_meta, post_done]() {
      bool meta_sent = false;
      std::optional<TestResult> result;
      try {
        py::with_gil_unless_exiting([&] {
          PyObject* descriptor = in->descriptors[i].get();
          auto m = meta_of(descriptor);
          std::optional<TestMeta> meta;
          if (auto* tm = std::get_if<TestMeta>(&m)) {
            if (auto decided = outcome_without_body(*tm)) m = std::move(*decided);
            else meta = *tm;
          }
          post_meta(std::move(m));
          meta_sent = true;
          if (meta) result = run_body(in->suite.get(), descriptor, *meta);
        });
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        result.reset();  // nothing thrown here may end the process
      }
      if (!meta_sent) post_meta(std::nullopt);
      post_done(std::move(result));
    });
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    post_meta(std::nullopt);
    post_done(std::nullopt);
  }
}

asio::awaitable<void> run_test_task(std::shared_ptr<RunInputs> in, std::size_t i, std::shared_ptr<Semaphore> sem,
                                    std::shared_ptr<Slot> slot) {
  auto ex = co_await asio::this_coro::executor;
  co_await sem->acquire();
  struct Release {
    std::shared_ptr<Semaphore> s;
    ~Release() { s->release(); }
  } release{sem};
  auto job = std::make_shared<TestJob>();
  job->meta_ready = std::make_shared<Signal>(ex);
  job->done = std::make_shared<Signal>(ex);
  start_test_job(ex, in, i, job);
  co_await job->meta_ready->wait();
  if (!job->meta) {
    slot->result.reset();
  } else if (auto* r = std::get_if<TestResult>(&*job->meta)) {
    slot->result = std::move(*r);
  } else {
    const TestMeta& meta = std::get<TestMeta>(*job->meta);
    Limit limit = limit_of(meta);  // a valid one: the job decided the others
    auto deadline = limit.unbounded ? Clock::time_point::max() : Clock::now() + limit.span;
    if (co_await job->done->wait(deadline)) {
      if (job->result) slot->result = std::move(*job->result);
      else slot->result = TestResult::errored(meta, 0, "Test task panicked: the test body could not run");
    } else {
      auto ms = static_cast<std::uint64_t>(limit.seconds * 1000);
      slot->result = TestResult::errored(meta, ms, "Test timed out after " + float_plain_text(limit.seconds) + " seconds");
    }
  }
  slot->done->fire();
}

asio::awaitable<bridge::Deliver> run_tests_parallel(std::shared_ptr<RunInputs> in) {
  auto ex = co_await asio::this_coro::executor;
  struct SetupFailure {
    std::string why;
    std::optional<std::string> trace;
  };
  auto setup = start_job<std::optional<SetupFailure>>(ex, [in]() -> std::optional<SetupFailure> {
    if (py::Ref exc = call_and_await(in->suite.get(), "setup_suite", nullptr, false))
      return SetupFailure{"Suite setup failed: " + exception_text(exc.get()), traceback_text(exc.get())};
    return std::nullopt;
  });
  co_await setup->done->wait();
  std::vector<TestResult> results;
  if (setup->value && *setup->value) {
    // A broken suite must not look green: every test gets an error result naming the cause,
    // with the setup's traceback.
    auto metas = start_job<std::vector<TestResult>>(ex, [in, failure = std::move(**setup->value)] {
      std::vector<TestResult> out;
      for (const auto& d : in->descriptors) {
        auto m = meta_of(d.get());
        if (auto* meta = std::get_if<TestMeta>(&m)) {  // a skipped test would not have run anyway
          if (meta->skip_reason) {
            out.push_back(TestResult::skipped(*meta, *meta->skip_reason));
          } else {
            out.push_back(TestResult::errored(*meta, 0, failure.why));
            out.back().stack_trace = failure.trace;
          }
        } else {
          out.push_back(std::move(std::get<TestResult>(m)));
        }
      }
      return out;
    });
    co_await metas->done->wait();
    if (metas->value) results = std::move(*metas->value);
    co_return [results = std::move(results)]() mutable {
      py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(results.size())));
      for (std::size_t i = 0; i < results.size(); ++i)
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), new_test_result_object(std::move(results[i])).release());
      return list;
    };
  }
  auto sem = std::make_shared<Semaphore>(Semaphore{in->permits, {}});
  std::vector<std::shared_ptr<Slot>> slots;
  for (std::size_t i = 0; i < in->descriptors.size(); ++i) {
    auto slot = std::make_shared<Slot>();
    slot->done = std::make_shared<Signal>(ex);
    slots.push_back(slot);
    asio::co_spawn(ex, run_test_task(in, i, sem, slot), asio::detached);
  }
  for (auto& slot : slots) {
    co_await slot->done->wait();
    bool stop = !slot->result;
    if (slot->result) {
      stop = slot->result->status != TestStatus::passed && slot->result->status != TestStatus::skipped;
      results.push_back(std::move(*slot->result));
    }
    if (stop && in->fail_fast) break;
  }
  // A raising suite teardown is one more Error result, after the tests' own, named for it.
  auto teardown = start_job<std::optional<TestResult>>(ex, [in]() -> std::optional<TestResult> {
    py::Ref exc = call_and_await(in->suite.get(), "teardown_suite", nullptr, false);
    if (!exc) return std::nullopt;
    TestMeta meta;
    meta.name = "teardown_suite";
    meta.full_name = py::type_name(in->suite.get()) + ".teardown_suite";
    return errored_by(meta, 0, "Suite teardown failed: ", exc.get());
  });
  co_await teardown->done->wait();
  if (teardown->value && *teardown->value) results.push_back(std::move(**teardown->value));
  co_return [results = std::move(results)]() mutable {
    py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(results.size())));
    for (std::size_t i = 0; i < results.size(); ++i)
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), new_test_result_object(std::move(results[i])).release());
    return list;
  };
}

}  // namespace

py::Ref start_parallel_run(PyObject* suite, PyObject* descriptors, bool fail_fast, std::uint64_t max_workers) {
  auto in = std::make_shared<RunInputs>();
  in->suite = py::RefCarrier(py::Ref::borrow(suite));
  try {
    for (py::Ref& d : py::extract<std::vector<py::Ref>>(descriptors)) in->descriptors.emplace_back(std::move(d));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    py::Args::rethrow_for("test_descriptors");
  }
  if (max_workers == 0) throw Error(ErrorKind::value, "max_workers must be at least 1");
  in->fail_fast = fail_fast;
  in->permits = std::min<std::uint64_t>(max_workers, std::max<std::size_t>(in->descriptors.size(), 1));
  return bridge::spawn_awaitable(run_tests_parallel(std::move(in)));
}

}  // namespace vorka::qc

"""TestRunner.run_parallel_async: suite hooks, bounded parallel bodies, time limits, fail-fast."""
import asyncio
import os
import subprocess
import sys
import threading
import time

import pytest

from vorka import _farsk as f
from vorka._runtime import PyLoop

pytestmark = pytest.mark.timeout(60)


class Suite:
    def __init__(self):
        self.calls = []
        self.lock = threading.Lock()

    def log(self, what):
        with self.lock:
            self.calls.append(what)

    def setup_suite(self):
        self.log("setup_suite")

    def teardown_suite(self):
        self.log("teardown_suite")

    def setup(self):
        self.log("setup")

    def teardown(self):
        self.log("teardown")


class Case:
    def __init__(self, name, body=lambda suite: None, timeout=None, is_async=None):
        self.name, self.body, self.timeout = name, body, timeout
        if is_async is not None:
            self.is_async = is_async

    def get_meta(self):
        return f.TestMeta(self.name, timeout=self.timeout)

    def __call__(self, suite):
        return self.body(suite)

    def __repr__(self):
        return f"<Case {self.name}>"


def run(suite, tests, **kwargs):
    async def main():
        return await f.TestRunner(**kwargs).run_parallel_async(suite, tests)
    return asyncio.run(main())


def fails(suite):
    raise AssertionError("x")


def raises(suite):
    raise ValueError("y")


def summary(results):
    return [(r.meta.name, str(r.status), r.error_message) for r in results]


def test_empty_run_calls_suite_hooks_once():
    suite = Suite()
    assert run(suite, []) == []
    assert suite.calls == ["setup_suite", "teardown_suite"]


def test_outcomes_in_descriptor_order():
    suite = Suite()
    results = run(suite, (Case("a"), Case("b", fails), Case("c", raises)))
    assert summary(results) == [("a", "PASSED", None), ("b", "FAILED", "AssertionError: x"),
                                ("c", "ERROR", "ValueError: y")]
    assert results[0].stack_trace is None
    for r in results[1:]:
        assert r.stack_trace.startswith("Traceback (most recent call last):") and "line" in r.stack_trace
    assert suite.calls.count("setup") == 3 and suite.calls.count("teardown") == 3
    assert suite.calls[0] == "setup_suite" and suite.calls[-1] == "teardown_suite"


def test_exception_texts():
    class NoStr(Exception):
        def __str__(self):
            raise RuntimeError

    def no_str(suite):
        raise NoStr

    def bare(suite):
        raise KeyError

    results = run(Suite(), [Case("a", no_str), Case("b", bare), Case("c", lambda s: 1 / 0)])
    assert [r.error_message for r in results] == [
        "test_exception_texts.<locals>.NoStr: <exception str() failed>", "KeyError: ",
        "ZeroDivisionError: division by zero"]


def test_fail_fast_stops_collecting_but_not_running():
    c_ran = threading.Event()
    b_may_fail = threading.Event()

    def b(suite):
        assert b_may_fail.wait(10)
        raise AssertionError("x")

    def c(suite):
        c_ran.set()
        b_may_fail.set()
        raise ValueError("y")

    results = run(Suite(), [Case("a"), Case("b", b), Case("c", c)], fail_fast=True, max_workers=3)
    assert [r.meta.name for r in results] == ["a", "b"]
    assert c_ran.wait(10)


def test_time_limit_ends_the_wait_not_the_body():
    suite = Suite()
    release = threading.Event()
    finished = threading.Event()

    def hangs(s):
        release.wait(30)
        finished.set()

    results = run(suite, [Case("slow", hangs, timeout=0.5), Case("quick")])
    (slow, quick) = results
    assert (str(slow.status), slow.duration_ms, slow.error_message, slow.stack_trace) == (
        "ERROR", 500, "Test timed out after 0.5 seconds", None)
    assert quick.is_passed()
    assert "teardown_suite" in suite.calls and not finished.is_set()
    release.set()
    assert finished.wait(10)
    for _ in range(1000):
        if suite.calls.count("teardown") == 2:
            break
        time.sleep(0.01)
    assert suite.calls.count("teardown") == 2


@pytest.mark.parametrize("timeout,message", [
    (float("nan"), "Invalid test timeout: NaN seconds"),
    (-1, "Invalid test timeout: -1 seconds"),
    (float("-inf"), "Invalid test timeout: -inf seconds"),
])
def test_invalid_time_limits(timeout, message):
    ran = []
    (r,) = run(Suite(), [Case("t", lambda s: ran.append(1), timeout=timeout)])
    assert (str(r.status), r.error_message, r.duration_ms) == ("ERROR", message, 0) and ran == []


@pytest.mark.parametrize("timeout", [1e300, float("inf"), 2.0**62])
def test_huge_time_limits_mean_no_deadline(timeout):
    (r,) = run(Suite(), [Case("t", timeout=timeout)])
    assert r.is_passed()


def test_coroutines_are_run():
    seen = []

    async def body():
        await asyncio.sleep(0.02)
        seen.append(threading.current_thread() is not threading.main_thread())

    class AsyncSetup(Suite):
        async def setup(self):
            await asyncio.sleep(0)
            self.log("async setup")

    suite = AsyncSetup()
    results = run(suite, [Case("declared", lambda s: body(), is_async=True),
                          Case("undeclared", lambda s: body(), is_async=False),
                          Case("not a coroutine", lambda s: 5, is_async=True)])
    assert [str(r.status) for r in results] == ["PASSED", "PASSED", "ERROR"]
    assert results[0].duration_ms >= 20 and seen == [True, True]
    assert results[2].error_message.startswith("ValueError: ")
    assert suite.calls.count("async setup") == 3


def test_missing_suite_methods():
    class NoSetup:
        def setup_suite(self):
            pass

        def teardown_suite(self):
            pass

    (r,) = run(NoSetup(), [Case("t")])
    assert (str(r.status), r.duration_ms) == ("ERROR", 0)
    assert r.error_message.startswith("Test setup failed: AttributeError: ")

    class NoSuiteSetup(Suite):
        setup_suite = None

    suite = NoSuiteSetup()
    results = run(suite, [Case("a"), Case("b")])
    assert [(r.meta.name, str(r.status), r.duration_ms) for r in results] == [("a", "ERROR", 0), ("b", "ERROR", 0)]
    assert all(r.error_message.startswith("Suite setup failed: TypeError: ") for r in results)
    assert suite.calls == []


def test_raising_suite_setup_is_reported_on_every_test():
    class Broken(Suite):
        def setup_suite(self):
            raise OSError("db down")

    suite = Broken()
    results = run(suite, [Case("a"), Case("b")])
    assert summary(results) == [("a", "ERROR", "Suite setup failed: OSError: db down")] + [
        ("b", "ERROR", "Suite setup failed: OSError: db down")]
    assert "teardown_suite" not in suite.calls


# Every hook that raises leaves its traceback on the Error results it causes, so the failing line
# can be found: the suite setup's on every test, a test setup's or teardown's on its test, the
# suite teardown's on its own result.
@pytest.mark.parametrize("hook, message, names", [
    ("setup_suite", "Suite setup failed: OSError: db down", ["a", "b"]),
    ("setup", "Test setup failed: OSError: db down", ["a", "b"]),
    ("teardown", "Test teardown failed: OSError: db down", ["a", "b"]),
    ("teardown_suite", "Suite teardown failed: OSError: db down", ["teardown_suite"]),
])
def test_a_raising_hook_carries_its_traceback(hook, message, names):
    def broken(self):
        raise OSError("db down")  # the failing line

    suite = type("Broken", (Suite,), {hook: broken})()
    errors = [r for r in run(suite, [Case("a"), Case("b")]) if str(r.status) == "ERROR"]
    assert [(r.meta.name, r.error_message) for r in errors] == [(n, message) for n in names]
    for r in errors:
        assert r.stack_trace.startswith("Traceback (most recent call last):")
        assert ", in broken\n" in r.stack_trace and 'raise OSError("db down")  # the failing line' in r.stack_trace


class TestRaisingTeardownsFail:
    """A raising teardown makes a passed test an Error; a raising suite teardown is an Error result at the end."""

    class Noisy(Suite):
        def teardown(self):
            super().teardown()
            raise RuntimeError("socket left open")

    def test_passed_test_becomes_an_error(self):
        suite = self.Noisy()
        (r,) = run(suite, [Case("a")])
        assert (str(r.status), r.error_message) == ("ERROR", "Test teardown failed: RuntimeError: socket left open")
        assert r.stack_trace.startswith("Traceback (most recent call last):")
        assert "in teardown" in r.stack_trace
        assert suite.calls == ["setup_suite", "setup", "teardown", "teardown_suite"]

    def test_failed_or_erroring_test_keeps_its_own_message(self):
        results = run(self.Noisy(), [Case("f", fails), Case("e", raises), Case("p")])
        assert summary(results) == [("f", "FAILED", "AssertionError: x"), ("e", "ERROR", "ValueError: y"),
                                    ("p", "ERROR", "Test teardown failed: RuntimeError: socket left open")]

    def test_async_teardown_that_raises(self):
        class AsyncNoisy(Suite):
            async def teardown(self):
                raise OSError("gone")

        (r,) = run(AsyncNoisy(), [Case("a")])
        assert (str(r.status), r.error_message) == ("ERROR", "Test teardown failed: OSError: gone")

    def test_fail_fast_stops_at_a_teardown_failure(self):
        results = run(self.Noisy(), [Case("a"), Case("b")], fail_fast=True, max_workers=1)
        assert [r.meta.name for r in results] == ["a"]

    @pytest.mark.parametrize("cases,names", [
        ([], ["teardown_suite"]),
        ([Case("a"), Case("b", fails)], ["a", "b", "teardown_suite"]),
    ])
    def test_suite_teardown_is_an_error_result_after_the_tests(self, cases, names):
        class Leaky(Suite):
            def teardown_suite(self):
                super().teardown_suite()
                raise OSError("db still up")

        suite = Leaky()
        results = run(suite, cases)
        assert [r.meta.name for r in results] == names
        last = results[-1]
        assert (str(last.status), last.error_message, last.duration_ms, last.meta.full_name) == (
            "ERROR", "Suite teardown failed: OSError: db still up", 0, "Leaky.teardown_suite")
        assert last.stack_trace.startswith("Traceback (most recent call last):")
        assert suite.calls[-1] == "teardown_suite"
        runner = f.TestRunner()
        for r in results:
            runner.record(r)
        assert runner.summary().errors == 1 and not runner.summary().all_passed()


class BadMeta(Case):
    def __init__(self, name, meta):
        super().__init__(name)
        self.meta = meta

    def get_meta(self):
        if isinstance(self.meta, Exception):
            raise self.meta
        return self.meta


@pytest.mark.parametrize("meta,message", [
    ({"name": "x"}, "get_meta returned dict, not TestMeta"),
    (KeyError("k"), "get_meta failed: KeyError: 'k'"),
])
def test_broken_get_meta_gives_an_error_result(meta, message):
    results = run(Suite(), [Case("a"), BadMeta("bad", meta), Case("c")])
    assert [r.meta.name for r in results] == ["a", "<Case bad>", "c"]
    assert (str(results[1].status), results[1].error_message) == ("ERROR", message)
    stopped = run(Suite(), [Case("a"), BadMeta("bad", meta), Case("c")], fail_fast=True)
    assert [r.meta.name for r in stopped] == ["a", "<Case bad>"]


def test_runner_filters_do_not_apply_and_results_stay_apart():
    runner = f.TestRunner(test_type=f.TestType.Stress, tags=["none"], name_pattern="zzz")

    async def main():
        return await runner.run_parallel_async(Suite(), [Case("a"), Case("b")])

    assert [r.meta.name for r in asyncio.run(main())] == ["a", "b"]
    assert runner.results() == [] and runner.summary().total == 0


def test_one_worker_runs_one_body_at_a_time():
    active, peak = [0], [0]
    lock = threading.Lock()

    def body(suite):
        with lock:
            active[0] += 1
            peak[0] = max(peak[0], active[0])
        time.sleep(0.02)
        with lock:
            active[0] -= 1

    results = run(Suite(), [Case(str(i), body) for i in range(4)], max_workers=1)
    assert all(r.is_passed() for r in results) and peak[0] == 1


def test_several_workers_overlap():
    barrier = threading.Barrier(3, timeout=10)
    results = run(Suite(), [Case(str(i), lambda s: barrier.wait()) for i in range(3)], max_workers=3)
    assert all(r.is_passed() for r in results)


@pytest.mark.parametrize("workers", [2**61, 2**63, 2**64 - 1])
def test_huge_worker_counts_are_clamped(workers):
    assert [r.is_passed() for r in run(Suite(), [Case("a"), Case("b")], max_workers=workers)] == [True, True]


def test_argument_errors():
    async def main(runner, descriptors):
        return await runner.run_parallel_async(Suite(), descriptors)

    for bad in ("abc", 5, (x for x in [])):
        with pytest.raises(TypeError, match="argument 'test_descriptors'"):
            asyncio.run(main(f.TestRunner(), bad))
    with pytest.raises(ValueError, match="max_workers"):
        asyncio.run(main(f.TestRunner(max_workers=0), [Case("a")]))
    with pytest.raises(RuntimeError):
        f.TestRunner().run_parallel_async(Suite(), [])


def test_under_the_package_loop():
    loop = PyLoop()
    try:
        async def main():
            return await f.TestRunner().run_parallel_async(Suite(), [Case("a"), Case("b", fails)])
        results = loop.run_until_complete(main())
        assert [str(r.status) for r in results] == ["PASSED", "FAILED"]
    finally:
        loop.shutdown_with_timeout(1.0)


def test_blocked_body_does_not_stall_other_awaitables():
    gate = threading.Event()

    async def main():
        blocked = asyncio.ensure_future(
            f.TestRunner().run_parallel_async(Suite(), [Case("blocked", lambda s: gate.wait(30))]))
        other = await f.TestRunner().run_parallel_async(Suite(), [Case("other")])
        assert not blocked.done()
        gate.set()
        return other, await blocked

    other, blocked = asyncio.run(main())
    assert other[0].is_passed() and blocked[0].is_passed()


def test_cancelling_the_awaitable():
    suite = Suite()
    started = threading.Event()
    release = threading.Event()
    finished = threading.Event()

    def body(s):
        started.set()
        release.wait(30)
        finished.set()

    async def main():
        fut = asyncio.ensure_future(f.TestRunner().run_parallel_async(suite, [Case("t", body)]))
        while not started.is_set():
            await asyncio.sleep(0.01)
        fut.cancel()
        with pytest.raises(asyncio.CancelledError):
            await fut

    asyncio.run(main())
    release.set()
    assert finished.wait(10)
    time.sleep(0.05)
    assert "teardown_suite" not in suite.calls


# A child process's script starts with these imports and a suite whose hooks do nothing.
CHILD_PREAMBLE = """
import asyncio, sys, threading, time
from vorka import _farsk as f

class Suite:
    def setup_suite(self): pass
    def teardown_suite(self): pass
    def setup(self): pass
    def teardown(self): pass
"""


def run_child(script, timeout):
    return subprocess.run([sys.executable, "-c", CHILD_PREAMBLE + script], capture_output=True, text=True,
                          timeout=timeout, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})


def test_process_with_a_hung_body_exits():
    out = run_child("""
class Hung:
    def get_meta(self): return f.TestMeta("hung", timeout=0.2)
    def __call__(self, suite): threading.Event().wait()

async def main():
    return await f.TestRunner().run_parallel_async(Suite(), [Hung()])

print(asyncio.run(main())[0].error_message)
""", timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "Test timed out after 0.2 seconds"


@pytest.mark.timeout(120)
def test_many_trivial_tests_on_eight_workers_keep_reference_counts():
    # The suite and every descriptor are handed between the io threads and the runner threads
    # for each test; their counts must come back exactly, run after run.
    script = """
class Case:
    def __init__(self, i): self.name = f"t{i}"
    def get_meta(self): return f.TestMeta(self.name)
    def __call__(self, suite): pass

suite = Suite()
tests = [Case(i) for i in range(300)]
before = (sys.getrefcount(suite), [sys.getrefcount(t) for t in tests])

async def main():
    return await f.TestRunner(max_workers=8).run_parallel_async(suite, tests)

for _ in range(5):
    results = asyncio.run(main())
    assert [str(r.status) for r in results] == ["PASSED"] * 300, results
    del results
# References dropped on the runner threads are released a little later; a leak never settles.
deadline = time.monotonic() + 10
while True:
    after = (sys.getrefcount(suite), [sys.getrefcount(t) for t in tests])
    if after == before or time.monotonic() > deadline:
        break
    time.sleep(0.01)
print(before == after, before[0], after[0])
"""
    for _ in range(3):
        out = run_child(script, timeout=35)
        assert (out.returncode, out.stdout.split()[:1]) == (0, ["True"]), out.stdout + out.stderr

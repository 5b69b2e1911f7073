# tests/runtime/test_tasks.py: tasks, their driver, run_until_complete and asyncio interplay.
import asyncio
import concurrent.futures
import contextvars
import os
import threading
import time

import pytest

from vorka._runtime import CancelledError, PyLoop, Task

pytestmark = pytest.mark.timeout(30)


def wait_done(task, timeout=20.0):  # a bound no load reaches: only a task that never ends gets there
    end = time.monotonic() + timeout
    while not task.done():
        assert time.monotonic() < end, "task did not finish"
        time.sleep(0.001)


async def returns(value):
    return value


async def raises(exc):
    raise exc


async def sleeps(n):
    for _ in range(n):
        await asyncio.sleep(0)
    return n


class TestTaskObject:
    def test_runs_without_the_loop_running(self, loop):
        task = loop.create_task(returns(42))
        wait_done(task)
        assert task.result() == 42 and repr(task) == "Task(state=done)"
        assert task.cancel() is False and task.cancelling() == 0

    def test_exception_is_the_same_instance(self, loop):
        err = ValueError("bad")
        task = loop.create_task(raises(err))
        wait_done(task)
        for _ in range(2):
            with pytest.raises(ValueError) as info:
                task.result()
            assert info.value is err

    def test_generator_is_driven(self, loop):
        def gen():
            yield
            return "gen"

        task = loop.create_task(gen())
        wait_done(task)
        assert task.result() == "gen"

    def test_names(self, loop):
        task = loop.create_task(sleeps(30), name="a")
        assert repr(task) == "Task(name='a', state=pending)" and task.get_name() == "a"
        with pytest.raises(TypeError, match="^argument 'name': 'int' object cannot be converted to 'PyString'$"):
            task.set_name(5)
        task.set_name("b")
        assert task.get_name() == "b"
        assert loop.create_task(returns(1)).get_name() is None

    def test_pending_result(self, loop):
        task = loop.create_task(sleeps(50))
        with pytest.raises(RuntimeError, match="^Task is not done yet$"):
            task.result()

    def test_cancel_and_uncancel(self, loop):
        task = loop.create_task(sleeps(10_000))
        assert task.uncancel() == 0
        assert task.cancel() is True
        assert (task.cancelled(), task.done(), task.cancelling()) == (True, True, 1)
        assert repr(task) == "Task(state=cancelled)"
        with pytest.raises(CancelledError, match="^Task was cancelled$"):
            task.result()
        assert task.cancel() is False and task.cancelling() == 1
        assert task.uncancel() == 0
        assert (task.cancelled(), task.done()) == (False, True)
        # The coroutine never finished: no outcome, so the cancellation still stands.
        with pytest.raises(CancelledError, match="^Task was cancelled$"):
            task.result()


class TestCancelledCleanup:
    """cancel() throws asyncio.CancelledError into the coroutine on its own thread, as asyncio
    does: its finally blocks and async with exits run then, not when the Task is collected."""

    def test_finally_and_async_with_run_at_cancel(self, loop):
        events, cleaned = [], threading.Event()
        started = threading.Event()

        class Held:
            async def __aenter__(self):
                events.append("enter")

            async def __aexit__(self, kind, error, tb):
                events.append(("exit", kind.__name__, threading.get_ident()))

        async def worker():
            try:
                async with Held():
                    started.set()
                    while True:
                        await asyncio.sleep(0)
            except Exception:
                events.append("swallowed")  # a BaseException, as in asyncio: not caught here
            except asyncio.CancelledError as e:
                events.append(("caught", str(e)))
                raise
            finally:
                # Cleanup may await too: later steps drive it.
                await asyncio.sleep(0)
                events.append("finally")
                cleaned.set()

        task = loop.create_task(worker())
        assert started.wait(5)
        assert task.cancel() is True
        assert cleaned.wait(5), events  # the task is still referenced: not collection
        assert events[0] == "enter"
        assert events[1][:2] == ("exit", "CancelledError")
        assert events[1][2] != threading.get_ident()  # on the coroutine's thread, not the caller's
        assert events[2:] == [("caught", "Task was cancelled"), "finally"]
        with pytest.raises(CancelledError, match="^Task was cancelled$"):
            task.result()

    def test_cancel_before_the_first_step_runs_nothing(self, loop):
        ran = []

        async def body():
            try:
                ran.append("body")
            finally:
                ran.append("finally")

        gate = threading.Event()

        async def blocker():
            gate.wait(5)  # holds the stepper, so the next task's first step waits

        first = loop.create_task(blocker())
        task = loop.create_task(body())
        assert task.cancel() is True
        gate.set()
        wait_done(first)
        time.sleep(0.05)
        assert ran == []

    @pytest.mark.parametrize("swallow", [False, True])
    def test_uncancel_after_cleanup(self, loop, swallow):
        started, cleaned = threading.Event(), threading.Event()

        async def worker():
            try:
                started.set()
                while True:
                    await asyncio.sleep(0)
            except asyncio.CancelledError:
                if not swallow:
                    raise
                return "swallowed"
            finally:
                cleaned.set()

        task = loop.create_task(worker())
        assert started.wait(5)
        task.cancel()
        assert cleaned.wait(5)
        time.sleep(0.02)
        assert task.uncancel() == 0
        if swallow:  # the coroutine finished with a value: that is the outcome
            assert task.result() == "swallowed"
            assert loop.run_until_complete(task) == "swallowed"
        else:
            with pytest.raises(CancelledError, match="^Task was cancelled$"):
                task.result()
            with pytest.raises(CancelledError, match="^Task was cancelled$"):
                loop.run_until_complete(task)


class TestCreateTaskErrors:
    def test_not_a_coroutine(self, loop):
        with pytest.raises(TypeError, match="^create_task\\(\\) requires a coroutine object$"):
            loop.create_task(42)

    def test_bad_name_starts_nothing(self, loop):
        started = []

        async def coro():
            started.append(1)

        c = coro()
        with pytest.raises(TypeError, match="^argument 'name': "):
            loop.create_task(c, name=3)
        time.sleep(0.02)
        assert started == []
        c.close()

    def test_closed_loop(self, loop):
        loop.close()
        c = returns(1)
        with pytest.raises(RuntimeError, match=r"^Invalid event loop state: Event loop is closed$"):
            loop.create_task(c)
        c.close()


def test_context_is_copied_at_creation(loop):
    var = contextvars.ContextVar("var", default="unset")
    var.set("before")

    async def read():
        return var.get()

    task = loop.create_task(read())
    var.set("after")
    assert loop.run_until_complete(task) == "before"


class TestRunUntilComplete:
    def test_coroutine_result_and_exception(self, loop):
        assert loop.run_until_complete(sleeps(3)) == 3
        with pytest.raises(KeyError):
            loop.run_until_complete(raises(KeyError("k")))
        assert loop.is_running() is False

    def test_bad_argument(self, loop):
        with pytest.raises(TypeError, match="^run_until_complete\\(\\) requires a coroutine or Task$"):
            loop.run_until_complete(42)
        assert loop.is_running() is False

    def test_done_task_returns_without_running_callbacks(self, loop):
        task = loop.create_task(returns(7))
        wait_done(task)
        seen = []
        loop.call_soon(seen.append, 1)
        assert loop.run_until_complete(task) == 7 and seen == []

    def test_ready_callbacks_run_on_calling_thread(self, loop):
        threads = []

        async def coro():
            threads.append(("coro", threading.get_ident()))
            for _ in range(5):
                await asyncio.sleep(0)

        loop.call_soon(lambda: threads.append(("cb", threading.get_ident())))
        loop.run_until_complete(coro())
        assert ("cb", threading.get_ident()) in threads
        assert ("coro", threading.get_ident()) not in threads  # coroutines run on the runtime

    def test_cancel_from_callback(self, loop):
        task = loop.create_task(sleeps(10_000))
        loop.call_later(0.02, task.cancel)
        with pytest.raises(CancelledError, match="^Task was cancelled$"):
            loop.run_until_complete(task)

    def test_stop_does_not_end_it(self, loop):
        loop.call_soon(loop.stop)
        assert loop.run_until_complete(sleeps(3)) == 3
        with pytest.raises(RuntimeError, match=r"^Invalid event loop state: Event loop is shutting down$"):
            loop.call_soon(print)

    def test_from_a_task_is_refused(self, loop):
        other = PyLoop()

        async def nested():
            inner = returns(1)
            try:
                return other.run_until_complete(inner)
            finally:
                inner.close()

        with pytest.raises(RuntimeError, match="^Cannot block on the loop runtime from a thread that is already"):
            loop.run_until_complete(nested())
        assert other.is_running() is False
        other.close()


class TestAwaitingFutures:
    """A step waits for the done-callback of what the coroutine awaits, however long it takes."""

    def test_concurrent_future_slower_than_a_step(self, loop):
        fut = concurrent.futures.Future()

        def gen():
            value = yield fut  # the driver registers its callback on fut
            assert value is None
            return fut.result()

        threading.Timer(0.1, fut.set_result, ("slow",)).start()
        start = time.perf_counter()
        assert loop.run_until_complete(gen()) == "slow"
        assert time.perf_counter() - start >= 0.09

    def test_asyncio_future_of_another_loop(self, loop):
        other = asyncio.new_event_loop()
        thread = threading.Thread(target=other.run_forever)
        thread.start()
        try:
            fut = asyncio.run_coroutine_threadsafe(_make_future(), other).result(5)

            async def waiter():
                return await fut

            other.call_soon_threadsafe(other.call_later, 0.1, fut.set_result, "done")
            assert loop.run_until_complete(waiter()) == "done"
        finally:
            other.call_soon_threadsafe(other.stop)
            thread.join(5)
            other.close()

    def test_raising_add_done_callback_still_resumes(self, loop):
        class Odd:
            def add_done_callback(self, cb):
                raise RuntimeError("no")

        def gen():
            yield Odd()
            return "resumed"

        assert loop.run_until_complete(gen()) == "resumed"

    def test_cancel_wakes_a_waiting_task(self, loop):
        fut = concurrent.futures.Future()

        def gen():
            yield fut

        task = loop.create_task(gen())
        time.sleep(0.05)
        assert not task.done()
        assert task.cancel() is True
        with pytest.raises(CancelledError):
            loop.run_until_complete(task)
        fut.set_result(None)  # calling the stale callback later is harmless


async def _make_future():
    return asyncio.get_running_loop().create_future()


def test_interpreter_exits_with_a_task_still_running():
    import subprocess
    import sys

    code = (
        "import asyncio, time\n"
        "from vorka._runtime import PyLoop\n"
        "async def forever():\n"
        "    while True:\n"
        "        await asyncio.sleep(0)\n"
        "loop = PyLoop()\n"
        "tasks = [loop.create_task(forever()) for _ in range(50)]\n"
        "time.sleep(0.1)\n"
        "print('bye')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=20)
    assert (out.returncode, out.stdout) == (0, "bye\n"), out.stderr


FIRST_RUN = """
import sys
from vorka._runtime import PyLoop
assert "asyncio" not in sys.modules  # the first run imports it, from the loop's threads too
async def f(): return 42
loop = PyLoop()
tasks = [loop.create_task(f()) for _ in range(int(sys.argv[1]))]
print(loop.run_until_complete(f()))
"""


@pytest.mark.parametrize("tasks", [0, 1, 2, 8])
def test_first_run_in_a_fresh_interpreter_returns(tasks):
    # A first use that imported asyncio under a C++ static guard hung here every time.
    import subprocess
    import sys

    out = subprocess.run([sys.executable, "-c", FIRST_RUN, str(tasks)], capture_output=True, text=True, timeout=20)
    assert (out.returncode, out.stdout, out.stderr) == (0, "42\n", "")


class TestDriversDoNotHoldRuntimeThreads:
    def test_long_tasks_leave_timers_and_new_tasks_running(self, loop):
        n = (os.cpu_count() or 2) + 2
        forever = [loop.create_task(sleeps(10**9)) for _ in range(n)]
        try:
            seen = []
            loop.call_later(0.02, seen.append, "timer")
            assert loop.run_until_complete(sleeps(2)) == 2
            loop.call_later(0.02, loop.stop)
            loop.run_forever()
            assert seen == ["timer"]
        finally:
            for t in forever:
                t.cancel()

    def test_blocking_steps_do_not_stop_other_tasks(self, loop):
        release, waited = threading.Event(), []

        def block():
            waited.append(release.wait(10))  # held until the other task has finished
            yield

        n = (os.cpu_count() or 2) + 1
        blocked = [loop.create_task(block()) for _ in range(n)]
        try:
            assert loop.run_until_complete(sleeps(3)) == 3
            assert waited == []  # it finished while every blocking step still blocked
        finally:
            release.set()
        for t in blocked:
            loop.run_until_complete(t)
        assert waited == [True] * n


def run_on_a_thread(loop, coro, bound=20):
    """Runs coro to its end on a thread and returns ('result', value) or ('error', exception);
    a run that has not ended after `bound` seconds (only a hang gets there) fails the test, its
    task cancelled so the thread ends."""
    task = loop.create_task(coro)
    ended, out = threading.Event(), []

    def run():
        try:
            out.append(("result", loop.run_until_complete(task)))
        except BaseException as e:  # noqa: BLE001 - handed to the test
            out.append(("error", e))
        finally:
            ended.set()

    threading.Thread(target=run, daemon=True).start()
    if not ended.wait(bound):
        task.cancel()
        ended.wait(bound)
        pytest.fail("the task never ended")
    return out[0]


class TestExecutorFutures:
    """A concurrent future of an executor, awaited through asyncio.wrap_future inside a task."""

    def test_wrap_future_hands_over_the_result(self, loop):
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            async def main():
                return await asyncio.wrap_future(pool.submit(threading.get_ident)), threading.get_ident()

            kind, value = run_on_a_thread(loop, main())
        assert kind == "result"
        worker, stepper = value
        assert worker != stepper

    def test_wrap_future_hands_over_the_exception(self, loop):
        error = ValueError("from the executor")

        def fails():
            raise error

        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            async def main():
                return await asyncio.wrap_future(pool.submit(fails))

            assert run_on_a_thread(loop, main()) == ("error", error)

    def test_the_future_s_loop_answers_what_wrap_future_asks(self, loop):
        async def main():
            future = asyncio.get_running_loop().create_future()
            owner = future.get_loop()
            owner.call_soon_threadsafe(future.set_result, "set")
            return owner.is_closed(), await future

        assert run_on_a_thread(loop, main()) == ("result", (False, "set"))

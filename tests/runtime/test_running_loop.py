# tests/runtime/test_running_loop.py: a PyLoop is asyncio's running loop while it runs, for its
# callbacks and its tasks' coroutines, and the thread's previous one comes back afterwards.
import asyncio
import asyncio.events
import contextvars
import threading

import pytest

import _vorka_bridge_test as bridge

pytestmark = pytest.mark.timeout(30)


def current():
    return asyncio.events._get_running_loop()


async def raises():
    raise ValueError("bad")


async def running():
    return asyncio.get_running_loop()


class TestWhileRunning:
    def test_callbacks_of_both_run_methods_see_the_loop(self, loop):
        seen = []
        loop.call_soon(lambda: seen.append(current()))
        loop.run_until_complete(running())
        loop.call_soon(lambda: seen.append(current()))
        loop.call_soon(loop.stop)
        loop.run_forever()
        assert seen == [loop, loop]

    def test_coroutines_see_it_on_the_threads_that_step_them(self, loop):
        async def main():
            first = asyncio.get_running_loop()
            await asyncio.sleep(0.01)  # a timer of this loop and a future made by it
            return first, asyncio.get_running_loop(), threading.get_ident()

        first, after, ident = loop.run_until_complete(main())
        assert first is loop and after is loop and ident != threading.get_ident()

    def test_a_task_created_before_the_run_sees_it(self, loop):
        task = loop.create_task(running())
        assert loop.run_until_complete(task) is loop

    def test_bridged_calls_complete_under_it(self, loop):
        async def main():
            one = await bridge.sleep(2)
            return one, await asyncio.gather(*[bridge.sleep(i % 5) for i in range(50)]), await bridge.noop()

        assert loop.run_until_complete(main()) == (2, [i % 5 for i in range(50)], None)


class TestRestored:
    @pytest.mark.parametrize("how", ["run_forever", "run_until_complete", "raises", "refused_inside"])
    def test_after_every_kind_of_run(self, loop, how):
        if how == "run_forever":
            loop.call_soon(loop.stop)
            loop.run_forever()
        elif how == "run_until_complete":
            loop.run_until_complete(running())
        elif how == "raises":
            with pytest.raises(ValueError, match="^bad$"):
                loop.run_until_complete(raises())
        else:
            seen = []

            def nested():
                try:
                    loop.run_forever()
                except RuntimeError as e:
                    seen.append((str(e), current()))

            async def later():
                await asyncio.sleep(0)

            loop.call_soon(nested)
            loop.run_until_complete(later())
            assert seen == [("Event loop is already running", loop)]
        assert current() is None

    def test_inside_another_loop_that_one_comes_back(self, loop):
        async def outer():
            mine = asyncio.get_running_loop()
            inner = loop.run_until_complete(running())
            return mine, inner, asyncio.get_running_loop()

        mine, inner, back = asyncio.run(outer())
        assert inner is loop and back is mine and mine is not loop

    def test_after_an_interrupt(self, loop):
        def interrupt():
            raise KeyboardInterrupt

        loop.call_soon(interrupt)
        with pytest.raises(KeyboardInterrupt):
            loop.run_forever()
        assert current() is None


class TestCreateFuture:
    def test_callbacks_run_on_the_loop_thread_in_their_context(self, loop):
        var = contextvars.ContextVar("var", default="unset")
        fut = loop.create_future()
        assert isinstance(fut, asyncio.Future) and not fut.done()
        seen = []

        def add():
            var.set("mine")
            fut.add_done_callback(lambda f: seen.append((f.result(), var.get(), threading.get_ident())))
            var.set("changed")
            fut.set_result(5)

        async def main():
            return await fut

        loop.call_soon(add)
        assert loop.run_until_complete(main()) == 5
        assert seen == [(5, "mine", threading.get_ident())]

    def test_awaited_from_a_task(self, loop):
        fut = loop.create_future()

        async def main():
            return await fut

        loop.call_later(0.01, fut.set_result, "done")
        assert loop.run_until_complete(main()) == "done"

    def test_an_exception_nobody_read_reaches_the_unraisable_hook(self, loop, monkeypatch):
        seen = []
        monkeypatch.setattr("sys.unraisablehook", lambda u: seen.append(u.exc_value))
        fut = loop.create_future()
        err = ValueError("never read")
        fut.set_exception(err)
        del fut
        assert seen == [err]


def test_exit_while_loops_run_on_other_threads():
    # Their runs end as the interpreter goes; giving the previous running loop back then would
    # touch Python after it is gone.
    import subprocess
    import sys

    code = (
        "import asyncio, threading, time\n"
        "from vorka._runtime import PyLoop\n"
        "loops = []\n"
        "def runner():\n"
        "    loop = PyLoop()\n"
        "    loops.append(loop)\n"
        "    def tick():\n"
        "        time.sleep(0.001)\n"
        "        loop.call_soon(tick)\n"
        "    loop.call_soon(tick)\n"
        "    loop.run_forever()\n"
        "for _ in range(3):\n"
        "    threading.Thread(target=runner, daemon=True).start()\n"
        "async def forever():\n"
        "    while True:\n"
        "        await asyncio.sleep(0.001)\n"
        "        time.sleep(0.002)\n"
        "time.sleep(0.1)\n"
        "tasks = [loops[0].create_task(forever()) for _ in range(20)]\n"
        "time.sleep(0.1)\n"
        "print('bye')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30)
    assert (out.returncode, out.stdout) == (0, "bye\n"), out.stderr

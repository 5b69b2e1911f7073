# tests/runtime/test_loop.py: loop state, running, batches, stop/close and callback errors.
import gc
import threading
import time

import pytest

from vorka._runtime import PyLoop

pytestmark = pytest.mark.timeout(30)


def test_new_loop_state(loop):
    assert repr(loop) == "PyLoop(running=false, closed=false)"
    assert loop.is_running() is False and loop.is_closed() is False


def test_time_is_per_loop_and_monotonic(loop):
    other = PyLoop()
    first = loop.time()
    assert 0.0 <= first < 0.01
    time.sleep(0.02)
    assert loop.time() >= first + 0.02
    assert other.time() < 0.01  # its own origin
    other.close()


def test_call_later_alone_does_not_start_the_clock(loop):
    loop.call_later(10, print)
    time.sleep(0.02)
    assert loop.time() < 0.01


def test_callbacks_run_in_order_with_args(loop):
    seen = []
    for i in range(100):
        loop.call_soon(seen.append, i)
    loop.call_soon(loop.stop)
    loop.run_forever()
    assert seen == list(range(100))


@pytest.mark.parametrize("first, spawning", [(100, 100), (60, 200), (1000, 1500)])
def test_callbacks_keep_call_order_while_the_queue_wraps_and_grows(loop, first, spawning):
    # Callbacks each queue two more while earlier ones still wait: the queue's storage is
    # reused from the front and grows with entries on both sides of its end.
    seen = []
    total = first + 2 * spawning

    def step(i):
        seen.append(i)
        if i < spawning:
            loop.call_soon(step, first + 2 * i)
            loop.call_soon(step, first + 2 * i + 1)
        if len(seen) == total:
            loop.stop()

    for i in range(first):
        loop.call_soon(step, i)
    loop.call_later(20, loop.stop)  # lost callbacks end the run too
    loop.run_forever()
    assert seen == list(range(total))


def test_running_flag_and_repr_inside_callback(loop):
    seen = []
    loop.call_soon(lambda: seen.append((loop.is_running(), repr(loop))))
    loop.call_soon(loop.stop)
    loop.run_forever()
    assert seen == [(True, "PyLoop(running=true, closed=false)")]
    assert loop.is_running() is False


def test_stop_finishes_batch_and_defers_new_callbacks(loop):
    seen = []

    def first():
        loop.stop()
        seen.append("first")

    loop.call_soon(first)
    loop.call_soon(seen.append, "second")  # same batch: still runs
    loop.run_forever()
    assert seen == ["first", "second"]
    with pytest.raises(RuntimeError, match=r"^Invalid event loop state: Event loop is shutting down$"):
        loop.call_soon(print)


def test_callback_scheduled_during_stopping_batch_runs_next_time(loop):
    seen = []

    def cb():
        loop.call_soon(seen.append, "later")
        loop.stop()

    loop.call_soon(cb)
    loop.run_forever()
    assert seen == []
    # run_forever clears the stop request; the queued callback runs then (a stop sent before
    # the run began would be cleared with it: the run ends once the callback has run)
    def stop_after_it_ran():
        deadline = time.monotonic() + 10
        while not seen and time.monotonic() < deadline:
            time.sleep(0.001)
        loop.stop()

    threading.Thread(target=stop_after_it_ran).start()
    loop.run_forever()
    assert seen == ["later"]


def test_stop_before_run_does_nothing(loop):
    loop.stop()
    seen = []
    loop.call_soon(seen.append, 1)
    loop.call_soon(loop.stop)
    loop.run_forever()
    assert seen == [1]


class TestCallbackErrors:
    def test_exception_is_printed_and_loop_goes_on(self, loop, capsys):
        seen = []

        def boom():
            raise ValueError("boom")

        loop.call_soon(boom)
        loop.call_soon(42)  # not callable: fails when called
        loop.call_soon(seen.append, "after")
        loop.call_soon(loop.stop)
        loop.run_forever()
        err = capsys.readouterr().err
        assert "ValueError: boom" in err
        assert "TypeError: 'int' object is not callable" in err
        assert seen == ["after"]

    @pytest.mark.parametrize(
        "call, message",
        [
            (lambda lp: lp.run_forever(), "RuntimeError: Event loop is already running"),
            (lambda lp: lp.run_until_complete(None), "RuntimeError: Event loop is already running"),
            (lambda lp: lp.close(), "RuntimeError: Already borrowed"),
        ],
    )
    def test_reentry_from_callback(self, loop, capsys, call, message):
        loop.call_soon(call, loop)
        loop.call_soon(loop.stop)
        loop.run_forever()
        assert message in capsys.readouterr().err
        assert not loop.is_closed()


def test_run_and_schedule_on_closed_loop(loop):
    loop.close()
    assert loop.is_closed() and repr(loop) == "PyLoop(running=false, closed=true)"
    loop.close()  # again: nothing changes
    with pytest.raises(RuntimeError, match="^Event loop is closed$"):
        loop.run_forever()
    with pytest.raises(RuntimeError, match=r"^Invalid event loop state: Event loop is closed$"):
        loop.call_soon(print)
    with pytest.raises(RuntimeError, match=r"^Invalid event loop state: Event loop is closed$"):
        loop.call_soon_threadsafe(print)


def test_close_while_running_from_other_thread(loop):
    errors = []
    started = threading.Event()

    def closer():
        started.wait(5)
        try:
            loop.close()
        except RuntimeError as e:
            errors.append(str(e))
        loop.stop()

    loop.call_soon(started.set)
    t = threading.Thread(target=closer)
    t.start()
    loop.run_forever()
    t.join()
    # The run holds a shared borrow, so close() cannot take the loop.
    assert errors == ["Already borrowed"]


def test_threadsafe_wakes_waiting_loop(loop):
    got = []

    def producer():
        time.sleep(0.05)
        loop.call_soon_threadsafe(lambda: (got.append(threading.get_ident()), loop.stop()))

    threading.Thread(target=producer).start()
    # The run ends once the callback ran: a loop the call never woke would wait for good and
    # meet the test's timeout mark (no wall-clock bound here, which load could reach).
    loop.run_forever()
    assert got == [threading.get_ident()]  # ran on the loop's thread


def test_handle_cancel(loop, run_briefly):
    seen = []
    h = loop.call_soon(seen.append, 1)
    assert repr(h) == "Handle(cancelled=false)" and h.cancelled() is False
    h.cancel()
    h.cancel()
    assert repr(h) == "Handle(cancelled=true)" and h.cancelled() is True
    run_briefly(loop, 0.01)
    assert seen == []


def test_call_soon_rejects_keywords(loop):
    with pytest.raises(TypeError, match="unexpected keyword argument 'context'"):
        loop.call_soon(print, context=None)


def test_collected_loop_releases_queued_callbacks():
    called = []

    class Probe:
        def __call__(self):
            called.append(1)

    probe = Probe()
    import weakref

    ref = weakref.ref(probe)
    lp = PyLoop()
    lp.call_soon(probe)
    lp.call_later(0.0, probe)
    lp.call_soon(lp.stop)  # a cycle through the bound method
    del probe, lp
    # The timer's reference goes with its driver on an io thread, released without the lock and
    # applied a little later.
    deadline = time.monotonic() + 10
    while ref() is not None and time.monotonic() < deadline:
        gc.collect()
        time.sleep(0.01)
    assert ref() is None and called == []


def test_ctrl_c_stops_run_forever(loop):
    import os
    import signal

    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals reach the main thread only")
    threading.Timer(0.1, os.kill, (os.getpid(), signal.SIGINT)).start()
    with pytest.raises(KeyboardInterrupt):
        loop.run_forever()
    assert loop.is_running() is False


def test_system_exit_from_a_callback_ends_the_process_cleanly():
    # The rest of the batch is still queued when the process ends inside the drain.
    import subprocess
    import sys

    code = (
        "from vorka._runtime import PyLoop\n"
        "loop = PyLoop()\n"
        "def leave():\n"
        "    raise SystemExit(3)\n"
        "loop.call_soon(print, 'before')\n"
        "loop.call_soon(leave)\n"
        "for i in range(40):\n"
        "    loop.call_soon(print, 'after', [i])\n"
        "loop.run_forever()\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=20)
    assert (out.returncode, out.stdout, out.stderr) == (3, "before\n", "")


# A daemon thread whose loop is still running callbacks when the interpreter exits: asking for
# the lock between batches ends that thread, which must unwind quietly (exit status 0).
DAEMON_LOOPS = {
    "task_sleeping_in_a_loop": (
        "import asyncio\n"
        "async def spin():\n"
        "    while True:\n"
        "        await asyncio.sleep(0.01)\n"
        "def body():\n"
        "    loop.run_until_complete(spin())\n"
    ),
    "call_soon_ping_pong": (
        "def ping():\n"
        "    loop.call_soon(pong)\n"
        "def pong():\n"
        "    loop.call_soon(ping)\n"
        "def body():\n"
        "    loop.call_soon(ping)\n"
        "    loop.run_forever()\n"
    ),
}


@pytest.mark.parametrize("shape", sorted(DAEMON_LOOPS))
def test_exit_while_a_daemon_thread_runs_callbacks(shape):
    import subprocess
    import sys

    code = (
        "import threading, time\n"
        "from vorka._runtime import PyLoop\n"
        "loop = PyLoop()\n"
        + DAEMON_LOOPS[shape]
        + "threading.Thread(target=body, daemon=True).start()\n"
        "time.sleep(0.1)\n"
        "print('bye')\n"
    )
    for _ in range(5):
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=20)
        assert (out.returncode, out.stdout, out.stderr) == (0, "bye\n", "")

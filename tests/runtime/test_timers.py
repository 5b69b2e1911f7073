# tests/runtime/test_timers.py: call_later, call_at and TimerHandle.
import math

import pytest

pytestmark = pytest.mark.timeout(30)

NEGATIVE = "cannot convert float seconds to Duration: value is negative"
TOO_BIG = "cannot convert float seconds to Duration: value is either too big or NaN"


def test_timers_run_in_deadline_then_call_order(loop, run_briefly):
    # Deadlines 50 ms apart from one clock reading: a loaded machine may take a while between calls.
    seen = []
    base = loop.time()
    loop.call_later(0.2, seen.append, "c")
    loop.call_later(0.05, seen.append, "a1")
    loop.call_at(base + 0.15, seen.append, "b")
    loop.call_at(base + 0.1, seen.append, "x1")
    loop.call_at(base + 0.1, seen.append, "x2")  # same deadline: call order
    run_briefly(loop, 0.3)
    assert seen == ["a1", "x1", "x2", "b", "c"]


@pytest.mark.parametrize("second_part, second_after", [(3000, None), (3000, 0.03), (200, 0.03)])
def test_a_burst_runs_in_deadline_then_call_order(loop, run_briefly, second_part, second_after):
    # More timers than one intake batch, over a few milliseconds with many equal deadlines, some
    # cancelled, a second part made while the loop runs (at once, or after it idled and put the
    # first part in order; a few or as many again): out of order, twice or missing are faults.
    # The deadlines lie ahead by half a second plus four times what making 3000 timers took on a
    # scratch loop just before, so that the second part is in before any is due however busy the
    # machine is (measured in the same run, not a fixed lead).
    import random
    import time

    from vorka._runtime import PyLoop

    scratch = PyLoop()
    start = time.perf_counter()
    for k in range(3000):
        scratch.call_at(1e6, seen_nothing, k)
    took = time.perf_counter() - start
    scratch.close()
    rng = random.Random(3)
    seen, expected = [], []
    lead = 0.5 + 4 * took
    base = loop.time() + lead

    def schedule(first, count):
        for k in range(first, first + count):
            when = base + rng.randrange(40) * 0.0001
            handle = loop.call_at(when, seen.append, k)
            if k % 7 == 3:
                handle.cancel()
            else:
                expected.append((when, k))

    schedule(0, 3000)
    if second_after is None:
        loop.call_soon(schedule, 3000, second_part)
    else:
        loop.call_later(second_after, schedule, 3000, second_part)
    run_briefly(loop, lead + 0.2)
    assert seen == [k for _, k in sorted(expected)]


def seen_nothing(k):
    raise AssertionError(f"a scratch timer ran: {k}")


@pytest.mark.parametrize("spread", [0.005, 0.2])
def test_timers_from_another_thread_run_in_deadline_order(loop, spread):
    # Scheduled from a second thread while the loop runs and fires: each deadline lies between
    # time() read before and after its call plus the delay, so a timer that runs after another
    # whose deadline is surely later is out of order, however slow the machine.
    import random
    import threading

    count = 10_000 if spread < 0.1 else 5_000
    rng = random.Random(7)
    delays = [rng.random() * spread for _ in range(count)]
    bounds = [None] * count
    fired = []

    def fire(k):
        fired.append(k)
        if len(fired) == count:
            loop.stop()

    def schedule():
        for k, delay in enumerate(delays):
            before = loop.time()
            loop.call_later(delay, fire, k)
            bounds[k] = (before + delay, loop.time() + delay)

    worker = threading.Thread(target=schedule)
    loop.call_soon(worker.start)
    loop.run_forever()
    worker.join()
    assert sorted(fired) == list(range(count))
    latest_lower, swapped = float("-inf"), []
    for k in fired:
        lower, upper = bounds[k]
        if upper < latest_lower:
            swapped.append(k)
        latest_lower = max(latest_lower, lower)
    assert swapped == []


def test_zero_delay_timer_comes_after_call_soon(loop):
    # The timer's run ends the loop (not a stop after a fixed time, which a slow or busy machine
    # may find due before the callbacks `first` queues).
    seen = []

    def timer():
        seen.append("timer")
        loop.stop()

    def first():
        loop.call_later(0, timer)
        loop.call_soon(seen.append, "soon")

    loop.call_soon(first)
    loop.run_forever()
    assert seen == ["soon", "timer"]


def test_past_and_nan_call_at_run_at_once(loop, run_briefly):
    seen = []
    loop.call_at(loop.time() - 10, seen.append, 1)
    loop.call_at(float("nan"), seen.append, 2)
    loop.call_later(-0.0, seen.append, 3)
    run_briefly(loop, 0.02)
    assert seen == [1, 2, 3]


def test_due_timers_wait_for_the_run(loop, run_briefly):
    seen = []
    loop.call_later(0.02, seen.append, "late")
    loop.call_later(0.01, seen.append, "early")
    import time

    time.sleep(0.05)
    assert seen == []
    run_briefly(loop, 0.01)
    assert seen == ["early", "late"]


def test_cancel_timer_after_due_before_run(loop, run_briefly):
    seen = []
    h = loop.call_later(0.0, seen.append, 1)
    assert repr(h) == "TimerHandle(active)" and h.cancelled() is False
    import time

    time.sleep(0.02)  # due, perhaps already in the ready queue
    h.cancel()
    h.cancel()
    assert repr(h) == "TimerHandle(cancelled)" and h.cancelled() is True
    run_briefly(loop, 0.02)
    assert seen == []


class TestBadDelays:
    @pytest.mark.parametrize(
        "delay, exc, message",
        [
            (-1, ValueError, "delay must be non-negative"),
            (float("nan"), ValueError, TOO_BIG),
            (math.inf, ValueError, TOO_BIG),
            (1e19, ValueError, "overflow when adding duration to instant"),
        ],
    )
    def test_call_later(self, loop, delay, exc, message):
        with pytest.raises(exc) as info:
            loop.call_later(delay, print)
        assert str(info.value) == message

    def test_wrong_type_names_argument(self, loop):
        with pytest.raises(TypeError, match="^argument 'delay': must be real number, not str$"):
            loop.call_later("1", print)
        with pytest.raises(TypeError, match="^argument 'when': must be real number, not str$"):
            loop.call_at("1", print)
        with pytest.raises(TypeError, match="unexpected keyword argument 'context'"):
            loop.call_later(0, print, context=None)

    def test_closed_loop_reported_before_delay(self, loop):
        loop.close()
        with pytest.raises(RuntimeError, match=r"^Invalid event loop state: Event loop is closed$"):
            loop.call_later(-1, print)
        with pytest.raises(RuntimeError, match=r"^Invalid event loop state: Event loop is closed$"):
            loop.call_at(0, print)


def test_stopped_loop_refuses_timers(loop):
    loop.call_soon(loop.stop)
    loop.run_forever()
    with pytest.raises(RuntimeError, match=r"^Invalid event loop state: Event loop is shutting down$"):
        loop.call_later(0, print)

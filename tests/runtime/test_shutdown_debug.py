# tests/runtime/test_shutdown_debug.py: shutdown_with_timeout and the debug statistics methods.
import threading
import time

import pytest

pytestmark = pytest.mark.timeout(30)

NEGATIVE = "cannot convert float seconds to Duration: value is negative"
TOO_BIG = "cannot convert float seconds to Duration: value is either too big or NaN"


class TestShutdown:
    def test_drains_queue_then_closes(self, loop, capsys):
        seen = []
        loop.call_soon(seen.append, 1)

        def tries_to_schedule():
            try:
                loop.call_soon(print)
            except RuntimeError as e:
                seen.append(str(e))

        loop.call_soon(tries_to_schedule)
        assert loop.shutdown_with_timeout(1.0) is True
        assert seen == [1, "Invalid event loop state: Event loop is shutting down"]
        assert loop.is_closed()
        assert loop.shutdown_with_timeout() is True  # already closed
        with pytest.raises(RuntimeError, match=r"^Invalid event loop state: Event loop is closed$"):
            loop.call_later(0, print)

    def test_zero_timeout_drops_queue(self, loop):
        seen = []
        loop.call_soon(seen.append, 1)
        assert loop.shutdown_with_timeout(0) is False
        assert seen == [] and loop.is_closed()

    # Timers: (delay, cancelled) each; what ran and the answer. A live timer due before the
    # deadline is waited for and run; one due after it is dropped, and the answer is then False;
    # a cancelled one counts for nothing. The deadline (30 s) is one no load reaches.
    @pytest.mark.parametrize(
        "timers, ran, drained",
        [
            ([(0.05, False)], [0.05], True),
            ([(0.05, False), (0.01, False), (0.0, False)], [0.0, 0.01, 0.05], True),
            ([(0.05, False), (0.02, True)], [0.05], True),
            ([(3600, True)], [], True),
            ([(3600, False)], [], False),
            ([(0.05, False), (3600, False)], [0.05], False),
            ([(0.05, True), (3600, True), (0.01, False)], [0.01], True),
        ],
    )
    def test_timers_due_before_the_deadline_run(self, loop, timers, ran, drained):
        seen = []
        for delay, cancelled in timers:
            handle = loop.call_later(delay, seen.append, delay)
            if cancelled:
                handle.cancel()
        # An hour-long timer is dropped at once, not waited for (the test's timeout mark).
        assert loop.shutdown_with_timeout(30.0) is drained
        assert seen == ran and loop.is_closed()

    def test_a_timer_s_callback_cannot_schedule_more(self, loop):
        seen = []

        def fires():
            seen.append("fired")
            try:
                loop.call_later(0, seen.append, "later")
            except RuntimeError as e:
                seen.append(str(e))

        loop.call_later(0.02, fires)
        assert loop.shutdown_with_timeout(30.0) is True
        assert seen == ["fired", "Invalid event loop state: Event loop is shutting down"]

    @pytest.mark.parametrize("value, message", [(-1, NEGATIVE), (float("nan"), TOO_BIG), (float("inf"), TOO_BIG)])
    def test_bad_timeout_keeps_stop_request(self, loop, value, message):
        with pytest.raises(ValueError) as info:
            loop.shutdown_with_timeout(value)
        assert str(info.value) == message
        assert not loop.is_closed()
        with pytest.raises(RuntimeError, match=r"^Invalid event loop state: Event loop is shutting down$"):
            loop.call_soon(print)

    def test_none_is_an_argument_error(self, loop):
        with pytest.raises(TypeError, match="^argument 'timeout_secs': must be real number, not NoneType$"):
            loop.shutdown_with_timeout(None)

    def test_stops_a_loop_running_on_another_thread(self, loop):
        t = threading.Thread(target=loop.run_forever)
        t.start()
        while not loop.is_running():
            time.sleep(0.001)
        assert loop.shutdown_with_timeout(5.0) is True
        t.join(5)
        assert not t.is_alive() and loop.is_closed()

    def test_from_a_callback_is_refused(self, loop, capsys):
        loop.call_soon(loop.shutdown_with_timeout, 1.0)
        loop.run_forever()  # the stop request it set ends the run
        assert "Cannot block on the loop runtime from a thread that is already running a loop or a task" in (
            capsys.readouterr().err
        )
        assert not loop.is_closed()


class TestDebugStats:
    KEYS = [
        "callbacks_executed",
        "slow_callbacks_count",
        "tasks_created",
        "tasks_completed",
        "tasks_cancelled",
        "pending_tasks",
        "iterations",
        "total_callback_time_ms",
    ]

    def test_stats_stay_zero(self, loop):
        assert loop.get_debug() is False
        loop.call_soon(loop.stop)
        loop.run_forever()
        stats = loop.get_debug_stats()
        assert list(stats) == self.KEYS
        assert stats == dict.fromkeys(self.KEYS, 0) and isinstance(stats["total_callback_time_ms"], float)
        assert loop.get_slow_callbacks() == []
        assert loop.reset_debug_stats() is None

    def test_set_debug(self, loop):
        loop.set_debug(True)
        assert loop.get_debug() is True
        with pytest.raises(TypeError, match="^argument 'enabled': 'int' object cannot be converted to 'PyBool'$"):
            loop.set_debug(1)
        assert loop.get_debug() is True

    @pytest.mark.parametrize("value, message", [(-1, NEGATIVE), (float("nan"), TOO_BIG), (2.0**64, TOO_BIG)])
    def test_slow_callback_duration_errors(self, loop, value, message):
        assert loop.set_slow_callback_duration(0.5) is None
        assert loop.set_slow_callback_duration(-0.0) is None
        with pytest.raises(ValueError) as info:
            loop.set_slow_callback_duration(value)
        assert str(info.value) == message
        with pytest.raises(TypeError, match="^argument 'seconds': "):
            loop.set_slow_callback_duration("x")

"""Progress bars of vorka._tqdm: state, texts, and the exact bytes drawn on a pseudo-terminal."""
import os
import re
import subprocess
import sys
import threading

import pytest

from vorka import _tqdm

ERASE = "\r\x1b[K"
PREFIX = "import vorka._tqdm as t\n"


def final_line(drawn):
    """The last line drawn: what stays on screen."""
    assert drawn.endswith("\r\n")  # the pty turns "\n" into "\r\n"
    return drawn[:-2].rsplit(ERASE, 1)[1]


class TestState:
    def test_progress_bar_defaults(self):
        bar = _tqdm.ProgressBar()
        assert repr(bar) == "ProgressBar(pos=0)"
        bar.update()
        bar.update(5)
        assert repr(bar) == "ProgressBar(pos=6)"

    def test_positions_saturate(self):
        bar = _tqdm.ProgressBar(total=2**64 - 1)
        bar.update(2**64 - 1)
        bar.update(10)
        assert repr(bar) == f"ProgressBar(pos={2**64 - 1})"

    def test_empty_list_is_a_spinner_ended_by_first_next(self):
        it = _tqdm.tqdm([])
        assert it.total == 0
        assert repr(it).startswith("tqdm(n=0, total=None, rate=")
        with pytest.raises(StopIteration):
            next(it)

    def test_repr_after_construction(self):
        assert repr(_tqdm.tqdm([1, 2, 3, 4, 5])) == "tqdm(n=0, total=Some(5), rate=0.0/s)"

    def test_iterator_without_len(self):
        it = _tqdm.tqdm(iter(range(5)))
        assert it.total is None
        assert list(it) == [0, 1, 2, 3, 4] and it.n == 5

    def test_finish_stays_where_the_work_ended(self):
        it = _tqdm.tqdm(iter(range(3)), total=10)
        assert list(it) == [0, 1, 2]
        assert it.n == 3

    def test_break_counts_the_items_finished(self):
        it = _tqdm.tqdm(range(100))
        for i in it:
            assert it.n == i  # the item in hand is not done yet
            if i == 30:
                break
        it.close()
        assert it.n == 30

    def test_disabled_counters_still_move(self):
        it = _tqdm.tqdm(range(4), total=10, disable=True)
        assert it.n == 0
        assert next(it) == 0 and it.n == 0
        assert list(it) == [1, 2, 3] and it.n == 4

    def test_elapsed_and_rate(self):
        it = _tqdm.tqdm(range(3))
        list(it)
        assert it.elapsed > 0 and it.rate > 0

    def test_trange(self):
        it = _tqdm.trange(3, desc="x")
        assert it.total == 3 and list(it) == [0, 1, 2]
        zero = _tqdm.trange(0)
        assert zero.total == 0 and list(zero) == []

    def test_trange_ignores_a_global_range(self):
        code = "import builtins\nrange = lambda n: [42]\nimport vorka._tqdm as t\nprint(list(t.trange(3)))"
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
        assert out.strip() == "[0, 1, 2]"

    def test_iterator_error_propagates_and_bar_keeps_running(self):
        def gen():
            yield 1
            raise KeyError("inner")

        it = _tqdm.tqdm(gen())
        assert next(it) == 1
        with pytest.raises(KeyError):
            next(it)
        it.close()

    def test_failing_len_is_ignored(self):
        class Odd:
            def __len__(self):
                raise RuntimeError("no len")

            def __iter__(self):
                return iter([1])

        assert _tqdm.tqdm(Odd()).total is None

    def test_next_while_another_thread_reads_is_refused(self):
        started, release = threading.Event(), threading.Event()
        errors = []

        def slow():
            yield 1
            started.set()
            release.wait(5)
            yield 2

        it = _tqdm.tqdm(slow())
        next(it)

        def step():
            next(it)

        worker = threading.Thread(target=step)
        worker.start()
        started.wait(5)
        try:
            it.n
        except RuntimeError as e:
            errors.append(str(e))
        release.set()
        worker.join()
        assert errors == ["Already mutably borrowed"]


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda: _tqdm.ProgressBar(total=-1), OverflowError),
        (lambda: _tqdm.ProgressBar(total=2**64), OverflowError),
        (lambda: _tqdm.ProgressBar().update(-1), OverflowError),
        (lambda: _tqdm.ProgressBar().set_description(3), TypeError),
        (lambda: _tqdm.tqdm([], disable=None), TypeError),
        (lambda: _tqdm.tqdm([], total="3"), TypeError),
        (lambda: _tqdm.tqdm([], desc=1), TypeError),
        (lambda: _tqdm.tqdm(5), AttributeError),
        (lambda: _tqdm.trange(-1), OverflowError),
        (lambda: _tqdm.tqdm([]).set_postfix_str(None), TypeError),
        (lambda: type(_tqdm.tqdm([]))(), TypeError),
    ],
)
def test_argument_errors(call, exc):
    with pytest.raises(exc):
        call()


def test_module_surface():
    assert _tqdm.__all__ == ["tqdm", "ProgressBar", "tqdm", "trange", "__doc__"]
    assert _tqdm.__doc__ == "Progress tracking with GIL-free rendering"
    cls = type(_tqdm.tqdm([]))
    assert cls.__name__ == "tqdm" and callable(_tqdm.tqdm) and _tqdm.tqdm is not cls
    with pytest.raises(TypeError, match="No constructor defined for tqdm"):
        cls()
    assert _tqdm.ProgressBar.__text_signature__ == "(total=100)"
    assert _tqdm.tqdm.__text_signature__ == "(iterable, desc=None, total=None, disable=False)"
    assert cls.n.__doc__ == "Get current position."
    for klass in (cls, _tqdm.ProgressBar):
        with pytest.raises(TypeError):
            type("Sub", (klass,), {})


class TestDrawing:
    def test_counted_bar_fills_the_width(self, pty_run):
        drawn, _ = pty_run(PREFIX + "for _ in t.tqdm(range(5), desc='work'): pass", columns=40)
        line = final_line(drawn)
        assert len(line) == 40
        assert re.fullmatch(r"work█+ 5/5 \[0s<0s, \d{1,3}(,\d{3})*(\.\d{1,4})?/s\]", line)

    def test_total_zero_is_full(self, pty_run):
        drawn, _ = pty_run(PREFIX + "t.ProgressBar(total=0).close()", columns=30)
        assert final_line(drawn) == "█" * 13 + " 0/0 [0s<0s, 0/s]"

    def test_beyond_total_shows_the_count(self, pty_run):
        code = PREFIX + "it = t.tqdm(range(5), total=2)\nfor _ in it: pass"
        drawn, _ = pty_run(code, columns=30)
        assert " 5/2 [" in final_line(drawn)

    def test_spinner_frames_and_postfix(self, pty_run):
        code = PREFIX + "it = t.tqdm(iter(range(3)))\nit.set_postfix_str('msg')\nfor _ in it: pass"
        drawn, _ = pty_run(code)
        assert drawn.startswith(ERASE + "⠁ msg" + ERASE + "⠁ msg" + ERASE + "⠉ msg")
        assert final_line(drawn) == "  msg"

    def test_description_not_shown_by_spinners(self, pty_run):
        drawn, _ = pty_run(PREFIX + "list(t.tqdm(iter([1]), desc='hidden'))")
        assert "hidden" not in drawn

    def test_disabled_bar_draws_nothing(self, pty_run):
        drawn, _ = pty_run(PREFIX + "for _ in t.tqdm(range(100000), disable=True): pass\nt.tqdm([1], disable=True).update(5)")
        assert drawn == ""

    def test_redraws_are_limited(self, pty_run):
        code = PREFIX + (
            "import time\nstart = time.monotonic()\nb = t.ProgressBar(total=10**6)\n"
            "for _ in range(10**6): b.update(1)\nprint(time.monotonic() - start)"
        )
        drawn, out = pty_run(code)
        # 20 a second on average after a burst of 20; the bar is not closed, so no final line.
        assert drawn.count(ERASE) <= 20 + 20 * float(out) + 1

    @pytest.mark.parametrize("columns, limit", [(0, 80), (1, 1), (5, 5), (300, 300), (10000, 10000)])
    def test_every_line_fits(self, pty_run, columns, limit):
        code = PREFIX + "b = t.ProgressBar(total=2**64-1)\nb.set_description('d' * 10**6)\nb.update(3)\nb.close()"
        drawn, _ = pty_run(code, columns=columns)
        lines = drawn.replace("\r\n", "").split(ERASE)[1:]
        assert lines and all(len(line) <= limit for line in lines)
        assert len(lines[-1]) == limit

    def test_controls_in_texts_are_visible(self, pty_run):
        code = PREFIX + "b = t.ProgressBar(total=1)\nb.set_description('\\x1b]0;title\\x07\\x1b[2Jx')\nb.close()"
        drawn, _ = pty_run(code, columns=80)
        assert "\x1b]" not in drawn and "\x1b[2J" not in drawn
        assert final_line(drawn).startswith("\\x1b]0;title\\x07\\x1b[2Jx")

    def test_nothing_written_when_stderr_is_a_file(self, tmp_path):
        err = tmp_path / "err"
        code = PREFIX + "for _ in t.tqdm(range(1000), desc='d'): pass\nt.ProgressBar().close()"
        with open(err, "wb") as f:
            subprocess.run([sys.executable, "-c", code], stderr=f, check=True, env=dict(os.environ))
        assert err.read_bytes() == b""


def test_standalone_module():
    code = "import _tqdm; print(_tqdm.__name__, _tqdm.__doc__, _tqdm.__all__)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=dict(os.environ))
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == (
        "_tqdm Progress tracking with GIL-free rendering ['tqdm', 'ProgressBar', 'tqdm', 'trange', '__doc__']"
    )


# A counted bar's tail: position, length, elapsed, ETA and rate.
TAIL = re.compile(r" (\d+)/(\d+) \[(\w+)<(\w+), ([\d,.]+)/s\]")


def tails(drawn):
    """(position, ETA, rate) of every line drawn, in order."""
    return [(int(m[1]), m[4], float(m[5].replace(",", ""))) for m in TAIL.finditer(drawn)]


class TestRateAndEnd:
    def test_rate_is_right_from_the_first_steps(self, pty_run):
        # 10 ms an item: about 100 items a second, and a 1000-item loop has seconds to go.
        code = PREFIX + "import time\nfor i in t.tqdm(range(1000)):\n    time.sleep(0.01)\n    if i == 14: break"
        drawn, _ = pty_run(code, columns=80)
        running = tails(drawn)[:-1]  # the last line is the bar let go
        assert [pos for pos, _, _ in running] == list(range(1, 15))
        for pos, eta, rate in running[1:]:  # the first line has no interval to measure yet
            # A loaded machine sleeps longer, never shorter.
            assert 20 <= rate <= 110, (pos, rate, drawn)
            assert eta != "0s", (pos, eta, drawn)

    @pytest.mark.parametrize("code, position, length", [
        ("b = t.ProgressBar(100)\nb.update(7)\ndel b", 7, 100),
        ("for i in t.tqdm(range(50)):\n    if i == 9: break", 9, 50),
        ("b = t.ProgressBar(100)\nb.update(7)\nb.close()", 7, 100),  # closed early: not done
        ("b = t.ProgressBar(5)\nb.update(8)\nb.close()", 8, 5),
        ("list(t.tqdm(range(50)))", 50, 50),
    ])
    def test_a_bar_let_go_early_shows_where_it_stopped(self, pty_run, code, position, length):
        line = final_line(pty_run(PREFIX + code, columns=80)[0])
        assert TAIL.search(line)[0].startswith(f" {position}/{length} [")
        cells = line.count("█") + line.count("░")
        assert line.count("█") == min(position, length) * cells // length

"""Benchmark results (success and failure, their texts, print_detailed on fd 1) and BenchmarkConfig."""
import contextlib
import inspect
import io
import os
import subprocess
import sys

import pytest

from vorka import _farsk as f


class TestResult:
    def test_empty_times_succeed(self):
        r = f.BenchmarkResult.from_times("x", [])
        assert (r.success, r.error, r.stats.mean_ms) == (True, None, 0.0)
        assert repr(r) == "BenchmarkResult(name='x', mean=0.000ms, ops/s=0.0)"

    def test_defaults_and_keywords(self):
        r = f.BenchmarkResult.from_times(times_ms=[1.0, 3.0], name="x")
        assert (r.stats.iterations, r.stats.rounds, r.stats.warmup, r.stats.total_runs) == (20, 3, 3, 60)
        assert r.name == "x"
        assert repr(r) == "BenchmarkResult(name='x', mean=2.000ms, ops/s=500.0)"

    def test_failure(self):
        r = f.BenchmarkResult.failure("x", "timeout")
        assert (r.success, r.error, r.stats.iterations, r.stats.mean_ms) == (False, "timeout", 0, 0.0)
        assert r.format() == "x: FAILED - timeout"
        assert repr(r) == "BenchmarkResult(name='x', FAILED: timeout)"

    def test_format_of_a_success(self):
        r = f.BenchmarkResult.from_times("fast path", [1.0, 3.0])
        assert r.format() == "fast path:\n" + r.stats.format()

    @pytest.mark.parametrize("call,message", [
        (lambda: f.BenchmarkResult.from_times(1, [1.0]), "argument 'name'"),
        (lambda: f.BenchmarkResult.from_times("x"), "times_ms"),
        (lambda: f.BenchmarkResult.failure("x", None), "argument 'error'"),
        (lambda: f.BenchmarkResult(), "No constructor defined for BenchmarkResult"),
    ])
    def test_refused_arguments(self, call, message):
        with pytest.raises(TypeError, match=message):
            call()

    def test_signatures(self):
        assert str(inspect.signature(f.BenchmarkResult.from_times)) == \
            "(name, times_ms, iterations=20, rounds=3, warmup=3)"
        assert "Create a failed benchmark result" in f.BenchmarkResult.failure.__doc__
        assert f.BenchmarkResult.__doc__.splitlines()[0] == "Python BenchmarkResult class"


class TestPrintDetailed:
    def test_lines_go_to_file_descriptor_one(self, capfd):
        r = f.BenchmarkResult.from_times("x", [1.0, 3.0])
        redirected = io.StringIO()
        with contextlib.redirect_stdout(redirected):
            r.print_detailed()
        assert redirected.getvalue() == ""
        assert capfd.readouterr().out == (
            "  x:\n"
            "    Mean:       2.000ms \u00b1 1.000ms (95% CI: -0.570-4.570ms)\n"
            "    Median:     2.000ms\n"
            "    P95:        2.900ms  P99: 2.980ms\n"
            "    IQR:        1.000ms  (P25=1.500, P75=2.500)\n"
            "    Outliers: 0 (0 low, 0 high)\n"
            "    Ops/s:      500.0\n"
            "    Runs:    60 (20x3)\n")

    def test_failure_line(self, capfd):
        f.BenchmarkResult.failure("x", "timeout").print_detailed()
        assert capfd.readouterr().out == "  x: FAILED - timeout\n"

    def test_earlier_print_output_comes_first(self, capfd):
        print("before", end="")
        f.BenchmarkResult.failure("x", "e").print_detailed()
        assert capfd.readouterr().out == "before  x: FAILED - e\n"

    def test_terminal_controls_in_names_are_made_visible(self, capfd):
        name = "a\x1b]52;c;ZXZpbA==\x07b\x1b[31mred\x1b[0m\rforged"
        f.BenchmarkResult.failure(name, "err\x1b[2J").print_detailed()
        out = capfd.readouterr().out
        assert out == "  a\\x1b]52;c;ZXZpbA==\\x07b\x1b[31mred\x1b[0m\\x0dforged: FAILED - err\\x1b[2J\n"
        assert f.BenchmarkResult.failure(name, "e").format().startswith("a\\x1b]52")

    def test_write_failure_raises(self):
        code = ("import os\nfrom vorka import _farsk as f\nos.close(1)\n"
                "try:\n    f.BenchmarkResult.failure('x', 'e').print_detailed()\n"
                "except OSError as e:\n    print(type(e).__name__, e, file=__import__('sys').stderr)\n")
        run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ, timeout=60)
        assert run.stderr.strip() == "OSError failed printing to stdout: Bad file descriptor (os error 9)"


class TestConfig:
    def test_defaults_and_presets(self):
        assert repr(f.BenchmarkConfig()) == "BenchmarkConfig(iterations=20, rounds=3, warmup=3)"
        q, t = f.BenchmarkConfig.quick(), f.BenchmarkConfig.thorough()
        assert (q.iterations, q.rounds, q.warmup) == (5, 2, 1)
        assert (t.iterations, t.rounds, t.warmup) == (100, 5, 10)
        c = f.BenchmarkConfig(7, warmup=0)
        assert (c.iterations, c.rounds, c.warmup) == (7, 3, 0)
        assert str(inspect.signature(f.BenchmarkConfig)) == "(iterations=20, rounds=3, warmup=3)"

    @pytest.mark.parametrize("args,expected", [
        ((0.5,), (200, 5, 3)), ((3.0,), (34, 5, 3)), ((50.0,), (10, 5, 3)), ((0.001,), (10000, 5, 3)),
        ((0.0,), (20, 3, 3)), ((-1.0,), (20, 3, 3)), ((1.0, 25.0), (25, 5, 3)), ((1.0, -5.0), (10, 5, 3)),
        ((float("nan"),), (10, 5, 3)), ((1.0, float("inf")), (10000, 5, 3)), ((1e-300, 1e300), (10000, 5, 3)),
        ((float("inf"),), (10, 5, 3)), ((-float("inf"),), (20, 3, 3)), ((2, 9), (10, 5, 3)),
    ])
    def test_calibrated(self, args, expected):
        c = f.BenchmarkConfig.calibrated(*args)
        assert (c.iterations, c.rounds, c.warmup) == expected

    @pytest.mark.parametrize("kw,error", [
        ({"iterations": -1}, OverflowError), ({"rounds": 2**32}, OverflowError), ({"warmup": "3"}, TypeError),
    ])
    def test_refused_counts(self, kw, error):
        with pytest.raises(error):
            f.BenchmarkConfig(**kw)

    def test_calibrated_needs_a_number(self):
        with pytest.raises(TypeError, match="argument 'sample_time_ms'"):
            f.BenchmarkConfig.calibrated("fast")

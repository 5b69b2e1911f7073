"""compare_benchmarks and print_comparison_table: baseline choice, texts, fd 1 output."""
import contextlib
import inspect
import io

import pytest

from vorka import _farsk as f

RULE = "=" * 75
HEAD = f"{'Benchmark':<30} {'Mean (ms)':>12} {'Ops/s':>12} {'vs Baseline':>15}"


def ok(name, mean):
    return f.BenchmarkResult.from_times(name, [mean])


def failed(name, error="boom"):
    return f.BenchmarkResult.failure(name, error)


def relative_texts(results, baseline=None):
    lines = f.compare_benchmarks(results, baseline).split("\n")[3:-1]
    return [l[57:].strip() if " FAILED: " not in l else "FAILED" for l in lines]


@pytest.mark.parametrize("results,baseline,texts", [
    ([ok("a", 2.0), ok("b", 1.0), ok("c", 4.0)], None, ["(baseline)", "2.00x faster", "2.00x slower"]),
    ([ok("a", 2.0), ok("b", 2.0)], None, ["(baseline)", "1.00x slower"]),
    # A baseline that names nothing, or only failed results, gives no ratio at all.
    ([ok("a", 2.0), ok("b", 0.5)], "missing", ["-", "-"]),
    # A failed result of the baseline's name is passed over; a result of another name never stands in.
    ([failed("b"), ok("a", 2.0), ok("b", 0.5)], "b", ["FAILED", "4.00x slower", "(baseline)"]),
    ([failed("b"), ok("a", 0.5)], "b", ["FAILED", "-"]),
    ([failed("a"), ok("b", 4.0), ok("c", 2.0)], None, ["FAILED", "(baseline)", "2.00x faster"]),
    ([ok("a", 2.0), ok("b", 1.0), ok("a", 9.0)], "a", ["(baseline)", "2.00x faster", "(baseline)"]),
    ([ok("z", 0.0), ok("b", 1.0), ok("c", 0.0)], None, ["(baseline)", "infx slower", "NaNx slower"]),
    ([failed("a"), failed("b")], None, ["FAILED", "FAILED"]),
])
def test_relative_texts(results, baseline, texts):
    assert relative_texts(results, baseline) == texts


def test_comparison_text():
    text = f.compare_benchmarks([ok("json", 2.0), failed("xml", ""), ok("a" * 35, 0.0),
                                 f.BenchmarkResult.failure("nomsg", "boom")], "json")
    assert text == "\n".join([
        RULE, HEAD, "-" * 75,
        f"{'json':<30} {2.0:>12.3f} {500.0:>12.1f} {'(baseline)':>15}",
        f"{'xml':<30} FAILED: ",
        f"{'a' * 35} {0.0:>12.3f} {0.0:>12.1f} {'infx faster':>15}",
        f"{'nomsg':<30} FAILED: boom",
        RULE])


def test_no_results():
    assert f.compare_benchmarks([]) == "No results to compare"


def test_inputs_are_left_alone():
    results = [ok("b", 3.0), ok("a", 1.0)]
    f.compare_benchmarks(results)
    assert [r.name for r in results] == ["b", "a"] and results[0].stats.mean_ms == 3.0


@pytest.mark.parametrize("call,message", [
    (lambda: f.compare_benchmarks("ab"), "argument 'results'"),
    (lambda: f.compare_benchmarks(ok("a", 1.0)), "argument 'results'"),
    (lambda: f.compare_benchmarks([ok("a", 1.0), "x"]), "argument 'results'"),
    (lambda: f.compare_benchmarks((ok("a", 1.0),), 7), "argument 'baseline_name'"),
    (lambda: f.print_comparison_table(5), "argument 'results'"),
    (lambda: f.print_comparison_table([], baseline_name=b"a"), "argument 'baseline_name'"),
])
def test_refused_arguments(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_results_are_checked_before_the_baseline_name():
    with pytest.raises(TypeError, match="argument 'results'"):
        f.compare_benchmarks("x", 7)


def test_signatures():
    assert str(inspect.signature(f.compare_benchmarks)) == "(results, baseline_name=None)"
    assert f.print_comparison_table.__doc__.splitlines()[0] == "Print a comparison table to stdout with enhanced statistics"
    assert f.compare_benchmarks.__module__ == "_farsk" or f.compare_benchmarks.__module__.endswith("_farsk")


class TestPrintedTable:
    def test_table(self, capfd):
        slow = f.BenchmarkResult.from_times("slow", [1.0, 2.0, 3.0, 4.0, 100.0])
        redirected = io.StringIO()
        with contextlib.redirect_stdout(redirected):
            f.print_comparison_table([ok("base", 2.0), slow, failed("broken", "oops")], baseline_name="base")
        assert redirected.getvalue() == ""
        head = f"{'Benchmark':<15}" + "".join(f" {h:>10}" for h in ("Mean", "P50", "P95", "P99", "Outliers"))
        assert capfd.readouterr().out == "\n".join([
            "", head + f" {'vs Base':>12}", "-" * 82,
            f"{'base':<15}" + "".join(f" {2.0:>9.3f}ms" for _ in range(4)) + f" {0:>10} {'(baseline)':>12}",
            f"{'slow':<15} {22.0:>9.3f}ms {3.0:>9.3f}ms {80.8:>9.3f}ms {96.16:>9.3f}ms {1:>10} {'11.00x slower':>12}",
            f"{'broken':<15} FAILED: oops",
            "", ""])

    def test_no_results(self, capfd):
        f.print_comparison_table([])
        assert capfd.readouterr().out == "No results to compare\n"

    def test_earlier_print_output_comes_first(self, capfd):
        print("first", end="")
        f.print_comparison_table([])
        assert capfd.readouterr().out == "firstNo results to compare\n"

    def test_terminal_controls_are_made_visible(self, capfd):
        f.print_comparison_table([failed("n\x1b]2;title\x07", "e\x1b[H\x1b[2J"), ok("\x1b[32mgreen\x1b[0m", 1.0)])
        out = capfd.readouterr().out
        assert "n\\x1b]2;title\\x07 FAILED: e\\x1b[H\\x1b[2J\n" in out
        assert "\x1b[32mgreen\x1b[0m" in out
        assert f.compare_benchmarks([failed("\x1bc")]).split("\n")[3].startswith("\\x1bc")

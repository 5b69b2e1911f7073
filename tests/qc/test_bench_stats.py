"""Benchmark statistics: the figures against numpy, the small cases worked by hand, odd samples."""
import array
import math

import numpy as np
import pytest

from vorka import _farsk as f


def stats_of(times, **counts):
    return f.BenchmarkResult.from_times("b", times, **counts).stats


PERCENTILES = [("p25_ms", 25), ("median_ms", 50), ("p75_ms", 75), ("p95_ms", 95), ("p99_ms", 99)]


@pytest.mark.parametrize("n", [2, 3, 7, 10, 121, 1000, 20000])
@pytest.mark.parametrize("seed", [1, 2])
def test_figures_match_numpy(n, seed):
    samples = np.random.default_rng(seed).lognormal(0.0, 1.0, n)
    s = stats_of(samples.tolist())
    for attr, p in PERCENTILES:
        assert getattr(s, attr) == pytest.approx(np.percentile(samples, p), rel=1e-12, abs=0), attr
    assert s.stddev_ms == pytest.approx(np.std(samples, ddof=1), rel=1e-12)
    assert s.mean_ms == pytest.approx(np.mean(samples), rel=1e-12)
    assert s.total_ms == pytest.approx(np.sum(samples), rel=1e-12)
    assert (s.min_ms, s.max_ms) == (samples.min(), samples.max())
    assert s.iqr_ms == pytest.approx(np.percentile(samples, 75) - np.percentile(samples, 25), rel=1e-9)
    assert s.std_error_ms == pytest.approx(np.std(samples, ddof=1) / math.sqrt(n), rel=1e-12)
    q1, q3 = np.percentile(samples, [25, 75])
    low, high = q1 - 1.5 * (q3 - q1), q3 + 1.5 * (q3 - q1)
    assert (s.outliers_low, s.outliers_high) == (int((samples < low).sum()), int((samples > high).sum()))
    assert s.outliers == s.outliers_low + s.outliers_high
    assert s.all_times_ms == samples.tolist()


def test_high_percentiles_use_the_float_fraction():
    # 99.9 / 100 is 0.9990000000000001, a hair above 0.999: with 1000 zeros and one huge sample the
    # position lands just past index 999 and picks up a sliver of the last sample.
    samples = [0.0] * 1000 + [1e15]
    x = (99.9 / 100) * 1000
    expected = (x - 999) * 1e15
    assert expected > 0.001
    assert f"P99.9:  {expected:10.3f}ms\n" in stats_of(samples).format()


def test_empty_samples_are_all_zero():
    s = stats_of([])
    for name in ("mean_ms", "min_ms", "max_ms", "median_ms", "p25_ms", "p75_ms", "p95_ms", "p99_ms",
                 "stddev_ms", "ci_lower_ms", "ci_upper_ms", "iqr_ms", "total_ms"):
        assert getattr(s, name) == 0.0, name
    assert s.all_times_ms == [] and s.outliers == 0
    assert s.format_short() == "0.000ms \u00b1 0.000ms (P50=0.000ms, P95=0.000ms, P99.9=0.000ms, Tail=0.00x)"
    assert s.ops_per_second() == 0.0


def test_one_sample():
    s = stats_of([5.0])
    assert (s.mean_ms, s.total_ms, s.min_ms, s.max_ms, s.median_ms, s.p99_ms) == (5.0,) * 6
    assert (s.stddev_ms, s.std_error_ms, s.iqr_ms, s.outliers) == (0.0, 0.0, 0.0, 0)
    assert (s.ci_lower_ms, s.ci_upper_ms) == (5.0, 5.0)
    assert "  [ 0]     5.00-5.00     ms: 100.0% " + "\u2588" * 50 + "\n" in s.format()
    assert "Tail Ratio:    1.00x" in s.format()


def test_two_samples():
    s = stats_of([1.0, 3.0])
    assert (s.median_ms, s.p25_ms, s.p75_ms) == (2.0, 1.5, 2.5)
    assert s.stddev_ms == math.sqrt(2.0) and s.std_error_ms == pytest.approx(1.0, rel=1e-15)
    assert s.ci_lower_ms == pytest.approx(2.0 - 2.57) and s.ci_upper_ms == pytest.approx(2.0 + 2.57)
    text = s.format()
    assert "  [ 0]     1.00-1.20     ms:  50.0% " + "\u2588" * 25 + "\n" in text
    assert "  [ 9]     2.80-3.00     ms:  50.0% " in text


def test_outliers_and_histogram_of_a_skewed_list():
    s = stats_of([1.0, 2.0, 3.0, 4.0, 100.0])
    assert (s.p25_ms, s.p75_ms, s.iqr_ms) == (2.0, 4.0, 2.0)
    assert (s.outliers, s.outliers_low, s.outliers_high) == (1, 0, 1)
    text = s.format()
    assert "  [ 0]     1.00-10.90    ms:  80.0% " + "\u2588" * 40 + "\n" in text
    assert "  [ 9]    90.10-100.00   ms:  20.0% " + "\u2588" * 10 + "\n" in text
    assert "  [ 1]    10.90-20.80    ms:   0.0% \u2588\n" in text  # an empty bucket still draws one block


@pytest.mark.parametrize("samples,counts", [
    ([2.0, 2.0, 2.0], [100.0]),
    ([0.0, 1.0, 10.0], [100 / 3, 100 / 3, 0, 0, 0, 0, 0, 0, 0, 100 / 3]),  # 1.0 sits on an edge: upper bucket
    ([0.0] * 3 + [4.0], [75.0] + [0.0] * 8 + [25.0]),
])
def test_histogram_buckets(samples, counts):
    lines = [l for l in stats_of(samples).format().splitlines() if l.startswith("  [")]
    shares = [float(l.split("ms:")[1].split("%")[0]) for l in lines]
    assert shares == [round(c, 1) for c in counts]


@pytest.mark.parametrize("n,t", [(10, 2.57), (11, 2.23), (20, 2.23), (21, 2.09), (30, 2.09), (31, 2.04),
                                 (60, 2.04), (61, 2.0), (120, 2.0), (121, 1.96)])
def test_confidence_interval_t_values(n, t):
    s = stats_of([float(i % 2) for i in range(n)])
    assert (s.ci_upper_ms - s.mean_ms) / s.std_error_ms == pytest.approx(t, rel=1e-12)


def test_tail_ratio_with_a_tiny_median():
    assert "Tail Ratio:    1.00x" in stats_of([0.0, 0.0, 0.0, 50.0]).format()


def test_detailed_text_of_a_failed_result():
    text = f.BenchmarkResult.failure("x", "e").stats.format()
    assert "Distribution Histogram:\n\nIQR:" in text
    assert text.endswith("Ops/s:         0.0\nRuns:   0 (0x0)")
    assert "Mean:        0.000ms \u00b1 0.000ms (95% CI: 0.000-0.000ms)\n" in text


def test_detailed_text_layout():
    text = stats_of([1.0, 3.0], iterations=4, rounds=5).format()
    assert text.splitlines()[:9] == [
        "Mean:        2.000ms \u00b1 1.000ms (95% CI: -0.570-4.570ms)",
        "Min:         1.000ms",
        "Max:         3.000ms",
        "Stddev:      1.414ms",
        "Median:      2.000ms",
        "P25:         1.500ms  P75: 2.500ms  P95: 2.900ms  P99: 2.980ms",
        "P99.9:       2.998ms",
        "P99.99:      3.000ms",
        "Tail Ratio:    1.49x (p99/p50)",
    ]
    assert text.endswith("IQR:         1.000ms  Outliers: 0 (0 low, 0 high)\nOps/s:       500.0\nRuns:   20 (4x5)")
    assert not text.endswith("\n")


@pytest.mark.parametrize("share,blocks", [(3, 1), (4, 2), (100, 50)])
def test_bar_length(share, blocks):
    # share % of 100 samples at 0.0, the rest at 10.0: bucket 0 holds exactly that share.
    samples = [0.0] * share + [10.0] * (100 - share)
    first = next(l for l in stats_of(samples).format().splitlines() if l.startswith("  [ 0]"))
    assert first.endswith("% " + "\u2588" * blocks)


def test_counts_are_recorded_not_used():
    s = stats_of([float(i) for i in range(10)], iterations=7, rounds=2, warmup=3)
    assert (s.iterations, s.rounds, s.warmup, s.total_runs) == (7, 2, 3, 14)
    assert len(s.all_times_ms) == 10 and s.mean_ms == 4.5


def test_total_runs_saturates_instead_of_wrapping():
    s = stats_of([1.0], iterations=2**32 - 1, rounds=2**32 - 1)
    assert s.total_runs == 2**32 - 1


def test_ops_per_second():
    assert stats_of([2.0]).ops_per_second() == 500.0


def test_repr_and_short_form():
    s = stats_of([1.0, 2.0, 3.0, 4.0, 100.0])
    assert repr(s) == "BenchmarkStats(mean=22.000ms \u00b1 43.618ms, P50=3.000ms, P95=80.800ms, outliers=1)"
    assert s.format_short() == "22.000ms \u00b1 43.618ms (P50=3.000ms, P95=80.800ms, P99.9=99.616ms, Tail=32.05x)"


class TestOddSamples:
    """NaN and infinite samples: no crash, no hang; min and max skip NaN."""

    @pytest.mark.parametrize("samples", [
        [math.nan], [math.nan] * 1000, [math.inf, -math.inf], [math.nan, 1.0, 2.0], [1e308, -1e308, 1e308],
        [math.inf] * 3, [-0.0, 0.0, -0.0], [5e-324, -5e-324] * 600,
        [math.nan if i % 7 == 0 else (math.inf if i % 11 == 0 else float(i)) for i in range(5000)],
    ])
    def test_every_rendering_completes(self, samples):
        r = f.BenchmarkResult.from_times("odd", samples)
        s = r.stats
        assert s.format() and s.format_short() and repr(s) and r.format()
        group = f.BenchmarkReportGroup("g")
        group.add_result(r)
        report = f.BenchmarkReport("t")
        report.add_group(group)
        for text in (report.to_console(), report.to_markdown(), report.to_html(), report.to_json(),
                     report.to_yaml()):
            assert text
        numbers = [x for x in samples if not math.isnan(x)]
        assert s.min_ms == (min(numbers) if numbers else math.inf)
        assert s.max_ms == (max(numbers) if numbers else -math.inf)

    @pytest.mark.parametrize("odd", [[math.nan, math.nan], [math.inf, -math.inf], [math.nan, math.inf]])
    def test_non_finite_samples_are_left_out_of_the_distribution(self, odd):
        finite = [3.0, 1.0, 2.0, 5.0, 4.0]
        s, plain = stats_of(odd[:1] + finite + odd[1:]), stats_of(finite)
        for name in ("median_ms", "p25_ms", "p75_ms", "p95_ms", "p99_ms", "iqr_ms", "outliers"):
            assert getattr(s, name) == getattr(plain, name), name
        text = s.format()
        assert text.split("Distribution Histogram:")[1].split("IQR")[0] == \
            plain.format().split("Distribution Histogram:")[1].split("IQR")[0]
        assert "Left out: 2 non-finite samples" in text
        assert "Left out" not in plain.format()

    def test_only_non_finite_samples_have_no_distribution(self):
        s = stats_of([math.nan, math.inf])
        assert math.isnan(s.median_ms) and math.isnan(s.p99_ms)
        assert "Left out: 2 non-finite samples" in s.format()

    def test_infinite_values_print_as_text(self):
        text = stats_of([math.inf]).format()
        assert "Mean:          infms" in text and "Ops/s:         0.0" in text


class TestSampleInput:
    @pytest.mark.parametrize("times", [
        (2, 4), [2, 4.0], np.array([2.0, 4.0]), array.array("d", [2.0, 4.0]), np.array([2, 4], dtype=np.int32),
        range(2, 5, 2), np.array([[2.0], [4.0]])[:, 0],
    ], ids=["tuple-ints", "list", "ndarray", "array", "int-ndarray", "range", "strided"])
    def test_sequences_of_numbers(self, times):
        assert stats_of(times).all_times_ms == [2.0, 4.0]

    def test_objects_with_float(self):
        class Num:
            def __float__(self):
                return 1.5
        assert stats_of([Num(), 2.5]).mean_ms == 2.0

    @pytest.mark.parametrize("times,message", [
        ("12", "argument 'times_ms'"),
        ([1.0, "x"], "argument 'times_ms': must be real number, not str"),
        ({1.0, 2.0}, "argument 'times_ms'"),
        (None, "argument 'times_ms'"),
    ])
    def test_refused(self, times, message):
        with pytest.raises(TypeError, match=message):
            f.BenchmarkResult.from_times("x", times)

    def test_a_list_emptied_during_conversion(self):
        samples = []

        class Shrinker:
            def __float__(self):
                samples.clear()
                return 1.0
        samples.extend([Shrinker(), 2.0, 3.0])
        assert stats_of(samples).all_times_ms == [1.0]

    @pytest.mark.parametrize("kw", [{"iterations": -1}, {"rounds": 2**32}, {"warmup": -5}])
    def test_counts_out_of_range(self, kw):
        with pytest.raises(OverflowError):
            f.BenchmarkResult.from_times("x", [1.0], **kw)


def test_no_constructor():
    with pytest.raises(TypeError, match="No constructor defined for BenchmarkStats"):
        f.BenchmarkStats()


def test_each_read_is_a_new_object_with_the_same_figures():
    r = f.BenchmarkResult.from_times("x", [1.0, 2.0, 3.0])
    a, b = r.stats, r.stats
    assert a is not b
    assert (a.mean_ms, a.all_times_ms, a.format()) == (b.mean_ms, b.all_times_ms, b.format())
    times = a.all_times_ms
    times.append(99.0)
    assert r.stats.all_times_ms == [1.0, 2.0, 3.0]

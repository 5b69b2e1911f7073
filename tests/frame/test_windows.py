# tests/frame/test_windows.py: Rolling, Expanding and Ewm: builders, text forms, errors and the
# statistics (bit for bit against a per-window reference, within a tolerance against pandas).
import math
import random
import struct

import pytest

from vorka import _frame as F

pd = pytest.importorskip("pandas")
np = pytest.importorskip("numpy")

NAN = float("nan")


def bits(values):
    # Floats compare by their bits (-0.0 is not 0.0); every NaN is one value; None stays None.
    return [None if v is None else "nan" if math.isnan(v) else struct.pack("<d", v) for v in values]


def reading(v):
    if v is None or isinstance(v, str):
        return NAN
    return float(v)


def reference(values, stat, window=None, min_periods=1):
    """Each window on its own, in row order from -0.0 (window None: expanding)."""
    x = [reading(v) for v in values]
    out = []
    for i in range(len(x)):
        start = 0 if window is None else max(0, i - window + 1)
        vals = [v for v in x[start : i + 1] if not math.isnan(v)]
        if window == 0:
            vals = []
        k = len(vals)
        if k < min_periods:
            out.append(None)
            continue
        s = -0.0
        for v in vals:
            s += v
        if stat == "sum":
            out.append(s)
        elif stat == "mean":
            out.append(s / k if k else NAN)
        elif stat == "min":
            m = math.inf
            for v in vals:
                if v < m:
                    m = v
            out.append(m if k else NAN)  # an empty window has no extreme
        elif stat == "max":
            m = -math.inf
            for v in vals:
                if v > m:
                    m = v
            out.append(m if k else NAN)
        else:
            if k <= 1:
                r = NAN
            else:
                mean = s / k
                q = -0.0
                for v in vals:
                    q += (v - mean) * (v - mean)
                r = q / (k - 1)
            out.append(math.sqrt(r) if stat == "std" else r)
    return out


STATS = ["sum", "mean", "min", "max", "var", "std"]


def random_values(seed, n):
    rng = random.Random(seed)
    pool = [None, NAN, True, False, 0.0, -0.0, 1e300, -1e300]
    out = []
    for _ in range(n):
        r = rng.random()
        if r < 0.15:
            out.append(rng.choice(pool))
        elif r < 0.5:
            out.append(rng.randint(-50, 50))
        else:
            out.append(rng.uniform(-1e6, 1e6) * 10 ** rng.randint(-8, 8))
    return out


class TestBuilders:
    def test_text_forms(self):
        s = F.Series([1, 2, 3])
        r = s.rolling(3)
        assert repr(r) == str(r) == "Rolling(window=3, min_periods=3)"
        assert repr(r.min_periods(1)) == "Rolling(window=3, min_periods=1)"
        assert repr(r) == "Rolling(window=3, min_periods=3)"
        assert repr(s.expanding()) == repr(s.expanding().min_periods()) == "Expanding(min_periods=1)"
        assert repr(s.expanding().min_periods(4)) == "Expanding(min_periods=4)"

    @pytest.mark.parametrize(
        "kwargs, text",
        [
            ({"span": 10}, "Ewm(span=10)"),
            ({"alpha": 1}, "Ewm(alpha=1)"),
            ({"halflife": 1e-7}, "Ewm(halflife=0.0000001)"),
            ({"span": float("inf")}, "Ewm(span=inf)"),
            ({"alpha": 1e-7}, "Ewm(alpha=0.0000001)"),
            ({"halflife": 2.5}, "Ewm(halflife=2.5)"),
            ({"span": 1e21}, "Ewm(span=1000000000000000000000)"),
            ({"alpha": np.float64(0.25)}, "Ewm(alpha=0.25)"),
        ],
    )
    def test_ewm_text(self, kwargs, text):
        assert repr(F.Series([1]).ewm(**kwargs)) == text

    def test_ewm_builders_keep_the_receiver(self):
        e = F.Series([1, 2, 3]).ewm(alpha=0.5)
        assert e.adjust_flag(False).mean().tolist() == [1.0, 1.5, 2.25]
        assert e.min_periods(2).mean().tolist() == [None, 1.6666666666666667, 2.4285714285714284]
        assert e.mean().tolist() == [1.0, 1.6666666666666667, 2.4285714285714284]
        assert e.adjust_flag(np.bool_(False)).mean().tolist() == [1.0, 1.5, 2.25]

    @pytest.mark.parametrize(
        "call, exc, text",
        [
            (lambda s: s.rolling(-1), OverflowError, None),
            (lambda s: s.rolling(2**64), OverflowError, None),
            (lambda s: s.rolling(2.5), TypeError, "argument 'window'"),
            (lambda s: s.rolling("3"), TypeError, "argument 'window'"),
            (lambda s: s.rolling(3).min_periods(-1), OverflowError, None),
            (lambda s: s.rolling(3).min_periods(), TypeError, None),
            (lambda s: s.expanding().min_periods(None), TypeError, "argument 'min_periods'"),
            (lambda s: s.ewm(span=3).min_periods(), TypeError, None),
            (lambda s: s.ewm(), ValueError, "must specify one of: span, alpha, halflife"),
            (lambda s: s.ewm(span=None, alpha=None, halflife=None), ValueError, "must specify one of"),
            (lambda s: s.ewm(span="x", alpha="y"), TypeError, "argument 'span'"),
            (lambda s: s.ewm(alpha=0.5, span=10), ValueError, "comass, span, halflife, and alpha are mutually exclusive"),
            (lambda s: s.ewm(span=3, halflife=2), ValueError, "comass, span, halflife, and alpha are mutually exclusive"),
            (lambda s: s.ewm(0.5, 0.5, 0.5), ValueError, "comass, span, halflife, and alpha are mutually exclusive"),
            (lambda s: s.ewm(alpha=0.5, halflife=-1), ValueError, "comass, span, halflife, and alpha are mutually exclusive"),
            (lambda s: s.ewm(alpha="y"), TypeError, "argument 'alpha'"),
            (lambda s: s.ewm(halflife=[1]), TypeError, "argument 'halflife'"),
            (lambda s: s.ewm(span=3).adjust_flag(1), TypeError, "argument 'adjust'"),
            (lambda s: s.expanding().sum(1), TypeError, None),
        ],
    )
    def test_argument_errors(self, call, exc, text):
        with pytest.raises(exc) as e:
            call(F.Series([1, 2]))
        if text:
            assert text in str(e.value)

    @pytest.mark.parametrize("name", ["Rolling", "Expanding", "Ewm"])
    def test_no_constructor(self, name):
        with pytest.raises(TypeError, match=f"No constructor defined for {name}"):
            getattr(F, name)()

    def test_accepted_odd_parameters(self):
        s = F.Series([1.0, 2.0])
        s.rolling(0)
        s.ewm(span=1), s.ewm(halflife=1e-300), s.ewm(alpha=5e-324)
        s.rolling(2).min_periods(0)

    @pytest.mark.parametrize(
        "kwargs, message",
        [
            ({"span": 0.5}, "span must satisfy: span >= 1"),
            ({"span": 0}, "span must satisfy: span >= 1"),
            ({"span": -3}, "span must satisfy: span >= 1"),
            ({"span": NAN}, "span must satisfy: span >= 1"),
            ({"halflife": 0}, "halflife must satisfy: halflife > 0"),
            ({"halflife": -1}, "halflife must satisfy: halflife > 0"),
            ({"halflife": NAN}, "halflife must satisfy: halflife > 0"),
        ],
    )
    def test_ewm_parameters_out_of_range(self, kwargs, message):
        # pandas refuses them alike; used as passed they gave a factor outside (0, 1].
        with pytest.raises(ValueError) as e:
            F.Series([1.0, 2.0, 3.0]).ewm(**kwargs)
        assert str(e.value) == message
        if not math.isnan(next(iter(kwargs.values()))):  # pandas lets NaN through
            with pytest.raises(ValueError):
                pd.Series([1.0, 2.0, 3.0]).ewm(**kwargs)

    def test_snapshot_is_private(self):
        s = F.Series([1, 2, 3], name="a")
        w = s.rolling(2)
        s.name = "b"
        assert w.mean().name == "a"

    def test_docstrings(self):
        assert F.Series.rolling.__doc__.splitlines()[0] == "Rolling window (already existing, expose via binding)."
        assert F.Series.rolling.__text_signature__ == "($self, window)"
        assert F.Series.ewm.__text_signature__ == "($self, span=None, alpha=None, halflife=None)"
        assert F.Expanding.min_periods.__text_signature__ == "($self, min_periods=1)"
        assert F.Rolling.std.__doc__.splitlines()[0] == "Rolling standard deviation."
        assert F.Expanding.var.__doc__.splitlines()[0] == "Expanding variance."
        assert F.Ewm.std.__doc__.splitlines()[0] == "EWM standard deviation."
        assert F.Ewm.__doc__.splitlines()[0] == "Python wrapper for EWM (exponentially weighted moving) operations."


class TestRollingExpanding:
    @pytest.mark.parametrize(
        "values, make, stat, expected",
        [
            ([1, 2, 3, 4], lambda s: s.rolling(2), "sum", [None, 3.0, 5.0, 7.0]),
            ([1, 2, 3, 4], lambda s: s.expanding(), "sum", [1.0, 3.0, 6.0, 10.0]),
            ([1, None, 3, 4, 5], lambda s: s.rolling(3), "mean", [None, None, None, None, 4.0]),
            ([1, None, 3, 4, 5], lambda s: s.rolling(3).min_periods(2), "mean", [None, None, 2.0, 3.5, 4.0]),
            (["a", 1], lambda s: s.expanding(), "max", [None, 1.0]),  # min and max read a text as missing
            (["a", None, "b"], lambda s: s.expanding().min_periods(0), "sum", [-0.0, -0.0, -0.0]),  # texts only
            ([True, False, True], lambda s: s.expanding(), "mean", [1.0, 0.5, 0.6666666666666666]),
            ([5], lambda s: s.expanding(), "var", [NAN]),
            ([5], lambda s: s.expanding(), "std", [NAN]),
            ([5], lambda s: s.expanding().min_periods(2), "var", [None]),
            ([None, None], lambda s: s.expanding().min_periods(0), "sum", [-0.0, -0.0]),
            ([None, None], lambda s: s.expanding().min_periods(0), "mean", [NAN, NAN]),
            ([None, None], lambda s: s.expanding().min_periods(0), "min", [NAN, NAN]),
            ([None, None], lambda s: s.expanding().min_periods(0), "max", [NAN, NAN]),
            ([None, 2, None], lambda s: s.rolling(1).min_periods(0), "min", [NAN, 2.0, NAN]),
            ([None, 2, None], lambda s: s.rolling(1).min_periods(0), "max", [NAN, 2.0, NAN]),
            ([None, None], lambda s: s.expanding().min_periods(0), "std", [NAN, NAN]),
            ([1, 2, 3], lambda s: s.expanding(), "var", [NAN, 0.5, 1.0]),
            ([1, 2, 3], lambda s: s.expanding(), "std", [NAN, 0.7071067811865476, 1.0]),
            ([1.0, NAN, 3.0], lambda s: s.expanding(), "max", [1.0, 1.0, 3.0]),
            # Of -0.0 and 0.0 the first in the window wins, in both directions.
            ([0.0, -0.0, 5.0], lambda s: s.rolling(2), "min", [None, 0.0, -0.0]),
            ([-0.0, 0.0, -5.0], lambda s: s.rolling(2), "max", [None, -0.0, 0.0]),
            ([-0.0, 0.0], lambda s: s.expanding(), "max", [-0.0, -0.0]),
            # A window longer than the series is every prefix.
            ([1, 2, 3], lambda s: s.rolling(10).min_periods(1), "sum", [1.0, 3.0, 6.0]),
            ([1, 2, 3], lambda s: s.rolling(2**64 - 1).min_periods(2), "var", [None, 0.5, 1.0]),
            ([1, 2, 3], lambda s: s.rolling(2**64 - 1), "max", [None, None, None]),
            # An empty window: the empty results under min_periods 0, Null otherwise.
            ([1, 2], lambda s: s.rolling(0), "sum", [-0.0, -0.0]),
            ([1, 2], lambda s: s.rolling(0), "min", [NAN, NAN]),
            ([1, 2], lambda s: s.rolling(0), "max", [NAN, NAN]),
            ([1, 2], lambda s: s.rolling(0), "var", [NAN, NAN]),
            ([1, 2], lambda s: s.rolling(0).min_periods(1), "mean", [None, None]),
            ([], lambda s: s.rolling(3), "mean", []),
            ([], lambda s: s.expanding(), "var", []),
        ],
    )
    def test_cases(self, values, make, stat, expected):
        got = getattr(make(F.Series(values)), stat)().tolist()
        assert bits(got) == bits(expected)

    @pytest.mark.parametrize("seed", range(4))
    @pytest.mark.parametrize("window", [None, 0, 1, 2, 3, 7, 300, 2000])
    def test_bits_of_each_window(self, seed, window):
        n = 700 if window is None else 1100  # more than one block of lanes
        values = random_values(seed, n)
        s = F.Series(values)
        for min_periods in (0, 1, 3):
            w = s.expanding() if window is None else s.rolling(window)
            w = w.min_periods(min_periods)
            for stat in STATS:
                got = getattr(w, stat)().tolist()
                want = reference(values, stat, window, min_periods)
                assert bits(got) == bits(want), (stat, min_periods)

    @pytest.mark.parametrize("make", [lambda s: s.rolling(2), lambda s: s.expanding(), lambda s: s.ewm(span=3)])
    @pytest.mark.parametrize("stat", ["sum", "mean", "var", "std"])
    def test_a_text_among_numbers_is_refused(self, make, stat):
        # As the Series refuses it; min and max read the text as missing.
        window = make(F.Series([1.0, "t", 3.0]))
        if not hasattr(window, stat):
            return
        with pytest.raises(ValueError) as e:
            getattr(window, stat)()
        assert str(e.value) == "type mismatch: cannot convert to f64"

    def test_result_labels_and_name(self):
        df = F.DataFrame({"x": [3.0, 1.0, 2.0]}).sort_values("x")
        s = df["x"]
        s.name = "x"
        r = s.rolling(1).sum()
        assert r.name == "x"
        assert r.sort_values().tolist() == [1.0, 2.0, 3.0]
        e = s.expanding().sum()
        assert e.name is None
        assert repr(e) == "Series(name=None, len=3)"

    def test_results_are_floats(self):
        got = F.Series([1, 2, 3]).rolling(2).max().tolist()
        assert [type(v) for v in got] == [type(None), float, float]

    @pytest.mark.parametrize("stat", STATS)
    # min_periods 0 with windows of one or two rows: a tenth of them hold no value (NaN in pandas).
    @pytest.mark.parametrize("window, min_periods", [(None, 1), (None, 5), (5, 5), (5, 2), (50, 10), (1, 0), (2, 0)])
    def test_pandas(self, stat, window, min_periods):
        rng = np.random.default_rng(3)
        x = rng.standard_normal(600) * 100
        x[rng.random(600) < 0.1] = np.nan
        values = [None if math.isnan(v) else float(v) for v in x]
        p = pd.Series(x)
        if window is None:
            ours = F.Series(values).expanding().min_periods(min_periods)
            theirs = p.expanding(min_periods=min_periods)
        else:
            ours = F.Series(values).rolling(window).min_periods(min_periods)
            theirs = p.rolling(window, min_periods=min_periods)
        got = np.array([np.nan if v is None else v for v in getattr(ours, stat)().tolist()])
        want = getattr(theirs, stat)().to_numpy()
        np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-9, equal_nan=True)

    @pytest.mark.parametrize("stat", ["sum", "mean", "min", "max"])
    def test_pandas_exact_on_small_ints(self, stat):
        values = [3, -1, 4, 1, -5, 9, 2, 6]
        for window in (1, 2, 3):
            got = getattr(F.Series(values).rolling(window), stat)().tolist()
            want = getattr(pd.Series(values, dtype=float).rolling(window), stat)().tolist()
            assert [None if isinstance(v, float) and math.isnan(v) else v for v in want] == got

    def test_expanding_var_ends_on_interrupt(self):
        # A pending signal ends the long loop with the handler's exception.
        import signal

        def handler(signum, frame):
            raise KeyboardInterrupt

        window = F.Series([float(i) for i in range(400_000)]).expanding()  # minutes of work
        old = signal.signal(signal.SIGALRM, handler)
        try:
            signal.setitimer(signal.ITIMER_REAL, 0.2)
            with pytest.raises(KeyboardInterrupt):
                window.var()
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, old)


class TestEwm:
    @pytest.mark.parametrize(
        "values, make, stat, expected",
        [
            ([1, 2, 3], lambda s: s.ewm(alpha=0.5), "mean", [1.0, 1.6666666666666667, 2.4285714285714284]),
            ([1, 2, 3], lambda s: s.ewm(span=3), "mean", [1.0, 1.6666666666666667, 2.4285714285714284]),
            ([1, 2, 3], lambda s: s.ewm(halflife=1), "mean", [1.0, 1.6666666666666667, 2.4285714285714284]),
            ([1, 2, 3], lambda s: s.ewm(alpha=0.5).adjust_flag(False), "mean", [1.0, 1.5, 2.25]),
            # pandas' values (bias=False; a missing row decays the weights and carries the mean).
            ([1, 2, 3], lambda s: s.ewm(alpha=0.5), "var", [NAN, 0.5, 0.9285714285714284]),
            ([1, 2, 3], lambda s: s.ewm(alpha=0.5), "std", [NAN, 0.7071067811865476, 0.9636241116594314]),
            ([1, 2, 3], lambda s: s.ewm(alpha=0.5).adjust_flag(False), "var", [NAN, 0.5, 1.1]),
            ([1, 2, 3, 4], lambda s: s.ewm(alpha=0.5).min_periods(3), "var",
             [None, None, 0.9285714285714284, 1.385714285714286]),
            ([1, None, 3], lambda s: s.ewm(alpha=0.5), "mean", [1.0, 1.0, 2.6]),
            ([1, 2, 3], lambda s: s.ewm(alpha=1), "var", [NAN, NAN, NAN]),
            ([1, 2, 3], lambda s: s.ewm(alpha=1), "std", [NAN, NAN, NAN]),
            ([1, 2, 3], lambda s: s.ewm(alpha=1), "mean", [1.0, 2.0, 3.0]),
            ([], lambda s: s.ewm(span=2), "std", []),
        ],
    )
    def test_cases(self, values, make, stat, expected):
        assert bits(getattr(make(F.Series(values)), stat)().tolist()) == bits(expected)

    def test_results_have_range_labels_and_no_name(self):
        df = F.DataFrame({"x": [2.0, 1.0]}).sort_values("x")
        s = df["x"]
        for stat in ("mean", "var", "std"):
            r = getattr(s.ewm(alpha=0.5), stat)()
            assert r.name is None and len(r) == 2

    @pytest.mark.parametrize("adjust", [True, False])
    @pytest.mark.parametrize("kwargs", [{"alpha": 0.1}, {"span": 7}, {"halflife": 2.5}])
    def test_mean_against_pandas(self, adjust, kwargs):
        rng = np.random.default_rng(5)
        x = rng.standard_normal(500)
        got = F.Series(x.tolist()).ewm(**kwargs).adjust_flag(adjust).mean().tolist()
        want = pd.Series(x).ewm(adjust=adjust, **kwargs).mean().to_numpy()
        np.testing.assert_allclose(got, want, rtol=1e-12)


class TestEwmAsPandas:
    """ewm var and std are pandas' default (bias=False); a missing row decays the weights and
    carries the mean (ignore_na=False)."""

    def test_spread_of_the_issue_series(self):
        s = F.Series([1.0, 2, 3, 4, 10]).ewm(span=3)
        var, std = s.var().tolist(), s.std().tolist()
        want = pd.Series([1.0, 2, 3, 4, 10]).ewm(span=3)
        np.testing.assert_allclose(var, want.var().to_numpy(), rtol=1e-14)
        np.testing.assert_allclose(std, want.std().to_numpy(), rtol=1e-14)
        assert math.isnan(var[0]) and math.isnan(std[0])  # one value: the correction is undefined
        assert var[1] == 0.5  # bias=True would give 0.2222

    def test_mean_carries_across_a_missing_row(self):
        got = F.Series([-8.76, 8.95, None, 5.48]).ewm(span=3).mean().tolist()
        want = pd.Series([-8.76, 8.95, None, 5.48]).ewm(span=3).mean().tolist()
        assert got[2] == got[1] and got == pytest.approx(want, rel=1e-15)

    @pytest.mark.parametrize("adjust", [True, False])
    @pytest.mark.parametrize("stat", ["mean", "var", "std"])
    @pytest.mark.parametrize("kwargs", [{"alpha": 0.3}, {"span": 4}, {"halflife": 1.5}])
    def test_with_missing_values_against_pandas(self, kwargs, stat, adjust):
        rng = np.random.default_rng(11)
        x = rng.standard_normal(300)
        x[rng.random(300) < 0.15] = np.nan
        values = [None if i % 7 == 0 and math.isnan(v) else float(v) for i, v in enumerate(x)]
        values[:3] = [None, NAN, None]  # missing before the first value: Null there
        got = getattr(F.Series(values).ewm(**kwargs).adjust_flag(adjust), stat)().tolist()
        want = getattr(pd.Series(values, dtype=float).ewm(adjust=adjust, **kwargs), stat)().to_numpy()
        assert got[:3] == [None, None, None]
        np.testing.assert_allclose([NAN if v is None else v for v in got], want, rtol=1e-13)

    def test_min_periods(self):
        values = [1.0, None, 2.0, 5.0, None, 4.0]
        got = F.Series(values).ewm(alpha=0.5).min_periods(3).var().tolist()
        want = pd.Series(values, dtype=float).ewm(alpha=0.5, min_periods=3).var().tolist()
        assert got[:3] == [None] * 3 and got[3:] == pytest.approx(want[3:], rel=1e-14)

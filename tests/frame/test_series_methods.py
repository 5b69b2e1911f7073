# tests/frame/test_series_methods.py: Series statistics and cleaning methods, with pandas as the
# oracle where the two agree.
import math
import struct

import pytest

from vorka import _frame as F

pd = pytest.importorskip("pandas")
np = pytest.importorskip("numpy")

NAN = float("nan")


def same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return (math.isnan(a) and math.isnan(b)) or struct.pack("<d", a) == struct.pack("<d", b)
    return type(a) is type(b) and a == b


class TestNumbers:
    @pytest.mark.parametrize(
        "values, method, expected",
        [
            ([1.0, 2, 3, 4], "sum", 10.0),
            ([1, 2, 3, 4], "mean", 2.5),
            ([1, 2, 3, 4], "var", 1.6666666666666667),
            ([1, 2, 3, 4], "std", 1.2909944487358056),
            ([1, 2, 3, 4], "median", 2.5),
            ([3, 1, 2], "median", 2.0),
            ([True, False, True], "sum", 2.0),
            ([True, False, True], "mean", 0.6666666666666666),
            ([], "sum", -0.0),
            ([-0.0], "sum", -0.0),
            ([0.0], "sum", 0.0),
            ([1.0, NAN], "sum", 1.0),
            ([1.0, NAN], "median", 1.0),
            ([1.0, NAN, 2.0], "var", 0.5),
            # -0.0 sorts below 0.0: the median of an even count adds the two.
            ([0.0, -0.0], "median", 0.0),
            ([-0.0, -0.0, 0.0], "median", -0.0),
            ([-math.inf, 1.0, math.inf], "median", 1.0),
            ([2**53 + 1, 0.0], "sum", 9007199254740992.0),
        ],
    )
    def test_values(self, values, method, expected):
        got = getattr(F.Series(values), method)()
        assert type(got) is float
        assert same(got, expected)

    @pytest.mark.parametrize(
        "values, method, message",
        [
            ([], "mean", "invalid operation: mean of empty series"),
            ([], "median", "invalid operation: median of empty series"),
            ([], "min", "invalid operation: min of empty series"),
            # The type check comes before the count.
            (["a"], "var", "type mismatch: cannot convert to f64"),
            (["a", 1], "mean", "type mismatch: cannot convert to f64"),
            ([1, 2, "x"], "std", "type mismatch: cannot convert to f64"),
        ],
    )
    def test_errors(self, values, method, message):
        with pytest.raises(ValueError) as e:
            getattr(F.Series(values), method)()
        assert str(e.value) == message

    @pytest.mark.parametrize("values", [[], [1], [5.0], [None], [None, 2.5, NAN]])
    @pytest.mark.parametrize("method", ["var", "std"])
    def test_spread_of_fewer_than_two_values_is_nan(self, values, method):
        # As pandas gives, and as arrays and groups give.
        assert math.isnan(getattr(F.Series(values), method)())
        assert math.isnan(getattr(pd.Series(values, dtype=float), method)())

    @pytest.mark.parametrize("method", ["sum", "mean", "var", "std", "median"])
    @pytest.mark.parametrize("n", [1, 2, 7, 1000, 1001])
    def test_pandas(self, method, n):
        rng = np.random.default_rng(n)
        x = rng.standard_normal(n) * 1e3
        if n < 2 and method in ("var", "std"):
            return
        got = getattr(F.Series(x.tolist()), method)()
        want = getattr(pd.Series(x), method)()
        assert got == pytest.approx(want, rel=1e-10, abs=1e-9)

    def test_numpy_scalars(self):
        s = F.Series([np.int64(3), np.float32(0.5), np.bool_(True)])
        assert s.tolist() == [3, 0.5, True]
        assert s.sum() == 4.5


class TestExtremes:
    @pytest.mark.parametrize(
        "values, lo, hi",
        [
            ([1, 1.0], 1, 1.0),  # min keeps the first of equal cells, max the last
            ([1.0, 1], 1.0, 1),
            ([1, 2.0, "a"], 1, "a"),
            ([None, 3, None, -2], -2, 3),
            ([True, 0], True, 0),
            (["b", "a", "ab"], "a", "b"),
            ([1.0, NAN], 1.0, 1.0),
            ([-0.0, 0.0], -0.0, 0.0),
        ],
    )
    def test_min_max(self, values, lo, hi):
        s = F.Series(values)
        assert same(s.min(), lo) and same(s.max(), hi)


class TestCells:
    def test_counts_and_masks(self):
        s = F.Series([1, None, NAN, "x", None])
        assert s.count() == 2  # NaN and Null are both missing, as pandas counts
        assert s.isna() == [False, True, True, False, True]
        assert F.Series([]).count() == 0
        assert F.Series([]).tolist() == F.Series([]).isna() == F.Series([]).unique() == []

    @pytest.mark.parametrize(
        "values, expected",
        [
            (["b", "a", "b", None, None], ["b", "a", None]),
            ([1, 1.0], [1]),  # one key, as pandas and the engine's joins see it
            ([1.0, 1], [1.0]),
            ([True, 1], [True, 1]),
            ([0.0, -0.0], [0.0, -0.0]),
            ([0.0, None, -0.0, "x"], [0.0, None, -0.0, "x"]),  # distinct values, unlike group keys
            ([NAN, NAN], [NAN]),
            (["1", 1], ["1", 1]),
            # The word the distinct-value table keeps for its empty slots is a value like any other.
            ([0x7FF4DEAD0000BEEF, 1, 0x7FF4DEAD0000BEEF], [0x7FF4DEAD0000BEEF, 1]),
            ([struct.unpack("<d", struct.pack("<Q", 0x7FF4DEAD0000BEEF))[0]] * 2 + [2.0],
             [struct.unpack("<d", struct.pack("<Q", 0x7FF4DEAD0000BEEF))[0], 2.0]),
        ],
    )
    def test_unique(self, values, expected):
        got = F.Series(values).unique()
        assert len(got) == len(expected) and all(same(a, b) for a, b in zip(got, expected))

    @pytest.mark.parametrize("kind", ["int", "float", "text"])
    def test_unique_order_matches_pandas(self, kind):
        rng = np.random.default_rng(1)
        x = rng.integers(-500, 500, 20000)  # the distinct-value table grows several times
        values = {"int": x.tolist(), "float": (x * 0.25).tolist(), "text": [f"t{v}" for v in x]}[kind]
        assert F.Series(values).unique() == pd.Series(values).unique().tolist()

    def test_dropna_keeps_labels_and_name(self):
        s = F.Series([3, None, 1], name="v")
        d = s.dropna()
        assert d.tolist() == [3, 1] and d.name == "v"
        # Labels [0, 2]: a second dropna on the sorted result keeps them through.
        assert d.sort_values().tolist() == [1, 3]

    @pytest.mark.parametrize(
        "ascending, cells",
        [(True, [None, 1, 3]), (False, [3, 1, None])],
    )
    def test_sort_values(self, ascending, cells):
        s = F.Series([3, None, 1], name="v")
        r = s.sort_values(ascending=ascending)
        assert r.tolist() == cells and r.name == "v"
        assert s.tolist() == [3, None, 1]

    def test_sort_values_is_stable_both_ways(self):
        s = F.Series([1, 1.0, 0, True, "a", 1])
        assert [type(v) for v in s.sort_values().tolist()] == [bool, int, int, float, int, str]
        assert [type(v) for v in s.sort_values(ascending=False).tolist()] == [str, int, float, int, int, bool]

    @pytest.mark.parametrize("na_position, ascending", [("first", True), ("last", False)])
    def test_sort_values_against_pandas(self, na_position, ascending):
        rng = np.random.default_rng(2)
        x = rng.integers(0, 20, 300).astype(float)
        x[rng.random(300) < 0.1] = np.nan
        values = [None if math.isnan(v) else v for v in x]
        got = F.Series(values).sort_values(ascending=ascending).tolist()
        want = pd.Series(x).sort_values(kind="stable", ascending=ascending, na_position=na_position).tolist()
        assert got == [None if math.isnan(v) else v for v in want]

    def test_isna_against_pandas(self):
        values = [1, None, "a", None, 2.5]
        assert F.Series(values).isna() == pd.Series(values).isna().tolist()

    @pytest.mark.parametrize(
        "fill, expected",
        [(0, [0, 2.5]), (None, [None, 2.5]), ("z", ["z", 2.5]), (np.int32(4), [4, 2.5]), (True, [True, 2.5])],
    )
    def test_fillna(self, fill, expected):
        s = F.Series([None, 2.5], name="n")
        got = s.fillna(fill)
        assert [type(v) for v in got.tolist()] == [type(v) for v in expected]
        assert got.tolist() == expected and got.name == "n"
        assert s.tolist() == [None, 2.5]

    @pytest.mark.parametrize("fill", [[1], {}, object(), 10**400, "\ud800"])
    def test_fillna_refuses(self, fill):
        with pytest.raises(ValueError, match=f"^Unsupported value type {type(fill).__name__}$"):
            F.Series([None]).fillna(fill)

    @pytest.mark.parametrize("bad", [1, "yes", None])
    def test_sort_values_wants_a_bool(self, bad):
        with pytest.raises(TypeError, match="argument 'ascending'"):
            F.Series([1]).sort_values(ascending=bad)

    def test_method_table_order(self):
        names = [k for k in F.Series.__dict__ if not k.startswith("_") and callable(getattr(F.Series, k))]
        assert names == ["tolist", "sum", "mean", "min", "max", "std", "var", "median", "count", "unique",
                         "sort_values", "fillna", "dropna", "isna", "expanding", "ewm", "rolling"]

    def test_receiver_of_another_class(self):
        with pytest.raises(TypeError):
            F.Series.sum(F.DataFrame({}))

    def test_huge_range_is_memory_error(self):
        with pytest.raises(MemoryError):
            F.Series(range(10**18))


class TestWholeColumnsAsGroups:
    """A Series statistic of a long Int or Float column (read in vector passes, on several threads
    past 2^22 rows) is the same value, bit for bit, as the one group of the same rows reduced row
    by row."""

    @staticmethod
    def column(kind, n, rng):
        if kind == "ints":
            return [rng.randint(-10**6, 10**6) for _ in range(n)]
        if kind == "wide ints":  # partial sums past 2^53 and past 64 bits on the way
            return [rng.choice([2**62, -(2**62), 2**63 - 1, -(2**63), rng.randint(-2**40, 2**40)]) for _ in range(n)]
        if kind == "ints with nulls":
            return [None if rng.random() < 0.1 else rng.randint(-50, 50) for _ in range(n)]
        if kind == "floats":
            return [rng.uniform(-1e6, 1e6) for _ in range(n)]
        if kind == "floats with nan":
            return [NAN if rng.random() < 0.1 else rng.uniform(-5, 5) for _ in range(n)]
        if kind == "floats with nulls":
            return [None if rng.random() < 0.1 else rng.uniform(-5, 5) for _ in range(n)]
        return [rng.choice([0.0, -0.0]) for _ in range(n)]  # "signed zeros"

    @pytest.mark.parametrize("kind, n", [
        *((kind, n) for n in (1, 15, 1000, 600_000)
          for kind in ("ints", "wide ints", "ints with nulls", "floats", "floats with nan", "floats with nulls",
                       "signed zeros")),
        ("wide ints", (1 << 22) + 5),  # on several threads
        ("floats with nan", (1 << 22) + 5),
    ])
    def test_bits(self, kind, n):
        import random

        values = self.column(kind, n, random.Random(f"{kind} {n}"))
        s = F.Series(values)
        g = F.DataFrame({"k": [0] * n, "v": values}).groupby("k")
        for stat in ("sum", "mean", "min", "max", "count"):
            outcomes = []
            for call in (lambda: getattr(s, stat)(), lambda: getattr(g, stat)().to_dict()["v"][0]):
                try:
                    v = call()
                    outcomes.append((type(v).__name__, struct.pack("<d", v) if isinstance(v, float) else v))
                except OverflowError as e:
                    outcomes.append(str(e))
            assert outcomes[0] == outcomes[1], (kind, n, stat)

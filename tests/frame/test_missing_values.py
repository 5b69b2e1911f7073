# tests/frame/test_missing_values.py: one rule for missing values in every reduction: NaN and
# Null (a None, a blank field of a numeric CSV column) are left out of the Series statistics,
# describe, group-by, pivot tables and windows alike; pandas, which has NaN for both, as the oracle.
import math
import random

import pandas as pd
import pytest

from vorka import _frame as F

NAN = math.nan

# One group's values each; every one holds a value besides its missing ones, or NaN only.
GROUPS = {
    "nan between": [2.0, NAN, 1.0],
    "nan first": [NAN, 3.0, -1.5],
    "nan last": [4.0, 0.5, NAN],
    "nan only": [NAN, NAN],
    "null": [10.5, None, 4.0],
    "null and nan": [None, 5.0, NAN, 1.0],
    "ints and a null": [1, None, 3],
    "ints and a nan": [2, NAN, 7],
    "null and nan only": [None, NAN],
    "one value": [None, 6.0, NAN],
}
REDUCTIONS = ["sum", "mean", "min", "max", "count"]


def pandas_values(values):
    return [NAN if v is None else v for v in values]


def same(got, want):
    if isinstance(want, float) and math.isnan(want):
        return isinstance(got, float) and math.isnan(got)
    return got == pytest.approx(want, rel=1e-12, abs=1e-9)


def same_lists(got, want):
    return len(got) == len(want) and all(
        (g is None and w is None) or (g is not None and w is not None and same(g, w)) for g, w in zip(got, want))


def long_frame(groups):
    keys = [name for name, values in groups.items() for _ in values]
    values = [v for vs in groups.values() for v in vs]
    return keys, values


class TestGroupBy:
    @pytest.mark.parametrize("reduction", REDUCTIONS)
    def test_against_pandas(self, reduction):
        keys, values = long_frame(GROUPS)
        got = getattr(F.DataFrame({"k": keys, "v": values}).groupby("k"), reduction)().to_dict()
        want = getattr(pd.DataFrame({"k": keys, "v": pandas_values(values)}).groupby("k")["v"], reduction)()
        assert got["k"] == sorted(GROUPS)
        for key, value in zip(got["k"], got["v"]):
            assert same(value, want[key]), (reduction, key, value, want[key])

    def test_issue_frame(self):
        df = F.DataFrame({"k": ["a"] * 3, "v": [2.0, NAN, 1.0]})
        g = df.groupby("k")
        got = {r: getattr(g, r)().to_dict()["v"] for r in REDUCTIONS}
        assert got == {"sum": [3.0], "mean": [1.5], "min": [1.0], "max": [2.0], "count": [2]}
        assert df["v"].sum() == 3.0

    def test_first_and_last_leave_nan_out(self):
        g = F.DataFrame({"k": [1, 1, 1], "v": [NAN, 2.0, NAN]}).groupby("k")
        assert g.first().to_dict()["v"] == [2.0] == g.last().to_dict()["v"]

    def test_nan_only_group_as_a_series_of_nan(self):
        s = F.Series([NAN, NAN])
        g = F.DataFrame({"k": [1, 1], "v": [NAN, NAN]}).groupby("k")
        for reduction in REDUCTIONS:
            got, want = getattr(g, reduction)().to_dict()["v"][0], getattr(s, reduction)()
            assert same(got, want) and math.copysign(1, got) == math.copysign(1, want), reduction

    def test_nulls_only_group(self):
        g = F.DataFrame({"k": [1, 1, 2], "v": [None, None, 1.5]}).groupby("k")
        got = {r: getattr(g, r)().to_dict()["v"] for r in REDUCTIONS}
        assert got == {"sum": [-0.0, 1.5], "mean": [None, 1.5], "min": [None, 1.5], "max": [None, 1.5],
                       "count": [0, 1]}

    @pytest.mark.parametrize("reduction", ["min", "max"])
    def test_extremes_keep_the_column_type(self, reduction):
        got = getattr(F.DataFrame({"k": [1, 1, 2], "v": [3, None, 5]}).groupby("k"), reduction)().to_dict()
        assert got["v"] == [3, 5] and all(type(v) is int for v in got["v"])

    def test_text_values_keep_their_rules(self):
        # Texts are compared and counted; a group of texts and no number sums to Null.
        g = F.DataFrame({"k": [1, 1, 1], "v": ["b", None, "a"]}).groupby("k")
        assert (g.min().to_dict()["v"], g.max().to_dict()["v"], g.count().to_dict()["v"]) == (["a"], ["b"], [2])
        assert g.sum().to_dict()["v"] == [None]

    def test_many_groups_against_pandas(self):
        # Past the one-thread sizes: 2^18 rows, a tenth NaN and a tenth Null, in 1,000 groups.
        n = 1 << 18
        rng = random.Random(3)
        keys = [rng.randrange(1000) for _ in range(n)]
        values = [rng.choice([None, NAN] + [rng.uniform(-500, 500)] * 8) for _ in range(n)]
        ours = F.DataFrame({"k": keys, "v": values}).groupby("k")
        theirs = pd.DataFrame({"k": keys, "v": pandas_values(values)}).groupby("k")["v"]
        for reduction in REDUCTIONS:
            got = getattr(ours, reduction)().to_dict()["v"]
            want = getattr(theirs, reduction)().tolist()
            assert all(same(g, w) for g, w in zip(got, want)) and len(got) == len(want), reduction


class TestPivotTable:
    @pytest.mark.parametrize("aggfunc", REDUCTIONS)
    def test_against_pandas(self, aggfunc):
        keys, values = long_frame(GROUPS)
        columns = [i % 2 for i in range(len(keys))]
        got = F.DataFrame({"i": keys, "c": columns, "v": values}).pivot_table("v", "i", "c", aggfunc).to_dict()
        pdf = pd.DataFrame({"i": keys, "c": columns, "v": pandas_values(values)})
        want = pdf.groupby(["i", "c"])["v"].agg(aggfunc)
        nulls_only = {(k, c) for k, c in want.index
                      if all(v is None for v, kk, cc in zip(values, keys, columns) if (kk, cc) == (k, c))}
        for c in (0, 1):
            for row, key in enumerate(got["i"]):
                cell = got[str(c)][row]
                if (key, c) not in want.index:
                    assert cell is None  # no row falls in the cell
                elif (key, c) in nulls_only and aggfunc not in ("sum", "count"):
                    assert cell is None  # Nulls only: Null, where pandas has NaN for both
                else:
                    assert same(cell, float(want[(key, c)])), (aggfunc, key, c, cell)

    @pytest.mark.parametrize("aggfunc", ["min", "max", "mean"])
    def test_nan_only_cell_is_nan(self, aggfunc):
        out = F.DataFrame({"i": [1, 1], "c": [1, 1], "v": [NAN, NAN]}).pivot_table("v", "i", "c", aggfunc)
        assert math.isnan(out.to_dict()["1"][0])

    def test_issue_frame(self):
        df = F.DataFrame({"i": ["a"] * 3, "c": ["x"] * 3, "v": [2.0, NAN, 1.0]})
        got = {r: df.pivot_table("v", "i", "c", r).to_dict()["x"] for r in REDUCTIONS}
        assert got == {"sum": [3.0], "mean": [1.5], "min": [1.0], "max": [2.0], "count": [2.0]}


class TestSeries:
    @pytest.mark.parametrize("stat", ["sum", "mean", "median", "var", "std", "min", "max", "count"])
    @pytest.mark.parametrize("name", sorted(GROUPS))
    def test_against_pandas(self, name, stat):
        values = GROUPS[name]
        got = getattr(F.Series(values), stat)()
        want = getattr(pd.Series(pandas_values(values), dtype=float), stat)()
        assert same(got, float(want)), (got, want)

    def test_ints_with_a_null_sum_exactly(self):
        got = F.Series([2**62, None, 2**62 - 1, -5]).sum()
        assert got == 2**63 - 6 and type(got) is int

    @pytest.mark.parametrize("stat", ["sum", "mean", "median", "var", "std"])
    def test_a_text_is_still_refused(self, stat):
        with pytest.raises(ValueError, match="^type mismatch: cannot convert to f64$"):
            getattr(F.Series([1.0, None, "x"]), stat)()

    @pytest.mark.parametrize("stat", ["mean", "median", "min", "max", "var", "std"])
    def test_nothing_left_is_nan(self, stat):
        assert math.isnan(getattr(F.Series([None, NAN, None]), stat)())


CSV = "region,amount\nN,10.5\nS,\nE,4\n"


class TestBlankCsvField:
    @pytest.fixture
    def frames(self, tmp_path):
        path = tmp_path / "sales.csv"
        path.write_text(CSV)
        return F.read_csv_file(str(path)), pd.read_csv(path)

    def test_statistics(self, frames):
        ours, theirs = frames
        for stat in ("sum", "mean", "median", "var", "std", "min", "max", "count"):
            assert same(getattr(ours["amount"], stat)(), float(getattr(theirs["amount"], stat)())), stat
        assert (ours["amount"].sum(), ours["amount"].mean(), ours["amount"].count()) == (14.5, 7.25, 2)

    def test_describe(self, frames):
        ours, theirs = frames
        assert ours.describe() == {
            "region": {},  # a text column has no statistics
            "amount": {"count": 2.0, "sum": 14.5, "mean": 7.25, "min": 4.0, "max": 10.5},
        }
        d = theirs["amount"].describe()
        got = ours.describe()["amount"]
        assert (got["count"], got["mean"], got["min"], got["max"]) == (d["count"], d["mean"], d["min"], d["max"])

    def test_group_by_and_pivot(self, frames):
        ours, _ = frames
        assert ours.groupby("region").sum().to_dict() == {"region": ["E", "N", "S"], "amount": [4.0, 10.5, -0.0]}
        assert ours.groupby("region").count().to_dict()["amount"] == [1, 1, 0]
        assert ours.pivot_table("amount", "region", "region", "mean").to_dict()["S"] == [None, None, None]


class TestDescribe:
    def test_against_pandas(self):
        data = {"f": [1.5, None, NAN, -2.0, 7.25], "i": [4, None, 9, None, -3], "b": [True, None, False, True, None]}
        got = F.DataFrame(data).describe()
        for name, values in data.items():
            s = pd.Series(pandas_values([float(v) if v is not None else None for v in values]), dtype=float)
            want = {"count": float(s.count()), "sum": s.sum(), "mean": s.mean(), "min": s.min(), "max": s.max()}
            assert got[name] == pytest.approx(want), name

    def test_nulls_only(self):
        got = F.DataFrame({"n": [None, None]}).describe()["n"]
        assert list(got) == ["count", "sum", "mean"] and got["count"] == 0.0 and math.isnan(got["mean"])


class TestWindows:
    @pytest.mark.parametrize("make", [lambda s: s.rolling(2), lambda s: s.rolling(3).min_periods(1),
                                      lambda s: s.expanding()])
    @pytest.mark.parametrize("stat", ["sum", "mean", "min", "max", "var", "std"])
    def test_null_is_nan(self, make, stat):
        values = [1.0, None, 3.0, NAN, 2.5, 4.0, None]
        with_null = getattr(make(F.Series(values)), stat)().tolist()
        with_nan = getattr(make(F.Series(pandas_values(values))), stat)().tolist()
        assert same_lists(with_null, with_nan)


# ---- One table through every entry point that reduces a column ----
#
# The same columns go through Series, describe, group-by, pivot_table, rolling, expanding and
# ewm, against pandas on the same values (a Null is NaN there, a Bool 0.0 or 1.0). The rules a
# sibling might keep apart: NaN and Null left out; a text among numbers refused by the number
# reductions (sum, mean, median, var, std) with the Series' error wherever they run; a Float
# result never OverflowError for large Ints; first and last the first and last value.
# Deliberate differences from pandas, each checked below as ours:
# - a sum used as an Int (Series, group-by) past 64 bits is OverflowError, where pandas wraps;
# - pandas refuses a text among numbers with its own errors (or sums texts); ours is ValueError
#   "type mismatch: cannot convert to f64" for the number reductions, and min, max, count, first
#   and last keep taking such a column as they do (windows read its text as missing);
# - a missing result is Null or NaN (pandas has NaN for both).
LARGE = 1765900000000000000
TABLE_KEYS = ["a", "b", "a", "b", "a", "b"]
TABLE_CELLS = [0, 0, 1, 1, 0, 1]  # pivot grid columns: (a,0) rows 0 4, (a,1) 2, (b,0) 1, (b,1) 3 5
TABLE_COLUMNS = {
    "int": [3, 1, 4, 1, 5, 9],
    "float with nan": [2.5, NAN, -1.0, 4.0, NAN, 0.5],
    "null": [1.5, None, 2.0, None, 3.0, -4.0],
    "bool": [True, False, True, None, True, False],
    "text cell": [1, "x", 3, 4, 2, 6],
    "large ints": [LARGE + i for i in range(6)],
}
NUMBER_REDUCTIONS = {"sum", "mean", "median", "var", "std"}
TEXT_REFUSED = "type mismatch: cannot convert to f64"


def oracle_values(values):
    """The column as pandas holds it: Null as NaN, a Bool as 0.0 or 1.0, the text as NaN."""
    if all(type(v) is int for v in values):
        return pd.Series(values, dtype="int64")
    return pd.Series([NAN if v is None or isinstance(v, str) else float(v) for v in values], dtype=float)


def missing(v):
    return v is None or (isinstance(v, float) and math.isnan(v))


def same_cell(got, want):
    if isinstance(got, bool):
        got = float(got)  # pandas holds the Bools as 0.0 and 1.0
    if missing(want):
        return missing(got)  # pandas has NaN for Null and NaN alike
    return not missing(got) and same(got, float(want) if isinstance(want, (bool, float)) else want)


def refused(call):
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == TEXT_REFUSED


TABLE_IDS = sorted(TABLE_COLUMNS)


class TestEveryEntryPoint:
    @pytest.mark.parametrize("stat", ["sum", "mean", "median", "var", "std", "min", "max", "count"])
    @pytest.mark.parametrize("name", TABLE_IDS)
    def test_series(self, name, stat):
        values = TABLE_COLUMNS[name]
        call = lambda: getattr(F.Series(values), stat)()  # noqa: E731
        if name == "text cell":
            if stat in NUMBER_REDUCTIONS:
                return refused(call)
            if stat == "count":
                assert call() == 6
            return
        if name == "large ints" and stat == "sum":
            with pytest.raises(OverflowError, match="^sum of Int values does not fit in 64 bits$"):
                call()  # an Int result past 64 bits (pandas wraps)
            return
        want = getattr(oracle_values(values), stat)()
        assert same_cell(call(), want), (name, stat)

    @pytest.mark.parametrize("name", TABLE_IDS)
    def test_describe(self, name):
        values = TABLE_COLUMNS[name]
        call = lambda: F.DataFrame({"v": values}).describe()["v"]  # noqa: E731
        if name == "text cell":
            return refused(call)
        got, s = call(), oracle_values(values)
        exact = sum(v for v in values if not missing(v))  # Ints exactly, Floats in row order
        want = {"count": s.count(), "sum": float(exact),
                "mean": s.mean(), "min": s.min(), "max": s.max()}
        assert set(got) == set(want)
        for key in want:
            assert type(got[key]) is float and same_cell(got[key], want[key]), (name, key)

    @pytest.mark.parametrize("agg", ["sum", "mean", "min", "max", "count", "first", "last"])
    @pytest.mark.parametrize("name", TABLE_IDS)
    def test_group_by(self, name, agg):
        values = TABLE_COLUMNS[name]
        call = lambda: getattr(F.DataFrame({"k": TABLE_KEYS, "v": values}).groupby("k"), agg)().to_dict()  # noqa: E731
        if name == "text cell":
            if agg in NUMBER_REDUCTIONS:
                return refused(call)
            got = call()["v"]
            if agg == "count":
                assert got == [3, 3]
            if agg in ("first", "last"):
                assert got == ([1, "x"] if agg == "first" else [2, 6])  # the text is a value to take
            return
        got = call()
        want = getattr(pd.DataFrame({"k": TABLE_KEYS, "v": oracle_values(values)}).groupby("k")["v"], agg)()
        assert got["k"] == ["a", "b"]
        for key, cell in zip(got["k"], got["v"]):
            assert same_cell(cell, want[key]), (name, agg, key, cell, want[key])
            if name in ("int", "large ints") and agg in ("sum", "min", "max", "first", "last"):
                assert type(cell) is int and cell == want[key]  # exact Ints

    @pytest.mark.parametrize("agg", ["sum", "mean", "min", "max", "count", "first", "last"])
    @pytest.mark.parametrize("name", TABLE_IDS)
    def test_pivot(self, name, agg):
        values = TABLE_COLUMNS[name]
        frame = F.DataFrame({"i": TABLE_KEYS, "c": TABLE_CELLS, "v": values})
        call = lambda: frame.pivot_table("v", "i", "c", agg).to_dict()  # noqa: E731
        if name == "text cell":
            if agg in NUMBER_REDUCTIONS:
                return refused(call)
            assert call()["i"] == ["a", "b"]
            return
        got = call()
        want = pd.DataFrame({"i": TABLE_KEYS, "c": TABLE_CELLS, "v": oracle_values(values)}).groupby(["i", "c"])["v"].agg(agg)
        for c in (0, 1):
            for row, key in enumerate(got["i"]):
                cell = got[str(c)][row]
                assert cell is None or type(cell) is float  # every cell a Float (sum: never OverflowError)
                assert same_cell(cell, want[(key, c)]), (name, agg, key, c, cell)

    WINDOWS = {
        "rolling": (lambda s: s.rolling(3), lambda s: s.rolling(3)),
        "rolling one": (lambda s: s.rolling(2).min_periods(1), lambda s: s.rolling(2, min_periods=1)),
        "expanding": (lambda s: s.expanding(), lambda s: s.expanding()),
        "ewm": (lambda s: s.ewm(span=3), lambda s: s.ewm(span=3)),
    }

    @pytest.mark.parametrize("stat", ["sum", "mean", "min", "max", "var", "std"])
    @pytest.mark.parametrize("window", sorted(WINDOWS))
    @pytest.mark.parametrize("name", TABLE_IDS)
    def test_windows(self, name, window, stat):
        if window == "ewm" and stat not in ("mean", "var", "std"):
            return
        ours, theirs = self.WINDOWS[window]
        values = TABLE_COLUMNS[name]
        call = lambda: getattr(ours(F.Series(values)), stat)().tolist()  # noqa: E731
        if name == "text cell" and stat in NUMBER_REDUCTIONS:
            return refused(call)
        got = call()
        want = getattr(theirs(oracle_values(values).astype(float)), stat)().tolist()
        assert len(got) == len(want)
        assert all(same_cell(g, w) for g, w in zip(got, want)), (name, window, stat, got, want)


class TestCleaningSeesNan:
    """isna, dropna and fillna take NaN as missing, as every reduction does (and pandas)."""

    @pytest.mark.parametrize("values", [[NAN, None, 1.0], [1, None, 3], [NAN, "x", None, 2], ["a", None], [NAN]])
    def test_series(self, values):
        s, p = F.Series(values), pd.Series(values, dtype=object)
        assert s.isna() == p.isna().tolist()
        assert s.count() + sum(s.isna()) == len(values)
        assert s.dropna().tolist() == p.dropna().tolist()
        assert s.fillna(0.5).tolist() == p.fillna(0.5).tolist()

    def test_a_float_fill_keeps_a_float_column(self):
        got = F.Series([NAN, None, 1.0]).fillna(2.0)
        assert got.tolist() == [2.0, 2.0, 1.0] and got.sum() == 5.0

    def test_frame(self):
        data = {"a": [NAN, 1.0, 2.0, 3.0], "b": [1, None, 3, 4], "c": ["x", "y", None, "z"]}
        ours, theirs = F.DataFrame(data), pd.DataFrame(data)
        assert ours.dropna().to_dict() == theirs.dropna().to_dict("list")
        assert ours.fillna(0.0).to_dict() == {"a": [0.0, 1.0, 2.0, 3.0], "b": [1, 0.0, 3, 4], "c": ["x", "y", 0.0, "z"]}


class TestFirstAndLast:
    """First and last are the first and last value, Null and NaN left out, in group-by and pivot."""

    @pytest.mark.parametrize("values", [[None, 1.0, 2.0], [NAN, 1.0, 2.0], [1.0, 2.0, NAN], [None, NAN, 3.0, None],
                                        [1, None, 2], ["a", None, "b", None]])
    @pytest.mark.parametrize("agg", ["first", "last"])
    def test_against_pandas(self, values, agg):
        frame = {"k": ["g"] * len(values), "c": ["x"] * len(values), "v": values}
        want = getattr(pd.DataFrame(frame).groupby("k")["v"], agg)().tolist()
        assert getattr(F.DataFrame(frame).groupby("k"), agg)().to_dict()["v"] == want
        pivot = F.DataFrame(frame).pivot_table("v", "k", "c", agg).to_dict()["x"]
        assert pivot == ([None] if isinstance(want[0], str) else [float(want[0])])  # a text is no pivot number

    @pytest.mark.parametrize("agg", ["first", "last"])
    def test_none_left_as_today(self, agg):
        g = F.DataFrame({"k": [1, 1, 2, 2], "v": [None, None, NAN, NAN]}).groupby("k")
        got = getattr(g, agg)().to_dict()["v"]
        assert got[0] is None and math.isnan(got[1])
        pivot = F.DataFrame({"k": [1, 1, 2, 2], "c": [0] * 4, "v": [None, None, NAN, NAN]}).pivot_table("v", "k", "c", agg)
        cells = pivot.to_dict()["0"]
        assert cells[0] is None and math.isnan(cells[1])

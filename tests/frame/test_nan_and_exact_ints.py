# tests/frame/test_nan_and_exact_ints.py: a Series leaves NaN out of its statistics, as pandas
# does; Ints are summed exactly and never rounded to Floats on the way in; the ewm alpha, the
# join key and the Series repr as a pandas user writes and reads them.
import math

import pytest

from vorka import _frame as F

pd = pytest.importorskip("pandas")

NAN = float("nan")


def same(a, b):
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a):
        return math.isnan(b)
    return a == b


class TestSeriesSkipsNan:
    @pytest.mark.parametrize("values", [
        [3, NAN, 1, 2],
        [NAN, 3, 1, 2],
        [3, 1, 2, NAN],
        [3.0, NAN, 1.0, 2.0],
        [NAN, 2.5, NAN, -1.0, 7.0],
        [True, NAN, False],
        [NAN, NAN],
        [NAN],
    ])
    @pytest.mark.parametrize("method", ["min", "max", "median", "sum", "mean", "var", "std"])
    def test_as_pandas(self, values, method):
        got = getattr(F.Series(values), method)()
        want = getattr(pd.Series(values, dtype=float), method)()
        if method == "sum" and not any(v == v for v in values):
            want = -0.0  # nothing to add: the sum of no values, as an empty series gives
        assert same(float(got), float(want)), (values, method, got, want)

    def test_describe_leaves_nan_out(self):
        got = F.DataFrame({"v": [3.0, NAN, 1.0, 2.0]}).describe()["v"]
        want = pd.Series([3.0, NAN, 1.0, 2.0])
        assert got == {"count": want.count(), "sum": want.sum(), "mean": want.mean(), "min": want.min(),
                       "max": want.max()}


class TestExactIntSums:
    def test_series_sum_is_an_int(self):
        got = F.Series([2**53, 1]).sum()
        assert type(got) is int and got == 2**53 + 1 == int(pd.Series([2**53, 1]).sum())

    def test_group_sums_are_ints(self):
        df = F.DataFrame({"k": ["a", "a", "b", "b"], "v": [2**53, 1, -(2**62), -(2**62)]})
        got = df.groupby(["k"]).sum().to_dict()
        want = pd.DataFrame(df.to_dict()).groupby("k").sum()["v"].tolist()
        assert got == {"k": ["a", "b"], "v": want} and got["v"] == [2**53 + 1, -(2**63)]
        assert all(type(v) is int for v in got["v"])

    def test_only_all_int_groups_are_ints(self):
        df = F.DataFrame({"k": ["a", "b", "b", "c"], "v": [2**53 + 1, 1, 0.5, None]})
        got = df.groupby(["k"]).sum().to_dict()["v"]
        assert got == [2**53 + 1, 1.5, -0.0] and [type(v) for v in got] == [int, float, float]

    @pytest.mark.parametrize("values", [[2**62, 2**62], [-(2**63), -1], [2**63 - 1, 1]])
    def test_past_64_bits_is_overflow(self, values):
        for call in (lambda: F.Series(values).sum(),
                     lambda: F.DataFrame({"k": [1] * len(values), "v": values}).groupby(["k"]).sum()):
            with pytest.raises(OverflowError) as e:
                call()
            assert str(e.value) == "sum of Int values does not fit in 64 bits"

    def test_a_detour_past_64_bits_that_comes_back_is_exact(self):
        values = [2**63 - 1, 2**63 - 1, -(2**63), -(2**63) + 5]
        assert F.Series(values).sum() == sum(values) == 3
        assert F.DataFrame({"k": [0] * 4, "v": values}).groupby(["k"]).sum().to_dict()["v"] == [3]


class TestIntsBeyond64Bits:
    @pytest.mark.parametrize("value", [2**63, -(2**63) - 1, 2**70, -(2**70), 10**400])
    @pytest.mark.parametrize("make, where", [
        (lambda v: F.DataFrame({"a": [1, v]}), " in column 'a'"),
        (lambda v: F.Series([v]), ""),
        (lambda v: F.Series([1, None]).fillna(v), ""),
    ])
    def test_refused(self, make, where, value):
        with pytest.raises(ValueError) as e:
            make(value)
        assert str(e.value) == "Unsupported value type int" + where

    def test_index_objects_beyond_64_bits_too(self):
        np = pytest.importorskip("numpy")
        with pytest.raises(ValueError, match="^Unsupported value type uint64$"):
            F.Series([np.uint64(2**64 - 1)])
        assert F.Series([np.uint64(2**63 - 1)]).tolist() == [2**63 - 1]


class TestEwmAlpha:
    @pytest.mark.parametrize("alpha", [0, -0.5, 1.5, 5, NAN, math.inf, -math.inf, 1 + 2**-52])
    def test_outside_zero_to_one_is_refused(self, alpha):
        with pytest.raises(ValueError) as e:
            F.Series([1.0, 2.0, 3.0]).ewm(alpha=alpha)
        assert str(e.value) == "alpha must satisfy: 0 < alpha <= 1"
        if alpha == alpha:
            with pytest.raises(ValueError, match="alpha must satisfy: 0 < alpha <= 1"):
                pd.Series([1.0, 2.0, 3.0]).ewm(alpha=alpha)

    @pytest.mark.parametrize("alpha", [1, 0.5, 1e-9])
    def test_inside_as_pandas(self, alpha):
        got = F.Series([1.0, 2.0, 4.0]).ewm(alpha=alpha).mean().tolist()
        assert got == pytest.approx(pd.Series([1.0, 2.0, 4.0]).ewm(alpha=alpha).mean().tolist())


class TestJoinOnOneName:
    @pytest.mark.parametrize("method", ["join", "merge"])
    def test_a_str_names_one_key(self, method):
        left = F.DataFrame({"product_id": [1, 2, 3], "q": [5, 6, 7]})
        right = F.DataFrame({"product_id": [3, 1], "name": ["c", "a"]})
        got = getattr(left, method)(right, on="product_id").to_dict()
        assert got == getattr(left, method)(right, ["product_id"]).to_dict()
        want = pd.DataFrame(left.to_dict()).merge(pd.DataFrame(right.to_dict()), on="product_id")
        assert list(got.values()) == list(want.to_dict("list").values())  # right's column is "name_right"


class TestOneColumnByName:
    """Every method that takes column names takes one name as a str, as a list of that name."""

    FRAME = {"k": [2, 1, 2], "v": [1.0, 2.0, 3.0], "w_1": [1, 2, 3], "w_2": [4, 5, 6]}

    @pytest.mark.parametrize("call, name", [
        (lambda f, names: f.groupby(names).sum(), "k"),
        (lambda f, names: f.select(names), "v"),
        (lambda f, names: f.stack(names), "v"),
        (lambda f, names: F.stack(f, names), "v"),
        (lambda f, names: f.wide_to_long(names, "k", "n"), "w"),
    ], ids=["groupby", "select", "stack", "stack function", "wide_to_long"])
    def test_a_str_is_one_name(self, call, name):
        f = F.DataFrame(self.FRAME)
        assert call(f, name).to_dict() == call(f, [name]).to_dict()


class TestSeriesRepr:
    @pytest.mark.parametrize("name", ["a", "it's", 'say "hi"', "tab\there", "é", None])
    def test_name_as_python_writes_it(self, name):
        assert repr(F.Series([1, 2], name=name)) == f"Series(name={name!r}, len=2)"


class TestLargeIntsGiveFloats:
    """A reduction whose result is a Float never raises for the size of its Int inputs."""

    VALUES = [1765900000000000000 + i for i in range(6)]  # epoch nanoseconds: their sum passes 64 bits

    def test_describe(self):
        got = F.DataFrame({"ts": self.VALUES}).describe()["ts"]
        want = pd.DataFrame({"ts": self.VALUES}).describe()["ts"]
        assert got["sum"] == float(sum(self.VALUES)) and got["count"] == 6.0
        assert got["mean"] == pytest.approx(want["mean"], rel=1e-15)
        assert (got["min"], got["max"]) == (float(want["min"]), float(want["max"]))

    @pytest.mark.parametrize("aggfunc", ["sum", "mean"])
    def test_pivot_cell(self, aggfunc):
        frame = {"i": [1] * 6, "c": ["x"] * 6, "v": self.VALUES}
        got = F.DataFrame(frame).pivot_table("v", "i", "c", aggfunc).to_dict()["x"]
        want = float(sum(self.VALUES)) if aggfunc == "sum" else pd.DataFrame(frame).groupby("i")["v"].mean().iloc[0]
        assert got == [pytest.approx(want, rel=1e-15)] and type(got[0]) is float

    @pytest.mark.parametrize("stat", ["mean", "var", "std", "median"])
    def test_series_and_group_floats(self, stat):
        want = getattr(pd.Series(self.VALUES), stat)()
        assert getattr(F.Series(self.VALUES), stat)() == pytest.approx(want, rel=1e-15, abs=1e-9)
        if stat == "mean":
            got = F.DataFrame({"k": [0] * 6, "v": self.VALUES}).groupby("k").mean().to_dict()["v"]
            assert got == [pytest.approx(want, rel=1e-15)]

    def test_an_int_result_still_overflows(self):
        for call in (lambda: F.Series(self.VALUES).sum(),
                     lambda: F.DataFrame({"k": [0] * 6, "v": self.VALUES}).groupby("k").sum()):
            with pytest.raises(OverflowError, match="^sum of Int values does not fit in 64 bits$"):
                call()

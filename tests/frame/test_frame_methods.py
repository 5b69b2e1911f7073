# tests/frame/test_frame_methods.py: DataFrame head, tail, select, drop_column, dropna, fillna and
# describe, and the class's method table; pandas as the oracle where the two agree.
import math

import pytest

from vorka import _frame as F

pd = pytest.importorskip("pandas")
np = pytest.importorskip("numpy")


@pytest.fixture
def table():
    return {"a": [1, None, 3, 4], "b": ["x", "y", None, "w"], "c": [0.5, 1.5, 2.5, None]}


def as_lists(df):
    return {k: [None if (isinstance(v, float) and math.isnan(v)) or v is pd.NA else v for v in col]
            for k, col in df.to_dict("list").items()}


class TestCuts:
    @pytest.mark.parametrize(
        "call, theirs",
        [
            (lambda d: d.head(), lambda p: p.head()),
            (lambda d: d.head(2), lambda p: p.head(2)),
            (lambda d: d.head(0), lambda p: p.head(0)),
            (lambda d: d.head(n=10), lambda p: p.head(10)),
            (lambda d: d.tail(2), lambda p: p.tail(2)),
            (lambda d: d.tail(0), lambda p: p.tail(0)),
            (lambda d: d.tail(99), lambda p: p.tail(99)),
            (lambda d: d.select(["c", "a"]), lambda p: p[["c", "a"]]),
            (lambda d: d.drop_column("b"), lambda p: p.drop(columns=["b"])),
        ],
    )
    def test_against_pandas(self, table, call, theirs):
        got = call(F.DataFrame(table))
        want = theirs(pd.DataFrame(table, dtype=object))
        assert got.columns == list(want.columns)
        assert got.to_dict() == as_lists(want)
        assert got.shape == want.shape

    def test_duplicate_names(self):
        df = F.DataFrame({"a": [1, 2], "b": [3, 4]})
        twice = df.select(["a", "a"])
        assert twice.columns == ["a", "a"]
        three = twice.select(["a", "a", "a"])  # "a" is the first column of that name each time
        assert three.shape == (2, 3)
        # drop_column removes the first of two columns of one name only.
        wide = F.DataFrame({"a": [1], "b": [2]}).select(["a", "b", "a"])
        assert wide.drop_column("a").columns == ["b", "a"]

    def test_many_columns_by_name_first_wins(self):
        # Lookups by name are hashed: with 20,000 columns and repeated names every lookup still
        # finds the first column of its name.
        names = [f"c{i}" for i in range(20_000)]
        df = F.DataFrame({n: [i] for i, n in enumerate(names)})
        twice = df.select(names + names[::-1])
        assert twice.select(names[:3] + ["c19999"]).to_dict() == {"c0": [0], "c1": [1], "c2": [2], "c19999": [19999]}
        assert twice.to_dict() == df.to_dict()
        assert df.groupby(names[:2]).sum().columns == names
        with pytest.raises(ValueError, match="^column not found: c20000$"):
            df.select(names + ["c20000"])

    def test_empty_results(self):
        df = F.DataFrame({"a": [1, 2, 3, 4]})
        assert df.select([]).shape == (0, 0)
        assert df.drop_column("a").shape == (4, 0)
        assert F.DataFrame({}).head().shape == (0, 0)
        assert df.head(0).shape == (0, 1)

    @pytest.mark.parametrize(
        "call, exc, text",
        [
            (lambda d: d.head(-1), OverflowError, None),
            (lambda d: d.tail(-1), OverflowError, None),
            (lambda d: d.head("2"), TypeError, "argument 'n'"),
            (lambda d: d.select([1]), TypeError, "argument 'columns'"),
            (lambda d: d.select(None), TypeError, "argument 'columns'"),
            (lambda d: d.select(["a", "zz"]), ValueError, "column not found: zz"),
            (lambda d: d.drop_column("zz"), ValueError, "column not found: zz"),
            (lambda d: d.drop_column(0), TypeError, "argument 'column'"),
            (lambda d: d.fillna([0]), ValueError, "Unsupported value type"),
            (lambda d: d.describe(1), TypeError, None),
        ],
    )
    def test_errors(self, table, call, exc, text):
        with pytest.raises(exc) as e:
            call(F.DataFrame(table))
        if text:
            assert str(e.value) == text or text in str(e.value)


class TestNulls:
    def test_dropna_against_pandas(self, table):
        got = F.DataFrame(table).dropna()
        want = pd.DataFrame(table, dtype=object).dropna()
        assert got.to_dict() == as_lists(want)

    def test_dropna_drops_float_nan(self):
        df = F.DataFrame({"a": [float("nan"), None, 1.0]})
        assert df.dropna().to_dict()["a"] == [1.0] == pd.DataFrame({"a": [float("nan"), None, 1.0]}).dropna()["a"].tolist()

    def test_dropna_without_nulls_keeps_everything(self):
        df = F.DataFrame({"a": [1, 2], "b": ["x", "y"]})
        assert df.dropna().to_dict() == df.to_dict()

    @pytest.mark.parametrize("value", [0, "z", 2.5, True])
    def test_fillna_against_pandas(self, table, value):
        got = F.DataFrame(table).fillna(value)
        want = pd.DataFrame(table, dtype=object).fillna(value)
        assert got.to_dict() == as_lists(want)

    def test_fillna_keeps_kinds(self):
        got = F.DataFrame({"a": [None, 2.5], "s": ["t", None]}).fillna(0).to_dict()
        assert got == {"a": [0, 2.5], "s": ["t", 0]}
        assert type(got["a"][0]) is int
        assert F.DataFrame({"a": [None]}).fillna(None).to_dict() == {"a": [None]}

    def test_receiver_unchanged(self, table):
        df = F.DataFrame(table)
        before = df.to_dict()
        for call in (lambda: df.head(1), lambda: df.tail(1), lambda: df.select(["a"]), lambda: df.drop_column("a"),
                     df.dropna, lambda: df.fillna(0), df.describe):
            call()
        assert df.to_dict() == before


class TestDescribe:
    def test_part_cases(self):
        df = F.DataFrame({"i": [1, 2, 3], "b": [True, False, True], "n": [1, None, 3], "s": ["x", None, "y"]})
        got = df.describe()
        assert list(got) == ["i", "b", "n", "s"]
        assert got["i"] == {"count": 3.0, "sum": 6.0, "mean": 2.0, "min": 1.0, "max": 3.0}
        assert list(got["i"]) == ["count", "sum", "mean", "min", "max"]
        assert got["b"] == {"count": 3.0, "sum": 2.0, "mean": 0.6666666666666666, "min": 0.0, "max": 1.0}
        # A Null is left out, as NaN is; a column of texts has no statistics.
        assert got["n"] == {"count": 2.0, "sum": 4.0, "mean": 2.0, "min": 1.0, "max": 3.0} and got["s"] == {}
        # A text among numbers is refused, as a Series' mean refuses it.
        with pytest.raises(ValueError) as e:
            F.DataFrame({"i": [1, 2, 3], "s": [1, "x", 3]}).describe()
        assert str(e.value) == "type mismatch: cannot convert to f64"

    def test_without_rows(self):
        got = F.DataFrame({"a": []}).describe()["a"]
        assert list(got) == ["count", "sum", "mean"]
        assert got["count"] == 0.0 and math.copysign(1, got["sum"]) == -1 and math.isnan(got["mean"])

    def test_without_columns(self):
        assert F.DataFrame({}).describe() == {}

    @pytest.mark.parametrize(
        "text, expected",
        [
            ("a,b,a\n1,2,x\n", {"a": {}, "b": {"count": 1.0, "sum": 2.0, "mean": 2.0, "min": 2.0, "max": 2.0}}),
            ("a,b,a\nx,2,1\n", {"a": {"count": 1.0, "sum": 1.0, "mean": 1.0, "min": 1.0, "max": 1.0},
                                  "b": {"count": 1.0, "sum": 2.0, "mean": 2.0, "min": 2.0, "max": 2.0}}),
        ],
    )
    def test_same_name_keeps_the_later_statistics(self, text, expected):
        # Two columns of one name: the later one's statistics, at the name's first place.
        df = F.Workbook.from_string("---SHEET:s---\n" + text).get_sheet("s")
        assert df.columns == ["a", "b", "a"]
        got = df.describe()
        assert got == expected and list(got) == ["a", "b"]

    def test_total_order_extremes(self):
        got = F.DataFrame({"z": [0.0, -0.0], "n": [1.0, float("nan")]}).describe()
        assert math.copysign(1, got["z"]["min"]) == -1 and math.copysign(1, got["z"]["max"]) == 1
        # NaN is left out, as pandas leaves it out
        assert got["n"] == {"count": 1.0, "sum": 1.0, "mean": 1.0, "min": 1.0, "max": 1.0}

    def test_against_pandas(self):
        rng = np.random.default_rng(4)
        data = {"f": rng.standard_normal(500).tolist(), "i": rng.integers(-100, 100, 500).tolist()}
        got = F.DataFrame(data).describe()
        p = pd.DataFrame(data)
        for col in data:
            want = p[col]
            assert got[col]["count"] == want.count()
            assert got[col]["sum"] == pytest.approx(want.sum(), rel=1e-12, abs=1e-9)
            assert got[col]["mean"] == pytest.approx(want.mean(), rel=1e-12, abs=1e-12)
            assert (got[col]["min"], got[col]["max"]) == (want.min(), want.max())


def test_method_table_order():
    names = [k for k, v in F.DataFrame.__dict__.items() if not k.startswith("_") and not isinstance(v, type(F.DataFrame.shape))]
    assert names == ["head", "tail", "describe", "sort_values", "dropna", "fillna", "select", "drop_column",
                     "to_dict", "groupby", "join", "merge", "to_csv", "pivot_table", "stack", "unstack_col",
                     "wide_to_long", "cross_tab", "to_columnar", "from_columnar"]
    assert F.DataFrame.head.__text_signature__ == "($self, n=5)"
    assert F.DataFrame.describe.__doc__.splitlines()[0] == "Descriptive statistics (returns dict of column stats)."
    assert F.DataFrame.drop_column.__doc__.splitlines()[0] == "Drop a column by name."

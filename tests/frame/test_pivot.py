# tests/frame/test_pivot.py: DataFrame.pivot_table and cross_tab, with pandas as the oracle on
# numeric grids.
import math
import random
import struct

import pytest

from vorka import _frame as F


@pytest.fixture
def abx():
    return F.DataFrame({"i": ["b", "a", "b"], "c": ["x", "y", "x"], "v": [1, 2, 3]})


class TestPivot:
    @pytest.mark.parametrize(
        "aggfunc, x, y",
        [
            ("sum", [None, 4.0], [2.0, None]),
            ("count", [None, 2.0], [1.0, None]),
            ("first", [None, 1.0], [2.0, None]),
            ("last", [None, 3.0], [2.0, None]),
            ("mean", [None, 2.0], [2.0, None]),
            ("min", [None, 1.0], [2.0, None]),
            ("max", [None, 3.0], [2.0, None]),
        ],
    )
    def test_grid(self, abx, aggfunc, x, y):
        out = abx.pivot_table("v", "i", "c", aggfunc)
        assert out.columns == ["i", "x", "y"]
        assert out.to_dict() == {"i": ["a", "b"], "x": x, "y": y}

    def test_default_is_sum(self, abx):
        assert abx.pivot_table(values="v", index="i", columns="c").to_dict()["x"] == [None, 4.0]

    def test_no_rows(self):
        out = F.DataFrame({"i": [], "c": [], "v": []}).pivot_table("v", "i", "c")
        assert (out.columns, len(out)) == (["i"], 0)

    @pytest.mark.parametrize("aggfunc", ["sum", "min", "first"])
    def test_text_values_give_nulls(self, aggfunc):
        out = F.DataFrame({"i": [1, 1], "c": [1, 2], "v": ["p", "q"]}).pivot_table("v", "i", "c", aggfunc)
        assert out.to_dict() == {"i": [1], "1": [None], "2": [None]}

    def test_keys_and_names(self):
        df = F.DataFrame({"i": ["t", None, 1.5, True, False], "c": [None, 2, 2.5, "s", "s"], "v": [True, 1, 2, 3, 4]})
        out = df.pivot_table("v", "i", "c")
        assert out.columns == ["i", "null", "2", "2.5", "s"]
        assert out.to_dict()["i"] == [None, False, True, 1.5, "t"]
        assert out.to_dict()["null"] == [None, None, None, None, 1.0]

    @pytest.mark.parametrize("v, sign", [(-0.0, -1), (0.0, 1)])
    def test_sum_of_one_zero_keeps_its_sign(self, v, sign):
        out = F.DataFrame({"i": [1], "c": [1], "v": [v]}).pivot_table("v", "i", "c")
        assert math.copysign(1, out.to_dict()["1"][0]) == sign

    @pytest.mark.parametrize("aggfunc", ["min", "max"])
    def test_nan_only_is_nan(self, aggfunc):
        # A cell of NaN only has no extreme: NaN, as a Series of NaN only gives, not an infinity.
        out = F.DataFrame({"i": [1, 1], "c": [1, 1], "v": [math.nan, math.nan]}).pivot_table("v", "i", "c", aggfunc)
        assert math.isnan(out.to_dict()["1"][0])

    @pytest.mark.parametrize(
        "args, exc, message",
        [
            (("v", "i", "c", "SUM"), ValueError, "unknown aggfunc: 'SUM'"),
            (("v", "i", "c", "median"), ValueError, "unknown aggfunc: 'median'"),
            (("v", "nope", "zz", "sum"), ValueError, "column not found: nope"),
            (("zz", "i", "nope", "sum"), ValueError, "column not found: nope"),
            (("zz", "i", "c", "sum"), ValueError, "column not found: zz"),
            (("v", "i", "c", None), TypeError, "argument 'aggfunc': "),
            ((1, "i", "c"), TypeError, "argument 'values': "),
        ],
    )
    def test_errors(self, abx, args, exc, message):
        with pytest.raises(exc) as e:
            abx.pivot_table(*args)
        assert str(e.value).startswith(message)

    def test_grid_guard(self):
        # 2 x 10^5 distinct keys on each side ask for 4 * 10^10 grid cells.
        n = 200_000
        df = F.DataFrame({"i": range(n), "c": range(n), "v": [1] * n})
        with pytest.raises(MemoryError):
            df.pivot_table("v", "i", "c")


class TestCrossTab:
    def test_counts(self):
        out = F.DataFrame({"i": ["u", "u", "v"], "c": ["p", "q", "p"]}).cross_tab("i", "c")
        assert out.to_dict() == {"i": ["u", "v"], "p": [1.0, 1.0], "q": [1.0, None]}

    def test_diagonal(self):
        out = F.DataFrame({"k": [2, 1, 2, None]}).cross_tab("k", "k")
        assert out.to_dict() == {"k": [None, 1, 2], "null": [1.0, None, None], "1": [None, 1.0, None],
                                 "2": [None, None, 2.0]}

    def test_errors(self):
        with pytest.raises(ValueError, match="^column not found: c$"):
            F.DataFrame({"i": [1]}).cross_tab("i", "c")
        with pytest.raises(TypeError, match="^argument 'columns': "):
            F.DataFrame({"i": [1]}).cross_tab("i", None)


class TestLongCrossTab:
    @pytest.mark.parametrize("call", [lambda df: F.cross_tab(df, "i", "c"), lambda df: df.cross_tab("i", "c")])
    def test_other_threads_run(self, call, releases_lock):
        # A Bool column keeps the grid's column keys on the cell table: long enough to see the
        # interpreter lock released.
        n = 1_000_000
        df = F.DataFrame({"i": [(i * 7919) % n for i in range(n)], "c": [True] * n})
        assert releases_lock(lambda: call(df))


class TestAgainstPandas:
    pd = pytest.importorskip("pandas")

    def tables(self, seed):
        rng = random.Random(seed)
        n = 2000
        return {"i": [rng.randint(0, 9) for _ in range(n)], "c": [rng.randint(0, 6) for _ in range(n)],
                "v": [rng.uniform(-5, 5) for _ in range(n)]}

    @pytest.mark.parametrize("aggfunc", ["sum", "mean", "count", "min", "max", "first", "last"])
    def test_pivot(self, aggfunc):
        data = self.tables(3)
        data["i"][:50] = [20] * 50
        data["c"][:50] = [30] * 50
        ours = F.DataFrame(data).pivot_table("v", "i", "c", aggfunc).to_dict()
        theirs = self.pd.DataFrame(data).pivot_table(values="v", index="i", columns="c", aggfunc=aggfunc)
        assert ours["i"] == theirs.index.tolist()
        for c in theirs.columns:
            expect = [None if x != x else float(x) for x in theirs[c].tolist()]
            assert ours[str(c)] == pytest.approx(expect, rel=1e-12) if aggfunc in ("sum", "mean") else ours[str(c)] == expect

    def test_count_counts_cells_of_every_kind(self):
        # Texts, Bools and numbers alike, Nulls (and NaN) not: as pandas counts.
        rng = random.Random(5)
        n = 300
        data = {"i": [rng.randint(0, 4) for _ in range(n)], "c": [rng.choice("pqr") for _ in range(n)],
                "v": [rng.choice([None, "x", "", "é", 7, 2.5, True]) for _ in range(n)]}
        for values in (data["v"], [v if isinstance(v, str) or v is None else "t" for v in data["v"]]):
            frame = dict(data, v=values)
            ours = F.DataFrame(frame).pivot_table("v", "i", "c", "count").to_dict()
            theirs = self.pd.DataFrame(frame).pivot_table(values="v", index="i", columns="c", aggfunc="count")
            assert ours["i"] == theirs.index.tolist()
            for c in theirs.columns:
                # A cell of Nulls only counts 0, as in pandas; one without rows is Null.
                assert ours[c] == [None if x != x else float(x) for x in theirs[c].tolist()]
        # A grid cell whose rows hold only Nulls counts none: 0, as pandas counts it.
        out = F.DataFrame({"i": [1, 1, 2], "c": [1, 1, 1], "v": ["p", "q", None]}).pivot_table("v", "i", "c", "count")
        assert out.to_dict() == {"i": [1, 2], "1": [2.0, 0.0]}

    def test_zeros_of_both_signs_are_one_key(self):
        data = {"i": [0.0, -0.0, 1.0, -0.0], "c": [-0.0, 0.0, 0.0, 2.0], "v": [1.0, 2.0, 4.0, 8.0]}
        ours = F.DataFrame(data).pivot_table("v", "i", "c").to_dict()
        theirs = self.pd.DataFrame(data).pivot_table(values="v", index="i", columns="c", aggfunc="sum")
        assert ours["i"] == theirs.index.tolist() == [0.0, 1.0]
        assert list(ours)[1:] == ["-0", "2"]  # the first row's key names the column
        assert [ours["-0"], ours["2"]] == [[None if x != x else x for x in theirs[c].tolist()] for c in theirs.columns]
        assert F.DataFrame(data).cross_tab("i", "c").to_dict() == {"i": [0.0, 1.0], "-0": [2.0, 1.0], "2": [1.0, None]}

    def test_crosstab(self):
        data = self.tables(4)
        ours = F.DataFrame(data).cross_tab("i", "c").to_dict()
        theirs = self.pd.crosstab(self.pd.Series(data["i"], name="i"), self.pd.Series(data["c"], name="c"))
        for c in theirs.columns:
            assert ours[str(c)] == [float(x) if x else None for x in theirs[c].tolist()]


class TestKeyNamedAsTheIndex:
    """A key whose text is the index column's name is named by its quoted text: no two columns share
    a name, and to_dict keeps them all."""

    @pytest.mark.parametrize("call", [
        lambda df: df.pivot_table("v", "year", "metric"),
        lambda df: F.pivot_table(df, "v", "year", "metric"),
        lambda df: df.cross_tab("year", "metric"),
        lambda df: df.unstack_col("year", "metric", "v"),
    ], ids=["pivot_table", "pivot_table function", "cross_tab", "unstack_col"])
    def test_quoted(self, call):
        df = F.DataFrame({"year": [2024, 2025], "metric": ["year", "sales"], "v": [7, 9]})
        out = call(df)
        assert out.columns[0] == "year" and sorted(out.columns[1:]) == ['"year"', "sales"]
        got = out.to_dict()
        assert len(got) == 3 and got["year"] == [2024, 2025]
        assert [got["sales"][1], got['"year"'][0]] in ([9.0, 7.0], [9, 7], [1.0, 1.0])

    @pytest.mark.parametrize("call", [
        lambda df, i: df.pivot_table("v", i, "metric"),
        lambda df, i: F.pivot_table(df, "v", i, "metric"),
        lambda df, i: df.cross_tab(i, "metric"),
        lambda df, i: df.unstack_col(i, "metric", "v"),
    ], ids=["pivot_table", "pivot_table function", "cross_tab", "unstack_col"])
    @pytest.mark.parametrize("index, keys, message", [
        # A key that is no text cannot be quoted: its name would be the index column's.
        ("1", [1, 2], 'key 1 would name a column "1"'),
        ("null", [None, "x"], 'key null would name a column "null"'),
        ("true", [True, False], 'key true would name a column "true"'),
        ("1.5", [1.5, 2.0], 'key 1.5 would name a column "1.5"'),
        # The text "1" beside Int 1 is quoted, which is the index column's name.
        ('"1"', [1, "1"], 'key 1 would name a column "\\"1\\""'),
    ])
    def test_a_name_quoting_cannot_part_is_refused(self, call, index, keys, message):
        df = F.DataFrame({index: [2024] * len(keys), "metric": keys, "v": [7] * len(keys)})
        with pytest.raises(ValueError) as e:
            call(df, index)
        assert str(e.value) == f"invalid operation: {message}, as another column is named"

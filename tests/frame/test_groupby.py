# tests/frame/test_groupby.py: DataFrame.groupby and GroupBy: group order, the seven
# aggregations, key handling, errors, and pandas as the oracle on numbers.
import math
import random
import struct

import pytest

from vorka import _frame as F


def agg(data, by, name):
    return getattr(F.DataFrame(data).groupby(by), name)().to_dict()


class TestGroups:
    def test_key_order(self):
        keys = ["a", 2, None, 0.5, True, "A", -1, False]
        out = agg({"k": keys, "v": list(range(8))}, ["k"], "first")
        assert out["k"] == [None, False, True, -1, 0.5, 2, "A", "a"]
        assert out["v"] == [2, 7, 4, 6, 3, 1, 5, 0]

    def test_second_key_breaks_ties(self):
        out = agg({"a": [1, 0, 1, 0], "b": ["y", "z", "x", "a"], "v": [1, 2, 3, 4]}, ["a", "b"], "sum")
        assert list(zip(out["a"], out["b"], out["v"])) == [(0, "a", 4.0), (0, "z", 2.0), (1, "x", 3.0), (1, "y", 1.0)]

    @pytest.mark.parametrize(
        "keys, ngroups",
        [
            ([None, None, 1], 2),
            ([-0.0, 0.0, -0.0], 1),
            ([float("nan"), float("nan")], 1),
            ([1, 1.0, True], 2),
            ([], 0),
        ],
    )
    def test_ngroups(self, keys, ngroups):
        assert F.DataFrame({"k": keys}).groupby(["k"]).ngroups == ngroups

    @pytest.mark.parametrize("keys", [[0.0, -0.0, 0, 1.5], [-0.0, 0.0, 1.5, 0], [0, "x", -0.0, 0.0]])
    def test_zeros_of_both_signs_are_one_group(self, keys):
        # Equal numbers, as Int 1 and Float 1.0 are; the group shows its first row's key.
        out = agg({"k": keys, "v": [1, 2, 4, 8]}, ["k"], "sum")
        zero = [i for i, k in enumerate(keys) if k == 0 and not isinstance(k, str)]
        assert out["v"][0] == sum([1, 2, 4, 8][i] for i in zero)
        assert repr(out["k"][0]) == repr(keys[zero[0]])
        # pandas' groups as the oracle where the keys are numbers.
        if all(isinstance(k, (int, float)) for k in keys):
            pd = pytest.importorskip("pandas")
            theirs = pd.DataFrame({"k": keys, "v": [1, 2, 4, 8]}).groupby("k")["v"].sum()
            assert sorted(out["v"]) == sorted(float(v) for v in theirs)

    def test_zeros_pair_with_the_next_key_column(self):
        # Two key columns: (-0.0, "b") and (0.0, "b") are one group, ordered by "b" beside (0.0, "a").
        out = agg({"a": [-0.0, 0.0, 0.0], "b": ["b", "a", "b"], "v": [1, 2, 4]}, ["a", "b"], "sum")
        assert (out["b"], out["v"]) == (["a", "b"], [2.0, 5.0])

    def test_no_keys_is_one_group(self):
        df = F.DataFrame({"a": [1, 2], "b": [3, 4]})
        assert df.groupby([]).ngroups == 1
        assert df.groupby([]).sum().to_dict() == {"a": [3.0], "b": [7.0]}

    def test_no_rows(self):
        g = F.DataFrame({"k": [], "v": []}).groupby(["k"])
        assert g.ngroups == 0
        out = g.mean()
        assert (out.shape, out.columns) == ((0, 2), ["k", "v"])

    def test_key_names_order_and_repeats(self):
        df = F.DataFrame({"a": [1], "b": [2], "c": [3]})
        assert df.groupby(["b", "a"]).sum().columns == ["b", "a", "c"]
        assert df.groupby(("a", "a")).count().columns == ["a", "a", "b", "c"]
        assert F.DataFrame({"k": [1, 2]}).groupby(["k"]).max().to_dict() == {"k": [1, 2]}

    def test_copy_kept(self):
        df = F.DataFrame({"k": [1], "v": [2]})
        g = df.groupby(["k"])
        del df
        assert g.sum().to_dict() == {"k": [1], "v": [2.0]}


class TestAggregations:
    @pytest.mark.parametrize(
        "name, cells, expected",
        [
            ("sum", ["x", "y"], None),
            ("sum", [True, True, False], 2.0),
            ("sum", [1, 2], 3),
            ("sum", [None, None], -0.0),
            ("sum", [1, None, 2.5], 3.5),
            ("sum", [math.inf, -math.inf], math.nan),
            ("mean", [1, None, 2], 1.5),
            ("mean", [True, False], 0.5),
            ("mean", [None, "x"], None),
            ("count", ["x", None, 0, False], 3),
            ("min", [3, None, 1.0, "x", True], True),
            ("max", [3, None, 1.0, "x", True], "x"),
            ("min", [1, 1.0], 1),
            ("max", [1, 1.0], 1.0),
            ("min", [None, None], None),
            ("max", [None], None),
            # The extreme words themselves, alone or beside a Null.
            ("min", [2**63 - 1], 2**63 - 1),
            ("min", [None, 2**63 - 1, 2**63 - 1], 2**63 - 1),
            ("max", [-(2**63), None], -(2**63)),
            ("min", [math.inf, None], math.inf),
            ("max", [-math.inf], -math.inf),
            ("min", [True, True], True),
            ("max", [False, None], False),
            # NaN is left out, unless there is nothing else.
            ("min", [math.nan, 2.0, math.nan], 2.0),
            ("max", [math.nan, 2.0, 3.0], 3.0),
            ("max", [math.nan, None], math.nan),
            ("first", [None, 1, 2], 1),  # the first value: a Null is left out
            ("last", [1, 2, None], 2),
            ("first", ["a", None], "a"),
        ],
    )
    def test_cells(self, name, cells, expected):
        got = agg({"k": [0] * len(cells), "v": cells}, ["k"], name)["v"][0]
        if isinstance(expected, float) and math.isnan(expected):
            assert math.isnan(got)
            return
        assert got == expected and type(got) is type(expected)
        if expected == 0 and isinstance(expected, float):
            assert math.copysign(1, got) == math.copysign(1, expected)

    def test_sum_of_texts_is_null(self):
        # A group holding texts but no number has nothing to add: Null, as its mean is; a group
        # of Nulls only keeps -0.0.
        df = F.DataFrame({"k": [1, 1, 2, 3, 3], "t": ["a", "b", None, "c", None]})
        out = df.groupby(["k"]).sum().to_dict()
        assert out["t"][0] is None and out["t"][2] is None
        assert struct.pack("<d", out["t"][1]) == struct.pack("<d", -0.0)
        assert df.groupby([]).sum().to_dict() == {"k": [10.0], "t": [None]}

    @pytest.mark.parametrize("name", ["sum", "mean"])
    def test_a_text_among_numbers_is_refused(self, name):
        # As a Series refuses it, whichever group the text is in.
        df = F.DataFrame({"k": [1, 1, 2, 3, 3], "m": ["a", 2, None, None, "b"]})
        with pytest.raises(ValueError) as e:
            getattr(df.groupby(["k"]), name)()
        assert str(e.value) == "type mismatch: cannot convert to f64"
        assert df.groupby(["k"]).count().to_dict()["m"] == [2, 0, 1]

    def test_sum_is_float_and_from_negative_zero(self):
        out = agg({"k": [1, 1], "v": [-0.0, -0.0]}, ["k"], "sum")["v"]
        assert struct.pack("<d", out[0]) == struct.pack("<d", -0.0)


class TestErrors:
    @pytest.mark.parametrize(
        "by, name",
        [(5, "by"), (["a", 1], "by")],  # a str names one column
    )
    def test_by_type(self, by, name):
        with pytest.raises(TypeError, match=f"^argument '{name}': "):
            F.DataFrame({"a": [1]}).groupby(by)

    def test_unknown_key_fails_late(self):
        g = F.DataFrame({"a": [1]}).groupby(["a", "nope", "zzz"])
        for call in (lambda: g.ngroups, g.sum, g.last):
            with pytest.raises(ValueError, match="^column not found: nope$"):
                call()
        with pytest.raises(ValueError, match="^column not found: x$"):
            F.DataFrame({"a": []}).groupby(["x"]).count()

    def test_class(self):
        with pytest.raises(TypeError, match="^No constructor defined for GroupBy$"):
            F.GroupBy()
        assert repr(F.DataFrame({"a": [1]}).groupby(["a", 'q"'])) == 'GroupBy(by=["a", "q\\""])'
        assert repr(F.DataFrame({}).groupby([])) == "GroupBy(by=[])"
        with pytest.raises(TypeError):
            F.GroupBy.sum(F.DataFrame({}))


class TestAgainstPandas:
    pd = pytest.importorskip("pandas")

    @pytest.mark.parametrize("name", ["sum", "mean", "count", "first", "last"])
    def test_numbers(self, name):
        rng = random.Random(5)
        n = 3000
        data = {
            "k": [rng.randint(0, 40) for _ in range(n)],
            "f": [rng.uniform(-100, 100) for _ in range(n)],
            "i": [float(rng.randint(-1000, 1000)) for _ in range(n)],
        }
        ours = agg(data, ["k"], name)
        theirs = getattr(self.pd.DataFrame(data).groupby(["k"], dropna=False), name)().reset_index().to_dict("list")
        assert ours["k"] == theirs["k"]
        for col in ("f", "i"):
            if name in ("sum", "mean"):
                assert ours[col] == pytest.approx(theirs[col], rel=1e-12, abs=1e-9)
            else:
                assert ours[col] == theirs[col]

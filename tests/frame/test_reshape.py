# tests/frame/test_reshape.py: stack, unstack_col and wide_to_long; pandas' melt as the oracle
# for stack.
import random

import pytest

from vorka import _frame as F


class TestStack:
    def test_rows_grouped_by_column(self):
        df = F.DataFrame({"a": ["a0", "a1"], "b": ["b0", None], "c": [1, 2]})
        out = df.stack(["b", "c"])
        assert out.columns == ["a", "variable", "value"]
        assert out.to_dict() == {"a": ["a0", "a1", "a0", "a1"], "variable": ["b", "b", "c", "c"],
                                 "value": ["b0", None, 1, 2]}

    def test_nothing_stacked(self):
        out = F.DataFrame({"a": [1], "b": [2]}).stack([])
        assert (out.columns, len(out)) == (["a", "b", "variable", "value"], 0)

    def test_repeats_stack_twice(self):
        out = F.DataFrame({"a": [1], "b": [2]}).stack(["b", "b"])
        assert out.to_dict() == {"a": [1, 1], "variable": ["b", "b"], "value": [2, 2]}

    @pytest.mark.parametrize("data", [{"a": [1]}, {"a": []}])
    def test_missing_column(self, data):
        with pytest.raises(ValueError, match="^column not found: zz$"):
            F.DataFrame(data).stack(["a", "zz"])

    @pytest.mark.parametrize("columns", [None, ["a", 1]])  # a str names one column
    def test_argument_type(self, columns):
        with pytest.raises(TypeError, match="^argument 'columns': "):
            F.DataFrame({"a": [1]}).stack(columns)

    def test_against_a_model(self):
        # Several id columns and stacked names (repeats included) of every kind, each result
        # column built apart from the others: every cell keeps its place and its kind.
        rng = random.Random(4)
        n, names = 5000, list("abcdefg")
        pool = [None, True, 0, 1, 1.0, -0.0, 2.5, "", "x", "é 东京"]
        data = {c: [rng.choice(pool) for _ in range(n)] for c in names}
        stacked = ["c", "a", "c", "g"]
        expect = {c: data[c] * len(stacked) for c in names if c not in stacked}
        expect["variable"] = [s for s in stacked for _ in range(n)]
        expect["value"] = [v for s in stacked for v in data[s]]
        out = F.DataFrame(data).stack(stacked).to_dict()
        assert list(out) == list(expect)
        assert {c: [(type(v), v) for v in vs] for c, vs in out.items()} == \
            {c: [(type(v), v) for v in vs] for c, vs in expect.items()}

    def test_against_melt(self):
        pd = pytest.importorskip("pandas")
        rng = random.Random(2)
        data = {"id": list(range(50)), "x": [rng.random() for _ in range(50)], "y": [rng.random() for _ in range(50)]}
        ours = F.DataFrame(data).stack(["x", "y"]).to_dict()
        theirs = pd.DataFrame(data).melt(id_vars=["id"], value_vars=["x", "y"]).to_dict("list")
        assert ours == theirs


class TestUnstack:
    def test_first_appearance_order(self):
        df = F.DataFrame({"i": ["b", "a", "b"], "v": ["y", "x", "x"], "x": [1, "two", 3.5]})
        out = df.unstack_col("i", "v", "x")
        assert out.columns == ["i", "y", "x"]
        assert out.to_dict() == {"i": ["b", "a"], "y": [1, None], "x": [3.5, "two"]}

    def test_null_name(self):
        df = F.DataFrame({"i": [1, 2.0], "v": [None, None], "x": [1, 2]})
        assert df.unstack_col("i", "v", "x").to_dict() == {"i": [1, 2.0], "null": [1, 2]}

    @pytest.mark.parametrize(
        "i, v, message",
        [
            ([1, 1, 1.0], [None, None, None], "index 1 and variable null"),
            ([1, 2, 1.0], ["a", "b", "a"], "index 1 and variable a"),  # Int 1 and Float 1.0: one key
            (["p", 0.0, -0.0], ["x", "y", "y"], "index -0 and variable y"),
        ],
    )
    def test_two_rows_for_one_cell_are_refused(self, i, v, message):
        # The later row would hide the earlier one: refused, as pandas refuses it.
        df = F.DataFrame({"i": i, "v": v, "x": [1, 2, 3]})
        with pytest.raises(ValueError) as e:
            df.unstack_col("i", "v", "x")
        assert str(e.value) == f"invalid operation: duplicate entries for {message}, cannot reshape"
        with pytest.raises(ValueError) as e:
            F.unstack(df, "i", "v", "x")
        assert "duplicate entries" in str(e.value)
        pd = pytest.importorskip("pandas")
        with pytest.raises(ValueError, match="duplicate entries"):
            pd.DataFrame({"i": i, "v": [str(x) for x in v], "x": [1, 2, 3]}).pivot(index="i", columns="v", values="x")

    @pytest.mark.parametrize(
        "args, message",
        [(("zz", "v", "q"), "column not found: zz"), (("i", "q", "zz"), "column not found: q")],
    )
    def test_missing(self, args, message):
        with pytest.raises(ValueError) as e:
            F.DataFrame({"i": [1], "v": [1], "x": [1]}).unstack_col(*args)
        assert str(e.value) == message

    def test_grid_guard(self):
        n = 200_000
        with pytest.raises(MemoryError):
            F.DataFrame({"i": range(n), "v": range(n), "x": [0] * n}).unstack_col("i", "v", "x")


class TestWideToLong:
    def test_two_stubs(self):
        df = F.DataFrame({"A_1": [1, 2], "A_2": [3, 4], "B_1": [5, 6], "id": ["p", "q"]})
        out = df.wide_to_long(["A", "B"], "id", "num")
        assert out.columns == ["id", "num", "A", "B"]
        assert out.to_dict() == {"id": ["p", "q", "p", "q"], "num": ["1", "1", "2", "2"], "A": [1, 2, 3, 4],
                                 "B": [5, 6, None, None]}

    def test_suffix_rules(self):
        df = F.DataFrame({"A": [0], "A_": [1], "AB_1": [2], "A-2": [3], "A_x": [4], "id": [9]})
        assert df.wide_to_long(["A"], "id", "j").to_dict() == {"id": [9, 9], "j": ["", "x"], "A": [1, 4]}
        assert df.wide_to_long(["A"], "id", "j", sep="-").to_dict() == {"id": [9], "j": ["2"], "A": [3]}

    @pytest.mark.parametrize(
        "stubs, i, message",
        [
            ([], "id", "invalid operation: stub_names must not be empty"),
            (["B", "A"], "id", "invalid operation: no matching columns found for stub names"),
            (["A", "A"], "id", "invalid operation: duplicate stub name: A"),
            (["A"], "nope", "column not found: nope"),
            (["Z"], "nope", "invalid operation: no matching columns found for stub names"),
        ],
    )
    def test_errors(self, stubs, i, message):
        with pytest.raises(ValueError) as e:
            F.DataFrame({"A_1": [1], "id": [1]}).wide_to_long(stubs, i, "j")
        assert str(e.value) == message

    @pytest.mark.parametrize("kw, name", [({"stub_names": 5}, "stub_names"), ({"sep": None}, "sep")])
    def test_argument_types(self, kw, name):
        args = {"stub_names": ["A"], "i": "id", "j": "j", **kw}
        with pytest.raises(TypeError, match=f"^argument '{name}': "):
            F.DataFrame({"A_1": [1], "id": [1]}).wide_to_long(**args)


def forced_mixed(data):
    """The same columns kept as general cells: each built with one extra row of another kind,
    which head() drops again."""
    n = len(next(iter(data.values())))
    return F.DataFrame({c: v + [0 if any(isinstance(x, str) for x in v) else "zz"] for c, v in data.items()}).head(n)


def kinds(frame):
    """Every cell with its kind and exact form (-0.0, nan), column by column."""
    return {c: [(type(x).__name__, repr(x)) for x in v] for c, v in frame.to_dict().items()}


def one_kind_columns(rng, n):
    return {
        "i": [rng.choice([None, rng.randint(-5, 5), 2**62]) for _ in range(n)],
        "g": [rng.randint(0, 9) for _ in range(n)],
        "f": [rng.choice([None, float("nan"), -0.0, 0.5, rng.random()]) for _ in range(n)],
        "b": [rng.choice([None, True, False]) for _ in range(n)],
        "s": [rng.choice([None, "", "é 东京", "x", "y"]) for _ in range(n)],
        "t": [rng.choice(["y", "z", "x,\"q\""]) for _ in range(n)],  # a dictionary of its own
    }


class TestTypedColumns:
    """Columns of one kind move as they are stored; the results must equal those of the same
    values held as general cells."""

    DATA = one_kind_columns(random.Random(43), 3000)  # validity bitmaps of several words

    @pytest.mark.parametrize(
        "columns",
        [["f", "i"], ["i", "g"], ["s", "s"], ["s", "t"], ["b"], ["s", "b", "f"], ["g", "i", "g"], []],
    )
    def test_stack(self, columns):
        typed, mixed = F.DataFrame(self.DATA), forced_mixed(self.DATA)
        assert kinds(typed.stack(columns)) == kinds(mixed.stack(columns))

    @pytest.mark.parametrize("value", ["f", "s", "b", "i"])
    def test_unstack(self, value):
        # 35 rows: each (k, v) pair once.
        data = {"k": [i % 7 for i in range(35)], "v": [f"c{i % 5}" for i in range(35)],
                value: self.DATA[value][:35]}
        typed, mixed = F.DataFrame(data), forced_mixed(data)
        assert kinds(typed.unstack_col("k", "v", value)) == kinds(mixed.unstack_col("k", "v", value))

    def test_wide_to_long_missing_suffix(self):
        # B_2 is missing: its rows are Null, and B stays as typed as B_1 and B_3.
        d = self.DATA
        data = {"A_1": d["f"], "A_2": d["i"], "A_3": d["g"], "B_1": d["s"], "B_3": d["t"], "id": d["g"]}
        typed, mixed = F.DataFrame(data), forced_mixed(data)
        assert kinds(typed.wide_to_long(["A", "B"], "id", "j")) == kinds(mixed.wide_to_long(["A", "B"], "id", "j"))

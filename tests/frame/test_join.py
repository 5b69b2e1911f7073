# tests/frame/test_join.py: DataFrame.join and merge: the four kinds, key equality, names,
# errors, the keys of rows without a left side, and pandas as the oracle.
import random
import string

import pytest

from vorka import _frame as F


@pytest.fixture
def lr():
    return (F.DataFrame({"k": [1, 2, 2], "x": ["a", "b", "c"]}), F.DataFrame({"k": [2, 3], "y": [10, 20]}))


def rows(df):
    d = df.to_dict()
    return list(zip(*d.values())) if d else []


class TestKinds:
    @pytest.mark.parametrize(
        "how, expected",
        [
            ("inner", [(2, "b", 10), (2, "c", 10)]),
            ("left", [(1, "a", None), (2, "b", 10), (2, "c", 10)]),
            ("right", [(2, "b", 10), (2, "c", 10), (3, None, 20)]),
            ("outer", [(1, "a", None), (2, "b", 10), (2, "c", 10), (3, None, 20)]),
        ],
    )
    def test_rows_and_order(self, lr, how, expected):
        left, right = lr
        for method in (left.join, left.merge):
            out = method(right, ["k"], how)
            assert out.columns == ["k", "x", "y_right"]
            assert rows(out) == expected
        assert left.to_dict() == {"k": [1, 2, 2], "x": ["a", "b", "c"]}

    def test_default_is_inner(self, lr):
        assert rows(lr[0].join(lr[1], on=["k"])) == [(2, "b", 10), (2, "c", 10)]

    def test_many_to_many(self):
        left = F.DataFrame({"k": [1, 1, 2], "l": [0, 1, 2]})
        right = F.DataFrame({"k": [1, 2, 1], "r": [0, 1, 2]})
        assert rows(left.join(right, ["k"])) == [(1, 0, 0), (1, 0, 2), (1, 1, 0), (1, 1, 2), (2, 2, 1)]

    @pytest.mark.parametrize(
        "how, n",
        [("inner", 0), ("right", 0), ("left", 2), ("outer", 2)],
    )
    def test_empty_right(self, how, n):
        left = F.DataFrame({"k": [1, 2]})
        right = F.DataFrame({"k": [], "v": []})
        out = left.join(right, ["k"], how)
        assert out.shape == (n, 2)
        assert out.to_dict()["v_right"] == [None] * n

    def test_no_keys_is_a_cross_product(self):
        left = F.DataFrame({"a": [1, 2]})
        right = F.DataFrame({"b": ["x", "y", "z"]})
        assert rows(left.join(right, [])) == [(1, "x"), (1, "y"), (1, "z"), (2, "x"), (2, "y"), (2, "z")]

    def test_self_join(self):
        df = F.DataFrame({"k": [1, 2], "v": ["p", "q"]})
        out = df.join(df, ["k"])
        assert (out.columns, rows(out)) == (["k", "v", "v_right"], [(1, "p", "p"), (2, "q", "q")])

    def test_two_key_columns(self):
        left = F.DataFrame({"a": [1, 1, 2], "b": ["x", "y", "x"], "v": [1, 2, 3]})
        right = F.DataFrame({"b": ["x", "y"], "a": [1, 1], "w": [10, 20]})
        assert rows(left.join(right, ["a", "b"], "left")) == [(1, "x", 1, 10), (1, "y", 2, 20), (2, "x", 3, None)]


class TestKeyEquality:
    @pytest.mark.parametrize(
        "lk, rk, paired",
        [
            (None, None, True),
            (0.0, -0.0, True),
            (-0.0, 0, True),
            (-0.0, -0.0, True),
            (1, 1.0, True),
            (True, 1, False),
            (float("nan"), float("nan"), True),
            ("a", "A", False),
            (2**53 + 1, 2**53 + 1, True),
        ],
    )
    def test_pairs(self, lk, rk, paired):
        out = F.DataFrame({"k": [lk]}).join(F.DataFrame({"k": [rk], "v": [1]}), ["k"])
        assert len(out) == (1 if paired else 0)


    def test_first_of_several_equal_keys_wins_every_time(self):
        # Float 2^53 equals Int 2^53 + 1 and Int 2^53: the first right key seen is its match, in
        # every fresh table, however the table grows (the filler keys make it grow four times).
        filler = list(range(60))
        left = F.DataFrame({"k": [2.0**53]})
        for _ in range(200):
            right = F.DataFrame({"k": [2**53 + 1, 2**53, *filler], "r": [1, 2, *[0] * len(filler)]})
            assert left.join(right, ["k"]).to_dict()["r_right"] == [1]


class TestNames:
    def test_suffix_on_every_right_column(self):
        left = F.DataFrame({"k": [1], "x": [1]})
        right = F.DataFrame({"x": [2], "k": [1], "z": [3]})
        assert left.join(right, ["k"]).columns == ["k", "x", "x_right", "z_right"]

    @pytest.mark.parametrize(
        "left, right, name",
        [
            ({"k": [1], "v_right": [1]}, {"k": [1], "v": [2]}, "v_right"),
        ],
    )
    def test_coinciding_names_refused(self, left, right, name):
        with pytest.raises(ValueError) as e:
            F.DataFrame(left).join(F.DataFrame(right), ["k"])
        assert str(e.value) == f"invalid operation: duplicate output column name: {name}"

    def test_two_left_columns_of_one_name_refused(self, tmp_path):
        p = tmp_path / "d.csv"
        p.write_text("k,a,a\n1,2,3\n")
        with pytest.raises(ValueError, match="^invalid operation: duplicate output column name: a$"):
            F.read_csv_file(str(p)).join(F.DataFrame({"k": [1]}), ["k"])


class TestErrors:
    @pytest.mark.parametrize("how", ["Inner", "full", "", "LEFT"])
    def test_bad_kind_checked_first(self, lr, how):
        with pytest.raises(ValueError) as e:
            lr[0].join(lr[1], ["missing"], how)
        assert str(e.value) == "how must be one of: 'inner', 'left', 'right', 'outer'"

    @pytest.mark.parametrize(
        "left, right, on, message",
        [
            ({"k": [1]}, {"j": [1]}, ["k"], "column not found: k"),
            ({"j": [1]}, {"k": [1]}, ["k"], "column not found: k"),
            ({"k": [1]}, {"k": [1]}, ["k", "z"], "column not found: z"),
        ],
    )
    def test_missing_key(self, left, right, on, message):
        with pytest.raises(ValueError) as e:
            F.DataFrame(left).join(F.DataFrame(right), on)
        assert str(e.value) == message

    @pytest.mark.parametrize(
        "args, kw, name",
        [
            (({"k": [1]}, ["k"]), {}, "other"),
            ((None, 1), {}, "on"),
            ((None, ["k", 1]), {}, "on"),
            ((None, ["k"]), {"how": None}, "how"),
        ],
    )
    def test_argument_types(self, lr, args, kw, name):
        other = lr[1] if args[0] is None else args[0]
        with pytest.raises(TypeError, match=f"^argument '{name}': "):
            lr[0].merge(other, args[1], **kw)

    def test_missing_arguments(self, lr):
        with pytest.raises(TypeError):
            lr[0].join(lr[1])


class TestAgainstPandas:
    pd = pytest.importorskip("pandas")

    @pytest.mark.parametrize("how", ["inner", "left"])
    @pytest.mark.parametrize("seed", [1, 2])
    def test_random_tables(self, how, seed):
        rng = random.Random(seed)
        left = {"k": [rng.randint(0, 30) for _ in range(400)], "a": [rng.random() for _ in range(400)]}
        right = {"k": [rng.randint(0, 40) for _ in range(300)], "b": [float(rng.randint(0, 9)) for _ in range(300)]}
        ours = F.DataFrame(left).join(F.DataFrame(right), ["k"], how).to_dict()
        theirs = self.pd.DataFrame(left).merge(self.pd.DataFrame(right), on="k", how=how)
        assert ours["k"] == theirs["k"].tolist()
        assert ours["a"] == theirs["a"].tolist()
        expect_b = [None if b != b else b for b in theirs["b"].tolist()]
        assert ours["b_right"] == expect_b


@pytest.mark.parametrize("how", ["inner", "right"])
def test_unique_right_keys_across_blocks(how):
    # Unique right keys take the pair loop that writes every left row and keeps the matched
    # ones: a table of several blocks of rows, matches spread at random, against Python.
    rng = random.Random(5)
    n = 100_000
    left_keys = [rng.randrange(2 * n) for _ in range(n)]
    right_keys = list(range(0, 2 * n, 3))
    rng.shuffle(right_keys)
    ours = F.DataFrame({"k": left_keys, "a": list(range(n))}).join(
        F.DataFrame({"k": right_keys, "b": [k * 2 for k in right_keys]}), ["k"], how).to_dict()
    matched = [(k, i) for i, k in enumerate(left_keys) if k % 3 == 0]
    expect_k = [k for k, _ in matched]
    if how == "right":
        hit = set(expect_k)
        expect_k += [k for k in right_keys if k not in hit]
    assert ours["k"] == expect_k
    assert ours["a"][: len(matched)] == [i for _, i in matched]
    assert ours["b_right"][: len(matched)] == [k * 2 for k, _ in matched]
    if how == "right":
        assert ours["b_right"][len(matched):] == [k * 2 for k in right_keys if k not in hit]


@pytest.mark.parametrize("make", [lambda k: k, lambda k: f"key {k}"], ids=["ints", "texts"])
@pytest.mark.parametrize("how", ["inner", "left"])
def test_few_repeated_right_keys_across_blocks(make, how):
    # Right keys mostly of one row each, a few repeated in far apart blocks: each left row's
    # pairs come with its right rows ascending, against Python.
    n = 100_000
    right_keys = [make(k) for k in list(range(n)) + list(range(0, n, 997)) + list(range(3, n, 4999))]
    rng = random.Random(8)
    left_keys = [make(rng.randrange(n + 50)) for _ in range(30_000)] + [make(0), make(3), make(n + 1)]
    ours = F.DataFrame({"k": left_keys, "a": list(range(len(left_keys)))}).join(
        F.DataFrame({"k": right_keys, "b": list(range(len(right_keys)))}), ["k"], how).to_dict()
    rows_of = {}
    for r, k in enumerate(right_keys):
        rows_of.setdefault(k, []).append(r)
    pairs = [(i, r) for i, k in enumerate(left_keys) for r in rows_of.get(k, [None] if how == "left" else [])]
    assert ours["a"] == [i for i, _ in pairs]
    assert ours["b_right"] == [r for _, r in pairs]


class TestRightOnlyRowsKeepTheirKeys:
    """A row of a right or outer join without a left side takes its key cells from its right row
    (they were Null: the key was lost)."""

    @pytest.mark.parametrize(
        "left, right, on, how, keys",
        [
            ({"k": ["a", "b"], "x": [1, 2]}, {"k": ["b", "c"], "y": [10, 20]}, ["k"], "outer", {"k": ["a", "b", "c"]}),
            ({"k": ["a", "b"], "x": [1, 2]}, {"k": ["b", "c"], "y": [10, 20]}, ["k"], "right", {"k": ["b", "c"]}),
            ({"k": [1, 2]}, {"k": [3, 2, 4, 3], "y": [0, 1, 2, 3]}, ["k"], "outer", {"k": [1, 2, 3, 4, 3]}),
            ({"k": [1.5]}, {"k": [2.5, None, float("inf")]}, ["k"], "right", {"k": [2.5, None, float("inf")]}),
            ({"k": [True]}, {"k": [False, True]}, ["k"], "outer", {"k": [True, False]}),
            ({"k": [1, "a"]}, {"k": ["b", 2.5, 1.0, True]}, ["k"], "outer", {"k": [1, "a", "b", 2.5, True]}),
            ({"k": [None]}, {"k": ["x", None]}, ["k"], "right", {"k": [None, "x"]}),
            ({"k": [1]}, {"k": ["x"], "v": [7]}, ["k"], "right", {"k": ["x"]}),  # another kind
            ({"k": []}, {"k": [5, 6]}, ["k"], "outer", {"k": [5, 6]}),  # no left row at all
            ({"a": [1, 1], "b": ["x", "y"]}, {"b": ["y", "z", "x"], "a": [1, 1, 2]}, ["a", "b"], "outer",
             {"a": [1, 1, 1, 2], "b": ["x", "y", "z", "x"]}),
            ({"a": [1], "b": ["x"]}, {"a": [1, 1], "b": ["x", "q"]}, ["b", "a", "b"], "right",
             {"a": [1, 1], "b": ["x", "q"]}),  # a name twice in on
        ],
    )
    def test_cases(self, left, right, on, how, keys):
        out = F.DataFrame(left).merge(F.DataFrame(right), on, how).to_dict()
        assert {name: out[name] for name in keys} == keys
        kinds = {name: [type(v) for v in out[name]] for name in keys}
        assert kinds == {name: [type(v) for v in col] for name, col in keys.items()}

    @pytest.mark.parametrize("how", ["right", "outer"])
    @pytest.mark.parametrize("kind", ["ints", "texts", "distinct texts"])
    def test_large_tables(self, how, kind):
        # Past the sizes where keys are coded and pairs made in parallel blocks (text keys in
        # parts by hash): each right-only row's key is its right row's.
        n = 150_000
        make = {"ints": lambda i: i * 7, "texts": lambda i: f"t{i % 40_000}", "distinct texts": lambda i: f"id-{i:08d}"}[kind]
        rng = random.Random(kind)
        left_keys = [make(rng.randrange(2 * n)) for _ in range(n)]
        right_keys = [make(i) for i in range(0, 2 * n, 2)]
        rng.shuffle(right_keys)
        out = F.DataFrame({"k": left_keys, "a": list(range(n))}).join(
            F.DataFrame({"k": right_keys, "b": list(range(len(right_keys)))}), ["k"], how).to_dict()
        lone = [i for i, a in enumerate(out["a"]) if a is None]
        assert lone and all(out["k"][i] == right_keys[out["b_right"][i]] for i in lone)
        assert set(out["k"]) >= set(right_keys)


    @pytest.mark.parametrize("kind", ["ints", "floats", "bools", "texts"])
    @pytest.mark.parametrize("how", ["right", "outer"])
    def test_keys_from_both_sides_with_nulls(self, kind, how):
        # The two sides' rows of a key column gathered into one storage: Nulls on either side, the
        # right rows starting within a word of the validity bitmap; the texts of a head and a tail
        # of one frame share its dictionary.
        rng = random.Random(kind + how)
        make = {"ints": lambda: rng.randrange(500), "floats": lambda: rng.randrange(500) / 2,
                "bools": lambda: rng.random() < 0.5, "texts": lambda: f"k{rng.randrange(500)}"}[kind]
        base = F.DataFrame({"k": [None if rng.random() < 0.1 else make() for _ in range(1000)], "i": list(range(1000))})
        left, right = base.head(437), base.tail(611)
        out = left.join(right, ["k"], how).to_dict()
        lk, rk = left.to_dict()["k"], right.to_dict()["k"]
        assert len(out["k"]) > 64
        for k, i, j in zip(out["k"], out["i"], out["i_right"]):
            assert k == (rk[j - 389] if i is None else lk[i]) and type(k) is type(rk[j - 389] if i is None else lk[i])


KEY_KINDS = ["ints", "wide ints", "floats", "texts", "distinct texts", "bools", "mixed", "nulls"]
# Ints too far apart to index an array (keyed through a hash table); pandas reads them as
# doubles once a Null is among them, which keeps these apart.
WIDE = random.Random(0).sample(range(-(2**52), 2**52), 1000)


def key_column(kind, rng, n):
    """n keys of one kind, a tenth of them Null (no NaN, no -0.0, no Bool among numbers: pandas'
    key equality differs there)."""
    def nullable(make):
        return [None if rng.random() < 0.1 else make() for _ in range(n)]

    if kind == "ints":
        return nullable(lambda: rng.randrange(n))
    if kind == "wide ints":
        return nullable(lambda: WIDE[rng.randrange(n)])
    if kind == "floats":
        return nullable(lambda: rng.randrange(2 * n) / 2)
    if kind == "texts":
        return nullable(lambda: f"k{rng.randrange(n)}\u00e9")
    if kind == "distinct texts":
        return nullable(lambda: "".join(rng.choices(string.ascii_letters, k=3)) + str(rng.randrange(4 * n)))
    if kind == "bools":
        return nullable(lambda: rng.random() < 0.5)
    if kind == "mixed":
        return nullable(lambda: rng.choice([rng.randrange(n), f"k{rng.randrange(n)}", rng.randrange(n) + 0.5]))
    return [None] * n


def normal(v):
    """A cell as both libraries' results can be compared: Null and NaN alike, numbers by value."""
    if v is None or v != v:
        return ("null",)
    if isinstance(v, bool) or type(v).__name__ == "bool_":
        return ("bool", bool(v))
    if isinstance(v, str):
        return ("str", v)
    return ("num", float(v))


class TestAgainstPandasEveryKind:
    pd = pytest.importorskip("pandas")

    @pytest.mark.parametrize("how", ["inner", "left", "right", "outer"])
    @pytest.mark.parametrize(
        "kinds",
        [[k] for k in KEY_KINDS] + [["ints", "floats"], ["texts", "bools"], ["mixed", "ints"], ["distinct texts", "nulls"]],
        ids=lambda k: "+".join(k),
    )
    @pytest.mark.parametrize("seed", [1, 2])
    def test_random_tables(self, kinds, how, seed):
        # Seeded tables of every key kind, keyed on one column or two (in each table of a pair of
        # kinds, the second; "ints+floats" also meets Ints with Floats across the tables); rows
        # compared as multisets (pandas orders an outer join by key).
        rng = random.Random(f"{kinds} {how} {seed}")
        few = any(k in ("bools", "nulls") for k in kinds)
        n, m = (40, 30) if few else (300, 200)
        on = [f"k{i}" for i in range(len(kinds))]
        left = {c: key_column(k, rng, n) for c, k in zip(on, kinds)}
        right = {c: key_column(k, rng, m) for c, k in zip(on, reversed(kinds) if kinds == ["ints", "floats"] else kinds)}
        if len(kinds) == 2 and kinds != ["ints", "floats"]:  # a share of right keys drawn from the left
            for i in range(0, m, 2):
                j = rng.randrange(n)
                for c in on:
                    right[c][i] = left[c][j]
        left["a"], right["b"] = list(range(n)), list(range(m))
        ours = F.DataFrame(left).merge(F.DataFrame(right), on, how).to_dict()
        theirs = self.pd.DataFrame(left).merge(self.pd.DataFrame(right), on=on, how=how)
        got = sorted(repr(tuple(normal(v) for v in row)) for row in zip(*(ours[c] for c in [*on, "a", "b_right"])))
        want = sorted(repr(tuple(normal(v) for v in row)) for row in zip(*(theirs[c].tolist() for c in [*on, "a", "b"])))
        assert got == want

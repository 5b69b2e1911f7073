# tests/frame/test_typed_keys.py: group-by, joins and pivots give the same results whether their
# key columns are of one kind (keyed by 64-bit words) or hold one cell of another kind (keyed
# cell by cell): the same frame is run both ways on seeded random tables, the odd row's group,
# pair or grid line is taken out, and values, kinds and order must match exactly.
import itertools
import random
import struct

import pytest

from vorka import _frame as F

ROWS = 600
# Bool keys take the cell path; False marks the extra row (no table holds False).
ODD = False
MARK = "odd row"


def exact(v):
    """A cell as a comparable value that tells kinds apart (1, 1.0, True) and float bits."""
    if isinstance(v, float):
        return ("Float", struct.pack("<d", v))
    return (type(v).__name__, v)


def exact_dict(d):
    return {name: [exact(v) for v in col] for name, col in d.items()}


def column(kind, rng, n):
    """n cells of one kind (with Nulls), drawn to reach every path: narrow and wide Ints, floats
    with signed zeros, NaN and infinities, repeated and distinct texts (some equal texts in
    distinct objects), and Nulls only."""
    def null_or(make):
        return [None if rng.random() < 0.1 else make() for _ in range(n)]

    if kind == "narrow ints":
        return null_or(lambda: rng.randint(-20, 20))
    if kind == "wide ints":
        return null_or(lambda: rng.choice([rng.randint(-(2**63), 2**63 - 1), 2**53, 2**53 + 1, -(2**53) - 1, 7]))
    if kind == "floats":
        special = [0.0, -0.0, float("nan"), float("inf"), -float("inf"), 1.0, 2.0**53, 0.5]
        return null_or(lambda: rng.choice(special) if rng.random() < 0.5 else float(rng.randint(-30, 30)) / 4)
    if kind == "texts":
        words = ["", "a", "A", "é", "東京", "a\x00b", "zz", "ab"]
        return null_or(lambda: "".join([rng.choice(words), str(rng.randint(0, 15))]))
    if kind == "distinct texts":
        return null_or(lambda: f"t{rng.randint(0, 10**9)}")
    if kind == "nulls":
        return [None] * n
    raise AssertionError(kind)


KINDS = ["narrow ints", "wide ints", "floats", "texts", "distinct texts", "nulls"]


def table(rng, keys, n=ROWS):
    data = {name: column(kind, rng, n) for name, kind in keys.items()}
    data["v"] = [rng.choice([None, rng.randint(-9, 9), rng.random(), "x", True]) for _ in range(n)]
    data["w"] = [rng.uniform(-1, 1) for _ in range(n)]
    return data


def with_odd_row(data, keys, value=MARK):
    out = {name: list(col) for name, col in data.items()}
    for name in out:
        out[name].append(ODD if name in keys else value)
    return out


def drop_rows(d, keep):
    return {name: [v for v, k in zip(col, keep) if k] for name, col in d.items()}


class TestGroupBy:
    @pytest.mark.parametrize("seed", range(3))
    @pytest.mark.parametrize(
        "keys",
        [[k] for k in KINDS] + [["narrow ints", "texts"], ["wide ints", "floats", "distinct texts"],
                                ["texts", "nulls"], ["floats", "narrow ints"]],
    )
    def test_typed_as_cells(self, keys, seed):
        rng = random.Random(f"{seed} {keys}")
        names = {f"k{i}": kind for i, kind in enumerate(keys)}
        data = table(rng, names)
        by = list(names)
        typed = F.DataFrame(data).groupby(by)
        cells = F.DataFrame(with_odd_row(data, by)).groupby(by)
        assert cells.ngroups == typed.ngroups + 1
        # The number aggregations refuse "v" (a text among numbers): they run over "w" alone, the
        # odd row holding a number there.
        numbers = {name: col for name, col in data.items() if name != "v"}
        typed_numbers = F.DataFrame(numbers).groupby(by)
        cells_numbers = F.DataFrame(with_odd_row(numbers, by, 0.5)).groupby(by)
        for agg in ("sum", "mean", "count", "min", "max", "first", "last"):
            number = agg in ("sum", "mean")
            got = getattr(cells_numbers if number else cells, agg)().to_dict()
            keep = [not any(got[k][i] is ODD for k in by) for i in range(len(got[by[0]]))]
            want = getattr(typed_numbers if number else typed, agg)().to_dict()
            assert exact_dict(want) == exact_dict(drop_rows(got, keep)), agg


class TestJoin:
    @pytest.mark.parametrize("seed", range(3))
    @pytest.mark.parametrize("how", ["inner", "left", "right", "outer"])
    @pytest.mark.parametrize(
        "left_kind, right_kind",
        [(k, k) for k in KINDS if k != "nulls"]  # Nulls alike: every pair, nothing typed to see
        + [("narrow ints", "floats"), ("floats", "narrow ints"), ("wide ints", "floats"), ("floats", "wide ints"),
           ("texts", "narrow ints"), ("nulls", "texts"), ("texts", "nulls")],
    )
    def test_typed_as_cells(self, left_kind, right_kind, how, seed):
        rng = random.Random(f"{seed} {left_kind} {right_kind} {how}")
        left = table(rng, {"k": left_kind}, n=ROWS)
        right = table(rng, {"k": right_kind}, n=ROWS // 2)
        if left_kind == "texts" and right_kind != "texts":
            left["k"][::5] = [True] * len(left["k"][::5])  # probe cells no build key can equal
        typed = F.DataFrame(left).join(F.DataFrame(right), ["k"], how).to_dict()
        cells = F.DataFrame(left).join(F.DataFrame(with_odd_row(right, ["k"])), ["k"], how).to_dict()
        keep = [v != MARK for v in cells["v_right"]]
        assert exact_dict(typed) == exact_dict(drop_rows(cells, keep))

    @pytest.mark.parametrize("how", ["inner", "left", "right", "outer"])
    def test_two_key_columns(self, how):
        rng = random.Random(how)
        left = table(rng, {"a": "narrow ints", "b": "texts"})
        right = table(rng, {"a": "floats", "b": "texts"}, n=ROWS // 2)
        right["b"] = [rng.choice(left["b"]) for _ in right["b"]]
        typed = F.DataFrame(left).join(F.DataFrame(right), ["a", "b"], how).to_dict()
        cells = F.DataFrame(left).join(F.DataFrame(with_odd_row(right, ["b"])), ["a", "b"], how).to_dict()
        keep = [v != MARK for v in cells["v_right"]]
        assert exact_dict(typed) == exact_dict(drop_rows(cells, keep))

    @pytest.mark.parametrize(
        "left_keys, right_keys, pairs",
        [
            # Floats of 2^53 and more against Int keys: several Ints share the double; the first wins.
            ([2.0**53], [2**53 + 1, 2**53], [(2.0**53, 2**53 + 1)]),
            ([2.0**53, 1.0, -0.0, 0.5], [2**53, 1, 0], [(2.0**53, 2**53), (1.0, 1), (-0.0, 0)]),
            ([0.0, -0.0, 1.5], [-0.0, 2.5], [(0.0, -0.0), (-0.0, -0.0)]),
            ([1, 2**53 + 1, 3], [1.0, 2.0**53, float("nan")], [(1, 1.0), (2**53 + 1, 2.0**53)]),
            ([True, "1", None, 1], [1, None], [(None, None), (1, 1)]),
        ],
    )
    def test_numbers_meet_under_the_key_rule(self, left_keys, right_keys, pairs):
        left = F.DataFrame({"k": left_keys})
        right = F.DataFrame({"k": right_keys, "rk": right_keys})
        got = left.join(right, ["k"]).to_dict()
        assert [exact(p) for p in zip(got["k"], got["rk_right"])] == [exact(p) for p in pairs]

    def test_lookup_table_shares_left_columns(self):
        # Unique right keys under a left join: one pair per left row in order.
        left = F.DataFrame({"k": [5, 1, 5, None, 9], "a": ["p", "q", "r", "s", "t"]})
        right = F.DataFrame({"k": [9, 5, None], "b": [1.5, 2.5, 3.5]})
        out = left.join(right, ["k"], "left").to_dict()
        assert out == {"k": [5, 1, 5, None, 9], "a": ["p", "q", "r", "s", "t"], "b_right": [2.5, None, 2.5, 3.5, 1.5]}
        out = left.join(right, ["k"], "outer").to_dict()
        assert out["b_right"] == [2.5, None, 2.5, 3.5, 1.5]


class TestPivot:
    @pytest.mark.parametrize("seed", range(3))
    @pytest.mark.parametrize("agg", ["sum", "mean", "count", "min", "max", "first", "last"])
    @pytest.mark.parametrize("index_kind, columns_kind", [(k, "narrow ints") for k in KINDS] + [
        ("texts", "floats"), ("narrow ints", "texts"), ("wide ints", "nulls")])
    def test_typed_as_cells(self, index_kind, columns_kind, agg, seed):
        rng = random.Random(f"{seed} {index_kind} {columns_kind} {agg}")
        data = table(rng, {"i": index_kind, "c": columns_kind})
        typed = F.DataFrame(data).pivot_table("w", "i", "c", agg).to_dict()
        # The odd row in the index adds a grid line of its own; in the columns, a column "false".
        odd_index = with_odd_row(data, ["i"], value=0.0)
        odd_index["c"][-1] = data["c"][0]
        got = F.DataFrame(odd_index).pivot_table("w", "i", "c", agg).to_dict()
        assert exact_dict(typed) == exact_dict(drop_rows(got, [k is not ODD for k in got["i"]]))
        odd_columns = with_odd_row(data, ["c"], value=0.0)
        odd_columns["i"][-1] = data["i"][0]
        got = F.DataFrame(odd_columns).pivot_table("w", "i", "c", agg).to_dict()
        assert exact_dict(typed) == exact_dict({k: v for k, v in got.items() if k != "false"})

    @pytest.mark.parametrize("kind", KINDS)
    def test_cross_tab(self, kind):
        rng = random.Random(kind)
        data = table(rng, {"i": kind, "c": "texts"})
        typed = F.cross_tab(F.DataFrame(data), "i", "c").to_dict()
        odd = with_odd_row(data, ["i"])
        odd["c"][-1] = data["c"][0]
        got = F.cross_tab(F.DataFrame(odd), "i", "c").to_dict()
        assert exact_dict(typed) == exact_dict(drop_rows(got, [k is not ODD for k in got["i"]]))


class TestTypedValues:
    """Aggregations over value columns stored typed (Ints, Bools, texts, Floats, each with
    Nulls) against the same values as cells: the odd row (its own group or grid line) holds a
    value of another kind in every value column."""

    @staticmethod
    def values(rng, n=ROWS):
        def null_or(make):
            return [None if rng.random() < 0.15 else make() for _ in range(n)]

        return {
            "i": null_or(lambda: rng.randint(-(2**58), 2**58) if rng.random() < 0.2 else rng.randint(-5, 5)),
            "b": null_or(lambda: rng.random() < 0.5),
            "t": null_or(lambda: rng.choice(["", "b", "a", "é", "ab", "東京"])),
            "f": null_or(lambda: rng.choice([0.0, -0.0, float("nan"), float("inf"), 2.5, -1.25])),
        }

    @staticmethod
    def odd(data, keys, numbers=False):
        """The odd row: a number in the text column, a text in the others; for the number
        aggregations (which refuse a text among numbers) a number of another kind there."""
        out = {name: list(col) for name, col in data.items()}
        for name in out:
            other = (7 if name == "f" else 1.5) if numbers else MARK
            out[name].append(ODD if name in keys else 1.5 if name == "t" else other)
        return out

    @pytest.mark.parametrize("seed", range(3))
    def test_group_aggregations(self, seed):
        rng = random.Random(f"values {seed}")
        data = {"k": [rng.randint(0, 40) for _ in range(ROWS)], **self.values(rng)}
        typed = F.DataFrame(data).groupby(["k"])
        numbers = {name: col for name, col in data.items() if name != "t"}  # texts and a number: refused
        for agg in ("sum", "mean", "count", "min", "max", "first", "last"):
            number = agg in ("sum", "mean")
            cells = F.DataFrame(self.odd(numbers if number else data, ["k"], number)).groupby(["k"])
            got = getattr(cells, agg)().to_dict()
            keep = [k is not ODD for k in got["k"]]
            want = getattr(F.DataFrame(numbers).groupby(["k"]) if number else typed, agg)().to_dict()
            assert exact_dict(want) == exact_dict(drop_rows(got, keep)), agg

    @pytest.mark.parametrize("agg", ["sum", "mean", "count", "min", "max", "first", "last"])
    @pytest.mark.parametrize("value", ["i", "b", "t", "f"])
    def test_pivot_values(self, value, agg):
        rng = random.Random(f"pivot {value} {agg}")
        data = {"r": [rng.randint(0, 9) for _ in range(ROWS)], "c": [rng.randint(0, 5) for _ in range(ROWS)],
                **self.values(rng)}
        typed = F.DataFrame(data).pivot_table(value, "r", "c", agg).to_dict()
        odd = F.DataFrame(self.odd(data, ["r", "c"], agg in ("sum", "mean")))
        if value == "t" and agg in ("sum", "mean"):
            with pytest.raises(ValueError, match="^type mismatch: cannot convert to f64$"):
                odd.pivot_table(value, "r", "c", agg)  # texts and a number
            return
        got = odd.pivot_table(value, "r", "c", agg).to_dict()
        got.pop("false")
        assert exact_dict(typed) == exact_dict(drop_rows(got, [k is not ODD for k in got["r"]]))


class TestTextDictionaries:
    """A column of more distinct texts than one dictionary keeps distinct: past the cap, texts
    seen before get codes of their own again, and a few rows taken from such a column share a
    dictionary far larger than themselves. Keys must still meet by their texts."""

    DISTINCT = 70_000  # past the 65,536 texts a column keeps distinct

    @pytest.fixture(scope="class")
    def texts(self):
        keys = [f"t{i:05d}" for i in range(self.DISTINCT)] + [f"t{i:05d}" for i in range(0, self.DISTINCT, 7)]
        return {"k": keys, "w": [float(i % 13) for i in range(len(keys))]}

    def test_group_by_repeated_texts(self, texts):
        typed = F.DataFrame(texts).groupby(["k"])
        assert typed.ngroups == self.DISTINCT
        cells = F.DataFrame(with_odd_row(texts, ["k"], 0.5)).groupby(["k"])
        for agg in ("sum", "count", "min", "first", "last"):
            got = getattr(cells, agg)().to_dict()
            assert exact_dict(getattr(typed, agg)().to_dict()) == exact_dict(
                drop_rows(got, [k is not ODD for k in got["k"]])), agg

    @pytest.mark.parametrize("how", ["inner", "left", "right", "outer"])
    def test_join_repeated_texts(self, texts, how):
        probe = {"k": ["t00000", "t69993", "t00001", "t69999", "zz", None], "v": list(range(6))}
        for left, right in ((probe, texts), (texts, probe)):
            typed = F.DataFrame(left).join(F.DataFrame(right), ["k"], how).to_dict()
            odd_right = {name: col + ([ODD] if name == "k" else [MARK]) for name, col in right.items()}
            cells = F.DataFrame(left).join(F.DataFrame(odd_right), ["k"], how).to_dict()
            marks = cells["v_right"] if "v_right" in cells else cells["w_right"]
            assert exact_dict(typed) == exact_dict(drop_rows(cells, [v != MARK for v in marks]))

    def test_rows_of_a_larger_dictionary(self, texts):
        # The last rows are repeats coded past the cap; as a fresh column they code afresh.
        big = F.DataFrame(texts)
        taken = big.tail(25)
        fresh = F.DataFrame(taken.to_dict())
        other = F.DataFrame({"k": ["t69986", "t00000", "t69979", None], "x": [1, 2, 3, 4]})
        for how in ("inner", "outer"):
            assert taken.join(other, ["k"], how).to_dict() == fresh.join(other, ["k"], how).to_dict()
            assert other.join(taken, ["k"], how).to_dict() == other.join(fresh, ["k"], how).to_dict()
        assert taken.groupby(["k"]).count().to_dict() == fresh.groupby(["k"]).count().to_dict()
        assert taken.pivot_table("w", "k", "w", "sum").to_dict() == fresh.pivot_table("w", "k", "w", "sum").to_dict()


class TestTextArena:
    """A column whose first texts are mostly new keeps its texts in an arena, an entry a row, and
    an empty text's bytes start where the next text's do: keys must meet by text, not by where
    the bytes lie."""

    @pytest.fixture(scope="class")
    def keys(self):
        ids = [f"id{i}" for i in range(20_000)]
        return [t for i, t in enumerate(ids) for t in ((t, "") if i % 5 == 0 else (t,))] + [None, "id7", ""]

    @pytest.mark.parametrize("how", ["inner", "left", "outer"])
    def test_join_on_texts_next_to_empty_ones(self, keys, how):
        probe = F.DataFrame({"k": ["", "id0", "id1", "id5", "id6", None, "zz"], "v": list(range(7))})
        built = F.DataFrame({"k": keys, "w": list(range(len(keys)))})
        for left, right in ((probe, built), (built, probe)):
            typed = left.join(right, ["k"], how).to_dict()
            odd = F.DataFrame({name: col + ([ODD] if name == "k" else [MARK]) for name, col in right.to_dict().items()})
            cells = left.join(odd, ["k"], how).to_dict()
            marks = cells["w_right"] if right is built else cells["v_right"]
            assert exact_dict(typed) == exact_dict(drop_rows(cells, [m != MARK for m in marks]))

    @pytest.mark.parametrize("how", ["inner", "left", "right"])
    def test_join_on_many_texts(self, keys, how):
        # Past 2^17 texts the build side's table is filled in parts side by side; its groups
        # must still be numbered in order of first appearance, Nulls one group.
        many = [f"k{i % 90_000}" if i % 13 else None for i in range(140_000)] + keys
        built = F.DataFrame({"k": many, "w": list(range(len(many)))})
        probe = F.DataFrame({"k": ["k5", "", None, "k89999", "id3", "zz", "k5"], "v": list(range(7))})
        typed = probe.join(built, ["k"], how).to_dict()
        odd = F.DataFrame({"k": many + [ODD], "w": list(range(len(many))) + [MARK]})
        cells = probe.join(odd, ["k"], how).to_dict()
        assert exact_dict(typed) == exact_dict(drop_rows(cells, [m != MARK for m in cells["w_right"]]))

    def test_group_by_and_sort_texts_next_to_empty_ones(self, keys):
        frame = F.DataFrame({"k": keys, "w": [1] * len(keys)})
        counts = frame.groupby(["k"]).count().to_dict()
        want = {}
        for k in keys:
            want[k] = want.get(k, 0) + 1
        assert dict(zip(counts["k"], counts["w"])) == want
        order = frame.sort_values("k").to_dict()["k"]
        assert order == [None] + sorted(k for k in keys if k is not None)

    def test_group_aggregations_over_many_texts(self, keys):
        # Runs of equal texts cross the blocks the ranking is split into; the value column's
        # first and last rows per group come off the sorted rows' runs.
        many = keys + ["id5"] * 20_000 + keys[:100]
        data = {"k": many, "w": [None if i % 11 == 0 else i for i in range(len(many))]}
        typed = F.DataFrame(data).groupby(["k"])
        cells = F.DataFrame(with_odd_row(data, ["k"], 0.5)).groupby(["k"])
        for agg in ("sum", "count", "min", "max", "first", "last"):
            got = getattr(cells, agg)().to_dict()
            assert exact_dict(getattr(typed, agg)().to_dict()) == exact_dict(
                drop_rows(got, [k is not ODD for k in got["k"]])), agg


class TestThreads:
    def test_results_do_not_depend_on_the_threads(self, run_kernel_threads):
        # Large enough for the passes to be split over threads; sums in row order give the same
        # bits on one thread or many.
        source = """
import hashlib, random, struct
from vorka import _frame as F
rng = random.Random(3)
n = 200_000
df = F.DataFrame({
    "a": [rng.randint(0, 300) for _ in range(n)],
    "b": [rng.choice(["x", "y", "zz", None, "é"]) for _ in range(n)],
    "f": [rng.uniform(-1e6, 1e6) for _ in range(n)],
    "s": [f"t{rng.randint(0, 50)}" for _ in range(n)],
})
right = F.DataFrame({"a": list(range(0, 300, 2)) * 3, "r": [rng.random() for _ in range(450)]})
def digest(frame):
    return hashlib.sha256(repr({k: [struct.pack("<d", v) if isinstance(v, float) else v for v in col]
                                for k, col in frame.to_dict().items()}).encode()).hexdigest()
print(digest(df.groupby(["a", "b"]).sum()), digest(df.groupby(["b"]).mean()))
for how in ("inner", "left", "outer"):
    print(digest(df.join(right, ["a"], how)))
print(digest(df.pivot_table("f", "a", "s", "sum")))
# Mostly distinct texts: ranked by their sorted bytes, and a build side past 2^17 texts.
many = F.DataFrame({"e": [f"e{rng.randint(0, 150_000)}" if i % 17 else None for i in range(n)], "f": df["f"].tolist()})
print(digest(many.groupby(["e"]).first()), digest(many.groupby(["e"]).last()))
probe = F.DataFrame({"e": [f"e{i}" for i in range(0, 150_000, 3)] + [None], "p": list(range(50_001))})
for how in ("inner", "left"):
    print(digest(probe.join(many, ["e"], how)))
"""
        assert run_kernel_threads(source, 1) == run_kernel_threads(source, None)


class TestCraftedKeys:
    @pytest.mark.parametrize("shift", [20, 32, 44])
    def test_keys_alike_in_their_low_bits_stay_fast(self, shift):
        # Wide Int keys that differ only above bit `shift` (one run of slots for a table that
        # hashed them by their low bits) group and join in linear time.
        import subprocess
        import sys
        import time

        source = f"""
from vorka import _frame as F
keys = [(i << {shift}) - (1 << 62) for i in range(200_000)]
df = F.DataFrame({{"k": keys, "v": [1.0] * len(keys)}})
assert df.groupby(["k"]).ngroups == len(keys)
assert len(df.join(F.DataFrame({{"k": keys[::2]}}), ["k"])) == len(keys) // 2
"""
        start = time.monotonic()
        subprocess.run([sys.executable, "-c", source], check=True, timeout=120)
        assert time.monotonic() - start < 20


class TestTextStorages:
    """One multiset of texts as an arena (an entry a row: its first texts all new), as codes into
    a dictionary (its first rows repeat a few texts) and as cells (a Bool key row added): group-by,
    joins and sorts must agree with each other and with plain Python. The texts reach every way the byte
    sort tells texts apart: a run of 70,000 rows sharing their first eight bytes, texts alike for
    over 64 bytes, texts that are prefixes of others or differ only by trailing NUL bytes."""

    @pytest.fixture(scope="class")
    def rows(self):
        keys = [f"same8byt{i % 50_000:06d}" for i in range(60_000)]
        keys += [f"same8byt{i % 5_000:06d}, and on" for i in range(10_000)] + ["same8byt"] * 3
        keys += ["x" * 70 + str(i % 3_000) for i in range(6_000)]
        alike = ("", "a", "ab", "ab\x00", "ab\x00\x00", "ab\x00b", "abc", "é", "e\u0301")
        keys += [t for t in alike for _ in range(40)]
        keys += [f"d{i % 25_000}" for i in range(30_000)] + [None] * 500
        rng = random.Random(5)
        rng.shuffle(keys)
        return keys

    @staticmethod
    def frames(keys):
        """The same rows in three storages (row order differs, groups and sorted keys do not)."""
        w = list(range(len(keys)))
        v = [None if i % 7 == 0 else i for i in w]
        data = {"k": keys, "w": w, "v": v}

        def reorder(rank):
            order = sorted(range(len(keys)), key=rank)
            return {name: [col[i] for i in order] for name, col in data.items()}

        seen, repeat = set(), []  # repeat: False for a text's first row
        for k in keys:
            repeat.append(k in seen)
            seen.add(k)
        return {
            "arena": reorder(lambda i: repeat[i]),
            "dictionary": reorder(lambda i: keys[i] is None or len(keys[i]) > 4),
            "cells": with_odd_row(data, ["k"], value=None),
        }

    def test_group_by_agrees(self, rows):
        want = {}
        for i, k in enumerate(rows):
            n, nv, s = want.get(k, (0, 0, 0))
            want[k] = (n + 1, nv + (i % 7 != 0), s + i)
        order = [None] + sorted(k for k in want if k is not None)
        for name, data in self.frames(rows).items():
            grouped = F.DataFrame(data).groupby(["k"])
            counts, sums = grouped.count().to_dict(), grouped.sum().to_dict()
            if name == "cells":
                counts = drop_rows(counts, [k is not ODD for k in counts["k"]])
                sums = drop_rows(sums, [k is not ODD for k in sums["k"]])
            assert counts["k"] == order, name
            assert counts["w"] == [want[k][0] for k in order], name
            assert counts["v"] == [want[k][1] for k in order], name
            assert sums["w"] == [float(want[k][2]) for k in order], name

    @pytest.mark.parametrize("nulls", [0, 5, 4_999])
    def test_count_of_texts(self, tmp_path, nulls):
        # Mostly distinct texts as the counted column, Null every so many rows (or none): read
        # from a file (rare Nulls after distinct first texts: an arena whose Nulls are empty
        # entries), built from a list, and as cells.
        values = [None if nulls and i % nulls == nulls - 1 else f"text {i * 7919 % 100_003}" for i in range(100_000)]
        n = len(values)
        data = {"g": [i % 7 for i in range(n)], "k": [f"key {i:06d}" for i in range(n)], "v": values}
        path = str(tmp_path / "texts.csv")
        F.DataFrame(data).to_csv(path)
        frames = {
            "file": F.read_csv_file(path),
            "list": F.DataFrame(data),
            "cells": F.DataFrame({"g": data["g"] + [0], "k": data["k"] + [f"key {n:06d}"], "v": values + [True]}),
        }
        by_g = [sum(1 for i, v in enumerate(values) if i % 7 == g and v is not None) for g in range(7)]
        by_k = [int(v is not None) for v in values]  # a group a row: each row's key its own
        for name, frame in frames.items():
            cells = name == "cells"
            got_g = frame.select(["g", "v"]).groupby(["g"]).count().to_dict()["v"]
            assert got_g == [c + (cells and g == 0) for g, c in enumerate(by_g)], name
            got_k = frame.select(["k", "v"]).groupby(["k"]).count().to_dict()["v"]
            assert got_k == by_k + [1] * cells, name

    def test_sort_agrees(self, rows):
        want = [None] * rows.count(None) + sorted(k for k in rows if k is not None)
        for name, data in self.frames(rows).items():
            got = F.DataFrame(data).sort_values("k").to_dict()["k"]
            assert [k for k in got if k is not ODD] == want, name
            # Stable: equal texts keep their row order.
            w = F.DataFrame(data).sort_values("k").to_dict()["w"]
            runs = {}
            for k, x in zip(got, w):
                runs.setdefault(k, []).append(x)
            assert all(r == sorted(r) for k, r in runs.items() if k is not ODD), name

    @pytest.mark.parametrize("how", ["inner", "left"])
    def test_join_agrees(self, rows, how):
        probe = {"k": ["same8byt049999", "ab", "ab\x00", "", None, "x" * 70 + "7", "d24999", "zz"], "p": list(range(8))}
        results = {}
        for name, data in self.frames(rows).items():
            for left, right in ((probe, data), (data, probe)):
                got = F.DataFrame(left).join(F.DataFrame(right), ["k"], how).to_dict()
                keep = [k is not ODD for k in got["k"]]
                pairs = sorted(zip(*[[exact(v) for v in col] for col in drop_rows(got, keep).values()]))
                results.setdefault(left is probe, {})[name] = pairs
        for side in results.values():
            assert side["arena"] == side["dictionary"] == side["cells"]
        matches = {k: rows.count(k) for k in probe["k"]}
        assert len(results[True]["arena"]) == sum(matches.values()) + (
            0 if how == "inner" else sum(1 for k in probe["k"] if matches[k] == 0))


def edge_texts():
    """Texts built to part where the byte sort's words end: every start of an 80-byte stem (NULs
    here and there, and bytes 48 to 72 all NUL), each as it is, with one and two trailing NULs,
    with a NUL and a byte after it, and with its last byte a NUL; then texts that share one byte
    less than 8, 16, 32 or 64 bytes of the stem, exactly those or one more, before parting (some
    with a two-byte character). Every text shares its start with the longer ones, so the runs of
    equal first bytes go far past 16 rows, past 64 bytes too."""
    rng = random.Random(11)
    stem = "".join(rng.choice("ab\x00") for _ in range(48)) + "\x00" * 24 + "abababab"
    texts = []
    for n in range(81):
        t = stem[:n]
        texts += [t, t + "\x00", t + "\x00\x00", t + "\x00x", t[:-1] + "\x00"]
    for k in (8, 16, 32, 64):
        for cut in (k - 1, k, k + 1):
            texts += [stem[:cut] + "".join(rng.choice("ab\x00é") for _ in range(rng.randint(0, 12))) for _ in range(6)]
    return list(dict.fromkeys(texts))


class TestTextEdges:
    """The storages of TestTextStorages over texts that differ only where the byte sort's words
    end (edge_texts), each one to three times, beside distinct ones that make the first rows all
    new: sorts, groups and cross tabs must agree with Python's sorted and a plain dict (with a long
    run of rows sharing their first bytes too), and joins, with these texts or with only empty
    texts on either side, with a plain nested loop."""

    @pytest.fixture(scope="class")
    def rows(self):
        rng = random.Random(12)
        keys = [t for t in edge_texts() for _ in range(rng.randint(1, 3))]
        keys += [f"{i:08x} distinct" for i in range(1_100)] + [None] * 10
        rng.shuffle(keys)
        return keys

    @pytest.fixture(scope="class")
    def long_rows(self, rows):
        # Besides, 70,000 rows sharing their first eight bytes (a run sorted by radix passes),
        # ending in NULs and "a" bytes, so that texts alike but for trailing NULs meet in its runs.
        rng = random.Random(13)
        keys = rows + ["8 bytes:" + "".join(rng.choice("\x00\x00a") for _ in range(rng.randint(0, 28)))
                       for _ in range(70_000)]
        rng.shuffle(keys)
        return keys

    @pytest.mark.parametrize("ascending", [True, False])
    def test_sort_agrees(self, long_rows, ascending):
        texts = sorted((k for k in long_rows if k is not None), reverse=not ascending)
        nulls = [None] * long_rows.count(None)
        want = nulls + texts if ascending else texts + nulls
        for name, data in TestTextStorages.frames(long_rows).items():
            got = F.DataFrame(data).sort_values("k", ascending=ascending).to_dict()
            got = drop_rows(got, [k is not ODD for k in got["k"]])
            assert got["k"] == want, name
            runs = {}  # stable: equal texts keep their row order
            for k, w in zip(got["k"], got["w"]):
                runs.setdefault(k, []).append(w)
            assert all(r == sorted(r) for r in runs.values()), name

    def test_groups_agree(self, long_rows):
        want, pairs = {}, {}
        for i, k in enumerate(long_rows):
            want[k] = want.get(k, 0) + 1
            pairs[k, i % 2] = pairs.get((k, i % 2), 0) + 1
        order = [None] + sorted(k for k in want if k is not None)
        for name, data in TestTextStorages.frames(long_rows).items():
            data = dict(data, c=[w if w is None else ("even", "odd")[w % 2] for w in data["w"]])
            frame = F.DataFrame(data)
            counts = frame.groupby(["k"]).count().to_dict()
            counts = drop_rows(counts, [k is not ODD for k in counts["k"]])
            assert counts["k"] == order, name
            assert counts["w"] == [want[k] for k in order], name
            grid = frame.cross_tab("k", "c").to_dict()
            grid = drop_rows(grid, [k is not ODD for k in grid["k"]])
            assert grid["k"] == order, name
            for c, column in enumerate(("even", "odd")):
                assert grid[column] == [float(pairs[k, c]) if (k, c) in pairs else None for k in order], name

    @pytest.mark.parametrize("how", ["inner", "left"])
    def test_join_agrees(self, rows, how):
        sides = {"texts": rows, "only empty texts": [""] * 40 + [None] * 3}
        for left_side, right_side in itertools.product(sides, repeat=2):
            lk, rk = sides[left_side], sides[right_side]
            want = []
            for i, k in enumerate(lk):
                matched = [(k, i, j) for j, r in enumerate(rk) if r == k]
                want += matched or ([(k, i, None)] if how == "left" else [])
            want.sort(key=repr)
            frames = itertools.product(TestTextStorages.frames(lk).items(), TestTextStorages.frames(rk).items())
            for (lname, left), (rname, right) in frames:
                got = F.DataFrame(left).join(F.DataFrame(right), ["k"], how).to_dict()
                got = drop_rows(got, [k is not ODD for k in got["k"]])
                assert sorted(zip(got["k"], got["w"], got["w_right"]), key=repr) == want, (
                    left_side, lname, right_side, rname)


class TestEmptyTextKeys:
    """A text column whose texts are all empty keeps no bytes at all: its empty texts are keys
    like any other, alone or beside an Int key, on either side of a join."""

    @staticmethod
    def side(texts, value):
        return {"k": texts, "i": [n % 2 for n in range(len(texts))], value: list(range(len(texts)))}

    @pytest.mark.parametrize("keys", [["k"], ["k", "i"]])
    @pytest.mark.parametrize("how", ["inner", "left", "right", "outer"])
    def test_join_agrees_with_cells(self, keys, how):
        empty, texts = ["", None, "", ""], ["", "x", None, "", "y"]
        for left, right in ((empty, texts), (texts, empty), (empty, empty)):
            left, right = self.side(left, "a"), self.side(right, "b")
            typed = F.DataFrame(left).join(F.DataFrame(right), keys, how).to_dict()
            cells = F.DataFrame(left).join(F.DataFrame(with_odd_row(right, keys)), keys, how).to_dict()
            assert exact_dict(typed) == exact_dict(drop_rows(cells, [b != MARK for b in cells["b_right"]]))


class TestLongTextKeys:
    """Texts at the lengths where the text tables' hash changes how it reads them (up to 32 bytes
    whole; then 16 bytes at a time, 1 KiB to a block, the last 16 read from the end), each beside
    texts one byte away from it (first, middle, last byte) and one byte longer: joins and
    group-by pair and count them as plain Python does, from columns built apart (other addresses,
    arena and dictionary alike)."""

    LENGTHS = [31, 32, 33, 47, 48, 49, 1023, 1024, 1025, 1040, 2047, 2048, 2049, 5000]

    @pytest.fixture(scope="class")
    def texts(self):
        rng = random.Random(59)
        out = []
        for n in self.LENGTHS:
            base = "".join(rng.choice("abcde") for _ in range(n))
            out.append(base)
            for at in (0, n // 2, n - 1):
                out.append(base[:at] + "Z" + base[at + 1:])
            out.append(base + "\x00")
        return out

    @pytest.mark.parametrize("repeat", [1, 3])
    def test_join_pairs_each_text_with_itself(self, texts, repeat):
        right_keys = [t for t in reversed(texts) for _ in range(repeat)]
        left = F.DataFrame({"k": texts + ["none of them"], "i": list(range(len(texts) + 1))})
        right = F.DataFrame({"k": right_keys, "j": list(range(len(right_keys)))})
        got = left.join(right, ["k"], "inner").to_dict()
        want = [(i, j) for i, t in enumerate(texts) for j, u in enumerate(right_keys) if t == u]
        assert sorted(zip(got["i"], got["j_right"])) == want

    def test_join_on_many_long_texts(self):
        # Long texts go to the threads in smaller tasks than short ones, the build side in parts.
        rng = random.Random(3)
        texts = [f"{i}: " + "".join(rng.choices("abcde ", k=rng.randint(200, 400))) for i in range(30_000)]
        right_keys = texts[::2] + [t + "!" for t in texts[1::300]]
        rng.shuffle(right_keys)
        left = F.DataFrame({"k": texts, "i": list(range(len(texts)))})
        right = F.DataFrame({"k": right_keys, "j": list(range(len(right_keys)))})
        got = left.join(right, ["k"], "inner").to_dict()
        at = {t: j for j, t in enumerate(right_keys)}
        assert list(zip(got["i"], got["j_right"])) == [(i, at[t]) for i, t in enumerate(texts) if t in at]

    def test_group_by_counts_each_text(self, texts):
        keys = texts * 2 + texts[::3]
        got = F.DataFrame({"k": keys, "w": [1] * len(keys)}).groupby(["k"]).count().to_dict()
        assert got["k"] == sorted(set(keys))
        assert got["w"] == [keys.count(k) for k in got["k"]]


class TestRepeatedTexts:
    """Texts under a dictionary that does not keep them distinct, or an arena of an entry a row
    (read from a file whose first rows are all new), whose later rows repeat a few thousand
    texts: group-by codes them through a table rather than sorting every row (a sample of the
    rows tells which). Groups, their order and every aggregation as plain Python has them, with
    Nulls and empty texts among the keys, alone and beside a second key."""

    @pytest.fixture(scope="class", params=["dictionary", "arena"])
    def data(self, request, tmp_path_factory):
        rng = random.Random(7)
        first = 100_000 if request.param == "arena" else 4_000
        names = [f"product {i:06d} {'x' * (i % 40)}" for i in range(first)]
        repeated = names[:3_000] + ["", None]
        keys = names + [None, ""] + [rng.choice(repeated) for _ in range(150_000)]
        n = len(keys)
        data = {"k": keys, "g": [i % 3 for i in range(n)], "w": [None if i % 11 == 0 else i for i in range(n)]}
        if request.param == "dictionary":
            return F.DataFrame(data)
        path = str(tmp_path_factory.mktemp("texts") / "repeated.csv")
        F.DataFrame(data).to_csv(path)
        return F.read_csv_file(path)

    @pytest.mark.parametrize("key_names", [["k"], ["k", "g"], ["g", "k"]])
    def test_group_by_agrees_with_python(self, data, key_names):
        rows = data.to_dict()
        groups = {}
        for i, w in enumerate(rows["w"]):
            groups.setdefault(tuple(rows[k][i] for k in key_names), []).append(w)
        order = sorted(groups, key=lambda key: [(v is not None, v) for v in key])
        values = [[w for w in groups[key] if w is not None] for key in order]
        want = {
            "count": [len(v) for v in values],
            "sum": [float(sum(v)) for v in values],
            "min": [min(v) if v else None for v in values],
            "first": [v[0] if v else None for v in values],  # the group's first value
            "last": [v[-1] if v else None for v in values],
        }
        grouped = data.groupby(key_names)
        for agg, column in want.items():
            got = getattr(grouped, agg)().to_dict()
            assert list(zip(*[got[k] for k in key_names])) == order, agg
            assert got["w"] == column, agg

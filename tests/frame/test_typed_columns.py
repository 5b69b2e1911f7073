# tests/frame/test_typed_columns.py: every operation gives the same results, kinds, orders and
# texts whether a frame's columns are stored typed (one kind per column) or as mixed cells.
# The same seeded random cells are built both ways through one path: a frame one row longer,
# cut back by head(). That extra row is of the column's own kind for the typed frame and of
# another kind for the mixed one; head() gathers a mixed column as mixed, so the mixed frame
# holds exactly the typed frame's cells on the cell paths.
import math
import random
import struct
from typing import NamedTuple

import pytest

from vorka import _frame as F

ROWS = 240
COLUMNS = ["k", "t", "i", "f", "s", "b", "w", "n", "v_1", "v_2"]
# The extra row: of the column's kind, or of another kind (an Int column meets a Float, the
# finest difference under the key rule). Its texts are in no other row: the typed columns' text
# dictionaries then hold a text no row uses.
CUT = "only in the cut row"
SAME = {"k": 0, "t": CUT, "i": 1, "f": 1.0, "s": CUT, "b": True, "w": 0.0, "n": 0, "v_1": 0.5, "v_2": 0}
OTHER = {"k": 0.5, "t": 3, "i": "odd", "f": "odd", "s": 1.5, "b": 1, "w": "odd", "n": 2.5, "v_1": 1, "v_2": "odd"}


def draw(rng, n):
    """n rows: small keys (k, t) so groups and joins repeat, wide Ints, Floats with NaN, -0.0 and
    infinities, texts a CSV must quote, Bools, two columns without Nulls (w, n) for the
    statistics that refuse them, and a Float and an Int column under one stub name (v)."""
    def null_or(make, p=0.1):
        return [None if rng.random() < p else make() for _ in range(n)]

    floats = [0.0, -0.0, float("nan"), float("inf"), -float("inf"), 1.0, 0.5, 2.0**53]
    texts = ["a", "B", "é", "東京", "x,y", 'say "hi"', "two\nlines", " pad ", ""]
    return {
        "k": null_or(lambda: rng.randint(0, 5)),
        "t": null_or(lambda: rng.choice(texts[:5])),
        "i": null_or(lambda: rng.choice([rng.randint(-(2**63), 2**63 - 1), 2**53 + 1, -7, 0, 1])),
        "f": null_or(lambda: rng.choice(floats) if rng.random() < 0.4 else rng.randint(-8, 8) / 4),
        "s": null_or(lambda: rng.choice(texts) + str(rng.randint(0, 30))),
        "b": null_or(lambda: rng.random() < 0.5),
        "w": [rng.uniform(-100, 100) for _ in range(n)],
        "n": [rng.randint(-3, 3) for _ in range(n)],
        "v_1": null_or(lambda: rng.randint(-4, 4) / 2, 0.3),
        "v_2": null_or(lambda: rng.randint(-4, 4), 0.3),
    }


def longer(data, extra):
    return F.DataFrame({c: col + [extra[c]] for c, col in data.items()})


def build(data, extra):
    return longer(data, extra).head(len(next(iter(data.values()))))


def build_through_csv(data, extra, path):
    """The same cells read back from a CSV file whose last row holds `extra`."""
    longer(data, extra).to_csv(str(path))
    return F.read_csv_file(str(path)).head(len(next(iter(data.values()))))


# Rows of distinct texts before a frame's own rows, then dropped by tail(): a text column whose
# first texts are mostly distinct keeps its texts in an arena, one entry a row, not in a table of
# distinct texts (every other column's filler is of its own kind).
FILLER = 20_000


def with_filler(data, extra):
    filler = {c: [f"filler {i}" for i in range(FILLER)] if c in ("t", "s") else [SAME[c]] * FILLER for c in data}
    return {c: filler[c] + col + [extra[c]] for c, col in data.items()}


def in_arena(data, extra):
    n = len(next(iter(data.values())))
    return F.DataFrame(with_filler(data, extra)).tail(n + 1).head(n)


def in_arena_through_csv(data, extra, path):
    F.DataFrame(with_filler(data, extra)).to_csv(str(path))
    n = len(next(iter(data.values())))
    return F.read_csv_file(str(path)).tail(n + 1).head(n)


def exact(v):
    """A result as a comparable value that tells kinds apart (1, 1.0, True), keeps float bits
    (-0.0) and NaN apart from None, and keeps order. Any NaN is one value: which one a sum of
    two NaNs gives is the processor's choice of operand."""
    if isinstance(v, float):
        return ("Float", "NaN" if math.isnan(v) else struct.pack("<d", v))
    if isinstance(v, dict):
        return ("dict", [(k, exact(x)) for k, x in v.items()])
    if isinstance(v, (list, tuple)):
        return (type(v).__name__, [exact(x) for x in v])
    if isinstance(v, (F.DataFrame, F.Series)):
        return exact(v.to_dict() if isinstance(v, F.DataFrame) else v.tolist())
    return (type(v).__name__, v)


def outcome(op, *frames):
    try:
        return exact(op(*frames))
    except Exception as e:  # both storages must fail alike
        return ("raises", type(e).__name__, str(e))


class Frames(NamedTuple):
    typed: tuple  # (left, right)
    mixed: tuple
    via_csv: bool  # the second frames were read back from a CSV file


@pytest.fixture(scope="module", params=["every column mixed", "every other column mixed", "read back from a CSV",
                                        "texts in an arena", "texts in an arena through a CSV"])
def frames(request, tmp_path_factory):
    rng = random.Random(43)
    left, right = draw(rng, ROWS), draw(rng, ROWS // 3)
    if request.param.startswith("texts in an arena"):
        # The same typed frames, their text columns kept in an arena instead of a dictionary.
        if request.param.endswith("CSV"):
            d = tmp_path_factory.mktemp("arena")
            typed = (build_through_csv(left, SAME, d / "typed.csv"),
                     build_through_csv(right, SAME, d / "typed right.csv"))
            arena = (in_arena_through_csv(left, SAME, d / "arena.csv"),
                     in_arena_through_csv(right, SAME, d / "arena right.csv"))
            return Frames(typed, arena, True)
        return Frames((build(left, SAME), build(right, SAME)), (in_arena(left, SAME), in_arena(right, SAME)), False)
    if request.param == "read back from a CSV":
        # A CSV column takes one kind as a whole, so the reader makes no mixed columns: the frames
        # it reads back (joined from its pieces) against the same frames built here.
        d = tmp_path_factory.mktemp("csv")
        typed = build(left, SAME), build(right, SAME)
        read = build_through_csv(left, SAME, d / "left.csv"), build_through_csv(right, SAME, d / "right.csv")
        return Frames(typed, read, True)
    mixed_columns = COLUMNS[::2] if request.param == "every other column mixed" else COLUMNS
    other = {c: OTHER[c] if c in mixed_columns else SAME[c] for c in COLUMNS}
    typed = build(left, SAME), build(right, SAME)
    mixed = build(left, other), build(right, other)
    return Frames(typed, mixed, False)


AGGS = ["sum", "count", "mean", "min", "max", "first", "last"]
HOWS = ["inner", "left", "right", "outer"]
SERIES_OPS = {
    **{m: (lambda m: lambda s: getattr(s, m)())(m)
       for m in ["sum", "mean", "min", "max", "median", "std", "var", "count", "unique", "tolist", "isna", "dropna"]},
    "sort ascending": lambda s: s.sort_values(),
    "sort descending": lambda s: s.sort_values(ascending=False),
    "fillna": lambda s: s.fillna(-1),
    "rolling sum": lambda s: s.rolling(3).sum(),
    "rolling max": lambda s: s.rolling(4).max(),
    "expanding mean": lambda s: s.expanding().mean(),
    "ewm mean": lambda s: s.ewm(span=3).mean(),
}

OPERATIONS = [
    ("to_dict", lambda df, r: df.to_dict()),
    ("head and tail", lambda df, r: (df.head(7).to_dict(), df.tail(7).to_dict())),
    ("select", lambda df, r: df.select(["s", "k", "s"]).to_dict()),
    ("dropna", lambda df, r: df.dropna().to_dict()),
    ("describe", lambda df, r: df.describe()),
    *[(f"fillna {v!r}", (lambda v: lambda df, r: df.fillna(v).to_dict())(v)) for v in [0, 1.5, "z", True]],
    *[(f"groupby {by} {agg}", (lambda by, agg: lambda df, r: getattr(df.groupby(by), agg)().to_dict())(by, agg))
      for by in [["k"], ["t"], ["t", "k"], ["b"], ["f"], ["i"]] for agg in AGGS],
    ("groupby ngroups", lambda df, r: [df.groupby(by).ngroups for by in (["k"], ["s"], ["b", "f"])]),
    *[(f"join {on} {how}", (lambda on, how: lambda df, r: df.join(r, on, how).to_dict())(on, how))
      for on in [["k"], ["t", "k"], ["f"], ["s"]] for how in HOWS],
    ("merge", lambda df, r: df.merge(r, ["t"], "left").to_dict()),
    *[(f"sort_values {c} {asc}", (lambda c, asc: lambda df, r: df.sort_values(c, asc).to_dict())(c, asc))
      for c in COLUMNS for asc in (True, False)],
    # Sorting by one key after another: equal keys keep the earlier order.
    ("sort by k then f", lambda df, r: df.sort_values("f").sort_values("k", False).to_dict()),
    ("sort by b then t then s", lambda df, r: df.sort_values("s", False).sort_values("t").sort_values("b").to_dict()),
    ("stack", lambda df, r: df.stack(["i", "f", "s"]).to_dict()),
    ("stack function", lambda df, r: F.stack(df, ["b", "n"]).to_dict()),
    ("unstack", lambda df, r: df.unstack_col("k", "t", "w").to_dict()),
    ("unstack function", lambda df, r: F.unstack(df, "b", "s", "i").to_dict()),
    ("wide_to_long", lambda df, r: df.wide_to_long(["v"], "t", "j").to_dict()),
    *[(f"pivot_table {agg}", (lambda agg: lambda df, r: df.pivot_table("w", "t", "k", agg).to_dict())(agg))
      for agg in AGGS],
    ("pivot_table of Ints by Bools", lambda df, r: F.pivot_table(df, "n", "b", "f", "sum").to_dict()),
    ("cross_tab", lambda df, r: F.cross_tab(df, "k", "t").to_dict()),
    *[(f"series {c} {name}", (lambda c, op: lambda df, r: op(df[c]))(c, op))
      for c in COLUMNS for name, op in SERIES_OPS.items()],
]


@pytest.mark.parametrize("op", [op for _, op in OPERATIONS], ids=[name for name, _ in OPERATIONS])
def test_typed_and_mixed_agree(frames, op):
    assert outcome(op, *frames.typed) == outcome(op, *frames.mixed)


def test_the_frames_hold_the_same_cells(frames):
    for typed, mixed in zip(frames.typed, frames.mixed):
        assert typed.shape == mixed.shape
        assert exact(typed.to_dict()) == exact(mixed.to_dict())


# The columnar format keeps every cell as it is; CSV fields read back by their own text.
@pytest.mark.parametrize("write, read, keeps_cells", [
    (lambda df, p: df.to_csv(p), F.read_csv_file, False),
    (lambda df, p: df.to_csv(p, ";", False), lambda p: F.read_csv_file(p, ";", False), False),
    (lambda df, p: df.to_columnar(p), F.DataFrame.from_columnar, True),
    (F.save_columnar, F.load_columnar, True),
], ids=["csv", "csv without header", "columnar", "columnar functions"])
def test_files_are_the_same(frames, tmp_path, write, read, keeps_cells):
    (typed, _), (mixed, _), via_csv = frames
    write(typed, str(tmp_path / "typed"))
    write(mixed, str(tmp_path / "mixed"))
    assert (tmp_path / "typed").read_bytes() == (tmp_path / "mixed").read_bytes()
    back = exact(read(str(tmp_path / "typed")).to_dict())
    assert back == exact(read(str(tmp_path / "mixed")).to_dict())
    if keeps_cells and not via_csv:  # a column of Ints and Floats is written as Floats
        assert back == exact(typed.to_dict())


LARGE_OPERATIONS = {
    "groupby sum": lambda df, r: df.groupby(["k", "t"]).sum(),
    "groupby first": lambda df, r: df.groupby(["s"]).first(),
    "groupby min": lambda df, r: df.groupby(["f"]).min(),
    **{f"join {how}": (lambda how: lambda df, r: df.join(r, ["i"], how))(how) for how in ["inner", "left", "outer"]},
    "join on texts": lambda df, r: df.join(r, ["s"], "outer"),
    "groupby count of texts": lambda df, r: df.groupby(["s"]).count(),
    "sort_values f": lambda df, r: df.sort_values("f", False),
    "sort_values s": lambda df, r: df.sort_values("s"),
    "stack": lambda df, r: df.stack(["f"]),
    "pivot_table": lambda df, r: df.pivot_table("f", "k", "t", "mean"),
}


@pytest.fixture(scope="module")
def large_frames():
    """Frames large enough for the passes that split rows over threads, with more distinct texts
    (about 70,000 in s) than a text dictionary keeps distinct."""
    rng = random.Random(7)
    n = 140_000  # past 2^17 cells in a column
    data = {
        "k": [rng.randint(0, 40) if rng.random() > 0.05 else None for _ in range(n)],
        "t": [rng.choice(["x", "y", "é", None]) for _ in range(n)],
        "s": [f"s{rng.randint(0, 90_000)}" if rng.random() > 0.05 else None for _ in range(n)],
        "f": [rng.choice([float("nan"), -0.0, 0.0, None, rng.uniform(-9, 9)]) for _ in range(n)],
        "i": [rng.randint(0, 200_000) for _ in range(n)],
    }
    right = {"i": list(range(0, 200_000, 25)), "r": [rng.random() for _ in range(8000)]}  # unique keys
    right["s"] = [f"s{rng.randint(0, 90_000)}" for _ in range(8000)]
    right["r"][::7] = ["odd"] * len(right["r"][::7])  # a mixed value column on the right either way
    same = {"k": 0, "t": CUT, "s": CUT, "f": 0.5, "i": 0, "r": 0.5}
    other = {"k": "odd", "t": 0, "s": 0, "f": "odd", "i": 0.5, "r": 0.5}
    return (build(data, same), build(right, same)), (build(data, other), build(right, other))


@pytest.mark.parametrize("op", LARGE_OPERATIONS.values(), ids=LARGE_OPERATIONS.keys())
def test_typed_and_mixed_agree_at_scale(large_frames, op):
    typed, mixed = large_frames
    # repr tells 1, 1.0 and True, -0.0 and 0.0, NaN and None apart, and is quick at this size.
    assert repr(op(*typed).to_dict()) == repr(op(*mixed).to_dict())

# tests/frame/test_typed_values.py: conversions, statistics and windows give the same results
# whether a column holds values of one kind (read from its typed storage) or the same values
# among cells of mixed kinds: the mixed column is built with one extra row of another kind,
# which head() then leaves out. Values, kinds, order, float bits and errors must match.
import collections
import struct

import pytest

from vorka import _frame as F


def exact(v):
    """A value as a comparable one that tells kinds apart (1, 1.0, True) and float bits."""
    if isinstance(v, float):
        return ("Float", struct.pack("<d", v))
    if isinstance(v, list):
        return [exact(x) for x in v]
    if isinstance(v, dict):
        return {k: exact(x) for k, x in v.items()}
    return (type(v).__name__, v)


def outcome(f):
    try:
        return ("ok", exact(f()))
    except Exception as e:  # the same error, type and text, on both paths
        return ("error", type(e).__name__, str(e))


COLUMNS = {
    "ints": [3, None, -7, 3, 2**63 - 1, -(2**63), 0, None, 3],
    "ints without nulls": [5, 1, 5, -2, 9, 1],
    "floats": [1.5, float("nan"), -0.0, 0.0, None, float("inf"), -float("inf"), 1.5, 2.0**60],
    "floats without nulls": [0.5, -0.0, 0.0, float("nan"), 0.5, -3.25],
    "bools": [True, None, False, True, False],
    "texts": ["b", None, "a", "b", "é", "", None, "a"],
    "one value": [42],
    "nulls only": [None, None, None],
}
# The extra row that makes a column mixed: of a kind the column does not hold.
ODD = {"ints": "odd", "ints without nulls": "odd", "floats": "odd", "floats without nulls": "odd",
       "bools": 1, "texts": 1.5, "one value": "odd", "nulls only": 1}


def both(values, odd):
    typed = F.Series(values, name="v")
    mixed = F.DataFrame({"v": values + [odd]}).head(len(values))["v"]
    return typed, mixed


SERIES_OPS = {
    "tolist": lambda s: s.tolist(),
    "items": lambda s: [s[i] for i in range(len(s))],
    "count": lambda s: s.count(),
    "isna": lambda s: s.isna(),
    "dropna": lambda s: s.dropna().tolist(),
    "unique": lambda s: s.unique(),
    "sum": lambda s: s.sum(),
    "mean": lambda s: s.mean(),
    "min": lambda s: s.min(),
    "max": lambda s: s.max(),
    "var": lambda s: s.var(),
    "std": lambda s: s.std(),
    "median": lambda s: s.median(),
    "fillna": lambda s: [s.fillna(v).tolist() for v in (0, 2.5, "z", True)],
    "rolling": lambda s: [getattr(s.rolling(3), m)().tolist() for m in ("sum", "mean", "min", "max", "var", "std")],
    "rolling min_periods": lambda s: [getattr(s.rolling(2).min_periods(1), m)().tolist() for m in ("sum", "var")],
    "rolling past the end": lambda s: s.rolling(len(s) + 1).std().tolist(),
    "expanding": lambda s: [getattr(s.expanding(), m)().tolist() for m in ("sum", "mean", "min", "max", "std")],
    "ewm": lambda s: [getattr(s.ewm(span=3), m)().tolist() for m in ("mean", "var", "std")],
}


@pytest.mark.parametrize("op", SERIES_OPS)
@pytest.mark.parametrize("kind", COLUMNS)
def test_series_typed_and_mixed_agree(kind, op):
    typed, mixed = both(COLUMNS[kind], ODD[kind])
    assert outcome(lambda: SERIES_OPS[op](typed)) == outcome(lambda: SERIES_OPS[op](mixed))


def test_frame_typed_and_mixed_agree():
    names = list(COLUMNS)[:6]  # columns of one length
    rows = min(len(COLUMNS[n]) for n in names)
    typed = F.DataFrame({n: COLUMNS[n][:rows] for n in names})
    mixed = F.DataFrame({n: COLUMNS[n][:rows] + [ODD[n]] for n in names}).head(rows)
    for op in (lambda f: f.to_dict(), lambda f: f.describe(), lambda f: f.dropna().to_dict(),
               lambda f: f.fillna(0).to_dict(), lambda f: f.fillna("z").to_dict()):
        assert outcome(lambda: op(typed)) == outcome(lambda: op(mixed))


def test_texts_share_one_str_per_value():
    s = F.Series(["ab" + "c" * i for i in (1, 2)] * 3)
    out = s.tolist()
    assert out == ["abc", "abcc"] * 3
    assert out[0] is out[2] is out[4] and out[1] is out[3]


@pytest.mark.parametrize("distinct, repeated, once, head", [
    (2_000, 2_000, 0, None),         # a few thousand entries
    (70_000, 20_000, 10_000, None),  # about an entry a row, some of them repeated
    (2_000, 2_000, 0, 12),           # a few rows of a larger dictionary
])
def test_rows_repeating_an_entry_share_one_str(distinct, repeated, once, head):
    # Mostly distinct texts keep an entry a row; a join repeats a left row's entry for each
    # right row it meets (each of the first `repeated` texts and the Null four times).
    texts = [f"text {i:06d}" for i in range(distinct)] + [None]
    right = texts[:repeated] * 4 + texts[repeated:repeated + once] + [None] * 4
    joined = F.DataFrame({"k": texts}).join(F.DataFrame({"k": right}), ["k"])
    if head:
        joined = joined.head(head)
    times = collections.Counter(right)
    want = [t for t in texts for _ in range(times[t])][:head]
    for out in (joined["k"].tolist(), joined.to_dict()["k"]):
        assert out == want
        firsts = {}
        assert all(firsts.setdefault(t, t) is t for t in out)


@pytest.mark.parametrize("values, kinds", [
    ([1.0, 1, True], [float, int, bool]),          # kinds mixed stay as given
    (["x", None, "x", 2], [str, type(None), str, int]),
])
def test_building_keeps_each_kind(values, kinds):
    out = F.Series(values).tolist()
    assert out == values
    assert [type(v) for v in out] == kinds

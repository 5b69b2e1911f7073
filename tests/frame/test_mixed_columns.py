# tests/frame/test_mixed_columns.py: a column of mostly one kind with a few cells of others (ids
# of which a few read as numbers, numbers with a few words) gives every operation the same result
# as the same cells kept one cell a row. The twin of each column is built the same way with rows
# of every kind after it, which no column keeps aside, and cut back by head(): its cells are then
# one a row.
import os
import random

import pytest

from vorka import _frame as F

# Kinds spread evenly: after them a column keeps its cells one a row, whatever it held before.
JUNK = [7, 2.5, True, "junk"]


def hex_id(rng):
    """An id that reads as a text (its first digit a letter)."""
    return rng.choice("abcdef") + "".join(rng.choice("0123456789abcdef") for _ in range(15))


def odd_id(rng):
    """An id that reads as a number: all digits (Int) or digits with an e (Float)."""
    digits = "".join(rng.choice("123456789") for _ in range(8))
    return (int(digits), float(digits[:2] + "e" + digits[2:4]))[rng.random() < 0.5]


def column(rng, n, case):
    """n cells of the case's column; the odd ones at random rows, the first and the last row."""
    def odd():
        return rng.choice([odd_id(rng), odd_id(rng), True, False])

    if case == "ids with a few numbers":
        cells = [hex_id(rng) for _ in range(n)]
        rate = 1 / 200
    elif case == "ids whose first rows are numbers":
        cells = [hex_id(rng) for _ in range(n)]
        cells[:40] = [odd_id(rng) for _ in range(40)]
        rate = 1 / 500
    elif case == "few texts with a few numbers":
        names = ["north", "south", "east", "west", "", "n/a"]
        cells = [rng.choice(names) for _ in range(n)]
        rate = 1 / 100
    elif case == "ints with a few words":
        cells = [rng.randint(-50, 50) for _ in range(n)]
        rate = 1 / 150
        odd = lambda: rng.choice(["n/a", "unknown", "x7", 0.5, True])  # noqa: E731
    else:  # "floats with a few words and ints"
        cells = [rng.randint(-400, 400) / 8 for _ in range(n)]
        rate = 1 / 150
        odd = lambda: rng.choice(["n/a", "-", 3, False])  # noqa: E731
    for i in range(n):
        if i in (0, n - 1) or rng.random() < rate:
            cells[i] = odd()
        elif rng.random() < 0.02:
            cells[i] = None
    return cells


CASES = ["ids with a few numbers", "ids whose first rows are numbers", "few texts with a few numbers",
         "ints with a few words", "floats with a few words and ints"]


def csv_field(v):
    if v is None:
        return ""
    if isinstance(v, bool):
        return "true" if v else "false"
    return repr(v) if isinstance(v, float) else str(v)


def frame_data(rng, n, case):
    return {"m": column(rng, n, case), "g": [rng.randint(0, 6) for _ in range(n)],
            "v": [rng.randint(0, 1000) / 4 for _ in range(n)]}


def with_junk(data):
    n = len(data["m"])
    junk = n // 2 + 256
    return {"m": data["m"] + [JUNK[i % 4] for i in range(junk)], "g": data["g"] + [0] * junk,
            "v": data["v"] + [0.5] * junk}


def write_csv(data, path):
    rows = zip(*(map(csv_field, col) for col in data.values()))
    path.write_text(",".join(data) + "\n" + "".join(",".join(r) + "\n" for r in rows))
    return str(path)


@pytest.fixture(scope="module", params=[(case, way) for case in CASES for way in ("lists", "csv")],
                ids=lambda p: f"{p[0]} from {p[1]}")
def twins(request, tmp_path_factory):
    """(the frame, its twin of one cell a row, the column's cells as given); a CSV is long enough
    for several pieces and windows of the reader, and its column comes back as texts."""
    case, way = request.param
    rng = random.Random(CASES.index(case))
    n = 3000 if way == "lists" else 60_000
    data = frame_data(rng, n, case)
    if way == "lists":
        return F.DataFrame(data), F.DataFrame(with_junk(data)).head(n), data["m"]
    d = tmp_path_factory.mktemp("mixed")
    # A CSV column takes one kind as a whole: one of texts beside numbers or Bools is every field
    # as written (an empty field is Null).
    return (F.read_csv_file(write_csv(data, d / "mixed.csv")),
            F.read_csv_file(write_csv(with_junk(data), d / "twin.csv")).head(n),
            [None if v == "" else v for v in map(csv_field, data["m"])])


def right_of(df):
    """A right side for joins: every third key of the column once, with a value of its own."""
    keys = df["m"].unique().tolist()[::3]
    return F.DataFrame({"m": keys, "r": list(range(len(keys)))})


def save(df, path):
    F.save_columnar(df, str(path))
    return path.read_bytes(), F.load_columnar(str(path)).to_dict()


OPERATIONS = {
    "tolist": lambda df, p: df["m"].tolist(),
    "to_dict": lambda df, p: df.to_dict(),
    "to_csv": lambda df, p: (df.to_csv(str(p)), p.read_bytes())[1],
    "save and load columnar": lambda df, p: save(df, p),
    **{f"sort {asc}": (lambda asc: lambda df, p: df.sort_values("m", asc).to_dict())(asc) for asc in (True, False)},
    "sort by g then m": lambda df, p: df.sort_values("m").sort_values("g").to_dict(),
    **{f"groupby {agg}": (lambda agg: lambda df, p: getattr(df.groupby(["m"]), agg)().to_dict())(agg)
       for agg in ("count", "sum", "first", "last")},
    "groupby g and m": lambda df, p: df.groupby(["g", "m"]).sum().to_dict(),
    **{f"join {how}": (lambda how: lambda df, p: df.join(right_of(df), ["m"], how).to_dict())(how)
       for how in ("inner", "left", "outer")},
    "join with itself": lambda df, p: df.head(500).join(df.tail(700), ["m"], "inner").to_dict(),
    "pivot by m": lambda df, p: df.pivot_table("v", "m", "g", "sum").to_dict(),
    "pivot across m": lambda df, p: df.head(400).pivot_table("v", "g", "m", "count").to_dict(),
    "unique": lambda df, p: df["m"].unique().tolist(),
    "isna and dropna": lambda df, p: (df["m"].isna().tolist(), df.dropna().to_dict()),
    "fillna": lambda df, p: df.fillna("z").to_dict(),
    "head and tail": lambda df, p: (df.head(77).to_dict(), df.tail(301).to_dict()),
    "stack": lambda df, p: df.stack(["m", "v"]).to_dict(),
    "min": lambda df, p: df["m"].min(),
}


def outcome(op, df, path):
    try:
        return repr(op(df, path))  # repr tells 1, 1.0 and True, and -0.0 and 0.0, apart
    except Exception as e:  # both must fail alike
        return ("raises", type(e).__name__, str(e))


@pytest.mark.parametrize("op", OPERATIONS.values(), ids=OPERATIONS.keys())
def test_same_as_one_cell_a_row(twins, op, tmp_path):
    mixed, cells, _ = twins
    got, want = outcome(op, mixed, tmp_path / "mixed"), outcome(op, cells, tmp_path / "cells")
    if got != want:  # where they part, not a diff of megabytes
        got, want = str(got), str(want)
        at = len(os.path.commonprefix([got, want]))
        around = slice(max(0, at - 80), at + 80)
        pytest.fail(f"from character {at}: {got[around]!r}\nwanted {want[around]!r}")


def test_the_cells_are_the_values_given(twins):
    """The twin is built the same way up to its extra rows: this checks both against the input."""
    mixed, cells, given = twins
    for frame in (mixed, cells):
        assert [(type(v), v) for v in frame["m"].tolist()] == [(type(v), v) for v in given]

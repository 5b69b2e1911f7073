# tests/frame/columnar_cases.py: frames for the columnar file tests: homogeneous ones (their files
# are kept in data/columnar_v1, written before mixed sections existed) and generated mixed ones.
import math
import random
import struct

NEG_NAN = struct.unpack("<d", struct.pack("<Q", 0xFFF8_0000_0000_0001))[0]


def homogeneous_frames():
    """name -> data: every column of one kind of value (Nulls aside), built in the usual ways."""
    rng = random.Random(91)
    n = 70
    return {
        "ints": {"a": [1, None, 3, -(2**63), 2**63 - 1, 0, None, 8, 9], "b": list(range(9))},
        "floats": {"f": [0.5, -0.0, math.nan, NEG_NAN, math.inf, -math.inf, 5e-324, None, 1e300]},
        "bools": {"b": [True, None, False, True, False, False, True, None, True, False]},
        "texts": {"s": ["ab", None, "", "é\n\0", "东京", "ab", "x" * 300]},
        "nulls": {"n": [None, None, None]},
        "no_rows": {"x": [], "y": []},
        "no_columns": {},
        "wide": {
            "i": [rng.randrange(-1000, 1000) if rng.random() > 0.1 else None for _ in range(n)],
            "f": [rng.gauss(0, 1e3) if rng.random() > 0.1 else None for _ in range(n)],
            "b": [rng.random() < 0.5 if rng.random() > 0.1 else None for _ in range(n)],
            "s": [rng.choice(["red", "green", "blue", "é"]) if rng.random() > 0.1 else None for _ in range(n)],
            "u": [f"id-{i}" for i in range(n)],
            "n": [None] * n,
        },
        # Cells of one kind left after the other kind was cut off: still one kind.
        "cut_mixed": {"c": [1, None, 2, "x"]},
    }


def homogeneous_frame(name, F):
    data = homogeneous_frames()[name]
    if name == "cut_mixed":
        return F.DataFrame(data).head(3)
    return F.DataFrame(data)


POOL = [None, True, False, 0, 1, -7, 2**53 + 1, -(2**63), 2**63 - 1, 0.0, -0.0, 2.5, math.nan, NEG_NAN,
        math.inf, "", "x", "1", "N/A", "é 东京", "true"]


def mixed_frame_data(rng, nrows):
    """Columns mixing kinds (at least two kinds each), beside a typed column."""
    data = {}
    for c in range(rng.randrange(1, 5)):
        kinds = rng.sample(POOL, rng.randrange(2, len(POOL)))
        col = [rng.choice(kinds) for _ in range(nrows)]
        col += [1, "x"]  # two kinds at least, whatever was drawn
        rng.shuffle(col)
        data[f"m{c}"] = col
    data["typed"] = list(range(nrows + 2))
    return data

"""CSV reading and writing by column kind, long and wide, against pandas and polars in one process.

A CSV column takes one kind as a whole, so each kind is read alone as well as mixed:
  int    Ints in [-10^9, 10^9)               float  Floats, shortest text (~18 digits)
  bool   true/false                          text   distinct 10-character ids
  mixed  the four above, a Str of 1,000 values, an Int with 10% missing and a Float with 5%
         missing: 7 columns
Each kind in two shapes of the same cells: long, ROWS rows (env, default 1e6) x 7 columns, and
wide, ROWS/10 rows x 70 columns (the kind's columns repeated, other seeds). Per file: read_csv_file
against pandas.read_csv and polars.read_csv, then to_csv of the frame read against pandas' to_csv
and polars' write_csv.

KINDS (env, e.g. "int,mixed") and SHAPES ("long,wide") pick the files. Prints the best of REPEAT
runs (env, default 5) and each peer's time divided by ours (above 1: we are faster). Goal for the
read: at least 1.5x pandas and 0.7x polars (default threads) on every file.
"""
import os
import tempfile

import numpy as np
import pandas as pd
import polars as pl

from bench_frame import best, line  # the house timing and line form, REPEAT from the same env
from vorka import _frame as F

ROWS = int(float(os.environ.get("ROWS", "1000000")))
KINDS = [k for k in os.environ.get("KINDS", "int,float,bool,text,mixed").split(",") if k]
SHAPES = [s for s in os.environ.get("SHAPES", "long,wide").split(",") if s]
ALNUM = np.frombuffer(b"0123456789abcdefghijklmnopqrstuvwxyz", dtype=np.uint8)


def ids(rng, n):
    """n distinct 10-character texts over [0-9a-z], first a letter, so none reads as a number."""
    x = (rng.permutation(n).astype(np.uint64) * np.uint64(2_654_435_761) + np.uint64(7)) % np.uint64(36**9)
    digits = np.empty((n, 10), dtype=np.uint8)
    digits[:, 0] = ALNUM[10 + rng.integers(0, 26, n)]
    for k in range(9, 0, -1):
        digits[:, k] = ALNUM[(x % np.uint64(36)).astype(np.intp)]
        x //= np.uint64(36)
    return pl.Series(digits.view("S10").ravel()).cast(pl.String)


def column(kind, rng, n):
    if kind == "int":
        return pl.Series(rng.integers(-10**9, 10**9, n))
    if kind == "float":
        return pl.Series(rng.standard_normal(n) * 1000)
    if kind == "bool":
        return pl.Series(rng.random(n) < 0.5)
    if kind == "text":
        return ids(rng, n)
    if kind == "category":
        return pl.Series([f"cat-{i}" for i in range(1000)]).gather(rng.integers(0, 1000, n))
    if kind == "int-missing":
        return pl.Series(rng.integers(0, 10**6, n)).set(pl.Series(rng.random(n) < 0.10), None)
    if kind == "float-missing":
        return pl.Series(rng.uniform(0, 100, n)).set(pl.Series(rng.random(n) < 0.05), None)
    raise ValueError(kind)


MIXED = ["int", "float", "bool", "text", "category", "int-missing", "float-missing"]


def frame(kind, rows, ncols, seed):
    rng = np.random.default_rng(seed)
    kinds = MIXED if kind == "mixed" else [kind]
    return pl.DataFrame({f"c{j}": column(kinds[j % len(kinds)], rng, rows) for j in range(ncols)})


def main():
    print(f"best of {os.environ.get('REPEAT', '5')}, polars threads {pl.thread_pool_size()}")
    shapes = {"long": (ROWS, 7), "wide": (max(1, ROWS // 10), 70)}
    with tempfile.TemporaryDirectory() as tmp:
        for shape in SHAPES:
            rows, ncols = shapes[shape]
            for seed, kind in enumerate(KINDS):
                csv = os.path.join(tmp, f"{kind}-{shape}.csv")
                frame(kind, rows, ncols, seed).write_csv(csv)
                print(f"{kind} {shape}: {rows} rows x {ncols} columns, CSV {os.path.getsize(csv) / 1e6:.0f} MB",
                      flush=True)
                line("read_csv_file", best(lambda: F.read_csv_file(csv)),
                     pandas=best(lambda: pd.read_csv(csv)), polars=best(lambda: pl.read_csv(csv)))
                ours, pdf, plf = F.read_csv_file(csv), pd.read_csv(csv), pl.read_csv(csv)
                out = os.path.join(tmp, "out.csv")
                line("to_csv", best(lambda: ours.to_csv(out)),
                     pandas=best(lambda: pdf.to_csv(out, index=False), repeat=2),
                     polars=best(lambda: plf.write_csv(out)))
                os.remove(csv)


if __name__ == "__main__":
    main()

"""read_csv_file and to_csv on the file shapes people read, against pandas and polars in one process.

Shapes (ROWS env, default 1e6, scales the long ones; wide is ROWS/5 rows):
  mixed   ROWS x 7: two Ints (one with 10% missing), two Floats (one with 5% missing), a Bool,
          a Str of 1,000 values and a distinct 10-character id
  int     ROWS x 7 Ints            float   ROWS x 7 Floats (shortest text, ~18 digits)
  bool    ROWS x 7 true/false      text    ROWS x 7 distinct 10-character ids
  long    ROWS/2 x 2 free texts of ~150 bytes (words, commas, quotes: most fields quoted)
  quoted  ROWS x 4: an Int, texts holding the delimiter and line feeds (quoted), a Float, texts
          holding doubled quotes
  wide    ROWS/5 x 60: 20 Ints, 20 Floats (5 decimals), 20 Strs of 1,000 values each
Per file: the read from its path, the read from a pipe (a FIFO a child fills; polars reads the
pipe's file object), then to_csv of the frame read against polars' write_csv.

SHAPES (env, e.g. "mixed,wide") picks the files, MODES ("path,pipe,write") the lines. Prints the
best of REPEAT runs (env, default 5) and each peer's time divided by ours (above 1: we are
faster). Goals: the read at least 1.5x pandas and 0.7x polars, to_csv at least 0.7x polars.
"""
import os
import subprocess
import tempfile

import numpy as np
import pandas as pd
import polars as pl

from bench_csv_kinds import column, ids
from bench_frame import best, line
from vorka import _frame as F

ROWS = int(float(os.environ.get("ROWS", "1000000")))
SHAPES = [s for s in os.environ.get("SHAPES", "mixed,int,float,bool,text,long,quoted,wide").split(",") if s]
MODES = [m for m in os.environ.get("MODES", "path,pipe,write").split(",") if m]
WORDS = np.array(["steel", "oak", "linen", "blue", "mini", "pro", "max", "café", "large", "set,", "kit", "cable",
                  "lamp", "chair", '"desk"', "mug", "Zürich", "bolt", "glass", "paper", "pack", "the", "and", "of"],
                 dtype=object)


def free_texts(rng, n, words):
    picks = WORDS[rng.integers(0, len(WORDS), (n, words))]
    return pl.Series([" ".join(p) for p in picks])


def frame(shape):
    rng = np.random.default_rng(sum(map(ord, shape)))
    if shape == "mixed":
        kinds = ["int", "int-missing", "float", "float-missing", "bool", "category", "text"]
        return pl.DataFrame({f"c{j}": column(k, rng, ROWS) for j, k in enumerate(kinds)})
    if shape in ("int", "float", "bool", "text"):
        return pl.DataFrame({f"c{j}": column(shape, rng, ROWS) for j in range(7)})
    if shape == "long":
        n = max(1, ROWS // 2)
        return pl.DataFrame({"a": free_texts(rng, n, 24), "b": free_texts(rng, n, 24)})
    if shape == "quoted":
        n = ROWS
        city = np.array(["Oslo, NO", "Lyon,\nFR", "Bonn, DE", "Austin,\r\nTX", "Kyiv, UA"], dtype=object)
        quote = np.array(['say "hi"', '"a"', 'x "y" z', 'plain', '5" screen'], dtype=object)
        return pl.DataFrame({"n": np.arange(n), "where": city[rng.integers(0, len(city), n)],
                             "x": rng.uniform(0, 100, n).round(4), "note": quote[rng.integers(0, len(quote), n)]})
    if shape == "wide":
        n = max(1, ROWS // 5)
        cols = {}
        for j in range(20):
            cols[f"i{j}"] = rng.integers(0, 1_000_000, n)
        for j in range(20):
            cols[f"f{j}"] = rng.uniform(0, 100, n).round(5)
        for j in range(20):
            vocab = pl.Series([f"{WORDS[(i + j) % len(WORDS)].strip(',\"')}-{i}" for i in range(1000)])
            cols[f"s{j}"] = vocab.gather(rng.integers(0, 1000, n))
        return pl.DataFrame(cols)
    raise ValueError(shape)


def through_pipe(tmp, csv, read):
    """read(path of a FIFO) while a child copies the file into it."""
    fifo = os.path.join(tmp, "pipe")
    if not os.path.exists(fifo):
        os.mkfifo(fifo)
    writer = subprocess.Popen(["sh", "-c", 'exec cat "$0" > "$1"', csv, fifo])
    try:
        return read(fifo)
    finally:
        writer.wait(timeout=600)


def polars_pipe(path):
    with open(path, "rb") as f:
        return pl.read_csv(f)


def main():
    print(f"best of {os.environ.get('REPEAT', '5')}, polars threads {pl.thread_pool_size()}, rows {ROWS}")
    with tempfile.TemporaryDirectory() as tmp:
        for shape in SHAPES:
            csv = os.path.join(tmp, f"{shape}.csv")
            made = frame(shape)
            made.write_csv(csv)
            print(f"{shape}: {made.height} rows x {made.width} columns, CSV {os.path.getsize(csv) / 1e6:.0f} MB",
                  flush=True)
            del made
            if "path" in MODES:
                line("read_csv_file path", best(lambda: F.read_csv_file(csv)),
                     pandas=best(lambda: pd.read_csv(csv)), polars=best(lambda: pl.read_csv(csv)))
            if "pipe" in MODES:
                line("read_csv_file pipe", best(lambda: through_pipe(tmp, csv, F.read_csv_file)),
                     pandas=best(lambda: through_pipe(tmp, csv, pd.read_csv)),
                     polars=best(lambda: through_pipe(tmp, csv, polars_pipe)))
            if "write" in MODES:
                ours, plf = F.read_csv_file(csv), pl.read_csv(csv)
                out = os.path.join(tmp, "out.csv")
                line("to_csv", best(lambda: ours.to_csv(out)), polars=best(lambda: plf.write_csv(out)))
                del ours, plf
            os.remove(csv)


if __name__ == "__main__":
    main()

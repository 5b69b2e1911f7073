"""Reductions over a column: vorka._frame's group-by, pivot table and Series statistics against
pandas, in one process.

Table: 1e6 rows (env ROWS): 'k' an Int key of 1,000 values, 'a' and 'b' 100 values each (the
pivot's keys), Float 'f' and Int 'i' without missing values, and 'fm', 'f' with one row in ten
NaN and one in ten Null (None; NaN in pandas, which has no other missing number).
1. groupby(['k']) sum, mean, min, max, count over f, i and fm
2. pivot_table of f (and fm) over a x b: sum, mean, min, max, count
3. Series sum, mean, min, max, count, std, median of f, fm and i
4. Series rolling(w).mean() of f, fm and i (env WINDOW, default 20)
5. describe() of f, i and fm together

Prints the best of REPEAT runs (env REPEAT, default 5) and pandas' time divided by ours (above 1:
we are faster).
"""
import math
import os
import time

import numpy as np
import pandas as pd

from vorka import _frame as F

REPEAT = int(os.environ.get("REPEAT", "5"))
N = int(os.environ.get("ROWS", "1000000"))
AGGS = ("sum", "mean", "min", "max", "count")


def best(fn, repeat=REPEAT):
    t = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        t = min(t, time.perf_counter() - start)
    return t


def line(name, ours, pandas):
    print(f"  {name:24} vorka {ours * 1e3:8.2f} ms  pandas {pandas * 1e3:8.2f} ms ({pandas / ours:5.2f}x)",
          flush=True)


def main():
    rng = np.random.default_rng(7)
    f = rng.standard_normal(N)
    fm = f.copy()
    which = rng.integers(0, 10, N)
    fm[which == 0] = np.nan
    data = {"k": rng.integers(0, 1000, N), "a": rng.integers(0, 100, N), "b": rng.integers(0, 100, N),
            "f": f, "i": rng.integers(-10**6, 10**6, N), "fm": fm}
    lists = {k: v.tolist() for k, v in data.items()}
    lists["fm"] = [None if w == 1 else x for w, x in zip(which.tolist(), lists["fm"])]
    pdf = pd.DataFrame(data)
    pdf.loc[which == 1, "fm"] = np.nan
    ours = F.DataFrame(lists)
    print(f"{N} rows, best of {REPEAT}")

    print("1. groupby k (1,000 groups)")
    for cols in (["f", "i"], ["fm"]):
        frame = ours.select(["k"] + cols)
        g = frame.groupby("k")
        pg = pdf[["k"] + cols].groupby("k")
        for agg in AGGS:
            line(f"{agg} {'+'.join(cols)}", best(lambda: getattr(g, agg)()), best(lambda: getattr(pg, agg)()))

    print("2. pivot_table a x b (100 x 100)")
    for col in ("f", "fm"):
        frame = ours.select(["a", "b", col])
        pf = pdf[["a", "b", col]]
        for agg in AGGS:
            line(f"{agg} {col}", best(lambda: frame.pivot_table(col, "a", "b", agg)),
                 best(lambda: pf.pivot_table(values=col, index="a", columns="b", aggfunc=agg)))

    print("3. Series")
    for col in ("f", "fm", "i"):
        s, ps = ours[col], pdf[col]
        for stat in ("sum", "mean", "min", "max", "count", "std", "median"):
            try:
                t = best(lambda: getattr(s, stat)())
            except ValueError:
                t = math.nan
            line(f"{stat} {col}", t, best(lambda: getattr(ps, stat)()))

    window = int(os.environ.get("WINDOW", "20"))
    print(f"4. Series rolling({window}).mean()")
    for col in ("f", "fm", "i"):
        s, ps = ours[col], pdf[col]
        line(f"rolling mean {col}", best(lambda: s.rolling(window).mean()), best(lambda: ps.rolling(window).mean()))

    print("5. describe")
    frame, pf = ours.select(["f", "i", "fm"]), pdf[["f", "i", "fm"]]
    line("describe f, i, fm", best(lambda: frame.describe()), best(lambda: pf.describe()))


if __name__ == "__main__":
    main()

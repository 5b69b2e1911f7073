"""vorka._frame against pandas, polars and pyarrow, in one process.

Table: 1e6 rows x 10 columns (4 Int, 4 Float, 2 Str; 'k' holds 1,000 values), about 120 MB of
CSV; a right table of 1e5 int keys for joins.
1. read_csv_file vs pandas.read_csv, polars.read_csv, pyarrow.csv.read_csv
2. to_csv vs DataFrame.to_csv (pandas), write_csv (polars)
3. groupby(['k']).sum(), .mean()
4. join on 'k2' (1e5 keys), inner and left
5. sort_values on a Float, an Int and a Str column
6. pivot_table over 100 x 100 keys
7. to_columnar / from_columnar vs uncompressed Feather (pyarrow) and polars IPC
8. peak RSS of each reader in a fresh process

Prints the best of REPEAT runs (env REPEAT, default 5) and each peer's time divided by ours
(above 1: we are faster). Goals: every case at least pandas and within 2x of polars; columnar
within 2x of Feather; read_csv_file peak RSS at most 2x pandas'.
"""
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd
import polars as pl
import pyarrow.csv as pacsv
import pyarrow.feather as feather

from vorka import _frame as F

REPEAT = int(os.environ.get("REPEAT", "5"))
N = int(os.environ.get("ROWS", "1000000"))


def best(fn, repeat=REPEAT):
    t = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        t = min(t, time.perf_counter() - start)
    return t


def line(name, ours, **peers):
    text = f"  {name:28} vorka {ours * 1e3:9.1f} ms"
    for peer, t in peers.items():
        text += f"  {peer} {t * 1e3:9.1f} ms ({t / ours:5.2f}x)"
    print(text, flush=True)


def make_data(n):
    rng = np.random.default_rng(7)
    data = {
        "k": rng.integers(0, 1000, n),
        "k2": rng.integers(0, 100_000, n),
        "i1": rng.integers(-10**9, 10**9, n),
        "i2": rng.integers(0, 100, n),
        "f1": rng.standard_normal(n),
        "f2": rng.uniform(0, 1e6, n),
        "f3": rng.standard_normal(n) * 1e-3,
        "f4": rng.uniform(-1, 1, n),
        "s1": np.array([f"name{v}" for v in rng.integers(0, 5000, n)]),
        "s2": np.array([f"city_{v:04d}" for v in rng.integers(0, 300, n)]),
    }
    return data


def rss_of(code):
    # VmHWM belongs to the process's own memory map (ru_maxrss would carry the parent's over exec).
    probe = "\nprint([l for l in open('/proc/self/status') if l.startswith('VmHWM')][0].split()[1])"
    out = subprocess.run([sys.executable, "-c", code + probe], capture_output=True, text=True, check=True)
    return int(out.stdout.strip().splitlines()[-1]) / 1024


def main():
    tmp = tempfile.mkdtemp()
    data = make_data(N)
    lists = {k: v.tolist() for k, v in data.items()}
    ours = F.DataFrame(lists)
    pdf = pd.DataFrame(data)
    plf = pl.DataFrame(data)
    csv = os.path.join(tmp, "t.csv")
    pdf.to_csv(csv, index=False)
    print(f"{N} rows x 10 columns, CSV {os.path.getsize(csv) / 1e6:.0f} MB, best of {REPEAT}")

    print("1. read CSV")
    line("read_csv_file", best(lambda: F.read_csv_file(csv)),
         pandas=best(lambda: pd.read_csv(csv)), polars=best(lambda: pl.read_csv(csv)),
         pyarrow=best(lambda: pacsv.read_csv(csv)))

    print("2. write CSV")
    out = os.path.join(tmp, "o.csv")
    line("to_csv", best(lambda: ours.to_csv(out)),
         pandas=best(lambda: pdf.to_csv(out, index=False), repeat=min(REPEAT, 2)),
         polars=best(lambda: plf.write_csv(out)))

    print("3. groupby k (1,000 groups)")
    g = ours.groupby(["k"])
    # The peers aggregate the numeric columns only (pandas would join the texts, polars refuses).
    nums = pl.selectors.numeric()
    line("sum", best(lambda: g.sum()), pandas=best(lambda: pdf.groupby(["k"]).sum(numeric_only=True)),
         polars=best(lambda: plf.group_by("k").agg(nums.sum())))
    line("mean", best(lambda: g.mean()), pandas=best(lambda: pdf.groupby(["k"]).mean(numeric_only=True)),
         polars=best(lambda: plf.group_by("k").agg(nums.mean())))

    print("4. join on 1e5 int keys")
    rng = np.random.default_rng(1)
    right = {"k2": np.arange(100_000), "r": rng.standard_normal(100_000)}
    ours_r = F.DataFrame({k: v.tolist() for k, v in right.items()})
    pd_r, pl_r = pd.DataFrame(right), pl.DataFrame(right)
    for how in ("inner", "left"):
        line(how, best(lambda: ours.join(ours_r, ["k2"], how)),
             pandas=best(lambda: pdf.merge(pd_r, on="k2", how=how)),
             polars=best(lambda: plf.join(pl_r, on="k2", how=how, maintain_order="left")))

    print("5. sort_values (stable)")
    for col in ("f1", "i1", "s1"):
        line(col, best(lambda: ours.sort_values(col)),
             pandas=best(lambda: pdf.sort_values(col, kind="stable")),
             polars=best(lambda: plf.sort(col, maintain_order=True)))

    print("6. pivot_table 100 x 100 keys")
    piv = {"a": data["i2"], "b": (data["k"] % 100), "v": data["f1"]}
    ours_p = F.DataFrame({k: v.tolist() for k, v in piv.items()})
    pd_p, pl_p = pd.DataFrame(piv), pl.DataFrame(piv)
    line("sum", best(lambda: ours_p.pivot_table("v", "a", "b", "sum")),
         pandas=best(lambda: pd_p.pivot_table(values="v", index="a", columns="b", aggfunc="sum")),
         polars=best(lambda: pl_p.pivot(on="b", index="a", values="v", aggregate_function="sum")))

    print("7. columnar files")
    col = os.path.join(tmp, "t.vrkf")
    fea = os.path.join(tmp, "t.feather")
    ipc = os.path.join(tmp, "t.ipc")
    line("write", best(lambda: ours.to_columnar(col)),
         feather=best(lambda: feather.write_feather(pdf, fea, compression="uncompressed")),
         polars_ipc=best(lambda: plf.write_ipc(ipc, compression="uncompressed")))
    line("read", best(lambda: F.DataFrame.from_columnar(col)),
         feather=best(lambda: feather.read_table(fea)), polars_ipc=best(lambda: pl.read_ipc(ipc)))

    print("8. peak RSS reading the CSV (fresh process, MB)")
    base = rss_of("import vorka._frame, pandas, polars")
    r_ours = rss_of(f"from vorka import _frame as F; F.read_csv_file({csv!r})")
    r_pd = rss_of(f"import pandas as pd; pd.read_csv({csv!r})")
    r_pl = rss_of(f"import polars as pl; pl.read_csv({csv!r})")
    print(f"  imports {base:.0f}  vorka {r_ours:.0f}  pandas {r_pd:.0f}  polars {r_pl:.0f}"
          f"  (vorka / pandas {r_ours / r_pd:.2f}x)")


if __name__ == "__main__":
    main()

"""vorka._frame's core operations against pandas and polars at scale, in one process.

Table: SIZES rows (env, default 1e6; SIZES=100000,1000000 runs several) x 7 columns:
  id  Int, random in [0, rows)              k1  Int, 1,000 values (group and pivot key)
  k2  Str, 100 unicode cities (group key)   f   Float, 5% NaN
  s   Str, unicode text with commas and quotes, 10,000 values
  d   Str, dates as text                    n   Int with 10% missing
The right table of the joins holds rows/2 distinct ids, half of them in the left table.

1. read_csv_file vs pandas.read_csv, polars.read_csv
2. groupby(['k1', 'k2']) sum and count
3. join on 'id': inner, left, outer
4. sort_values on f (Float) and s (Str), stable
5. stack(['f', 'n']) vs melt / unpivot with the other five columns as ids
6. pivot_table sum of f over k1 x k2
7. columnar read vs the peers' uncompressed parquet read
8. where we lead: DataFrame from lists, to_csv, fillna, to_dict
9. memory (fresh process per library, MiB): the frame read from the CSV, and the peak above it
   during read_csv, sort on s and a left join

CASES (env, e.g. "2,3,6") runs only those cases; the table is still built, the CSV written.

Prints the best of REPEAT runs (env REPEAT, default 5) and each peer's time divided by ours
(above 1: we are faster). Goals at 1e5 and 1e6 rows: cases 1-7 at least 1.5x pandas and 0.7x
polars (default threads); the frame at most pandas' memory, the peaks at most pandas'; case 8 no
slower than before.
"""
import os
import subprocess
import sys
import tempfile

import numpy as np
import pandas as pd
import polars as pl

from bench_frame import best, line  # the house timing and line form, REPEAT from the same env
from vorka import _frame as F

REPEAT = int(os.environ.get("REPEAT", "5"))
SIZES = [int(float(s)) for s in os.environ.get("SIZES", "1000000").split(",")]
CASES = {int(c) for c in os.environ.get("CASES", "1,2,3,4,5,6,7,8,9").split(",")}
KEEP = ["id", "k1", "k2", "s", "d"]  # the id columns of case 5


def make_lists(n):
    rng = np.random.default_rng(7)
    cities = [f"Zürich-{i}" if i % 3 == 0 else f"Łódź {i}" if i % 3 == 1 else f"東京{i}" for i in range(100)]
    texts = [f'item {i}, "size" {i % 7}; café' for i in range(10_000)]
    f = rng.standard_normal(n)
    f[rng.random(n) < 0.05] = np.nan
    n_col = rng.integers(-1000, 1000, n).tolist()
    for i in np.flatnonzero(rng.random(n) < 0.10):
        n_col[i] = None
    days = np.datetime64("2000-01-01") + rng.integers(0, 9000, n).astype("timedelta64[D]")
    return {
        "id": rng.integers(0, n, n).tolist(),
        "k1": rng.integers(0, 1000, n).tolist(),
        "k2": [cities[i] for i in rng.integers(0, 100, n)],
        "f": f.tolist(),
        "s": [texts[i] for i in rng.integers(0, 10_000, n)],
        "d": days.astype(str).tolist(),
        "n": n_col,
    }


def right_lists(n):
    rng = np.random.default_rng(1)
    ids = rng.permutation(np.arange(n // 2, n // 2 + n // 2))
    return {"id": ids.tolist(), "r": rng.standard_normal(len(ids)).tolist()}


# One fresh process per library: MiB of the frame read from the CSV, then the peak above the
# frame during each later step (VmHWM is reset between steps through clear_refs).
MEMORY_PROBE = r"""
import sys
def status(key):
    return int([l for l in open('/proc/self/status') if l.startswith(key)][0].split()[1]) / 1024
def reset_peak():
    with open('/proc/self/clear_refs', 'w') as f:
        f.write('5')
base = status('VmRSS')
reset_peak()
df = READ
frame = status('VmRSS')
out = [frame - base, status('VmHWM') - base]
for step in (SORT, JOIN):
    reset_peak()
    r = step(df)
    out.append(status('VmHWM') - frame)
    del r
print(*out)
"""

MEMORY_CODE = {
    "vorka": ("from vorka import _frame as F; right = F.read_csv_file(RIGHT)", "F.read_csv_file(CSV)",
              "lambda df: df.sort_values('s')", "lambda df: df.join(right, ['id'], 'left')"),
    "pandas": ("import pandas as pd; right = pd.read_csv(RIGHT)", "pd.read_csv(CSV)",
               "lambda df: df.sort_values('s', kind='stable')",
               "lambda df: df.merge(right, on='id', how='left')"),
    "polars": ("import polars as pl; right = pl.read_csv(RIGHT)", "pl.read_csv(CSV)",
               "lambda df: df.sort('s', maintain_order=True)",
               "lambda df: df.join(right, on='id', how='left', maintain_order='left')"),
}


def columnar_read(name, ours, pdf, plf, stem):
    """One line: our columnar file read against the peers' uncompressed parquet of the same frame
    (the files are stem + a suffix)."""
    col, pq_pd, pq_pl = stem + ".vrkf", stem + "-pd.parquet", stem + "-pl.parquet"
    ours.to_columnar(col)
    pdf.to_parquet(pq_pd, compression=None)
    plf.write_parquet(pq_pl, compression="uncompressed")
    line(name, best(lambda: F.DataFrame.from_columnar(col)),
         pandas=best(lambda: pd.read_parquet(pq_pd)), polars=best(lambda: pl.read_parquet(pq_pl)))


def memory(csv, right_csv):
    print("9. memory, MiB (fresh process each): frame, peak above imports in read_csv, peak above"
          " the frame in sort s / left join")
    figures = {}
    for lib, (setup, read, sort, join) in MEMORY_CODE.items():
        code = (setup.replace("RIGHT", repr(right_csv)) + "\n" +
                MEMORY_PROBE.replace("READ", read.replace("CSV", repr(csv)))
                .replace("SORT", sort).replace("JOIN", join))
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
        figures[lib] = [float(x) for x in out.stdout.split()]
    for lib, (frame, read, sort, join) in figures.items():
        ratio = frame / figures["pandas"][0]
        print(f"  {lib:7} frame {frame:7.0f} ({ratio:4.2f}x pandas)  read_csv +{read:5.0f}"
              f"  sort +{sort:5.0f}  left join +{join:5.0f}", flush=True)


def run(n, tmp):
    lists = make_lists(n)
    right = right_lists(n)
    ours, pdf, plf = F.DataFrame(lists), pd.DataFrame(lists), pl.DataFrame(lists)
    ours_r, pd_r, pl_r = F.DataFrame(right), pd.DataFrame(right), pl.DataFrame(right)
    csv = os.path.join(tmp, f"t{n}.csv")
    right_csv = os.path.join(tmp, f"r{n}.csv")
    ours.to_csv(csv)
    ours_r.to_csv(right_csv)
    print(f"\n{n} rows x 7 columns, CSV {os.path.getsize(csv) / 1e6:.0f} MB, best of {REPEAT},"
          f" polars threads {pl.thread_pool_size()}")

    if 1 in CASES:
        print("1. read CSV")
        line("read_csv_file", best(lambda: F.read_csv_file(csv)),
             pandas=best(lambda: pd.read_csv(csv)), polars=best(lambda: pl.read_csv(csv)))

    if 2 in CASES:
        print("2. groupby k1, k2")
        g = ours.groupby(["k1", "k2"])
        nums = ["f", "n", "id"]
        line("sum", best(lambda: g.sum()),
             pandas=best(lambda: pdf.groupby(["k1", "k2"])[nums].sum()),
             polars=best(lambda: plf.group_by("k1", "k2").agg(pl.col(nums).sum())))
        line("count", best(lambda: g.count()),
             pandas=best(lambda: pdf.groupby(["k1", "k2"]).count()),
             polars=best(lambda: plf.group_by("k1", "k2").agg(pl.all().count())))

    if 3 in CASES:
        print("3. join on id")
        for how in ("inner", "left", "outer"):
            pl_how = "full" if how == "outer" else how
            line(how, best(lambda: ours.join(ours_r, ["id"], how)),
                 pandas=best(lambda: pdf.merge(pd_r, on="id", how=how)),
                 polars=best(lambda: plf.join(pl_r, on="id", how=pl_how, maintain_order="left")))

    if 4 in CASES:
        print("4. sort_values (stable)")
        for col in ("f", "s"):
            line(col, best(lambda: ours.sort_values(col)),
                 pandas=best(lambda: pdf.sort_values(col, kind="stable")),
                 polars=best(lambda: plf.sort(col, maintain_order=True)))

    if 5 in CASES:
        print("5. stack f, n")
        line("stack", best(lambda: ours.stack(["f", "n"])),
             pandas=best(lambda: pdf.melt(id_vars=KEEP, value_vars=["f", "n"])),
             polars=best(lambda: plf.unpivot(on=["f", "n"], index=KEEP)))

    if 6 in CASES:
        print("6. pivot_table sum of f over k1 x k2")
        line("pivot sum", best(lambda: ours.pivot_table("f", "k1", "k2", "sum")),
             pandas=best(lambda: pdf.pivot_table(values="f", index="k1", columns="k2", aggfunc="sum")),
             polars=best(lambda: plf.pivot(on="k2", index="k1", values="f", aggregate_function="sum")))

    if 7 in CASES:
        print("7. columnar read (peers: uncompressed parquet)")
        columnar_read("read", ours, pdf, plf, os.path.join(tmp, str(n)))

    if 8 in CASES:
        print("8. where we lead")
        line("from lists", best(lambda: F.DataFrame(lists)),
             pandas=best(lambda: pd.DataFrame(lists)), polars=best(lambda: pl.DataFrame(lists)))
        out = os.path.join(tmp, "o.csv")
        line("to_csv", best(lambda: ours.to_csv(out)),
             pandas=best(lambda: pdf.to_csv(out, index=False), repeat=min(REPEAT, 2)),
             polars=best(lambda: plf.write_csv(out)))
        line("fillna", best(lambda: ours.fillna(0)),
             pandas=best(lambda: pdf.fillna(0)), polars=best(lambda: plf.fill_null(0).fill_nan(0)))
        line("to_dict", best(lambda: ours.to_dict()),
             pandas=best(lambda: pdf.to_dict("list")), polars=best(lambda: plf.to_dict(as_series=False)))

    if 9 in CASES:
        memory(csv, right_csv)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        for n in SIZES:
            run(n, tmp)


if __name__ == "__main__":
    main()

"""vorka._frame on text columns of many distinct values against pandas and polars, in one process.

Shapes (ROWS rows, env, default 1e6):
  ids    e   Str, distinct e-mail addresses     h  Str, distinct hex ids (8 digits, colon, 8)
         x   Float                              i  Int
  free   t   Str, mostly distinct free text     ts Str, ISO times as text (to the second)
         c   Str, 300 categories
  and each high-cardinality text column alone (e, h, t, ts), one column a frame.

Per shape: read_csv, then on its first text column sort (stable), group-by count, an inner
join with a table holding every second row's text, and the columnar read against the peers'
uncompressed parquet read. Then memory in a fresh process per library (MiB): the frame read
from the CSV and the peak above the imports during read_csv.

SHAPES (env, e.g. "ids,t") runs only those. Prints the best of REPEAT runs (env, default 5) and
each peer's time divided by ours (above 1: we are faster). Goals at 1e6 rows: every step at
least 1.5x pandas and 0.7x polars (default threads); the frame and the read peak at most pandas'.
"""
import os
import subprocess
import sys
import tempfile

import numpy as np
import pandas as pd
import polars as pl

from bench_engine import columnar_read
from bench_frame import best, line  # the house timing and line form, REPEAT from the same env
from vorka import _frame as F

ROWS = int(float(os.environ.get("ROWS", "1000000")))


def make_columns(n):
    rng = np.random.default_rng(11)
    words = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india",
             "juliet", "kilo", "lima", "mike", "november", "oscar", "papa", "quebec", "romeo",
             "sierra", "tango", "uniform", "victor", "whiskey", "x-ray", "yankee", "zulu", "café",
             "naïve", "Zürich", "東京"]
    hosts = ["example.com", "mail.org", "post.net", "inbox.io", "uni.edu"]
    ids = rng.permutation(n)
    e = [f"{words[i % 30]}.{i}@{hosts[i % 5]}" for i in ids.tolist()]
    # Hex ids with a colon, so that none reads as a number (a CSV field's kind is its own text's).
    h = [f"{v >> 32:08x}:{v & 0xFFFFFFFF:08x}" for v in rng.integers(0, 2**62, n).tolist()]
    pick = rng.integers(0, len(words), (n, 4)).tolist()
    num = rng.integers(0, 1000, n).tolist()
    t = [f"{words[a]} {words[b]} {k} {words[c]}, {words[d]}" for (a, b, c, d), k in zip(pick, num)]
    secs = rng.integers(0, 3 * 365 * 86400, n)
    ts = (np.datetime64("2023-01-01T00:00:00") + secs.astype("timedelta64[s]")).astype(str).tolist()
    cats = [f"cat-{i:03d}" for i in range(300)]
    c = [cats[i] for i in rng.integers(0, 300, n).tolist()]
    return {"e": e, "h": h, "x": rng.standard_normal(n).tolist(), "i": rng.integers(-10**6, 10**6, n).tolist(),
            "t": t, "ts": ts, "c": c}


SHAPES = {  # name: (columns, the text column the operations use)
    "ids": (["e", "h", "x", "i"], "e"),
    "free": (["t", "ts", "c"], "t"),
    "e": (["e"], "e"),
    "h": (["h"], "h"),
    "t": (["t"], "t"),
    "ts": (["ts"], "ts"),
}
WANT = [s for s in os.environ.get("SHAPES", ",".join(SHAPES)).split(",") if s]


# One fresh process per library: MiB of the frame read from the CSV and the peak above the
# imports while reading it.
MEMORY_PROBE = r"""
def status(key):
    return int([l for l in open('/proc/self/status') if l.startswith(key)][0].split()[1]) / 1024
with open('/proc/self/clear_refs', 'w') as f:
    f.write('5')
base = status('VmRSS')
df = READ
print(status('VmRSS') - base, status('VmHWM') - base)
"""
MEMORY_CODE = {
    "vorka": ("from vorka import _frame as F", "F.read_csv_file(CSV)"),
    "pandas": ("import pandas as pd", "pd.read_csv(CSV)"),
    "polars": ("import polars as pl", "pl.read_csv(CSV)"),
}


def memory(csv):
    figures = {}
    for lib, (setup, read) in MEMORY_CODE.items():
        code = setup + "\n" + MEMORY_PROBE.replace("READ", read.replace("CSV", repr(csv)))
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
        figures[lib] = [float(x) for x in out.stdout.split()]
    for lib, (frame, peak) in figures.items():
        print(f"  memory {lib:7} frame {frame:6.0f} MiB ({frame / figures['pandas'][0]:4.2f}x pandas)"
              f"  read_csv peak {peak:6.0f} MiB ({peak / figures['pandas'][1]:4.2f}x pandas)", flush=True)


def run_shape(name, data, tmp):
    cols, key = SHAPES[name]
    part = {c: data[c] for c in cols}
    ours, pdf, plf = F.DataFrame(part), pd.DataFrame(part), pl.DataFrame(part)
    right = {key: data[key][::2], "r": list(range(len(data[key][::2])))}
    ours_r, pd_r, pl_r = F.DataFrame(right), pd.DataFrame(right), pl.DataFrame(right)
    csv = os.path.join(tmp, f"{name}.csv")
    ours.to_csv(csv)
    print(f"\n{name}: columns {', '.join(cols)}; key {key}; CSV {os.path.getsize(csv) / 1e6:.0f} MB", flush=True)

    line("read_csv", best(lambda: F.read_csv_file(csv)),
         pandas=best(lambda: pd.read_csv(csv)), polars=best(lambda: pl.read_csv(csv)))
    line(f"sort by {key}", best(lambda: ours.sort_values(key)),
         pandas=best(lambda: pdf.sort_values(key, kind="stable")),
         polars=best(lambda: plf.sort(key, maintain_order=True)))
    line(f"group-by count on {key}", best(lambda: ours.groupby([key]).count()),
         pandas=best(lambda: pdf.groupby(key).count() if len(cols) > 1 else pdf.groupby(key).size()),
         polars=best(lambda: plf.group_by(key).agg(pl.len())))
    line(f"inner join on {key}", best(lambda: ours.join(ours_r, [key], "inner")),
         pandas=best(lambda: pdf.merge(pd_r, on=key, how="inner")),
         polars=best(lambda: plf.join(pl_r, on=key, how="inner", maintain_order="left")))
    columnar_read("columnar read", ours, pdf, plf, os.path.join(tmp, name))
    memory(csv)


def main():
    data = make_columns(ROWS)
    print(f"{ROWS} rows, best of {os.environ.get('REPEAT', '5')}, polars threads {pl.thread_pool_size()}")
    with tempfile.TemporaryDirectory() as tmp:
        for name in WANT:
            run_shape(name, data, tmp)


if __name__ == "__main__":
    main()

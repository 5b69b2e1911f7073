"""vorka._frame's Python classes against pandas and polars (openpyxl for workbooks), in one process.

1. DataFrame from 5 lists of 1e6 (2 int, 2 float, 1 str) and to_dict()
2. a 1e6 Series: rolling(20) sum, mean, min, std; expanding() sum, mean, max; ewm(alpha=0.1)
   mean, var; expanding().var() on 1e5
3. Series sum, var, median, unique (1e5 distinct), sort_values on 1e6
4. describe, dropna, fillna on 1e6 x 10
5. a Workbook of 3 sheets x 1e5 rows x 3 columns saved and loaded, vs pandas ExcelWriter /
   read_excel(sheet_name=None) on openpyxl (a speed peer only: it writes xlsx)
6. peak RSS of building the frame of case 1 in a fresh process

Prints the best of REPEAT runs (env REPEAT, default 5) and each peer's time divided by ours
(above 1: we are faster). Goals: (1) 3x pandas, building within 2x of polars; (2) at least pandas
on every O(n) case, expanding().var() of 1e5 under 1 s; (3), (4) at least pandas; (5) 20x openpyxl.
"""
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd
import polars as pl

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


def rss_of(code):
    probe = "\nprint([l for l in open('/proc/self/status') if l.startswith('VmHWM')][0].split()[1])"
    out = subprocess.run([sys.executable, "-c", code + probe], capture_output=True, text=True, check=True)
    return int(out.stdout.strip().splitlines()[-1]) / 1024


BUILD = """
import numpy as np
rng = np.random.default_rng(7)
n = {n}
data = {{"i1": rng.integers(0, 10**6, n).tolist(), "i2": rng.integers(-50, 50, n).tolist(),
        "f1": rng.standard_normal(n).tolist(), "f2": rng.uniform(0, 1, n).tolist(),
        "s": [f"name{{v}}" for v in rng.integers(0, 5000, n)]}}
"""


def main():
    rng = np.random.default_rng(7)
    ns = {}
    exec(BUILD.format(n=N), ns)
    data = ns["data"]
    print(f"{N} rows, best of {REPEAT}")

    print("1. DataFrame from lists, and back")
    ours = F.DataFrame(data)
    pdf = pd.DataFrame(data)
    plf = pl.DataFrame(data)
    line("build", best(lambda: F.DataFrame(data)), pandas=best(lambda: pd.DataFrame(data)),
         polars=best(lambda: pl.DataFrame(data)))
    line("to_dict", best(lambda: ours.to_dict()), pandas=best(lambda: pdf.to_dict("list")),
         polars=best(lambda: plf.to_dict(as_series=False)))

    print("2. windows on a 1e6 Series")
    x = rng.standard_normal(N)
    s = F.Series(x.tolist())
    ps = pd.Series(x)
    for stat in ("sum", "mean", "min", "std"):
        line(f"rolling(20).{stat}", best(lambda: getattr(s.rolling(20), stat)()),
             pandas=best(lambda: getattr(ps.rolling(20), stat)()))
    for stat in ("sum", "mean", "max"):
        line(f"expanding().{stat}", best(lambda: getattr(s.expanding(), stat)()),
             pandas=best(lambda: getattr(ps.expanding(), stat)()))
    for stat in ("mean", "var"):
        line(f"ewm(alpha=0.1).{stat}", best(lambda: getattr(s.ewm(alpha=0.1), stat)()),
             pandas=best(lambda: getattr(ps.ewm(alpha=0.1), stat)()))
    small = F.Series(x[:100_000].tolist())
    line("expanding().var() 1e5", best(lambda: small.expanding().var(), repeat=1),
         pandas=best(lambda: ps[:100_000].expanding().var()))

    print("3. Series statistics on 1e6")
    line("sum", best(lambda: s.sum()), pandas=best(lambda: ps.sum()))
    line("var", best(lambda: s.var()), pandas=best(lambda: ps.var()))
    line("median", best(lambda: s.median()), pandas=best(lambda: ps.median()))
    u = rng.integers(0, 100_000, N)
    su, pu = F.Series(u.tolist()), pd.Series(u)
    line("unique (1e5 distinct)", best(lambda: su.unique()), pandas=best(lambda: pu.unique()))
    line("sort_values", best(lambda: s.sort_values()), pandas=best(lambda: ps.sort_values(kind="stable")))

    print("4. describe, dropna, fillna on 1e6 x 10")
    wide = {f"c{i}": x for i in range(10)}
    holes = x.copy()
    holes[rng.random(N) < 0.05] = np.nan
    wide["c9"] = holes
    ours_w = F.DataFrame({k: [None if v != v else v for v in col.tolist()] for k, col in wide.items()})
    pd_w = pd.DataFrame(wide)
    line("describe", best(lambda: ours_w.describe()), pandas=best(lambda: pd_w.describe()))
    line("dropna", best(lambda: ours_w.dropna()), pandas=best(lambda: pd_w.dropna()))
    line("fillna", best(lambda: ours_w.fillna(0.0)), pandas=best(lambda: pd_w.fillna(0.0)))

    print("5. Workbook of 3 sheets x 1e5 rows x 3 columns")
    tmp = tempfile.mkdtemp()
    rows = 100_000
    sheet = {"i": rng.integers(0, 1000, rows).tolist(), "f": rng.standard_normal(rows).tolist(),
             "s": [f"item{v}" for v in rng.integers(0, 100, rows)]}
    book = F.Workbook()
    for name in ("one", "two", "three"):
        book.add_sheet(name, F.DataFrame(sheet))
    path = os.path.join(tmp, "book.txt")
    xlsx = os.path.join(tmp, "book.xlsx")
    psheet = pd.DataFrame(sheet)

    def write_xlsx():
        with pd.ExcelWriter(xlsx, engine="openpyxl") as w:
            for name in ("one", "two", "three"):
                psheet.to_excel(w, sheet_name=name, index=False)

    line("save", best(lambda: book.save(path)), openpyxl=best(write_xlsx, repeat=1))
    line("load", best(lambda: F.Workbook.load(path)),
         openpyxl=best(lambda: pd.read_excel(xlsx, sheet_name=None, engine="openpyxl"), repeat=1))

    print("6. peak RSS building case 1 (fresh process, MB)")
    base = rss_of(BUILD.format(n=N))
    r_ours = rss_of("from vorka import _frame as F" + BUILD.format(n=N) + "F.DataFrame(data)")
    r_pd = rss_of("import pandas as pd" + BUILD.format(n=N) + "pd.DataFrame(data)")
    r_pl = rss_of("import polars as pl" + BUILD.format(n=N) + "pl.DataFrame(data)")
    print(f"  lists alone {base:.0f}  vorka {r_ours:.0f}  pandas {r_pd:.0f}  polars {r_pl:.0f}")


if __name__ == "__main__":
    main()

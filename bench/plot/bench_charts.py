"""SVG charts: vorka's Chart against matplotlib (savefig(format="svg") into a StringIO) and plotly
(to_html(include_plotlyjs="cdn")), the data given as Python lists.

(1) a 10,000-point line; (2) a 50-series stacked bar chart, 20 categories x 50 datasets
(add_stacked_bar; 50 ax.bar calls with bottoms; plotly barmode="stack"); (3) a 1,000,000-point
line, vorka alone, in a fresh process: time, growth of the peak resident memory over the call,
and the SVG's size (goal: the growth stays under 3x the text).
Prints the ratios (goal: at least 10x matplotlib on (1) and (2), and faster than plotly).
    python bench/plot/bench_charts.py
"""
import io
import pathlib
import random
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "build" / "python"))

from vorka._plot import Chart  # noqa: E402


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def line_data(n):
    rng = random.Random(1)
    x = [i * 0.01 for i in range(n)]
    y, v = [], 0.0
    for _ in range(n):
        v += rng.uniform(-1, 1)
        y.append(v)
    return x, y


def stacked_data():
    rng = random.Random(2)
    cats = [f"c{i}" for i in range(20)]
    sets = [(f"s{d}", [rng.uniform(0, 10) for _ in cats]) for d in range(50)]
    return cats, sets


def ours_line(x, y):
    c = Chart()
    c.add_line(x, y, "walk")
    return c.to_svg()


def ours_stacked(cats, sets):
    c = Chart()
    c.add_stacked_bar(cats, sets)
    return c.to_svg()


def mpl_line(x, y):
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots()
    ax.plot(x, y, label="walk")
    out = io.StringIO()
    fig.savefig(out, format="svg")
    plt.close(fig)
    return out.getvalue()


def mpl_stacked(cats, sets):
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots()
    bottom = [0.0] * len(cats)
    for label, values in sets:
        ax.bar(cats, values, bottom=bottom, label=label)
        bottom = [b + v for b, v in zip(bottom, values)]
    out = io.StringIO()
    fig.savefig(out, format="svg")
    plt.close(fig)
    return out.getvalue()


def plotly_line(x, y):
    import plotly.graph_objects as go
    return go.Figure(go.Scatter(x=x, y=y, mode="lines", name="walk")).to_html(include_plotlyjs="cdn")


def plotly_stacked(cats, sets):
    import plotly.graph_objects as go
    fig = go.Figure([go.Bar(x=cats, y=values, name=label) for label, values in sets])
    fig.update_layout(barmode="stack")
    return fig.to_html(include_plotlyjs="cdn")


def status_kib(field):
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise LookupError(field)


def million_point_line():
    x, y = line_data(1_000_000)
    c = Chart()
    c.add_line(x, y, None)
    # The peak so far includes the lists' growth; start the peak afresh at the current size.
    pathlib.Path("/proc/self/clear_refs").write_text("5")
    before = status_kib("VmRSS")
    t = time.perf_counter()
    svg = c.to_svg()
    elapsed = time.perf_counter() - t
    growth = (status_kib("VmHWM") - before) * 1024
    print(f"(3) 1,000,000-point line: {elapsed * 1e3:.0f} ms, {len(svg) / 1e6:.1f} MB of SVG, peak RSS grew "
          f"{growth / 1e6:.1f} MB = {growth / len(svg):.2f}x the text (goal < 3x)")


def main():
    if sys.argv[1:] == ["--million"]:
        return million_point_line()
    import matplotlib
    matplotlib.use("Agg")
    x, y = line_data(10_000)
    cats, sets = stacked_data()
    # One warm-up each: imports and first-call caches are not what is measured.
    for fn, args in [(ours_line, (x, y)), (mpl_line, (x, y)), (plotly_line, (x, y)),
                     (ours_stacked, (cats, sets)), (mpl_stacked, (cats, sets)), (plotly_stacked, (cats, sets))]:
        fn(*args)
    for name, fns, args in [("(1) 10,000-point line", (ours_line, mpl_line, plotly_line), (x, y)),
                            ("(2) 20 x 50 stacked bars", (ours_stacked, mpl_stacked, plotly_stacked), (cats, sets))]:
        ours, mpl, ply = (best(lambda f=f: f(*args), r) for f, r in zip(fns, (20, 3, 5)))
        print(f"{name}: vorka {ours * 1e3:.2f} ms, matplotlib {mpl * 1e3:.1f} ms ({mpl / ours:.0f}x), "
              f"plotly {ply * 1e3:.1f} ms ({ply / ours:.1f}x)")
    subprocess.run([sys.executable, __file__, "--million"], check=True)


if __name__ == "__main__":
    main()

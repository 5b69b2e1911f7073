"""A look by eye, not a test: writes the HTML page of every chart kind and theme and a 2 x 2 grid,
screenshots each with headless chromium, and checks the page's tooltip through --dump-dom.

    PYTHONPATH=build/python python tests/plot/gallery.py OUT_DIR
Then open OUT_DIR/*.png: each chart sits in a white card on grey.
"""
import pathlib
import re
import subprocess
import sys
import tempfile

from vorka._plot import Chart, SubplotGrid

KINDS = {
    "line": lambda c: (c.add_line([0, 1, 2, 3], [1, 3, 2, 5], "a"), c.add_line([0, 1, 2, 3], [2, 1, 4, 3], "b")),
    "bar": lambda c: c.add_bar(["a", "b"], [3, 7]),
    "negative_bar": lambda c: c.add_bar(["a", "b", "c"], [-3, 5, 2]),
    "scatter": lambda c: c.add_scatter([1, 2, 3, 4], [3, 1, 2, 4], "s"),
    "histogram": lambda c: c.add_histogram([1, 2, 2, 3, 3, 3, 4, 4, 5], 5),
    "box_plot": lambda c: c.add_box_plot([[1, 2, 3, 4, 100], [2, 3, 5, 6]], ["a", "b"]),
    "heatmap": lambda c: c.add_heatmap([[0, 1, 2], [3, 4, 5], [6, 7, 8]]),
    "pie": lambda c: c.add_pie(["a", "b", "c"], [1, 2, 3]),
    "single_pie": lambda c: c.add_pie(["all"], [1]),
    "area": lambda c: c.add_area([0, 1, 2, 3], [1, 4, 2, 3], "area"),
    "stacked_bar": lambda c: c.add_stacked_bar(["x", "y", "z"], [("s1", [1, 2, 3]), ("s2", [3, 1, 2])]),
    "violin": lambda c: c.add_violin([[1, 2, 2, 3, 5], [4, 5, 5, 6, 8]], ["a", "b"]),
    "polar": lambda c: c.add_polar(["a", "b", "c", "d", "e"], [("p", [1, 3, 2, 4, 3]), ("q", [2, 2, 3, 1, 2])]),
    "donut": lambda c: c.add_donut(["a", "b", "c"], [1, 2, 3], 0.5),
    "surface": lambda c: c.add_surface_3d(list(range(8)), list(range(8)),
                                          [[((i - 4) ** 2 + (j - 4) ** 2) / 8 for i in range(8)] for j in range(8)]),
    "annotations": lambda c: (c.add_line([0, 10], [0, 100], None), c.annotate_hline(50, "half"),
                              c.annotate_vline(5, "mid"), c.annotate_rect(6, 90, 2, 20),
                              c.annotate_circle(2, 80, 20), c.annotate_arrow(1, 10, 3, 30, "arrow"),
                              c.annotate_text(8, 20, "note", anchor="middle", rotation=30)),
}
THEMES = ["light", "dark", "minimal", "publication"]


def chromium(*args):
    with tempfile.TemporaryDirectory() as profile:
        return subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                               f"--user-data-dir={profile}", *args], capture_output=True, text=True, timeout=120)


def build(name, theme="light"):
    c = Chart()
    KINDS[name](c)
    c.title(f"{name} ({theme})")
    c.x_label("x")
    c.y_label("y")
    c.theme(theme)
    return c


def main(out):
    out.mkdir(parents=True, exist_ok=True)
    pages = {f"{name}": build(name) for name in KINDS}
    pages.update({f"theme_{t}": build("line", t) for t in THEMES})
    for name, chart in pages.items():
        chart.save(str(out / f"{name}.html"))
    grid = SubplotGrid(2, 2)
    for i, name in enumerate(["bar", "pie", "line", "heatmap"]):
        grid.set(i // 2, i % 2, build(name))
    (out / "grid.svg").write_text(grid.to_svg())
    (out / "grid.html").write_text(f"<!DOCTYPE html><html><body>{grid.to_svg()}</body></html>")
    for page in sorted(out.glob("*.html")):
        chromium("--window-size=1000,800", f"--screenshot={page.with_suffix('.png')}", page.as_uri())
    # The tooltip: enter a bar of the [3, 7] chart and a scatter point; read the texts back.
    probe = ("<script>var svg = document.querySelector('#chart svg');"
             "var bars = Array.from(svg.querySelectorAll('rect')).filter(function(r) {"
             " return r.getAttribute('fill') === '#1f77b4'; });"
             "if (bars.length) { bars[bars.length - 1].dispatchEvent(new MouseEvent('mouseenter'));"
             " document.body.setAttribute('data-rect', document.getElementById('tooltip').textContent); }"
             "var dot = svg.querySelector('circle');"
             "if (dot) { dot.dispatchEvent(new MouseEvent('mouseenter'));"
             " document.body.setAttribute('data-circle', document.getElementById('tooltip').textContent); }"
             "</script>")
    found = {}
    for name in ("bar", "scatter"):
        page = out / f"probe_{name}.html"
        page.write_text(pages[name].to_html().replace("</body>", probe + "</body>"))
        dom = chromium("--dump-dom", page.as_uri()).stdout
        found.update(dict(re.findall(r'data-(rect|circle)="([^"]*)"', dom)))
    print("tooltips:", found)
    assert found.get("rect") == "w: 252.0, h: 510.0", found
    assert re.fullmatch(r"x: [\d.]+, y: [\d.]+", found.get("circle", "")), found
    print(f"screenshots in {out}")


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "gallery-out"))

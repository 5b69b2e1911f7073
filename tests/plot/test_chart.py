"""Chart: its fixed texts, argument conversions, errors and file exports."""
import array
import inspect
import os
import random
import re

import numpy
import pytest

from vorka import _plot
from vorka._plot import Chart

ROOT = '<svg xmlns="http://www.w3.org/2000/svg" width="800" height="600" viewBox="0 0 800 600">'
BACKGROUND = '  <rect x="0.0" y="0.0" width="800.0" height="600.0" fill="#ffffff" opacity="1.00" />'


def chart(*calls):
    c = Chart()
    for name, *args in calls:
        getattr(c, name)(*args)
    return c


def paths(svg):
    return re.findall(r'<path d="([^"]*)"', svg)


PLOT_AREA = (60, 40, 780, 550)  # left, top, right, bottom of an 800 x 600 chart


def assert_drawn_inside_the_plot(svg):
    """Every point a rect, line, circle or straight path places is finite and in the plot area."""
    left, top, right, bottom = PLOT_AREA
    points = []
    for element in svg.splitlines()[2:]:  # after the root and the background
        at = {k: float(v) for k, v in re.findall(r'\b(x|y|width|height|x1|y1|x2|y2|cx|cy)="([^"]*)"', element)}
        if element.startswith("  <rect"):
            assert at["width"] >= 0 and at["height"] >= 0, element
            points += [(at["x"], at["y"]), (at["x"] + at["width"], at["y"] + at["height"])]
        elif element.startswith("  <line"):
            points += [(at["x1"], at["y1"]), (at["x2"], at["y2"])]
        elif element.startswith("  <circle"):
            points.append((at["cx"], at["cy"]))
        elif element.startswith("  <path"):
            d = re.search(r'd="([^"]*)"', element).group(1)
            points += [(float(x), float(y)) for x, y in re.findall(r"([^ ,MLZ]+),([^ ,]+)", d)]
    assert points
    for x, y in points:
        assert left <= x <= right and top <= y <= bottom, (x, y)


def test_module_population_order():
    assert _plot.__all__ == ["Chart", "SubplotGrid"]
    assert Chart.__module__ == "builtins"
    assert Chart.__text_signature__ == "()" and Chart.__doc__.startswith("An empty chart")
    assert _plot.SubplotGrid.__text_signature__ == "(rows, cols)"


@pytest.mark.parametrize("method, params, doc", [
    ("add_line", ["x", "y", "label"], "Add a line series."),
    ("annotate_text", ["x", "y", "text", "font_size", "anchor", "rotation"],
     "Add a text annotation at data coordinates."),
    ("theme", ["name"], "Set the theme."),
    ("save", ["path"], "Save to a file, the format taken from the extension (.svg, .html or .htm)."),
])
def test_signatures_and_docs(method, params, doc):
    fn = getattr(Chart, method)
    assert list(inspect.signature(fn).parameters)[1:] == params
    assert fn.__text_signature__.startswith("($self, ")
    assert fn.__doc__.splitlines()[0] == doc


class TestDocumentLayout:
    def test_one_series_is_root_background_elements_and_close(self):
        svg = chart(("add_line", [1, 2, 3], [2, 4, 8], None)).to_svg()
        lines = svg.split("\n")
        assert lines[0] == ROOT and lines[1] == BACKGROUND and lines[-1] == "</svg>"
        assert all(line.startswith("  <") for line in lines[1:-1])
        assert paths(svg) == ["M60.0,550.0 L420.0,380.0 L780.0,40.0"]

    def test_title_and_axis_titles(self):
        c = chart(("add_line", [1, 2], [1, 2], None), ("title", 'a<b & "c" \'d\''), ("title", "T&"),
                  ("x_label", "X"), ("y_label", "Y"))
        lines = c.to_svg().split("\n")
        assert lines[2] == ('  <text x="400.0" y="24.0" fill="#333333" font-size="16.0" text-anchor="middle" '
                            'font-family="sans-serif">T&amp;</text>')
        assert lines[-3] == ('  <text x="420.0" y="595.0" fill="#333333" font-size="12.0" text-anchor="middle" '
                             'font-family="sans-serif">X</text>')
        assert lines[-2] == ('  <text x="15.0" y="295.0" fill="#333333" font-size="12.0" text-anchor="middle" '
                             'font-family="sans-serif" transform="rotate(-90,15.0,295.0)">Y</text>')

    @pytest.mark.parametrize("text, written", [
        ('a<b & "c"', "a&lt;b &amp; &quot;c&quot;"),
        ("&lt;", "&amp;lt;"),
        ("it's", "it's"),
        ("", ""),
        ("tab\tnl\ncr\r", "tab\tnl\ncr\r"),
        ("bell\x07\x00end\ufffe\uffff\ufffd", "bellend\ufffd"),
    ])
    def test_text_escaping(self, text, written):
        svg = chart(("add_bar", [text], [1])).to_svg()
        assert f'font-family="sans-serif">{written}</text>' in svg

    def test_legend_needs_two_entries(self):
        one = chart(("add_line", [1, 2], [1, 2], "only")).to_svg()
        assert 'rx="3"' not in one
        two = chart(("add_line", [1, 2], [1, 2], "first"), ("add_scatter", [1, 2], [2, 1], "second")).to_svg()
        # 7 * len("second") + 34 = 76 wide at x 800 - 20 - 76 - 10.
        assert ('  <rect x="694.0" y="50.0" width="76.0" height="48.0" fill="#ffffff" opacity="0.9" '
                'stroke="#e6e6e6" stroke-width="0.5" rx="3" />') in two
        assert '<rect x="702.0" y="74.0" width="12.0" height="12.0" fill="#ff7f0e" rx="2" />' in two
        assert 'rx="3"' not in chart(("add_pie", ["a", "b", "c"], [1, 2, 3])).to_svg()

    def test_tick_labels(self):
        svg = chart(("add_line", [0, 1], [1234567, 9000000], None)).to_svg()
        labels = re.findall(r'text-anchor="(?:middle|end)" font-family="sans-serif">([^<]*)<', svg)
        assert labels == ["0", "0.2", "0.4", "0.6", "0.8", "1", "0", "2.0e6", "4.0e6", "6.0e6", "8.0e6", "1.0e7"]
        small = chart(("add_line", [0, 1], [1e-3, 8e-3], None)).to_svg()
        assert ">1.0e-3</text>" in small and ">8.0e-3</text>" in small
        # Ticks 0 to 0.01: one decimal said "0" twice ("0" and "0.0"), so the axis takes three.
        small = chart(("add_line", [0, 1], [0.001, 0.009], None)).to_svg()
        assert ">0.002</text>" in small and ">0.010</text>" in small


# The numeric tick labels under the x axis and left of the y axis (category labels are smaller).
X_TICK = re.compile(r'<text x="[^"]*" y="565.0" fill="[^"]*" font-size="12.0" text-anchor="middle" '
                    r'font-family="sans-serif">([^<]*)<')
Y_TICK = re.compile(r'<text x="55.0" y="[^"]*" fill="[^"]*" font-size="12.0" text-anchor="end" '
                    r'font-family="sans-serif">([^<]*)<')


def numeric_axes(kind, lo, hi):
    """The tick labels of each numeric axis of a chart of kind over values lo..hi."""
    mid = (lo + hi) / 2
    calls = {
        "add_line": ("add_line", [lo, mid, hi], [lo, mid, hi], None),
        "add_area": ("add_area", [lo, mid, hi], [lo, mid, hi], None),
        "add_scatter": ("add_scatter", [lo, mid, hi], [lo, mid, hi], None),
        "add_histogram": ("add_histogram", [lo, mid, hi], 2),
        "add_bar": ("add_bar", ["a", "b"], [lo, hi]),
        "add_stacked_bar": ("add_stacked_bar", ["a", "b"], [("s", [lo, hi])]),
        "add_box_plot": ("add_box_plot", [[lo, mid, hi]], ["g"]),
        "add_violin": ("add_violin", [[lo, mid, hi]], ["g"]),
    }
    svg = chart(calls[kind]).to_svg()
    return [axis for axis in (X_TICK.findall(svg), Y_TICK.findall(svg)) if axis]


class TestTickLabels:
    KINDS = ["add_line", "add_area", "add_scatter", "add_histogram", "add_bar", "add_stacked_bar",
             "add_box_plot", "add_violin"]
    # Ranges whose one-decimal labels said the same number more than once, and the labels the
    # line chart's axes (x and y alike) have now: the fewest decimals that tell the ticks apart.
    SAID_THE_SAME = [
        (1.001, 1.003, ["1.0005", "1.0010", "1.0015", "1.0020", "1.0025", "1.0030"]),
        (1.58e8, 1.70e8, ["1.58e8", "1.60e8", "1.62e8", "1.64e8", "1.66e8", "1.68e8", "1.70e8"]),
        (0.0101, 0.0103, ["0.01005", "0.01010", "0.01015", "0.01020", "0.01025", "0.01030"]),
        (1e-12, 5e-12, ["1.0e-12", "2.0e-12", "3.0e-12", "4.0e-12", "5.0e-12"]),
        (-1.003, -1.001, ["-1.0030", "-1.0025", "-1.0020", "-1.0015", "-1.0010", "-1.0005"]),
        (-1.70e8, -1.58e8, ["-1.70e8", "-1.68e8", "-1.66e8", "-1.64e8", "-1.62e8", "-1.60e8", "-1.58e8"]),
        (-0.012, 0.014, ["-0.015", "-0.010", "-0.005", "0", "0.005", "0.010", "0.015"]),
        (-3e-11, 4e-11, ["-3.0e-11", "-2.0e-11", "-1.0e-11", "0", "1.0e-11", "2.0e-11", "3.0e-11", "4.0e-11"]),
        (0.006, 0.012, ["0.006", "0.007", "0.008", "0.009", "0.010", "0.011", "0.012"]),
        (0.5, 0.75, ["0.50", "0.55", "0.60", "0.65", "0.70", "0.75"]),
    ]
    # Ranges whose labels already differed, with the labels the line chart drew before.
    DIFFERED = [
        (0, 1, ["0", "0.2", "0.4", "0.6", "0.8", "1"]),
        (0, 100, ["0", "20", "40", "60", "80", "100"]),
        (-5, 5, ["-6", "-4", "-2", "0", "2", "4", "6"]),
        (-3.5, 12.25, ["-4", "-2", "0", "2", "4", "6", "8", "10", "12", "14"]),
        (1234567, 9000000, ["0", "2.0e6", "4.0e6", "6.0e6", "8.0e6", "1.0e7"]),
        (-1e7, 1e7, ["-1.0e7", "-5.0e6", "0", "5.0e6", "1.0e7"]),
        (0, 1e-3, ["0", "2.0e-4", "4.0e-4", "6.0e-4", "8.0e-4", "1.0e-3"]),
        (2, 3, ["2", "2.2", "2.4", "2.6", "2.8", "3"]),
        (1001, 1009, ["1000", "1002", "1004", "1006", "1008", "1010"]),
        (-0.25, 0.25, ["-0.3", "-0.2", "-0.1", "0", "0.1", "0.2", "0.3"]),
        (99.9, 100.3, ["99.9", "100", "100.1", "100.2", "100.3"]),
    ]

    @pytest.mark.parametrize("kind", KINDS)
    @pytest.mark.parametrize("lo, hi", [(lo, hi) for lo, hi, _ in SAID_THE_SAME + DIFFERED])
    def test_every_axis_says_a_different_number_at_each_tick(self, kind, lo, hi):
        axes = numeric_axes(kind, lo, hi)
        assert axes
        for labels in axes:
            assert len(labels) >= 2 and len({float(label) for label in labels}) == len(labels), labels

    @pytest.mark.parametrize("lo, hi, labels", SAID_THE_SAME + DIFFERED)
    def test_labels(self, lo, hi, labels):
        assert numeric_axes("add_line", lo, hi) == [labels, labels]

    @pytest.mark.parametrize("kind, lo, hi, axes", [
        ("add_bar", 0, 7, [["0", "1", "2", "3", "4", "5", "6", "7"]]),
        ("add_bar", -40, 130, [["-40", "-20", "0", "20", "40", "60", "80", "100", "120", "140"]]),
        ("add_stacked_bar", 0.5, 2.5, [["0", "0.5", "1", "1.5", "2", "2.5"]]),
        ("add_box_plot", 10, 35, [["10", "15", "20", "25", "30", "35"]]),
        ("add_violin", -2.5, 0.5, [["-2.5", "-2", "-1.5", "-1", "-0.5", "0", "0.5"]]),
        ("add_histogram", 3, 8, [["3", "4", "5", "6", "7", "8"], ["0", "0.5", "1", "1.5", "2"]]),
    ])
    def test_other_kinds_keep_labels_that_differ(self, kind, lo, hi, axes):
        assert numeric_axes(kind, lo, hi) == axes


class TestSeries:
    def test_scatter_and_area(self):
        svg = chart(("add_area", [0, 1, 2], [1, 2, 1], None), ("add_scatter", [0, 2], [1, 2], None)).to_svg()
        # The area closes down to the baseline; the scatter takes the second palette colour.
        assert paths(svg) == ["M60.0,550.0 L60.0,550.0 L420.0,40.0 L780.0,550.0 L780.0,550.0 Z"]
        assert '<circle cx="780.0" cy="40.0" r="4.0" fill="#ff7f0e" opacity="0.70" />' in svg

    def test_bar_geometry(self):
        svg = chart(("add_bar", ["a", "b"], [3, 7])).to_svg()
        assert '<rect x="114.0" y="331.4" width="252.0" height="218.6" fill="#1f77b4" opacity="0.80" />' in svg
        assert '<rect x="474.0" y="40.0" width="252.0" height="510.0" fill="#1f77b4" opacity="0.80" />' in svg

    def test_stacked_bar_skips_empty_segments(self):
        # A 0 makes no segment; -1 hangs below zero (from 380 down to the bottom at 550).
        svg = chart(("add_stacked_bar", ["a"], [("s", [0]), ("t", [-1]), ("u", [2])])).to_svg()
        segments = re.findall(r'<rect x="[^"]*" y="([^"]*)" width="[^"]*" height="([^"]*)" fill="(#[0-9a-f]+)" opacity="0.85" />', svg)
        assert segments == [("380.0", "170.0", "#ff7f0e"), ("40.0", "340.0", "#2ca02c")]

    @pytest.mark.parametrize("data, bins, heights", [
        ([1, 2, 2, 3], 2, ["170.0", "510.0"]),  # 2 falls in the second bin, 3 is kept in the last
        ([5, 5, 5], 3, ["510.0"]),  # one bar, over 4.5 to 5.5
        ([], 3, []),
        ([1, float("nan"), 3], 2, ["510.0", "510.0"]),  # NaN is left out of the counts
    ])
    def test_histogram_counts(self, data, bins, heights):
        svg = chart(("add_histogram", data, bins), ("add_bar", ["x"], [1])).to_svg()
        assert re.findall(r'height="([^"]*)" fill="#1f77b4" opacity="0.80" />', svg)[:-1] == heights

    @pytest.mark.parametrize("value", [5, -2.5, 0, 1e6])
    def test_histogram_of_one_value(self, value):
        # Values all equal: one bar over value +- 0.5 with its axes, as matplotlib draws it.
        svg = chart(("add_histogram", [value] * 4, 10)).to_svg()
        bars = re.findall(r'<rect x="([^"]*)" y="([^"]*)" width="([^"]*)" height="([^"]*)" fill="#1f77b4"', svg)
        assert len(bars) == 1
        x, y, w, h = map(float, bars[0])
        labels = re.findall(r'y="565.0" [^>]*text-anchor="middle" font-family="sans-serif">([^<]*)<', svg)
        note = re.findall(r'font-size="10.8" text-anchor="end" font-family="sans-serif">([^<]*)<', svg)
        said = TestAxisLabelsFit.values([(0, t) for t in labels], note[0] if note else "")
        lo, hi = said[0], said[-1]  # the x axis, its ticks evenly over the plot's width
        left, top, right, bottom = PLOT_AREA
        at = lambda px: lo + (px - left) / (right - left) * (hi - lo)  # noqa: E731
        assert at(x) == pytest.approx(value - 0.5, abs=1e-6 * max(1, abs(value)))
        assert at(x + w) == pytest.approx(value + 0.5, abs=1e-6 * max(1, abs(value)))
        assert (y, h) == (top, bottom - top)  # 4 of 4 values: the top of the count axis
        assert svg.count('stroke="#333333" stroke-width="1"') == 2
        plt = pytest.importorskip("matplotlib.pyplot")
        counts, edges, _ = plt.hist([value] * 4, bins=1)
        plt.close("all")
        assert (list(counts), list(edges)) == ([4], [value - 0.5, value + 0.5])

    @pytest.mark.parametrize("method", ["add_line", "add_scatter", "add_area"])
    @pytest.mark.parametrize("x, y", [([1, 2, 3], [4, 5]), ([1], [1, 2, 3]), ([], [1]), ([1, 2], [])])
    def test_x_and_y_of_different_lengths_are_refused(self, method, x, y):
        c = Chart()
        with pytest.raises(ValueError) as e:
            getattr(c, method)(x, y, "s")
        assert str(e.value) == f"x and y must have the same length, but x has {len(x)} values and y has {len(y)}"
        assert repr(c) == "Chart(800x600, 0 series, 0 annotations)"  # nothing added
        plt = pytest.importorskip("matplotlib.pyplot")
        with pytest.raises(ValueError, match="same first dimension"):
            plt.plot(x, y)
        plt.close("all")

    def test_box_plot_whiskers_and_empty_group(self):
        svg = chart(("add_box_plot", [[], [1, 2, 3, 4, 100]], ["none", "b"])).to_svg()
        # Scale 1..4 from the whisker ends; 100 is beyond the upper fence.
        assert svg.count('stroke-width="1.5" />') == 5
        assert ">none</text>" not in svg and ">b</text>" in svg
        assert ">100</text>" not in svg

    def test_violin_skips_an_empty_group_but_keeps_its_slot(self):
        svg = chart(("add_violin", [[], [1, 2, 3]], ["a", "b"])).to_svg()
        assert len(paths(svg)) == 1 and 'fill="#ff7f0e" opacity="0.6"' in svg

    def test_heatmap_with_an_empty_first_row_is_skipped(self):
        svg = chart(("add_heatmap", [[], []])).to_svg()
        assert svg.split("\n")[2:] == ["</svg>"]

    def test_pie_slices_and_sums(self):
        svg = chart(("add_pie", ["a", "b"], [1, 1])).to_svg()
        assert paths(svg)[0] == "M400.0,300.0 L400.0,96.0 A204.0,204.0 0 0 1 400.0,504.0 Z"
        assert paths(chart(("add_pie", ["a", "b"], [3, 1])).to_svg())[0].count(" 0 1 1 ") == 1
        assert paths(chart(("add_pie", ["a", "b"], [0, 0])).to_svg()) == []

    def test_donut_hole_is_clamped(self):
        big = chart(("add_donut", ["a", "b"], [1, 1], 1.5)).to_svg()
        assert "A193.8,193.8 0 0 0" in big  # 0.95 x 204
        negative = chart(("add_donut", ["a", "b"], [1, 1], -0.2)).to_svg()
        assert "A0.0,0.0 0 0 0" in negative

    def test_polar_anchors(self):
        svg = chart(("add_polar", ["n", "e", "s", "w"], [("d", [1, -1, 1, 1])])).to_svg()
        anchors = re.findall(r'text-anchor="(\w+)" font-family="sans-serif">([nesw])<', svg)
        assert anchors == [("middle", "n"), ("start", "e"), ("middle", "s"), ("end", "w")]
        assert '<circle cx="400.0" cy="300.0" r="3.0"' in svg  # the negative value at the centre

    def test_surface_cells(self):
        svg = chart(("add_surface_3d", [0, 1], [0, 1, 2], [[0, 1], [1, 2], [2, 3]])).to_svg()
        assert len(paths(svg)) == 2


NAN, INF = float("nan"), float("inf")
BIG = 1.7976931348623157e308


class TestNonFiniteValues:
    @pytest.mark.parametrize("kind, x, y, path", [
        # A NaN or infinite point breaks the line: the next point starts a new subpath.
        ("add_line", [0, 1, 2, 3, 4], [0, 1, NAN, 3, 4], "M60.0,550.0 L240.0,422.5 M600.0,167.5 L780.0,40.0"),
        ("add_line", [0, 1, 2, 3, 4], [NAN, 1, 2, 3, INF], "M240.0,550.0 L420.0,295.0 L600.0,40.0"),
        ("add_line", [0, NAN, 2, 3, 4], [0, 1, 2, 3, 4], "M60.0,550.0 M420.0,295.0 L600.0,167.5 L780.0,40.0"),
        ("add_line", [0, 1], [NAN, -INF], None),
        # Each run of an area is closed down to the baseline on its own.
        ("add_area", [0, 1, 2, 3, 4], [0, 1, NAN, 3, 4],
         "M60.0,550.0 L60.0,550.0 L240.0,422.5 L240.0,550.0 Z M600.0,550.0 L600.0,167.5 L780.0,40.0 L780.0,550.0 Z"),
        # Bounds near the largest double: the scale spans them without overflow.
        ("add_line", [0, 1], [-1e308, 1e308], "M60.0,550.0 L780.0,40.0"),
        ("add_line", [-BIG, BIG], [BIG, -BIG], "M60.0,40.0 L780.0,550.0"),
    ])
    def test_paths(self, kind, x, y, path):
        svg = chart((kind, x, y, None)).to_svg()
        assert paths(svg) == ([path] if path else [])
        assert not re.search(r"NaN|inf", svg)

    def test_scatter_leaves_the_point_out(self):
        svg = chart(("add_scatter", [0, 1, 2, INF], [0, NAN, 2, 3], None)).to_svg()
        assert re.findall(r'<circle cx="([^"]*)" cy="([^"]*)"', svg) == [("60.0", "550.0"), ("780.0", "210.0")]

    def test_bar_leaves_the_bar_out_and_keeps_the_label(self):
        svg = chart(("add_bar", ["a", "b", "c", "d"], [3, NAN, INF, 7])).to_svg()
        bars = re.findall(r'<rect x="([^"]*)" [^>]*opacity="0.80" />', svg)
        assert bars == ["87.0", "627.0"]
        assert all(f">{label}</text>" in svg for label in "abcd")
        assert not re.search(r"NaN|inf", svg)

    def test_stacked_bar_leaves_the_segment_out_of_bar_and_scale(self):
        svg = chart(("add_stacked_bar", ["a"], [("s", [INF]), ("t", [NAN]), ("u", [2])])).to_svg()
        segments = re.findall(r'<rect [^>]*opacity="0.85" />', svg)
        assert len(segments) == 1 and 'fill="#2ca02c"' in segments[0] and 'y="40.0"' in segments[0]
        assert not re.search(r"NaN|inf", svg)

    @pytest.mark.parametrize("labels, datasets, segments", [
        # A negative value hangs below zero and takes nothing off the positive stack: scale
        # -10 to 10 (zero at 295) for a 10 over a -8.
        (["l0", "l1"], [("a", [10.0, 3.0]), ("b", [-8.0, 4.0])],
         [("114.0", "40.0", "255.0"), ("114.0", "295.0", "204.0"), ("474.0", "218.5", "76.5"), ("474.0", "116.5", "102.0")]),
        (["c"], [("a", [-1e308]), ("b", [9e307]), ("c", [1.0])],
         [("168.0", "295.0", "255.0"), ("168.0", "65.5", "229.5"), ("168.0", "65.5", "0.0")]),
        (["c", "d"], [("a", [-5.0, NAN]), ("b", [6.0, 2.0])],
         [("114.0", "295.0", "212.5"), ("114.0", "40.0", "255.0"), ("474.0", "210.0", "85.0")]),
        # Stacks beyond the largest double both ways are held at its ends.
        (["c"], [("a", [-BIG]), ("b", [-BIG]), ("c", [BIG]), ("d", [1e308])],
         [("168.0", "295.0", "255.0"), ("168.0", "550.0", "0.0"), ("168.0", "40.0", "255.0"), ("168.0", "40.0", "0.0")]),
    ])
    def test_stacked_bar_scale_covers_what_is_drawn(self, labels, datasets, segments):
        svg = chart(("add_stacked_bar", labels, datasets)).to_svg()
        assert_drawn_inside_the_plot(svg)
        drawn = re.findall(r'<rect x="([^"]*)" y="([^"]*)" width="[^"]*" height="([^"]*)" fill="#[0-9a-f]+" opacity="0.85" />', svg)
        assert drawn == segments

    @pytest.mark.parametrize("groups, finite_groups", [
        # q1 = 75 lies below the lower whisker end 100 (0 is beyond the lower fence).
        ([[0, 100, 101, 102]], None),
        ([[-INF, 9, 10]], [[9, 10]]),
        ([[1, NAN, 2, 3, 4, 5, INF, 6]], [[1, 2, 3, 4, 5, 6]]),
        ([[NAN, INF], [1, 2]], [[], [1, 2]]),
    ])
    def test_box_plot_scale_covers_box_and_whiskers(self, groups, finite_groups):
        labels = ["g", "h"][: len(groups)]
        svg = chart(("add_box_plot", groups, labels)).to_svg()
        assert_drawn_inside_the_plot(svg)
        if finite_groups is not None:  # non-finite values are left out
            assert svg == chart(("add_box_plot", finite_groups, labels)).to_svg()

    def test_box_plot_with_an_outlier_below_the_box(self):
        svg = chart(("add_box_plot", [[0, 100, 101, 102]], ["g"])).to_svg()
        box = re.search(r'<rect x="[^"]*" y="([^"]*)" width="[^"]*" height="([^"]*)" fill="#1f77b4" opacity="0.30" />', svg)
        assert float(box.group(1)) + float(box.group(2)) == pytest.approx(550, abs=0.1)  # q1 = 75 at the bottom
        assert ">75</text>" in svg and ">0</text>" not in svg

    # Values near the largest double and subnormal ones: totals and products are taken at a
    # power-of-two scale, and a heatmap spreads any span that is not zero, so the chart is the
    # one its proportions give.
    @pytest.mark.parametrize("big, small", [
        (("add_pie", ["a", "b"], [1e308, 1.0]), ("add_pie", ["a", "b"], [1, 0])),
        (("add_pie", ["a", "b"], [9e307, 9e307]), ("add_pie", ["a", "b"], [1, 1])),
        (("add_pie", ["a", "b", "c"], [BIG, BIG, BIG / 2]), ("add_pie", ["a", "b", "c"], [2, 2, 1])),
        (("add_donut", ["a", "b"], [BIG, BIG / 4], 0.5), ("add_donut", ["a", "b"], [4, 1], 0.5)),
        (("add_violin", [[-1e200, 0, 1e200, 2e200]], ["g"]), ("add_violin", [[-1, 0, 1, 2]], ["g"])),
        (("add_heatmap", [[-BIG, 0], [BIG, BIG / 2]]), ("add_heatmap", [[-2, 0], [2, 1]])),
        (("add_surface_3d", [0, 1], [0, 1], [[-BIG, BIG], [BIG, 0]]), ("add_surface_3d", [0, 1], [0, 1], [[-2, 2], [2, 0]])),
        (("add_surface_3d", [0, 1], [0, 1], [[BIG, BIG], [-BIG, BIG]]), ("add_surface_3d", [0, 1], [0, 1], [[2, 2], [-2, 2]])),
        (("add_pie", ["a", "b"], [5e-324, 5e-324]), ("add_pie", ["a", "b"], [1, 1])),
        (("add_pie", ["a", "b"], [1e-323, 5e-324]), ("add_pie", ["a", "b"], [2, 1])),
        (("add_pie", ["a"], [5e-324]), ("add_pie", ["a"], [1])),
        (("add_donut", ["a", "b"], [1.5e-323, 5e-324], 0.5), ("add_donut", ["a", "b"], [3, 1], 0.5)),
        (("add_heatmap", [[1e-16, 5e-16, 9e-16]]), ("add_heatmap", [[1, 5, 9]])),
        (("add_heatmap", [[5e-324, 1e-323], [1.5e-323, 2e-323]]), ("add_heatmap", [[1, 2], [3, 4]])),
    ])
    def test_extreme_values_draw_as_their_proportions(self, big, small):
        drawn = chart(big).to_svg()
        assert not re.search(r"NaN|inf", drawn)
        assert paths(drawn) == paths(chart(small).to_svg())
        assert re.findall(r'fill="(#[0-9a-f]+)"', drawn) == re.findall(r'fill="(#[0-9a-f]+)"', chart(small).to_svg())

    def test_histogram_of_the_whole_double_range(self):
        svg = chart(("add_histogram", [-BIG, 0, BIG / 2, BIG], 4), ("add_bar", ["x"], [1])).to_svg()
        heights = re.findall(r'height="([^"]*)" fill="#1f77b4" opacity="0.80" />', svg)[:-1]
        assert heights == ["255.0", "0.0", "255.0", "510.0"]  # counts 1, 0, 1, 2
        assert not re.search(r"NaN|inf", svg)

    def test_stacked_bar_taller_than_the_largest_double_reaches_the_top(self):
        svg = chart(("add_stacked_bar", ["a", "b"], [("s0", [1e308, 1]), ("s1", [1e308, 1])])).to_svg()
        assert not re.search(r"NaN|inf", svg)
        segments = re.findall(r'<rect x="([^"]*)" y="([^"]*)" width="[^"]*" height="([^"]*)" fill="(#[0-9a-f]+)" opacity="0.85" />', svg)
        assert [(x, f) for x, _, _, f in segments] == [("114.0", "#1f77b4"), ("114.0", "#ff7f0e"), ("474.0", "#1f77b4"), ("474.0", "#ff7f0e")]
        first, second = segments[0], segments[1]
        assert second[1] == "40.0"  # the top of the plot
        assert float(first[2]) == pytest.approx(510 * (1e308 / BIG), abs=0.1)
        assert float(first[2]) + float(second[2]) == pytest.approx(510, abs=0.2)

    def test_pie_leaves_an_infinite_slice_out(self):
        svg = chart(("add_pie", ["a", "b", "d"], [1, INF, 1])).to_svg()
        assert not re.search(r"NaN|inf", svg)
        assert paths(svg) == paths(chart(("add_pie", ["a", "d"], [1, 1])).to_svg())
        assert re.findall(r'fill="(#[0-9a-f]+)" stroke="#ffffff"', svg) == ["#1f77b4", "#2ca02c"]
        assert ">a</text>" in svg and ">d</text>" in svg and ">b</text>" not in svg

    def test_histogram_bins_are_charged_to_memory(self, run_capped):
        # 10**8 bins ask for about 10 GB of text: more than 1 GiB beyond what the process holds.
        out = run_capped("""
            from vorka._plot import Chart
            c = Chart()
            c.add_histogram([0, 1], 10**8)
            try:
                c.to_svg()
            except MemoryError:
                print("MemoryError")
        """, room=1 << 30)
        assert out == "MemoryError"


class TestAnnotations:
    def test_line_chart_scale(self):
        c = chart(("add_histogram", [1, 2, 3], 2), ("add_line", [0, 10], [0, 100], None),
                  ("annotate_hline", 50), ("annotate_vline", 5, "v"), ("annotate_text", 5, 50, "t", None, "center", 45))
        tail = c.to_svg().split("\n")[-5:]
        assert tail == [
            '  <line x1="60.0" y1="295.0" x2="780.0" y2="295.0" stroke="#d62728" stroke-width="1.5" '
            'stroke-dasharray="5,3" />',
            '  <line x1="420.0" y1="40.0" x2="420.0" y2="550.0" stroke="#d62728" stroke-width="1.5" '
            'stroke-dasharray="5,3" />',
            '  <text x="420.0" y="35.0" fill="#333333" font-size="10.2" text-anchor="middle" '
            'font-family="sans-serif">v</text>',
            '  <text x="420.0" y="295.0" fill="#333333" font-size="12.0" text-anchor="middle" '
            'font-family="sans-serif" transform="rotate(45.0,420.0,295.0)">t</text>',
            "</svg>",
        ]

    def test_pixels_without_a_scale(self):
        c = chart(("add_bar", ["a"], [1]), ("annotate_rect", 10, 100, 50, 30), ("annotate_text", 100, 50, "p"),
                  ("annotate_arrow", 5, 5, 5, 5), ("annotate_circle", 1, 2, 3, 0.5))
        tail = c.to_svg().split("\n")[-6:-1]
        assert tail == [
            '  <rect x="10.0" y="70.0" width="50.0" height="30.0" fill="#c8c8c8" opacity="0.30"  />',
            '  <text x="100.0" y="50.0" fill="#333333" font-size="12.0" text-anchor="start" '
            'font-family="sans-serif">p</text>',
            '  <line x1="5.0" y1="5.0" x2="5.0" y2="5.0" stroke="#333333" stroke-width="1.5" />',
            '  <polygon points="5.0,5.0 5.0,5.0 5.0,5.0" fill="#333333" />',
            '  <circle cx="1.0" cy="2.0" r="3.0" fill="#c8c8c8" opacity="0.50" />',
        ]

    @pytest.mark.parametrize("anchor, written", [
        (None, "start"), ("middle", "middle"), ("center", "middle"), ("CENTER", "start"), ("end", "end"),
        ("right", "end"), ("left", "start"), ("x", "start"),
    ])
    def test_anchor_words(self, anchor, written):
        svg = chart(("add_bar", ["a"], [1]), ("annotate_text", 1, 1, "t", None, anchor)).to_svg()
        assert f'text-anchor="{written}" font-family="sans-serif">t</text>' in svg


class TestThemes:
    @pytest.mark.parametrize("name, size, colours", [
        ("Dark", "12.0", ("#1e1e2e", "#cdd6f4")),
        ("DARK", "12.0", ("#1e1e2e", "#cdd6f4")),
        ("minimal", "11.0", ("#ffffff", "#555555")),
        ("publication", "14.0", ("#ffffff", "#000000")),
        ("light", "12.0", ("#ffffff", "#333333")),
    ])
    def test_named_themes(self, name, size, colours):
        c = chart(("add_pie", ["a", "b"], [1, 1]), ("theme", name), ("title", "t"))
        svg = c.to_svg()
        assert f'fill="{colours[0]}" opacity="1.00"' in svg
        assert f'fill="{colours[1]}" font-size="{float(size) + 4}"' in svg
        assert 'fill="#1f77b4" stroke' in svg and 'fill="#ff7f0e" stroke' in svg

    @pytest.mark.parametrize("name", ["darkk", "Solarized", ""])
    def test_unknown_theme_keeps_the_style(self, name):
        c = chart(("theme", "dark"), ("add_bar", ["a"], [1]))
        with pytest.raises(ValueError, match=f"^unknown theme: {name}$"):
            c.theme(name)
        assert 'fill="#1e1e2e"' in c.to_svg()


class TestConversions:
    def test_repr(self):
        c = Chart()
        assert repr(c) == str(c) == "Chart(800x600, 0 series, 0 annotations)"
        c.size(640.5, 480)
        c.add_line([1, 2, 3], [4, 5, 6], None)
        c.annotate_hline(1)
        assert repr(c) == "Chart(640.5x480, 1 series, 1 annotations)"
        c.size(0, -5)
        assert repr(c).startswith("Chart(0x-5,")

    @pytest.mark.parametrize("values", [
        [1.0, 2.5, 4.0], (1, 2.5, 4), array.array("d", [1, 2.5, 4]), array.array("f", [1, 2.5, 4]),
        numpy.array([1, 2.5, 4]), numpy.array([1, 2.5, 4], dtype=numpy.float32), numpy.array([1, 2.5, 4])[::1],
        numpy.array([[1], [2.5], [4]])[:, 0], array.array("i", [1, 2, 4]), range(1, 4),
        numpy.array([1, 2.5, 4], dtype="<f8"), numpy.array([1, 2.5, 4], dtype=">f8"),
    ])
    def test_number_lists(self, values):
        reference = chart(("add_line", [0, 1, 2], list(map(float, values)), None)).to_svg()
        assert chart(("add_line", [0, 1, 2], values, None)).to_svg() == reference

    @pytest.mark.parametrize("call, error, message", [
        (lambda c: c.add_line("abc", [1], None), TypeError, "argument 'x': "),
        (lambda c: c.add_line([1, 2], [3, 4]), TypeError, "label"),
        (lambda c: c.add_line([1, "a"], [3, 4], None), TypeError, "argument 'x': "),
        (lambda c: c.add_bar("ab", [1]), TypeError, "argument 'labels': "),
        (lambda c: c.add_bar([1], [1]), TypeError, "argument 'labels': "),
        (lambda c: c.add_stacked_bar(["a"], [["s", [1.0]]]), TypeError, "argument 'datasets': .*PyTuple"),
        (lambda c: c.add_stacked_bar(["a"], [("s", [1.0], 2)]), ValueError, "tuple of 2 items"),
        (lambda c: c.add_polar(["a"], [(1, [1.0])]), TypeError, "argument 'datasets': "),
        (lambda c: c.add_heatmap([1, 2]), TypeError, "argument 'data': "),
        (lambda c: c.add_histogram([1], -1), OverflowError, ""),
        (lambda c: c.add_histogram([1], 1.5), TypeError, "argument 'bins': "),
        (lambda c: c.annotate_text(1, 2, "t", font_size="big"), TypeError, "argument 'font_size': "),
        (lambda c: c.save_svg(__import__("pathlib").Path("x.svg")), TypeError, "argument 'path': "),
        (lambda c: c.title(None), TypeError, "argument 'title': "),
    ])
    def test_bad_arguments_change_nothing(self, call, error, message):
        c = Chart()
        with pytest.raises(error, match=message):
            call(c)
        assert repr(c) == "Chart(800x600, 0 series, 0 annotations)"

    def test_conversion_that_calls_back_into_the_chart(self):
        c = Chart()

        class Sneaky:
            def __float__(self):
                c.title("changed")
                return 1.0

        with pytest.raises(RuntimeError, match="Already borrowed"):
            c.add_line([Sneaky()], [1], None)
        assert repr(c) == "Chart(800x600, 0 series, 0 annotations)"

    @pytest.mark.parametrize("bins", [2**64 - 1, 2**50])
    def test_absurd_bin_count_is_a_memory_error(self, bins):
        c = chart(("add_histogram", [0, 1e10], bins))
        with pytest.raises(MemoryError):
            c.to_svg()


class TestHtml:
    def test_page_embeds_the_svg_unchanged(self):
        c = chart(("add_bar", ["a&b"], [1]), ("title", 'x<y>&"z" \'q\''))
        page = c.to_html()
        assert page.startswith("<!DOCTYPE html>\n<html lang=\"en\">\n")
        assert page.endswith("</script>\n</body>\n</html>")
        assert "<title>x&lt;y&gt;&amp;&quot;z&quot; 'q'</title>" in page
        assert f'<div class="chart-container" id="chart">\n{c.to_svg()}\n</div>\n' in page

    @pytest.mark.parametrize("title, shown", [(None, "Chart"), ("", "")])
    def test_default_title(self, title, shown):
        c = chart(("add_bar", ["a"], [1]))
        if title is not None:
            c.title(title)
        assert f"<title>{shown}</title>" in c.to_html()


class TestExport:
    @pytest.mark.parametrize("export", ["to_svg", "to_html"])
    def test_empty_chart(self, export):
        with pytest.raises(ValueError, match="^empty data: no data series added$"):
            getattr(Chart(), export)()

    @pytest.mark.parametrize("name, kind", [
        ("plot.svg", "svg"), ("plot.SVG", "svg"), ("a.tar.svg", "svg"), ("plot.Html", "html"), ("plot.htm", "html"),
        ("dir.svg/", "svg-dir"),
    ])
    def test_save_by_extension(self, tmp_path, name, kind):
        c = chart(("add_bar", ["a"], [1]))
        if kind == "svg-dir":
            with pytest.raises(ValueError, match="^io error: "):
                c.save(f"{tmp_path}/{name}")
            return
        path = tmp_path / name
        c.save(str(path))
        assert path.read_text() == (c.to_svg() if kind == "svg" else c.to_html())
        assert oct(path.stat().st_mode & 0o777) == oct(0o666 & ~_umask())

    @pytest.mark.parametrize("name, message", [
        ("plot.png", "^invalid parameter: PNG export needs an optional feature"),
        ("plot.PDF", "^invalid parameter: PDF export needs an optional feature"),
        ("chart.txt", '^invalid parameter: cannot infer export format from extension: "txt"$'),
        ("archive.tar.gz", '"gz"$'),
        ("Notes.", r'extension: ""$'),
        ("noext", r"extension: \(none\)$"),
        (".svg", r"extension: \(none\)$"),
        ("sub/..", r"extension: \(none\)$"),
        ("/", r"extension: \(none\)$"),
    ])
    def test_save_refuses(self, tmp_path, name, message):
        for c in (Chart(), chart(("add_bar", ["a"], [1]))):
            with pytest.raises(ValueError, match=message):
                c.save(str(tmp_path / name) if name != "/" else "/")
        assert list(tmp_path.iterdir()) == []

    @pytest.mark.parametrize("save", [lambda c, p: c.save(p), lambda c, p: c.save_svg(p)])
    def test_nothing_is_written_for_an_empty_chart(self, tmp_path, save):
        path = tmp_path / "empty.svg"
        with pytest.raises(ValueError, match="^empty data: no data series added$"):
            save(Chart(), str(path))
        assert not path.exists()

    @pytest.mark.parametrize("save, name", [(lambda c, p: c.save_svg(p), "x.svg"), (lambda c, p: c.save(p), "x.svg"),
                                            (lambda c, p: c.save(p), "x.html")])
    def test_write_failure_names_the_file(self, tmp_path, save, name):
        path = tmp_path / "missing" / name
        with pytest.raises(ValueError) as e:
            save(chart(("add_bar", ["a"], [1])), str(path))
        assert str(e.value) == f"io error: No such file or directory (os error 2): {path}"


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_coordinates_and_opacities_round_as_python_formats_them():
    import random
    rng = random.Random(5)
    values = [0.35, 2.25, 2.35, -0.04, -0.0, 0.125, 1e21, 1e-7, 123456789.25]
    values += [rng.randrange(-10**6, 10**6) / 2 ** rng.randrange(0, 8) for _ in range(20000)]  # exact ties
    values += [rng.uniform(-1e4, 1e4) * 10 ** rng.randrange(-6, 6) for _ in range(20000)]
    c = chart(("add_bar", ["a"], [1]))
    for v in values:
        c.annotate_circle(v, 0, 1, v)  # no line series: data values are written as pixels
    found = re.findall(r'<circle cx="([^"]*)" cy="0.0" r="1.0" fill="#c8c8c8" opacity="([^"]*)" />', c.to_svg())
    assert found == [(format(v, ".1f"), format(v, ".2f")) for v in values]


class TestAxisLabelsFit:
    """Tick labels that tell their ticks apart and fit: none cut by the canvas, no two overlapping.
    Widths are measured with DejaVu Sans, the widest of the common sans-serif faces."""

    TEXT = re.compile(r'<text x="([^"]*)" y="([^"]*)" fill="[^"]*" font-size="([^"]*)" text-anchor="([^"]*)" '
                      r'font-family="sans-serif">([^<]*)</text>')

    @pytest.fixture(scope="class")
    def width(self):
        font_module = pytest.importorskip("PIL.ImageFont")
        try:
            fonts = {size: font_module.truetype("DejaVuSans.ttf", size) for size in (12,)}
        except OSError:
            pytest.skip("DejaVu Sans is not installed")
        return lambda text, size: fonts[size].getlength(text)

    def axes(self, svg):
        """(x labels, y labels, x note, y note) as (position, text) pairs."""
        xs, ys, notes = [], [], {}
        for x, y, size, anchor, text in self.TEXT.findall(svg):
            if size == "12.0" and anchor == "middle" and y == "565.0":
                xs.append((float(x), text))
            elif size == "12.0" and anchor == "end" and x == "55.0":
                ys.append((float(y), text))
            elif size == "10.8" and (anchor, y) in (("end", "580.0"), ("start", "36.0")):
                notes["x" if anchor == "end" else "y"] = text
        return xs, ys, notes.get("x", ""), notes.get("y", "")

    @staticmethod
    def values(labels, note):
        """The numbers the labels say, with the axis's note (×1e{e} and an offset) applied."""
        scale, offset = 1.0, 0.0
        for part in note.split():
            if part.startswith("\u00d71e"):
                scale = 10.0 ** int(part[3:])
            else:
                offset = float(part)
        return [float(text) * scale + offset for _, text in labels]

    def check(self, svg, width, lo, hi):
        xs, ys, x_note, y_note = self.axes(svg)
        left, top, right, bottom = PLOT_AREA
        for labels, note, along in ((xs, x_note, "x"), (ys, y_note, "y")):
            if not labels:
                continue
            said = self.values(labels, note)
            # Distinct, in the order of their places, and spanning the data.
            order = sorted(range(len(labels)), key=lambda i: labels[i][0] * (1 if along == "x" else -1))
            assert all(said[a] < said[b] for a, b in zip(order, order[1:])), (labels, note)
            step = min(said[b] - said[a] for a, b in zip(order, order[1:])) if len(said) > 1 else 0
            assert min(said) <= lo + step and max(said) >= hi - step, (labels, note, lo, hi)
        # x labels inside the canvas and apart; y labels start on it and stand apart.
        spans = sorted((x - width(t, 12) / 2, x + width(t, 12) / 2) for x, t in xs)
        assert all(a >= 0 and b <= 800 for a, b in spans), spans
        assert all(b1 <= a2 for (_, b1), (a2, _) in zip(spans, spans[1:])), spans
        assert all(55 - width(t, 12) >= 0 for _, t in ys), ys
        heights = sorted(y for y, _ in ys)
        assert all(b - a >= 12 for a, b in zip(heights, heights[1:])), heights
        for note in (x_note, y_note):
            assert width(note, 12) <= 700

    def test_epoch_seconds(self, width):
        xs = [1700000000 + 600 * i for i in range(7)]
        svg = Chart()
        svg.add_line(xs, xs, "s")
        svg = svg.to_svg()
        x, y, x_note, y_note = self.axes(svg)
        assert [t for _, t in y] == ["0", "500", "1000", "1500", "2000", "2500", "3000", "3500", "4000"]
        assert (x_note, y_note) == ("+1.7e9", "+1.7e9")
        self.check(svg, width, xs[0], xs[-1])

    def test_tiny_steps_on_a_small_value(self, width):
        ys = [1.3898088070210e-3 + 1e-12 * i for i in range(5)]
        c = Chart()
        c.add_line([0, 1, 2, 3, 4], ys, None)
        svg = c.to_svg()
        _, y, _, note = self.axes(svg)
        assert note == "\u00d71e-11 +1.3898088e-3"
        assert [t for _, t in y] == ["0.7", "0.8", "0.9", "1.0", "1.1", "1.2"]
        self.check(svg, width, ys[0], ys[-1])

    def test_long_fixed_labels_move_to_a_shared_offset(self, width):
        svg = chart(("add_line", [5, 5 + 5e-11], [5, 5 + 5e-11], None)).to_svg()
        x, y, x_note, y_note = self.axes(svg)
        for labels in (x, y):
            assert [t for _, t in labels] == [str(k) for k in range(7)]  # were 5.00000000000, 5.00000000001 ...
        assert x_note == y_note == "\u00d71e-11 +5"
        self.check(svg, width, 5, 5 + 5e-11)

    @pytest.mark.parametrize("seed", range(6))
    def test_generated_ranges(self, width, seed):
        rng = random.Random(seed)
        for _ in range(60):
            base = rng.choice([0.0, 1.0, -1.0]) * 10 ** rng.uniform(-15, 18)
            span = 10 ** rng.uniform(-13, 1) * max(abs(base), 10 ** rng.uniform(-14, 15))
            lo, hi = base, base + span
            if not hi > lo:
                continue
            mid = lo + span / 2
            for calls in ((("add_line", [lo, mid, hi], [lo, mid, hi], None),), (("add_bar", ["a", "b"], [lo, hi]),)):
                svg = chart(*calls).to_svg()
                bar_lo, bar_hi = (min(0.0, lo), max(0.0, hi)) if calls[0][0] == "add_bar" else (lo, hi)
                self.check(svg, width, bar_lo, bar_hi)


# Stacked bars without a negative value, as drawn before negative values were stacked: the
# SHA-256 (first 16 hex digits) of each SVG, recorded from the build before that change.
STACKED_UNCHANGED = {
    "gallery": [(["x", "y", "z"], [("s1", [1, 2, 3]), ("s2", [3, 1, 2])])],
    "pictures": [(["x", "y"], [("s1", [1, 2]), ("s2", [3, 1])])],
    "zeros": [(["a", "b"], [("s", [0, 0]), ("t", [0.0, 2])])],
    "all zero": [(["a"], [("s", [0.0])])],
    "non-finite": [(["a", "b", "c"], [("s", [INF, NAN, 1]), ("t", [2, 3, NAN])])],
    "huge": [(["a", "b"], [("s0", [1e308, 1]), ("s1", [1e308, 1])])],
    "tiny": [(["a", "b"], [("s", [5e-324, 1e-323]), ("t", [1e-300, 2e-300])])],
    "fractions": [(["q1", "q2", "q3", "q4"],
                   [("a", [0.1, 0.25, 1 / 3, 0.7]), ("b", [0.9, 0.05, 0.2, 0.3]), ("c", [1e-3, 2.5, 0, 4])])],
    "large": [(["a", "b"], [("s", [1234567, 9000000]), ("t", [5e6, 1])])],
    "many": [([f"c{i}" for i in range(12)],
              [(f"d{k}", [(i * 7 + k * 3) % 11 + 0.5 for i in range(12)]) for k in range(5)])],
    "no datasets": [(["a", "b"], [])],
    "no labels": [([], [])],
    "two series": [(["a"], [("s", [1])]), (["b", "c"], [("t", [2, 3]), ("u", [4, 5])])],
}
STACKED_DIGESTS = {
    "gallery": "487b7217fdce6c5f", "pictures": "1738ff6ce53a06ef", "zeros": "61eaccce4813a4c2",
    "all zero": "c3bfa4a72ad2c13d", "non-finite": "a6206c8daf6de4f8", "huge": "4e9f0a8ce0488304",
    "tiny": "56822b1f142d81b6", "fractions": "24e42dc286d2b0a2", "large": "92f492f9d8327376",
    "many": "3b2604081064248c", "no datasets": "c562349bc44e6da3", "no labels": "c562349bc44e6da3",
    "two series": "85b7ea88bb186cec", "gallery light": "487b7217fdce6c5f", "gallery dark": "aa0aa4323122ae05",
    "gallery minimal": "8aa45d40c8e80061", "gallery publication": "7e7de852266bdc28", "grid": "469014c008d88b07",
}


def stacked_chart(calls, theme=None):
    c = Chart()
    c.title("stacked")
    if theme:
        c.theme(theme)
    for labels, datasets in calls:
        c.add_stacked_bar(labels, datasets)
    return c


def stacked_svg(name):
    if name == "grid":
        g = _plot.SubplotGrid(1, 2)
        g.set(0, 0, stacked_chart(STACKED_UNCHANGED["gallery"]))
        g.set(0, 1, stacked_chart(STACKED_UNCHANGED["fractions"]))
        return g.to_svg()
    if name.startswith("gallery "):
        return stacked_chart(STACKED_UNCHANGED["gallery"], name.split()[1]).to_svg()
    return stacked_chart(STACKED_UNCHANGED[name]).to_svg()


class TestStackedBarSigns:
    @pytest.mark.parametrize("name", STACKED_DIGESTS)
    def test_without_negative_values_the_svg_is_unchanged(self, name):
        import hashlib

        assert hashlib.sha256(stacked_svg(name).encode()).hexdigest()[:16] == STACKED_DIGESTS[name]

    @staticmethod
    def matplotlib_segments(labels, datasets):
        """matplotlib's bars for plotly's relative mode: each value's bottom is the sum of the
        earlier values of its sign in its category (0, NaN and inf draw nothing). Returns the
        (category, dataset, low, high) of each bar and the data limits of the axes."""
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        fig, ax = plt.subplots()
        n = len(labels)
        up, down = numpy.zeros(n), numpy.zeros(n)
        out = []
        for d, (_, values) in enumerate(datasets):
            v = numpy.array(values, dtype=float)
            drawn = numpy.isfinite(v) & (v != 0)
            bars = ax.bar(range(n), numpy.where(drawn, v, 0), bottom=numpy.where(v > 0, up, down))
            for j, bar in enumerate(bars):
                if drawn[j]:
                    box = bar.get_bbox()
                    out.append((j, d, min(box.y0, box.y1), max(box.y0, box.y1)))
            up += numpy.where(drawn & (v > 0), v, 0)
            down += numpy.where(drawn & (v < 0), v, 0)
        limits = (min(ax.dataLim.y0, 0), max(ax.dataLim.y1, 0))
        plt.close(fig)
        return sorted(out), limits

    @staticmethod
    def our_segments(svg, labels, datasets):
        """The drawn segments read back in data units through the value axis' tick labels."""
        ticks = [(float(v), float(y) - 4) for y, v in re.findall(r'<text x="55.0" y="([^"]*)"[^>]*>([^<]*)<', svg)]
        (v0, p0), (v1, p1) = ticks[0], ticks[-1]
        value = lambda p: v0 + (p - p0) * (v1 - v0) / (p1 - p0)  # noqa: E731
        colours = [f"#{r:02x}{g:02x}{b:02x}" for r, g, b in
                   [(0x1f, 0x77, 0xb4), (0xff, 0x7f, 0x0e), (0x2c, 0xa0, 0x2c), (0xd6, 0x27, 0x28)]]
        slot = 720 / len(labels)
        out = []
        for x, y, h, fill in re.findall(
                r'<rect x="([^"]*)" y="([^"]*)" width="[^"]*" height="([^"]*)" fill="(#[0-9a-f]+)" opacity="0.85" />', svg):
            j = round((float(x) - 60 - 0.15 * slot) / slot)
            out.append((j, colours.index(fill), value(float(y) + float(h)), value(float(y))))
        return sorted(out), (v0, v1), (v1 - v0) / abs(p1 - p0)

    @pytest.mark.parametrize("labels, datasets", [
        (["Q1", "Q2"], [("profit", [5.0, -3.0]), ("costs", [2.0, 2.0])]),
        (["a", "b", "c"], [("s", [-1.0, -2.0, -3.0]), ("t", [-4.0, -0.5, -1.0])]),  # all below zero
        (["a", "b"], [("s", [-2.0, 3.0]), ("t", [4.0, -1.0]), ("u", [-1.5, 2.0]), ("v", [1.0, -6.0])]),
        (["a", "b", "c"], [("s", [0.0, -0.0, NAN]), ("t", [-2.0, INF, -INF]), ("u", [3.0, -1.0, 2.0])]),
        (["a"], [("s", [-0.25]), ("t", [0.125]), ("u", [-0.5])]),
        (["a", "b"], [("s", [-1e6, 2e6]), ("t", [-3e6, 1.0])]),
        (["x"], [("s", [-7.0])]),
    ])
    def test_negative_values_stack_down_from_zero(self, labels, datasets):
        svg = chart(("add_stacked_bar", labels, datasets)).to_svg()
        assert_drawn_inside_the_plot(svg)
        want, (lo, hi) = self.matplotlib_segments(labels, datasets)
        got, (axis_lo, axis_hi), per_pixel = self.our_segments(svg, labels, datasets)
        assert [(j, d) for j, d, _, _ in got] == [(j, d) for j, d, _, _ in want]
        for (_, _, got_lo, got_hi), (_, _, want_lo, want_hi) in zip(got, want):
            assert got_lo == pytest.approx(want_lo, abs=0.15 * per_pixel)
            assert got_hi == pytest.approx(want_hi, abs=0.15 * per_pixel)
        assert axis_lo <= lo and hi <= axis_hi  # the axis covers the lowest and the highest stack
        assert not re.search(r"NaN|inf", svg)

    def test_a_loss_is_drawn_and_the_legend_keeps_its_name(self):
        svg = chart(("add_stacked_bar", ["Q1", "Q2"], [("profit", [5.0, -3.0]), ("costs", [2.0, 2.0])])).to_svg()
        segments = re.findall(r'fill="(#[0-9a-f]+)" opacity="0.85" />', svg)
        assert segments == ["#1f77b4", "#ff7f0e", "#1f77b4", "#ff7f0e"]
        assert ">profit</text>" in svg and ">costs</text>" in svg
        ticks = re.findall(r'<text x="55.0" y="[^"]*"[^>]*>([^<]*)<', svg)
        assert ticks == ["-4", "-2", "0", "2", "4", "6", "8"]  # the axis reaches below -3

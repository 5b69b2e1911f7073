# tests/plot/test_value_rules.py: what a chart does with NaN, equal values and slice values that
# cannot be a share of a turn.
import math
import re

import pytest

from vorka._plot import Chart, SubplotGrid

NAN, INF = math.nan, math.inf


def svg_of(name, *args):
    c = Chart()
    getattr(c, name)(*args)
    return c.to_svg()


def bar_heights(svg):
    return [float(h) for h in re.findall(r'height="([^"]*)" fill="#1f77b4" opacity="0.80" />', svg)]


class TestHistogramLeavesNanOut:
    @pytest.mark.parametrize("data, clean", [
        ([NAN, NAN, 5, 6], [5, 6]),
        ([5, NAN, 6, NAN, 6], [5, 6, 6]),
        ([1, 2, 3, NAN], [1, 2, 3]),
    ])
    def test_as_if_it_were_not_there(self, data, clean):
        assert svg_of("add_histogram", data, 3) == svg_of("add_histogram", clean, 3)

    def test_counts(self):
        # numpy's counts of the values but NaN: [1, 0, 1], the first bar no taller than the last
        heights = bar_heights(svg_of("add_histogram", [NAN, NAN, 5, 6], 3))
        assert len(heights) == 3 and heights[0] == heights[2] > 0 and heights[1] == 0


class TestViolinOfEqualValues:
    @pytest.mark.parametrize("group", [[5, 5, 5], [5], [-2.5, -2.5], [1e6, 1e6, 1e6, 1e6], [5, NAN, 5]])
    def test_flat_with_its_label(self, group):
        svg = svg_of("add_violin", [group], ["g"])
        (path,) = re.findall(r'<path d="([^"]*)" fill="#1f77b4"', svg)
        ys = {p.split(",")[1] for p in re.findall(r"-?[0-9.]+,-?[0-9.]+", path)}
        xs = sorted(float(p.split(",")[0]) for p in re.findall(r"-?[0-9.]+,-?[0-9.]+", path))
        assert len(ys) == 1 and xs[-1] - xs[0] > 100  # one height, across its slot
        assert ">g</text>" in svg

    def test_beside_a_spread_group(self):
        svg = svg_of("add_violin", [[1, 2, 3], [2, 2]], ["a", "b"])
        assert len(re.findall(r"<path d=", svg)) == 2 and ">a</text>" in svg and ">b</text>" in svg


class TestPieSliceValues:
    @pytest.mark.parametrize("method, args", [("add_pie", ()), ("add_donut", (0.5,))])
    @pytest.mark.parametrize("values, at, shown", [
        ([-1, 3, 2], 0, "-1.0"),
        ([1, 3, NAN], 2, "NaN"),
        ([1, -0.5], 1, "-0.5"),
        ([1, -INF], 1, "-inf"),
    ])
    def test_negative_or_nan_is_refused(self, method, args, values, at, shown):
        c = Chart()
        with pytest.raises(ValueError) as e:
            getattr(c, method)(["a", "b", "c"][: len(values)], values, *args)
        assert str(e.value) == f"slice values must not be negative or NaN, but values[{at}] is {shown}"
        with pytest.raises(ValueError, match="no data series added"):
            c.to_svg()  # nothing was added

    def test_zero_and_positive_are_drawn(self):
        svg = svg_of("add_pie", ["a", "b", "c"], [0, 3, 1])
        assert ">b</text>" in svg and ">c</text>" in svg


def same_length(a, na, b, nb, unit="items"):
    return f"{a} and {b} must have the same length, but {a} has {na} {unit} and {b} has {nb}"


class TestListsReadSideBySideMustAgree:
    """Lists read item by item together (labels with values, a row with the columns) are refused
    when their lengths differ, as add_line refuses x and y: the longer one's extra items were
    dropped unseen. Nothing is added to the chart."""

    @pytest.mark.parametrize("method, args, message", [
        ("add_bar", (["a", "b", "c"], [1, 2]), same_length("labels", 3, "values", 2)),
        ("add_bar", ([], [1]), same_length("labels", 0, "values", 1)),
        ("add_pie", (["a", "b"], [1, 2, 3]), same_length("labels", 2, "values", 3)),
        ("add_donut", (["a", "b", "c"], [1, 2], 0.5), same_length("labels", 3, "values", 2)),
        ("add_box_plot", ([[1, 2], [3, 4]], ["a"]), same_length("data", 2, "labels", 1)),
        ("add_violin", ([[1, 2]], ["a", "b"]), same_length("data", 1, "labels", 2)),
        ("add_stacked_bar", (["a", "b"], [("s", [1, 2]), ("t", [1])]), same_length("labels", 2, "datasets[1]", 1)),
        ("add_polar", (["a", "b", "c"], [("s", [1, 2, 3, 4])]), same_length("axis_labels", 3, "datasets[0]", 4)),
        ("add_heatmap", ([[1, 2], [3, 4], [5]],), same_length("data[0]", 2, "data[2]", 1)),
        ("add_heatmap", ([[], [1, 2]],), same_length("data[0]", 0, "data[1]", 2)),
        ("add_surface_3d", ([0, 1], [0, 1, 2], [[0, 1], [1, 2]]), same_length("y", 3, "z", 2)),
        ("add_surface_3d", ([0, 1], [0, 1], [[0, 1], [1, 2, 3]]), same_length("x", 2, "z[1]", 3)),
        ("add_histogram", ([1, 2, 3], 0), "bins must be at least 1, but it is 0"),
    ])
    def test_refused(self, method, args, message):
        c = Chart()
        with pytest.raises(ValueError) as e:
            getattr(c, method)(*args)
        assert str(e.value) == message
        assert repr(c) == "Chart(800x600, 0 series, 0 annotations)"

    def test_as_matplotlib_refuses_them(self):
        plt = pytest.importorskip("matplotlib.pyplot")
        try:
            with pytest.raises(ValueError):
                plt.bar(["a", "b", "c"], [1, 2])
            with pytest.raises(ValueError):
                plt.hist([1, 2, 3], bins=0)
        finally:
            plt.close("all")

    @pytest.mark.parametrize("method, args", [
        ("add_bar", (["a", "b", "c"], [1, 2, 3])),
        ("add_pie", (["a", "b"], [1, 2])),
        ("add_box_plot", ([[1, 2], [3, 4]], ["a", "b"])),
        ("add_stacked_bar", (["a", "b"], [("s", [1, 2]), ("t", [3, 4])])),
        ("add_polar", (["a", "b", "c"], [("s", [1, 2, 3])])),
        ("add_heatmap", ([[1, 2], [3, 4]],)),
        ("add_surface_3d", ([0, 1, 2], [0, 1], [[0, 1, 2], [1, 2, 3]])),
        ("add_histogram", ([1, 2, 3], 1)),
    ])
    def test_lengths_that_agree_are_drawn(self, method, args):
        c = Chart()
        getattr(c, method)(*args)
        assert len(c.to_svg().splitlines()) > 3


def no_special_numbers(svg):
    return not re.search(r"NaN|inf", svg)


class TestNonFiniteValuesHaveNoPlace:
    """A NaN or infinite value is left out of what a chart draws, and no number in the SVG reads
    NaN or inf."""

    def test_polar_leaves_the_point_out(self):
        svg = svg_of("add_polar", ["a", "b", "c"], [("s", [1, NAN, 3])])
        assert no_special_numbers(svg)
        # The outline joins the points of a and c, where the chart without b's value puts them.
        (outline,) = re.findall(r'<path d="([^"]*)"', svg)
        full = re.findall(r'<path d="([^"]*)"', svg_of("add_polar", ["a", "b", "c"], [("s", [1, 0, 3])]))[0]
        a, _, c = full[1:-2].split(" L")
        assert outline == f"M{a} L{c} Z"
        assert len(re.findall(r'<circle [^>]*r="3.0"', svg)) == 2

    @pytest.mark.parametrize("values", [[1, INF, 3], [1, -INF, 3], [NAN, NAN, NAN]])
    def test_polar_of_infinities_keeps_its_scale(self, values):
        svg = svg_of("add_polar", ["a", "b", "c"], [("s", values)])
        assert no_special_numbers(svg)
        finite = [v for v in values if math.isfinite(v)]
        assert len(re.findall(r'<circle [^>]*r="3.0"', svg)) == len(finite)

    @pytest.mark.parametrize("z, cells", [
        ([[0, 1, 2], [1, NAN, 3], [2, 3, 4]], 0),  # the middle corner touches every cell
        ([[0, 1, 2], [1, 2, 3], [2, 3, INF]], 3),
        ([[-INF, 1, 2], [1, 2, 3], [2, 3, 4]], 3),
    ])
    def test_surface_leaves_out_cells_at_such_a_corner(self, z, cells):
        svg = svg_of("add_surface_3d", [0, 1, 2], [0, 1, 2], z)
        assert no_special_numbers(svg)
        assert len(re.findall(r"<path d=", svg)) == cells

    def test_heatmap_leaves_such_cells_out(self):
        svg = svg_of("add_heatmap", [[0, NAN], [INF, 1]])
        assert no_special_numbers(svg)
        assert len(re.findall(r'opacity="1.00" />', svg)) == 1 + 2  # the background and two cells

    @pytest.mark.parametrize("annotate", [
        lambda c: c.annotate_text(NAN, 2, "t"),
        lambda c: c.annotate_text(1, INF, "t", rotation=NAN),
        lambda c: c.annotate_arrow(0, 0, NAN, 1, "a"),
        lambda c: c.annotate_arrow(-INF, 0, 1, 1),
        lambda c: c.annotate_hline(NAN, "h"),
        lambda c: c.annotate_vline(INF, "v"),
        lambda c: c.annotate_rect(0, 1, NAN, 1),
        lambda c: c.annotate_rect(INF, 1, 1, 1),
        lambda c: c.annotate_circle(NAN, 1, 5),
    ])
    @pytest.mark.parametrize("series", [
        lambda c: c.add_line([0, 1, 2], [0, 1, 4], None),  # annotations on the data scale
        lambda c: c.add_bar(["a"], [1]),  # annotations in pixels
    ])
    def test_annotations_without_a_place_are_left_out(self, annotate, series):
        c = Chart()
        series(c)
        plain = c.to_svg()
        annotate(c)
        assert c.to_svg() == plain

    def test_annotations_on_a_scale_without_finite_data_are_left_out(self):
        c = Chart()
        c.add_line([NAN, INF], [1, 2], None)
        plain = c.to_svg()
        c.annotate_text(1, 1, "t")
        c.annotate_circle(1, 1, 3)
        assert c.to_svg() == plain and no_special_numbers(plain)

    def test_a_nan_hole_ratio_is_refused(self):
        c = Chart()
        with pytest.raises(ValueError, match="^hole_ratio must be a number, but it is NaN$"):
            c.add_donut(["a", "b"], [1, 2], NAN)
        assert repr(c) == "Chart(800x600, 0 series, 0 annotations)"

    @pytest.mark.parametrize("ratio, inner", [(INF, "A193.8,193.8"), (-INF, "A0.0,0.0")])
    def test_an_infinite_hole_ratio_is_clamped(self, ratio, inner):
        svg = svg_of("add_donut", ["a", "b"], [1, 2], ratio)
        assert no_special_numbers(svg) and inner in svg

    def test_sizes_without_a_finite_value_write_no_special_number(self):
        c = Chart()
        c.add_line([0, 1], [0, 1], None)
        c.annotate_text(0.5, 0.5, "t")
        for size in [(NAN, 600), (800, INF), (-INF, NAN)]:
            c.size(*size)
            assert no_special_numbers(c.to_svg())
        g = SubplotGrid(2, 2)
        g.set(0, 0, c)
        g.size(NAN, INF)
        assert no_special_numbers(g.to_svg())

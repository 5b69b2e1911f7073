# tests/plot/test_value_rules.py: what a chart does with NaN, equal values and slice values that
# cannot be a share of a turn.
import math
import re

import pytest

from vorka._plot import Chart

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

"""SubplotGrid: layout of cells, copies of charts, bounds and sizes."""
import re

import pytest

from vorka._plot import Chart, SubplotGrid


def bar_chart(title=None):
    c = Chart()
    c.add_bar(["a"], [1])
    if title is not None:
        c.title(title)
    return c


def groups(svg):
    return re.findall(r'<g transform="translate\(([^)]*)\)">', svg)


def test_empty_grid_is_three_lines():
    assert SubplotGrid(2, 2).to_svg() == (
        '<svg xmlns="http://www.w3.org/2000/svg" width="1000" height="800" viewBox="0 0 1000 800">\n'
        '  <rect x="0" y="0" width="1000" height="800" fill="#ffffff" />\n'
        "</svg>")


@pytest.mark.parametrize("rows, cols", [(2, 3), (0, 3), (10**6, 10**6), (2**32, 2**32 - 1)])
def test_repr(rows, cols):
    assert repr(SubplotGrid(rows, cols)) == f"SubplotGrid({rows}x{cols})"


def test_cells_in_row_major_order_with_the_chart_inside():
    g = SubplotGrid(2, 2)
    g.set(1, 0, bar_chart("lower"))
    g.set(0, 1, bar_chart("upper"))
    svg = g.to_svg()
    assert groups(svg) == ["510.0,10.0", "10.0,410.0"]
    cell = svg.split('<g transform="translate(510.0,10.0)">\n')[1].split("\n  </g>\n")[0]
    lines = cell.split("\n")
    assert lines[0] == "" and lines[-1] == ""
    assert lines[1] == '  <rect x="0.0" y="0.0" width="480.0" height="380.0" fill="#ffffff" opacity="1.00" />'
    assert ">upper</text>" in lines[2]


def test_the_grid_keeps_a_copy():
    c = bar_chart("first")
    g = SubplotGrid(1, 1)
    g.set(0, 0, c)
    before = g.to_svg()
    c.title("second")
    c.add_line([1, 2], [1, 2], None)
    assert g.to_svg() == before
    g.set(0, 0, c)
    assert ">second</text>" in g.to_svg() and ">first</text>" not in g.to_svg()


def test_labels_annotations_and_empty_charts_are_drawn():
    c = Chart()
    c.x_label("X")
    c.annotate_text(1, 1, "note")
    g = SubplotGrid(1, 2)
    g.set(0, 0, c)
    svg = g.to_svg()
    assert len(groups(svg)) == 1 and ">X</text>" in svg and ">note</text>" in svg


def cell_elements(svg, at):
    """The element lines of the cell whose group is translated to `at`."""
    cell = svg.split(f'<g transform="translate({at})">\n')[1].split("\n  </g>\n")[0]
    return cell.split("\n")[1:-1]


def alone_elements(chart):
    return chart.to_svg().split("\n")[1:-1]  # without the root's tags


def load_chart(size=None):
    c = Chart()
    if size:
        c.size(*size)
    c.title("load")
    c.x_label("hour")
    c.y_label("kW")
    c.add_line([0, 6, 12, 18], [3, 2, 9, 7], "load")
    c.add_scatter([0, 18], [1, 10], "limits")
    c.annotate_text(12, 9, "PEAK", anchor="middle")
    c.annotate_hline(5, "mean")
    c.annotate_vline(6, "shift")
    c.annotate_arrow(3, 8, 12, 9, "rise")
    c.annotate_rect(6, 8, 3, 2, opacity=0.5)
    c.annotate_circle(18, 7, 6)
    return c


class TestCellsDrawTheWholeChart:
    """A cell holds what its chart draws alone at the cell's size: axis titles and annotations too."""

    @pytest.mark.parametrize("rows, cols, at, size", [
        (2, 2, "510.0,10.0", (480, 380)),
        (1, 3, "343.3,10.0", (1000 / 3 - 20, 780)),
    ])
    def test_as_the_chart_alone_at_the_cell_size(self, rows, cols, at, size):
        g = SubplotGrid(rows, cols)
        g.set(0, 1, load_chart())
        cell = cell_elements(g.to_svg(), at)
        assert cell == alone_elements(load_chart(size))
        assert any(">hour</text>" in e for e in cell) and any(">kW</text>" in e for e in cell)
        assert any(">PEAK</text>" in e for e in cell) and any(">mean</text>" in e for e in cell)

    def test_annotations_in_pixels_are_stretched_to_the_cell(self):
        # Without a line, area or scatter series the annotations are pixels of the chart's own
        # canvas (800 x 600 here): in a 480 x 380 cell they keep their place in the picture.
        def bar_with(sx=1, sy=1, size=None):
            c = Chart()
            if size:
                c.size(*size)
            c.add_bar(["a", "b"], [1, 2])
            c.x_label("kind")
            c.annotate_rect(400 * sx, 300 * sy, 80 * sx, 60 * sy)
            c.annotate_circle(200 * sx, 150 * sy, 5)
            c.annotate_text(400 * sx, 30 * sy, "top")
            return c

        g = SubplotGrid(2, 2)
        g.set(1, 1, bar_with())
        cell = cell_elements(g.to_svg(), "510.0,410.0")
        assert cell == alone_elements(bar_with(480 / 800, 380 / 600, (480, 380)))
        assert '<rect x="240.0" y="152.0" width="48.0" height="38.0"' in "".join(cell)


@pytest.mark.parametrize("size, cols, drawn, second", [
    ((300, 300), 2, 'width="130.0" height="130.0"', "160.0,10.0"),
    ((30, 30), 2, 'width="-5.0" height="-5.0"', "25.0,10.0"),
    ((1000, 800), 3, 'width="313.3" height="380.0"', "343.3,10.0"),
])
def test_sizes(size, cols, drawn, second):
    g = SubplotGrid(2, cols)
    g.size(*size)
    g.set(0, 0, bar_chart())
    g.set(0, 1, bar_chart())
    svg = g.to_svg()
    assert f'<rect x="0.0" y="0.0" {drawn}' in svg
    assert groups(svg)[1] == second


@pytest.mark.parametrize("rows, cols, row, col", [(2, 2, 2, 0), (2, 2, 0, 5), (0, 3, 0, 0), (10**6, 10**6, 10**6, 0)])
def test_out_of_bounds(rows, cols, row, col):
    g = SubplotGrid(rows, cols)
    with pytest.raises(ValueError, match=rf"^position \({row}, {col}\) out of bounds for {rows}x{cols} grid$"):
        g.set(row, col, bar_chart())
    assert groups(g.to_svg()) == []


def test_a_huge_grid_costs_what_it_holds():
    g = SubplotGrid(10**6, 10**6)
    g.set(10**6 - 1, 10**6 - 1, bar_chart())
    g.size(2e6, 2e6)
    assert groups(g.to_svg()) == ["2000008.0,2000008.0"]


@pytest.mark.parametrize("call, error, message", [
    (lambda: SubplotGrid(-1, 2), OverflowError, ""),
    (lambda: SubplotGrid(2**64, 1), OverflowError, ""),
    (lambda: SubplotGrid(2**32, 2**32), OverflowError, "2\\*\\*64"),
    (lambda: SubplotGrid("2", 2), TypeError, "argument 'rows': "),
    (lambda: SubplotGrid(2), TypeError, "cols"),
    (lambda: SubplotGrid(2, 2).set(0, 0, "chart"), TypeError,
     "^argument 'chart': 'str' object cannot be converted to 'Chart'$"),
    (lambda: SubplotGrid(2, 2).set(-1, 0, Chart()), OverflowError, ""),
    (lambda: SubplotGrid(2, 2).size("w", 1), TypeError, "argument 'width': "),
])
def test_bad_arguments(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_keywords_and_index_objects():
    class Two:
        def __index__(self):
            return 2

    g = SubplotGrid(rows=Two(), cols=2)
    g.set(row=1, col=True, chart=bar_chart())
    assert groups(g.to_svg()) == ["510.0,410.0"]

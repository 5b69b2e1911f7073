"""Charts as drawn: every kind, theme, annotation, the legend and a grid, read back as pixels."""
import re

import pytest

from vorka._plot import Chart, SubplotGrid

from .conftest import hex_rgb, over_white

WHITE = (255, 255, 255)
BLUE, ORANGE = "#1f77b4", "#ff7f0e"


def chart_with(build):
    c = Chart()
    build(c)
    return c


KINDS = {
    "line": lambda c: c.add_line([0, 1, 2, 3], [1, 3, 2, 5], "l"),
    "bar": lambda c: c.add_bar(["a", "b", "c"], [3, 7, 2]),
    "negative bar": lambda c: c.add_bar(["a", "b"], [-3, 5]),
    "scatter": lambda c: c.add_scatter([1, 2, 3], [3, 1, 2], "s"),
    "histogram": lambda c: c.add_histogram([1, 2, 2, 3, 3, 3, 4], 4),
    "box plot": lambda c: c.add_box_plot([[1, 2, 3, 4, 100], [2, 3, 5]], ["a", "b"]),
    "heatmap": lambda c: c.add_heatmap([[0, 1, 2], [3, 4, 5]]),
    "pie": lambda c: c.add_pie(["a", "b", "c"], [1, 2, 3]),
    "area": lambda c: c.add_area([0, 1, 2], [1, 4, 2], None),
    "stacked bar": lambda c: c.add_stacked_bar(["x", "y"], [("s1", [1, 2]), ("s2", [3, 1])]),
    "violin": lambda c: c.add_violin([[1, 2, 2, 3, 5], [4, 5, 5, 6]], ["a", "b"]),
    "polar": lambda c: c.add_polar(["a", "b", "c", "d"], [("p", [1, 3, 2, 4]), ("q", [2, 2, 2, 2])]),
    "donut": lambda c: c.add_donut(["a", "b", "c"], [1, 2, 3], 0.5),
    "surface": lambda c: c.add_surface_3d([0, 1, 2], [0, 1, 2], [[0, 1, 0], [1, 2, 1], [0, 1, 0]]),
}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("theme, background", [
    ("light", "#ffffff"), ("dark", "#1e1e2e"), ("minimal", "#ffffff"), ("publication", "#ffffff"),
])
def test_every_kind_and_theme_draws_on_its_background(picture, kind, theme, background):
    c = chart_with(KINDS[kind])
    c.title(f"{kind} & <{theme}>")
    c.theme(theme)
    p = picture(c.to_svg())
    assert p.near(2, 2, hex_rgb(background))
    # Something beyond the background and the text was drawn.
    assert p.count_not(hex_rgb(background)) > 2000


def test_bars_stand_on_a_zero_based_axis(picture):
    c = chart_with(lambda c: c.add_bar(["a", "b"], [3, 7]))
    p = picture(c.to_svg())
    body = over_white(BLUE, 0.8)
    assert p.near(240, 440, body) and p.near(600, 100, body)
    assert p.near(240, 300, WHITE)  # above the shorter bar, between grid lines
    assert p.near(420, 300, WHITE)  # the gap between the bars


def test_negative_bars_hang_from_the_zero_line(picture):
    c = chart_with(lambda c: c.add_bar(["a", "b"], [-3, 5]))
    p = picture(c.to_svg())
    body = over_white(BLUE, 0.8)
    # Scale -4 to 6: zero at y 346; the negative bar spans 346 to 499, the positive 91 to 346.
    assert p.near(240, 420, body) and not p.near(240, 300, body)
    assert p.near(600, 200, body) and not p.near(600, 420, body)


@pytest.mark.parametrize("add", [
    lambda c: c.add_pie(["a", "b"], [1, 1]),
    lambda c: c.add_donut(["a", "b"], [1, 1], 0.5),
])
def test_two_equal_slices_fill_the_halves(picture, add):
    p = picture(chart_with(add).to_svg())
    assert p.near(400 + 150, 300, hex_rgb(BLUE))
    assert p.near(400 - 150, 300, hex_rgb(ORANGE))


def test_a_single_slice_is_a_whole_disc_or_ring(picture):
    pie = picture(chart_with(lambda c: c.add_pie(["all"], [5])).to_svg())
    for x, y in [(250, 300), (550, 300), (400, 150), (400, 450)]:
        assert pie.near(x, y, hex_rgb(BLUE)), (x, y)
    ring = picture(chart_with(lambda c: c.add_donut(["all", "none"], [5, 0], 0.5)).to_svg())
    for x, y in [(247, 300), (553, 300), (420, 147)]:
        assert ring.near(x, y, hex_rgb(BLUE)), (x, y)
    assert ring.near(400, 300, WHITE)  # the hole
    # (the white slice outline runs up from the centre along x 400)


def test_heat_colours_at_cell_centres(picture):
    p = picture(chart_with(lambda c: c.add_heatmap([[0, 1], [2, 3]])).to_svg())
    assert p.near(240, 167, hex_rgb("#4401ea"))
    assert p.near(600, 167, hex_rgb("#5860b8"))
    assert p.near(600, 422, hex_rgb("#ffdd54"))


def test_flat_surface_and_flat_heatmap_take_the_middle_colour(picture):
    surface = chart_with(lambda c: c.add_surface_3d([0, 1], [0, 1], [[2, 2], [2, 2]])).to_svg()
    assert 'fill="#72889f"' in surface and "NaN" not in surface
    heat = picture(chart_with(lambda c: c.add_heatmap([[7, 7]])).to_svg())
    assert heat.near(240, 295, hex_rgb("#72889f"))


def test_a_nan_breaks_the_line_and_the_rest_is_drawn(picture):
    # 100 points on the diagonal with y[50] NaN: both halves drawn, nothing across the gap.
    c = Chart()
    c.add_line(list(range(100)), [float("nan") if i == 50 else i for i in range(100)], None)
    p = picture(c.to_svg())
    # Scales 0..100: point v lies at x 60 + 7.2 v and y 550 - 5.1 v.
    assert p.colour_around(60 + 7.2 * 25, 550 - 5.1 * 25, hex_rgb(BLUE))
    assert p.colour_around(60 + 7.2 * 75, 550 - 5.1 * 75, hex_rgb(BLUE))
    assert not p.colour_around(60 + 7.2 * 50, 550 - 5.1 * 50, hex_rgb(BLUE), radius=1)


def test_several_lines_share_one_scale_and_take_palette_colours(picture):
    c = Chart()
    c.add_line([0, 10], [0, 4], "up")
    c.add_line([0, 10], [4, 0], "down")
    svg = c.to_svg()
    assert svg.count('<line x1="60.0" y1="550.0" x2="780.0" y2="550.0" stroke="#333333"') == 1  # one x axis
    p = picture(svg)
    # At x 2.5 the rising line is at y 1 and the falling one at y 3 of the shared 0..4 scale.
    assert p.colour_around(240, 422.5, hex_rgb(BLUE))
    assert p.colour_around(240, 167.5, hex_rgb(ORANGE))
    # The legend swatches take the same colours (box at x 708: 800 - 20 - (7 * 4 + 34) - 10).
    assert p.near(722, 64, hex_rgb(BLUE)) and p.near(722, 80, hex_rgb(ORANGE))


def test_donut_legend_rows_follow_the_palette(picture):
    p = picture(chart_with(lambda c: c.add_donut(["a", "b", "c"], [1, 1, 1], 0.3)).to_svg())
    for i, colour in enumerate(["#1f77b4", "#ff7f0e", "#2ca02c"]):
        assert p.near(743, 64 + 16 * i, hex_rgb(colour)), colour


def test_annotations_are_drawn_where_the_data_are(picture):
    c = Chart()
    c.add_line([0, 10], [0, 100], None)
    c.annotate_hline(50, "half")
    c.annotate_vline(5, "mid")
    c.annotate_rect(6, 90, 2, 20, opacity=1.0)
    c.annotate_circle(2, 80, 20, opacity=1.0)
    c.annotate_arrow(1, 10, 3, 30, "arrow")
    c.annotate_text(8, 20, "note", font_size=20, anchor="middle", rotation=30)
    p = picture(c.to_svg())
    red, grey = hex_rgb("#d62728"), hex_rgb("#c8c8c8")
    # Dashed strokes of width 1.5 are blended with white at their edges.
    assert p.colour_around(100, 295, red, tol=60)
    assert p.colour_around(420, 500, red, radius=4, tol=60)
    assert p.near(520, 120, grey)           # rect from x 6..8, y 90 down to 70
    assert p.near(204, 142, grey)           # circle centred on (2, 80)
    assert p.colour_around(276, 397, hex_rgb("#333333"), radius=3)  # arrow head at (3, 30)


def test_a_grid_places_each_chart_in_its_cell(picture):
    g = SubplotGrid(2, 2)
    g.set(0, 1, chart_with(lambda c: c.add_pie(["a", "b"], [1, 1])))
    g.set(1, 0, chart_with(lambda c: c.add_bar(["a"], [1])))
    g.set(1, 1, chart_with(lambda c: (c.add_heatmap([[1, 2]]), c.theme("dark"))))
    p = picture(g.to_svg())
    assert p.near(250, 200, WHITE)                    # cell (0, 0) is empty
    assert p.near(750 + 60, 200, hex_rgb(BLUE))       # right half of the pie in cell (0, 1)
    assert p.near(750 - 60, 200, hex_rgb(ORANGE))
    assert p.near(250, 650, over_white(BLUE, 0.8))    # the bar in cell (1, 0)
    assert p.near(515, 415, hex_rgb("#1e1e2e"))       # the dark cell's background


def test_forbidden_characters_are_left_out(picture):
    c = Chart()
    c.title("a\x01b\x1fc\ufffe\uffffd\te")
    c.add_line([1, 2], [1, 2], "x\x00y")
    c.add_line([1, 2], [2, 1], "z")
    svg = c.to_svg()
    picture(svg)
    assert ">abcd\te</text>" in svg and ">xy</text>" in svg


@pytest.mark.timeout(20)
def test_bounds_closer_than_their_step_end(picture):
    c = chart_with(lambda c: c.add_line([0, 1], [1000.0, 1000.0000000000001], None))
    svg = c.to_svg()
    picture(svg)
    assert ">999</text>" in svg and ">1001</text>" in svg


def test_a_polar_outline_with_a_nan_is_still_drawn(picture):
    # The NaN of "b" is left out: the outline runs a, c, d and is filled.
    p = picture(chart_with(lambda c: c.add_polar(["a", "b", "c", "d"], [("s", [2, float("nan"), 2, 2])])).to_svg())
    assert p.near(352, 310, over_white(BLUE, 0.25))
    assert p.near(448, 310, WHITE)  # right of the line from a to c: b's side is empty


def test_a_grid_cell_shows_the_axis_titles_and_annotations(picture):
    def build(c):
        c.x_label("hour")
        c.y_label("kW")
        c.add_line([0, 10], [0, 10], None)
        c.annotate_rect(6, 4, 2, 2, opacity=1.0)

    g = SubplotGrid(2, 2)
    g.set(0, 1, chart_with(build))
    p = picture(g.to_svg())
    alone = chart_with(build)
    alone.size(480, 380)
    x, y, w, h = map(float, re.search(
        r'<rect x="([^"]*)" y="([^"]*)" width="([^"]*)" height="([^"]*)" fill="#c8c8c8"', alone.to_svg()).groups())
    assert p.near(510 + x + w / 2, 10 + y + h / 2, hex_rgb("#c8c8c8"))
    # The x title under the middle of the cell's plot, the y title left of it: dark text pixels.
    x_title = p.image.crop((510 + 240, 10 + 364, 510 + 280, 10 + 380))
    y_title = p.image.crop((510 + 5, 10 + 160, 510 + 20, 10 + 210))
    assert x_title.convert("L").getextrema()[0] < 128
    assert y_title.convert("L").getextrema()[0] < 128

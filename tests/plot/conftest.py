# tests/plot/conftest.py: charts checked by real peers: every SVG a test draws through `picture`
# passes `xmllint --noout` and is rendered by rsvg-convert, and the test reads pixels of the PNG.
import shutil
import subprocess

import pytest
from PIL import Image, ImageChops

TOOLS = ("xmllint", "rsvg-convert")


class Picture:
    def __init__(self, path):
        self.image = Image.open(path).convert("RGB")

    def pixel(self, x, y):
        return self.image.getpixel((int(x), int(y)))

    def near(self, x, y, colour, tol=6):
        """The pixel at (x, y) is within tol of colour in every channel."""
        got = self.pixel(x, y)
        return all(abs(a - b) <= tol for a, b in zip(got, colour))

    def colour_around(self, x, y, colour, radius=2, tol=12):
        """Some pixel within radius of (x, y) has the colour (antialiased strokes)."""
        return any(self.near(x + dx, y + dy, colour, tol)
                   for dx in range(-radius, radius + 1) for dy in range(-radius, radius + 1))

    def count_not(self, colour, tol=4):
        diff = ImageChops.difference(self.image, Image.new("RGB", self.image.size, colour))
        # A pixel counts when any channel differs by more than tol.
        marks = diff.point(lambda v: 255 if v > tol else 0).convert("L", matrix=(1, 1, 1, 0))
        return marks.point(lambda v: 255 if v else 0).histogram()[255]


def hex_rgb(text):
    return tuple(int(text[i:i + 2], 16) for i in (1, 3, 5))


def over_white(colour, opacity):
    return tuple(round(c * opacity + 255 * (1 - opacity)) for c in hex_rgb(colour))


@pytest.fixture
def picture(tmp_path):
    """picture(svg_text) -> Picture, after both peers accepted the document."""
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        pytest.skip(f"needs {', '.join(missing)} (scripts/apt-packages.txt)")
    counter = iter(range(1000))

    def draw(svg):
        n = next(counter)
        src, png = tmp_path / f"p{n}.svg", tmp_path / f"p{n}.png"
        src.write_text(svg, encoding="utf-8")
        lint = subprocess.run(["xmllint", "--noout", str(src)], capture_output=True, text=True)
        assert lint.returncode == 0, lint.stderr
        subprocess.run(["rsvg-convert", "-o", str(png), str(src)], check=True, capture_output=True)
        return Picture(png)

    return draw

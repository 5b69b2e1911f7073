"""Image operations: colour spaces, point operations, geometry, filters, edges and blending.
Small fixed cases pin the documented values; random images are checked against direct
reference implementations written from the definitions."""
import io
import json
import math
import os
import subprocess
import sys

import numpy
import pytest

from vorka import _media

Image, F, BlendMode = _media.image.Image, _media.image.PixelFormat, _media.image.BlendMode
rng = numpy.random.default_rng(7)


def gray(rows):
    a = numpy.asarray(rows, dtype=numpy.uint8)
    return Image.from_raw(a.tobytes(), a.shape[1], a.shape[0], F.Gray)


def arr(im):
    bpp = {0: 1, 1: 3, 2: 4, 3: 3, 4: 3}[int(im.format)]
    return numpy.frombuffer(im.data, dtype=numpy.uint8).reshape(im.height, im.width, bpp).squeeze(-1 if bpp == 1 else ())


def px(*pixels, fmt=F.Rgb):
    return Image.from_raw(bytes(b for p in pixels for b in p), len(pixels), 1, fmt)


def rand_gray(w, h, levels=256):
    return gray(rng.integers(0, levels, size=(h, w)))


# ---- colour spaces

@pytest.mark.parametrize("pixel, g, hsv, lab", [
    ((255, 0, 0), 76, (0, 255, 255), (136, 208, 195)),
    ((0, 255, 0), 150, (60, 255, 255), None),
    ((0, 0, 255), 29, (120, 255, 255), None),
    ((255, 255, 255), 255, (0, 0, 255), (255, 128, 128)),
    ((0, 0, 0), 0, (0, 0, 0), (0, 128, 128)),
    ((128, 128, 128), 128, (0, 0, 128), None),
    ((255, 0, 1), 76, (179, 255, 255), None),
])
def test_colour_conversions(pixel, g, hsv, lab):
    im = px(pixel)
    assert im.to_gray().data == bytes([g])
    assert im.to_hsv().data == bytes(hsv)
    if lab:
        assert im.to_lab().data == bytes(lab)


def test_round_trips_and_gray_to_rgb():
    for p in [(255, 0, 0), (0, 255, 0), (0, 0, 255)]:
        assert px(p).to_hsv().to_rgb().data == bytes(p)
    assert px((255, 128, 128), fmt=F.Lab).to_rgb().data == bytes([255, 255, 255])
    assert Image.from_raw([7, 9], 2, 1, F.Gray).to_rgb().data == bytes([7, 7, 7, 9, 9, 9])
    assert px((200, 10, 10), fmt=F.Hsv).to_rgb().format == F.Rgb  # hue byte above 179 converts


def test_to_gray_matches_numpy_in_the_same_order():
    a = rng.integers(0, 256, size=(17, 23, 3), dtype=numpy.uint8)
    im = Image.from_raw(a.tobytes(), 23, 17, F.Rgb)
    f = a.astype(numpy.float64)
    ref = numpy.clip(numpy.round((0.299 * f[..., 0] + 0.587 * f[..., 1]) + 0.114 * f[..., 2]), 0, 255)
    assert numpy.array_equal(arr(im.to_gray()), ref.astype(numpy.uint8))


def every_colour():
    v = numpy.arange(1 << 24, dtype=numpy.uint32)
    return numpy.stack([v >> 16, (v >> 8) & 255, v & 255], -1).astype(numpy.uint8)


def to_byte(x):
    """Rounded half away from zero, clamped to 0..255 (NaN gives 0)."""
    x = numpy.where(x > 0, x, 0.0)
    r = numpy.floor(numpy.minimum(x, 255.0))
    r += (x - r) >= 0.5
    return numpy.clip(r, 0, 255).astype(numpy.uint8)


def test_to_gray_every_colour():
    # every RGB triple once: the byte must be the double sum rounded half away from zero
    a = every_colour()
    got = numpy.frombuffer(Image.from_raw(a.tobytes(), 4096, 4096, F.Rgb).to_gray().data, numpy.uint8)
    f = a.astype(numpy.float64)
    assert numpy.array_equal(got, to_byte((0.299 * f[:, 0] + 0.587 * f[:, 1]) + 0.114 * f[:, 2]))


def hsv_formula(a):
    r, g, b = (a[:, k].astype(numpy.float64) / 255 for k in range(3))
    cmax = numpy.maximum(numpy.maximum(r, g), b)
    delta = cmax - numpy.minimum(numpy.minimum(r, g), b)
    with numpy.errstate(divide="ignore", invalid="ignore"):
        hue = numpy.where(delta < 1e-10, 0.0,
                          numpy.where(abs(cmax - r) < 1e-10, 60 * numpy.fmod((g - b) / delta, 6.0),
                                      numpy.where(abs(cmax - g) < 1e-10, 60 * ((b - r) / delta + 2),
                                                  60 * ((r - g) / delta + 4))))
        sat = numpy.where(cmax < 1e-10, 0, to_byte(delta / cmax * 255))
    hue = numpy.where(hue < 0, hue + 360, hue)
    return numpy.stack([numpy.minimum(to_byte(hue * 0.5), 179), sat, to_byte(cmax * 255)], -1).astype(numpy.uint8)


def test_to_hsv_every_colour():
    # every RGB triple once against the formulas in doubles: the exact halves (one colour in
    # thirty) and everything beside them
    a = every_colour()
    got = numpy.frombuffer(Image.from_raw(a.tobytes(), 4096, 4096, F.Rgb).to_hsv().data, numpy.uint8).reshape(-1, 3)
    for start in range(0, 1 << 24, 1 << 20):
        part = slice(start, start + (1 << 20))
        assert numpy.array_equal(got[part], hsv_formula(a[part])), start


def lab_formula(a):
    def linear(c):
        return c / 12.92 if c <= 0.04045 else math.pow((c + 0.055) / 1.055, 2.4)

    def f(t):
        # the C library's cube root, value by value
        return numpy.where(t > 0.008856451679035631, numpy.frompyfunc(math.cbrt, 1, 1)(t).astype(numpy.float64),
                           t / 0.12841854934601665 + 0.13793103448275862)

    table = numpy.array([linear(i / 255.0) for i in range(256)])
    r, g, b = (table[a[:, k]] for k in range(3))
    x = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) * 100 / 95.047
    y = (0.2126729 * r + 0.7151522 * g + 0.072175 * b) * 100 / 100
    z = (0.0193339 * r + 0.119192 * g + 0.9503041 * b) * 100 / 108.883
    fx, fy, fz = f(x), f(y), f(z)
    return numpy.stack([to_byte((116 * fy - 16) * 255 / 100), to_byte(500 * (fx - fy) + 128),
                        to_byte(200 * (fy - fz) + 128)], -1)


def test_to_lab_against_the_formulas():
    # the grey axis, the dark colours where f is a straight line, and random colours
    a = numpy.concatenate([numpy.repeat(numpy.arange(256, dtype=numpy.uint8)[:, None], 3, 1),
                           rng.integers(0, 24, size=(20_000, 3), dtype=numpy.uint8),
                           rng.integers(0, 256, size=(200_000, 3), dtype=numpy.uint8)])
    got = numpy.frombuffer(Image.from_raw(a.tobytes(), len(a), 1, F.Rgb).to_lab().data, numpy.uint8).reshape(-1, 3)
    assert numpy.array_equal(got, lab_formula(a))


@pytest.mark.parametrize("method, fmt, message", [
    ("to_gray", F.Gray, "input must be RGB"), ("to_hsv", F.Hsv, "input must be RGB"),
    ("to_lab", F.Lab, "input must be RGB"),
    ("histogram", F.Rgb, "input must be grayscale"), ("equalize", F.Rgb, "input must be grayscale"),
    ("sobel", F.Rgb, "input must be grayscale"), ("gaussian_blur", F.Rgb, "input must be grayscale"),
])
def test_format_errors(method, fmt, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        getattr(Image(1, 1, fmt), method)()


class TestRgbaConvertsWithoutAlpha:
    """Rgba goes to Rgb, and through it to Gray, Hsv and Lab, by dropping alpha, as Pillow's
    convert does: the colour bytes are kept, not composited on a background."""

    a = numpy.random.default_rng(31).integers(0, 256, size=(9, 13, 4), dtype=numpy.uint8)

    def test_to_rgb_against_pillow(self):
        from PIL import Image as Pil
        got = Image.from_raw(self.a.tobytes(), 13, 9, F.Rgba).to_rgb()
        assert (got.format, got.width, got.height) == (F.Rgb, 13, 9)
        assert got.data == Pil.fromarray(self.a, "RGBA").convert("RGB").tobytes()

    @pytest.mark.parametrize("method, fmt", [("to_gray", F.Gray), ("to_hsv", F.Hsv), ("to_lab", F.Lab)])
    def test_as_the_rgb_image(self, method, fmt):
        got = getattr(Image.from_raw(self.a.tobytes(), 13, 9, F.Rgba), method)()
        rgb = Image.from_raw(numpy.ascontiguousarray(self.a[..., :3]).tobytes(), 13, 9, F.Rgb)
        assert (got.format, got.data) == (fmt, getattr(rgb, method)().data)

    def test_gray_alpha_png_turns_gray(self):
        from PIL import Image as Pil
        la = Pil.fromarray(self.a[..., 0::3].copy(), "LA")
        out = io.BytesIO()
        la.save(out, "PNG")
        got = Image.decode(out.getvalue()).to_gray()
        assert got.data == la.convert("L").tobytes()


# ---- point operations

def test_threshold_brightness_contrast():
    im = gray([[0, 100, 254, 255]])
    assert im.threshold(0).data == bytes([255] * 4)
    assert im.threshold(255).data == bytes([0, 0, 0, 255])
    rgba = Image.from_raw([1, 2, 3, 4], 1, 1, F.Rgba)
    assert rgba.adjust_brightness(300).data == bytes([255, 255, 255, 4])
    assert rgba.adjust_brightness(-300).data == bytes([0, 0, 0, 4])
    assert gray([[100, 200, 129]]).adjust_contrast(2.0).data == bytes([72, 255, 130])
    assert gray([[129]]).adjust_contrast(1.5).data == bytes([129])  # 129.5 truncated
    assert gray([[3, 250]]).adjust_contrast(0.0).data == bytes([128, 128])
    with pytest.raises(OverflowError):
        im.threshold(256)
    with pytest.raises(OverflowError):
        im.adjust_brightness(40000)


@pytest.mark.parametrize("call", [lambda im: im.adjust_brightness(50), lambda im: im.adjust_brightness(-50),
                                  lambda im: im.adjust_contrast(1.7), lambda im: im.adjust_contrast(-0.5),
                                  lambda im: im.adjust_contrast(0.0)])
def test_brightness_and_contrast_leave_alpha(call):
    a = numpy.random.default_rng(3).integers(0, 256, size=(5, 7, 4), dtype=numpy.uint8)
    a[0, :4, 3] = [0, 128, 255, 1]
    got = numpy.frombuffer(call(Image.from_raw(a.tobytes(), 7, 5, F.Rgba)).data, numpy.uint8).reshape(a.shape)
    colour = numpy.frombuffer(call(Image.from_raw(a[..., :3].tobytes(), 7, 5, F.Rgb)).data, numpy.uint8)
    assert numpy.array_equal(got[..., 3], a[..., 3])
    assert got[..., :3].tobytes() == colour.tobytes()


def test_histogram_and_equalize():
    assert Image(0, 0, F.Gray).histogram() == [0] * 256
    im = rand_gray(9, 7)
    h = im.histogram()
    assert sum(h) == 63 and h == numpy.bincount(arr(im).ravel(), minlength=256).tolist()
    assert gray([[5, 5], [5, 5]]).equalize().data == bytes([5] * 4)
    assert set(gray([[10, 10, 200]]).equalize().data) == {0, 255}
    a = arr(im).astype(numpy.int64)
    cdf = numpy.cumsum(numpy.bincount(a.ravel(), minlength=256))
    cmin = cdf[cdf > 0][0]
    ref = numpy.clip(numpy.floor((cdf[a] - cmin) / (a.size - cmin) * 255 + 0.5), 0, 255)
    assert numpy.array_equal(arr(im.equalize()), ref.astype(numpy.uint8))


def clahe_reference(a, tw, th, clip_limit):
    h, w = a.shape
    tx_n, ty_n = -(-w // tw), -(-h // th)
    tables = {}
    for ty in range(ty_n):
        for tx in range(tx_n):
            tile = a[ty * th:(ty + 1) * th, tx * tw:(tx + 1) * tw]
            hist = numpy.bincount(tile.ravel(), minlength=256).astype(numpy.int64)
            clip = int(min(max(tile.size * clip_limit / 256, 1), 4294967295))
            excess = int(numpy.maximum(hist - clip, 0).sum())
            hist = numpy.minimum(hist, clip) + excess // 256
            hist[:excess % 256] += 1
            cdf = numpy.cumsum(hist.astype(numpy.float64))
            tables[tx, ty] = cdf / cdf[255] * 255 if cdf[255] > 0 else numpy.zeros(256)

    def axis(p, t, n):
        f = (p + 0.5) / t - 0.5
        t0 = max(math.floor(f), 0)
        return t0, min(t0 + 1, n - 1), min(max(f - t0, 0.0), 1.0)

    out = numpy.zeros_like(a)
    for y in range(h):
        y0, y1, wy = axis(y, th, ty_n)
        for x in range(w):
            x0, x1, wx = axis(x, tw, tx_n)
            v = a[y, x]
            top = (1 - wx) * tables[x0, y0][v] + wx * tables[x1, y0][v]
            bot = (1 - wx) * tables[x0, y1][v] + wx * tables[x1, y1][v]
            out[y, x] = min(max(math.floor((1 - wy) * top + wy * bot + 0.5), 0), 255)
    return out


@pytest.mark.parametrize("w, h, tw, th, clip", [
    (13, 11, 4, 3, 2.0), (8, 8, 100, 100, 40.0), (20, 5, 1, 1, 0.0), (9, 17, 5, 2, -1.0), (31, 30, 8, 8, 3.5)])
def test_clahe_against_reference(w, h, tw, th, clip):
    im = rand_gray(w, h, levels=64)
    assert numpy.array_equal(arr(im.clahe(tw, th, clip)), clahe_reference(arr(im), tw, th, clip))


def test_clahe_edges():
    assert Image(0, 4, F.Gray).clahe(2, 2, 1.0).data == b""
    for tw, th in [(0, 2), (2, 0)]:
        with pytest.raises(ValueError, match="tile_w and tile_h must be > 0"):
            gray([[1]]).clahe(tw, th, 1.0)
    with pytest.raises(OverflowError):
        gray([[1]]).clahe(-1, 2, 1.0)


# ---- geometry

def test_crop_flips_rotate():
    a = numpy.arange(6 * 3, dtype=numpy.uint8).reshape(2, 3, 3)
    im = Image.from_raw(a.tobytes(), 3, 2, F.Rgb)
    assert im.crop(0, 0, 3, 2).data == im.data
    assert im.crop(1, 0, 2, 2).data == a[:, 1:].tobytes()
    assert (im.crop(0, 0, 0, 5).width, im.crop(0, 0, 0, 5).height) == (0, 5)
    assert im.flip_horizontal().data == a[:, ::-1].tobytes()
    assert im.flip_vertical().data == a[::-1].tobytes()
    r = im.rotate90()
    assert (r.width, r.height) == (2, 3)
    assert r.get_pixel(1, 0) == a[0, 0].tobytes()
    assert r.data == numpy.rot90(a, -1).tobytes()
    assert r.rotate90().rotate90().rotate90().data == im.data


# What lies outside the image is zeros at the requested size, as Pillow's crop gives.
@pytest.mark.parametrize("box", [(7, 0, 2, 1), (1, 1, 3, 2), (2, 1, 4, 4), (0, 5, 3, 1), (2**32 - 2, 2**32 - 2, 2, 2),
                                 (0, 0, 3, 2)])
@pytest.mark.parametrize("fmt, mode", [(F.Gray, "L"), (F.Rgb, "RGB"), (F.Rgba, "RGBA")])
def test_crop_outside_is_zeros_against_pillow(box, fmt, mode):
    from PIL import Image as Pil
    n = {F.Gray: 1, F.Rgb: 3, F.Rgba: 4}[fmt]
    a = numpy.random.default_rng(5).integers(1, 256, size=(2, 3, n), dtype=numpy.uint8)
    im = Image.from_raw(a.tobytes(), 3, 2, fmt)
    x, y, w, h = box
    got = im.crop(x, y, w, h)
    assert (got.width, got.height, got.format) == (w, h, fmt)
    if x + w < 2**31:  # Pillow's boxes are C ints
        assert got.data == Pil.fromarray(a.squeeze(-1) if fmt == F.Gray else a, mode).crop((x, y, x + w, y + h)).tobytes()
    else:
        assert got.data == bytes(w * h * n)


def test_crop_of_an_image_without_pixels_is_zeros():
    assert Image(0, 0, F.Rgb).crop(0, 0, 2, 1).data == bytes(6)


# Widths around the 16-byte blocks of the mirror (5 three-byte pixels, 4 four-byte, 16 gray) and
# heights around the quarter turn's bands, whose first and last source rows move differently.
@pytest.mark.parametrize("channels", [1, 3, 4])
@pytest.mark.parametrize("w, h", [(1, 1), (6, 1), (7, 2), (16, 3), (33, 17), (101, 5), (2, 40)])
def test_flips_and_turn_against_numpy(channels, w, h):
    a = rng.integers(0, 256, size=(h, w, channels), dtype=numpy.uint8)
    im = Image.from_raw(a.tobytes(), w, h, {1: F.Gray, 3: F.Rgb, 4: F.Rgba}[channels])
    assert im.flip_horizontal().data == a[:, ::-1].tobytes()
    assert im.flip_vertical().data == a[::-1].tobytes()
    assert im.rotate90().data == numpy.rot90(a, -1).tobytes()


def test_resize_cases():
    im = rand_gray(5, 4)
    for mode in ("nearest", "bilinear", "bicubic"):
        assert im.resize(5, 4, mode).data == im.data
    assert im.resize(1, 1, "bilinear").data == im.data[:1]
    assert gray([[1, 2]]).resize(4, 1).data == bytes([1, 1, 2, 2])
    g = gray([[1, 2, 3], [4, 5, 6], [7, 8, 9]])
    assert g.resize(2, 2, "bilinear").data == bytes([1, 3, 7, 9])
    with pytest.raises(ValueError, match="^interpolation must be 'nearest', 'bilinear', or 'bicubic'$"):
        im.resize(2, 2, "Nearest")
    with pytest.raises(TypeError, match="argument 'interpolation'"):
        im.resize(2, 2, 3)
    with pytest.raises(ValueError):
        Image(0, 3, F.Gray).resize(2, 2)


@pytest.mark.parametrize("size", [(0, 10), (10, 0), (0, 0)])
@pytest.mark.parametrize("fmt", [F.Gray, F.Rgba])
def test_resize_to_no_pixels_is_refused(size, fmt):
    for im in (Image(4, 3, fmt), Image(*size, fmt)):
        for mode in ("nearest", "bilinear", "bicubic"):
            with pytest.raises(ValueError, match=r"^width and height must be > 0$"):
                im.resize(*size, mode)
    Pil = pytest.importorskip("PIL.Image")
    with pytest.raises(ValueError):  # Pillow refuses it too
        Pil.new("L", (4, 3)).resize(size)


def resize_reference(a, w, h, mode):
    H, W = a.shape[:2]
    out = numpy.zeros((h, w) + a.shape[2:], dtype=numpy.uint8)

    def cubic(t):
        return 1.5 * t**3 - 2.5 * t**2 + 1 if t <= 1 else (-0.5 * t**3 + 2.5 * t**2 - 4 * t + 2 if t <= 2 else 0.0)

    for j in range(h):
        for i in range(w):
            if mode == "nearest":
                out[j, i] = a[min(int(j * H / h), H - 1), min(int(i * W / w), W - 1)]
                continue
            sx = i * (W - 1) / (w - 1 if w > 1 else 1)
            sy = j * (H - 1) / (h - 1 if h > 1 else 1)
            x0, y0 = math.floor(sx), math.floor(sy)
            fx, fy = sx - x0, sy - y0
            for k in range(a.shape[2]):
                if mode == "bilinear":
                    x1, y1 = min(x0 + 1, W - 1), min(y0 + 1, H - 1)
                    top = (1 - fx) * float(a[y0, x0, k]) + fx * float(a[y0, x1, k])
                    bot = (1 - fx) * float(a[y1, x0, k]) + fx * float(a[y1, x1, k])
                    v = (1 - fy) * top + fy * bot
                else:
                    v = 0.0
                    for ry in range(-1, 3):
                        yy = min(max(y0 + ry, 0), H - 1)
                        for cx in range(-1, 3):
                            xx = min(max(x0 + cx, 0), W - 1)
                            v += cubic(abs(fy - ry)) * cubic(abs(fx - cx)) * float(a[yy, xx, k])
                out[j, i, k] = min(max(math.floor(v + 0.5) if v > 0 else 0, 0), 255)
    return out


@pytest.mark.parametrize("mode", ["nearest", "bilinear", "bicubic"])
@pytest.mark.parametrize("size", [(7, 5), (3, 9), (1, 1), (1, 4)])
def test_resize_against_reference(mode, size):
    # Its own generator: drawn from the module's, the pixels depend on which tests ran before, and
    # some draws put a value exactly on a rounding tie that the float64 reference breaks the other way.
    a = numpy.random.default_rng(size[0] * 16 + size[1]).integers(0, 256, size=(6, 5, 4), dtype=numpy.uint8)
    im = Image.from_raw(a.tobytes(), 5, 6, F.Rgba)
    out = im.resize(size[0], size[1], mode)
    assert out.format == F.Rgba
    assert out.data == premultiplied(resize_reference, a, size[0], size[1], mode).tobytes()


def premultiplied(reference, a, w, h, mode):
    """Rgba resampled as Pillow does: Pillow's RGBa bytes (colour times alpha), resampled by the
    reference like any bytes, then divided back by Pillow's RGBa to RGBA conversion. Nearest
    copies pixels as they are."""
    if a.shape[2] != 4 or mode == "nearest":
        return reference(a, w, h, mode)
    from PIL import Image as Pil
    pm = numpy.asarray(Pil.fromarray(a, "RGBA").convert("RGBa"))
    out = reference(pm, w, h, mode)
    return numpy.asarray(Pil.frombytes("RGBa", (w, h), out.tobytes()).convert("RGBA"))


def resample_reference(a, w, h, mode):
    """The corner-aligned definition in float64 over whole arrays, each sum in its fixed order, so
    each value is the double the definition computes (a direct loop would take minutes here)."""
    H, W = a.shape[:2]

    def mapping(n, src):
        s = numpy.arange(n) * (src - 1) / (n - 1 if n > 1 else 1)
        base = numpy.floor(s)
        return base.astype(numpy.int64), s - base

    def cubic(t):
        return numpy.where(t <= 1, 1.5 * t**3 - 2.5 * t**2 + 1,
                           numpy.where(t <= 2, -0.5 * t**3 + 2.5 * t**2 - 4 * t + 2, 0.0))

    x0, fx = mapping(w, W)
    y0, fy = mapping(h, H)
    p = a.astype(numpy.float64)
    fx, fy = fx[None, :, None], fy[:, None, None]
    if mode == "bilinear":
        x1, y1 = numpy.minimum(x0 + 1, W - 1), numpy.minimum(y0 + 1, H - 1)
        top = (1 - fx) * p[y0][:, x0] + fx * p[y0][:, x1]
        bottom = (1 - fx) * p[y1][:, x0] + fx * p[y1][:, x1]
        v = (1 - fy) * top + fy * bottom
    else:
        v = numpy.zeros((h, w, a.shape[2]))
        for ry in range(-1, 3):
            rows = p[numpy.clip(y0 + ry, 0, H - 1)]
            for cx in range(-1, 3):
                v = v + cubic(numpy.abs(fy - ry)) * cubic(numpy.abs(fx - cx)) * rows[:, numpy.clip(x0 + cx, 0, W - 1)]
    v = numpy.clip(v, 0, 255)
    whole = numpy.trunc(v)
    return (whole + (v - whole >= 0.5)).astype(numpy.uint8)


# Sizes where many values fall within a rounding error of a half step, so a result computed
# another way than the definition's doubles shows (the first two among others).
@pytest.mark.parametrize("mode", ["bilinear", "bicubic"])
@pytest.mark.parametrize("src, dst", [
    ((61, 47, 4), (1, 141)), ((64, 64, 1), (67, 63)), ((47, 61, 3), (94, 122)), ((64, 64, 1), (21, 21)),
    ((61, 47, 4), (183, 2)), ((300, 7, 3), (303, 6)), ((100, 100, 4), (200, 200)),
])
def test_resize_equals_the_definition_in_doubles(mode, src, dst):
    w0, h0, channels = src
    a = numpy.random.default_rng(w0 * h0 + channels).integers(0, 256, size=(h0, w0, channels), dtype=numpy.uint8)
    im = Image.from_raw(a.tobytes(), w0, h0, {1: F.Gray, 3: F.Rgb, 4: F.Rgba}[channels])
    assert im.resize(*dst, mode).data == premultiplied(resample_reference, a, *dst, mode).tobytes()


class TestRgbaResizePremultiplied:
    """Bilinear and bicubic resize Rgba with premultiplied colour, as Pillow does: the colour of
    a transparent pixel does not bleed into its visible neighbours."""

    @pytest.mark.parametrize("mode, pil_filter, alphas", [
        ("bilinear", "BILINEAR", [0, 0, 0, 73, 182, 255, 255, 255]),
        ("bicubic", "BICUBIC", [0, 0, 0, 62, 193, 255, 255, 255]),
    ])
    def test_transparent_red_next_to_opaque_blue(self, mode, pil_filter, alphas):
        from PIL import Image as Pil
        raw = bytes([255, 0, 0, 0] * 2 + [0, 0, 255, 255] * 2)
        got = numpy.frombuffer(Image.from_raw(raw, 4, 1, F.Rgba).resize(8, 1, mode).data, numpy.uint8).reshape(8, 4)
        pil = numpy.asarray(Pil.frombytes("RGBA", (4, 1), raw).resize((8, 1), getattr(Pil, pil_filter)))[0]
        # The alphas follow our corner-aligned mapping (Pillow's centres differ); the colours are Pillow's.
        assert got[:, 3].tolist() == alphas
        assert {tuple(p[:3]) for p in got if p[3]} == {tuple(p[:3]) for p in pil if p[3]} == {(0, 0, 255)}
        assert {tuple(p) for p in got if not p[3]} == {tuple(p) for p in pil if not p[3]} == {(0, 0, 0, 0)}

    # Alphas of 0, 255 and in between, over images wide enough for several tiles and chunks.
    @pytest.mark.parametrize("mode", ["bilinear", "bicubic"])
    @pytest.mark.parametrize("src, dst", [((9, 7), (20, 3)), ((700, 5), (333, 11)), ((40, 300), (7, 97)),
                                          ((3, 2), (1, 1))])
    def test_equals_pillows_premultiplied_bytes_resampled(self, mode, src, dst):
        g = numpy.random.default_rng(src[0] + dst[1])
        a = g.integers(0, 256, size=(src[1], src[0], 4), dtype=numpy.uint8)
        a[..., 3] = numpy.choose(g.integers(0, 3, size=a.shape[:2]), [0, 255, a[..., 3]])
        got = Image.from_raw(a.tobytes(), *src, F.Rgba).resize(*dst, mode)
        assert got.data == premultiplied(resample_reference, a, *dst, mode).tobytes()

    @pytest.mark.parametrize("mode", ["bilinear", "bicubic"])
    def test_opaque_resamples_as_it_is(self, mode):
        a = numpy.random.default_rng(3).integers(0, 256, size=(31, 45, 4), dtype=numpy.uint8)
        a[..., 3] = 255
        got = Image.from_raw(a.tobytes(), 45, 31, F.Rgba).resize(67, 20, mode)
        assert got.data == resample_reference(a, 67, 20, mode).tobytes()

    @pytest.mark.parametrize("mode", ["bilinear", "bicubic"])
    def test_pixels_on_source_pixels_make_pillows_round_trip(self, mode):
        # Every colour byte under every alpha, in the columns that 2 -> 3 pixels maps exactly.
        from PIL import Image as Pil
        c, a = numpy.meshgrid(numpy.arange(256), numpy.arange(256))
        col = numpy.stack([c, c * 7 % 256, 255 - c, a], -1).astype(numpy.uint8).reshape(-1, 1, 4)
        src = numpy.concatenate([col, col[::-1]], 1)
        got = arr(Image.from_raw(src.tobytes(), 2, 65536, F.Rgba).resize(3, 65536, mode))
        want = numpy.asarray(Pil.fromarray(src, "RGBA").convert("RGBa").convert("RGBA"))
        assert numpy.array_equal(got[:, 0::2], want)

    @pytest.mark.parametrize("mode", ["nearest", "bilinear", "bicubic"])
    def test_same_size_keeps_every_byte(self, mode):
        raw = bytes([200, 100, 50, 3, 7, 8, 9, 0, 101, 102, 103, 200])
        assert Image.from_raw(raw, 3, 1, F.Rgba).resize(3, 1, mode).data == raw
        assert Image.from_raw(raw + bytes(5), 3, 1, F.Rgba).resize(3, 1, mode).data == raw

    def test_nearest_copies_pixels(self):
        raw = bytes([255, 0, 0, 0, 0, 0, 255, 255])
        assert Image.from_raw(raw, 2, 1, F.Rgba).resize(4, 1).data == raw[:4] * 2 + raw[4:] * 2


def test_resize_reference_agrees_with_the_direct_loop():
    a = rng.integers(0, 256, size=(6, 5, 3), dtype=numpy.uint8)
    for mode in ("bilinear", "bicubic"):
        assert numpy.array_equal(resample_reference(a, 9, 4, mode), resize_reference(a, 9, 4, mode))


# ---- filters

def window_reference(a, k, fn):
    r = k // 2
    h, w = a.shape
    out = numpy.zeros_like(a)
    for y in range(h):
        for x in range(w):
            win = a[max(0, y - r):min(h, y + r + 1), max(0, x - r):min(w, x + r + 1)]
            out[y, x] = fn(numpy.sort(win.ravel()))
    return out


@pytest.mark.parametrize("k", [1, 3, 5, 9, 17, 19, 101])
def test_rank_filters_against_reference(k):
    im = rand_gray(12, 10, levels=20)
    a = arr(im)
    assert numpy.array_equal(arr(im.erode(k)), window_reference(a, k, lambda v: v[0]))
    assert numpy.array_equal(arr(im.dilate(k)), window_reference(a, k, lambda v: v[-1]))
    assert numpy.array_equal(arr(im.median_blur(k)), window_reference(a, k, lambda v: v[len(v) // 2]))


@pytest.mark.parametrize("w, h, k", [(70, 55, 61), (60, 52, 201)])
def test_large_median_against_reference(w, h, k):
    im = rand_gray(w, h, levels=200)
    assert numpy.array_equal(arr(im.median_blur(k)), window_reference(arr(im), k, lambda v: v[len(v) // 2]))


# Every small shape, so that each window cut by the border (at corners, along the sides, in images
# narrower or lower than the window) is met, and strips past a vector's width.
@pytest.mark.parametrize("k", [3, 5])
def test_small_median_windows_cut_at_the_border(k):
    shapes = [(w, h) for w in range(1, 12) for h in range(1, 12)] + [(131, 6), (6, 131), (70, 9)]
    for w, h in shapes:
        for levels in (3, 256):
            im = rand_gray(w, h, levels)
            ref = window_reference(arr(im), k, lambda v: v[len(v) // 2])
            assert numpy.array_equal(arr(im.median_blur(k)), ref), (w, h, levels)


def test_rank_filter_edges():
    assert gray([[9, 1], [5, 7]]).median_blur(3).data == bytes([7] * 4)  # third smallest of four
    huge = 2**64 - 1  # radius 2**63 saturates at the borders
    assert gray([[9, 1], [5, 7]]).erode(huge).data == bytes([1] * 4)
    for op in ("erode", "dilate", "median_blur"):
        with pytest.raises(ValueError, match="^kernel_size must be odd$"):
            getattr(gray([[1]]), op)(0)
        with pytest.raises(ValueError, match="^input must be grayscale$"):
            getattr(Image(1, 1, F.Rgb), op)(2)  # the format check comes first
        with pytest.raises(OverflowError):
            getattr(gray([[1]]), op)(-1)


def conv_reference(a, kernel):
    h, w = a.shape
    out = numpy.zeros_like(a)
    for y in range(h):
        for x in range(w):
            s = 0.0
            for i, (dy, dx) in enumerate([(dy, dx) for dy in (-1, 0, 1) for dx in (-1, 0, 1)]):
                s += kernel[i] * float(a[min(max(y + dy, 0), h - 1), min(max(x + dx, 0), w - 1)])
            out[y, x] = min(max(int(s) if s > 0 else 0, 0), 255)
    return out


def test_blur_and_sharpen():
    im = rand_gray(11, 9)
    gk = [0.0625, 0.125, 0.0625, 0.125, 0.25, 0.125, 0.0625, 0.125, 0.0625]
    sk = [0, -1, 0, -1, 5, -1, 0, -1, 0]
    assert numpy.array_equal(arr(im.gaussian_blur()), conv_reference(arr(im), gk))
    assert numpy.array_equal(arr(im.sharpen()), conv_reference(arr(im), sk))
    dot = numpy.zeros((3, 3), dtype=numpy.uint8)
    dot[1, 1] = 100
    assert arr(gray(dot).sharpen()).tolist() == [[0, 0, 0], [0, 255, 0], [0, 0, 0]]
    assert gray([[42]]).gaussian_blur().data == bytes([42])


# ---- edges

def sobel_reference(a):
    a = a.astype(numpy.int64)
    h, w = a.shape
    out = numpy.zeros((h, w), dtype=numpy.uint8)
    if h >= 3 and w >= 3:
        gx = (a[:-2, 2:] + 2 * a[1:-1, 2:] + a[2:, 2:]) - (a[:-2, :-2] + 2 * a[1:-1, :-2] + a[2:, :-2])
        gy = (a[2:, :-2] + 2 * a[2:, 1:-1] + a[2:, 2:]) - (a[:-2, :-2] + 2 * a[:-2, 1:-1] + a[:-2, 2:])
        out[1:-1, 1:-1] = numpy.minimum(numpy.sqrt((gx * gx + gy * gy).astype(numpy.float64)), 255).astype(numpy.uint8)
    return out


def canny_reference(a, low, high):
    """The definition with its repeated hysteresis scans."""
    gk = [0.0625, 0.125, 0.0625, 0.125, 0.25, 0.125, 0.0625, 0.125, 0.0625]
    s = conv_reference(a, gk).astype(numpy.float64)
    h, w = a.shape
    m = numpy.zeros((h, w))
    d = numpy.zeros((h, w))
    for y in range(1, h - 1):
        for x in range(1, w - 1):
            gx = (s[y - 1, x + 1] + 2 * s[y, x + 1] + s[y + 1, x + 1]) - (s[y - 1, x - 1] + 2 * s[y, x - 1] + s[y + 1, x - 1])
            gy = (s[y + 1, x - 1] + 2 * s[y + 1, x] + s[y + 1, x + 1]) - (s[y - 1, x - 1] + 2 * s[y - 1, x] + s[y - 1, x + 1])
            m[y, x] = math.sqrt(gx * gx + gy * gy)
            d[y, x] = math.atan2(gy, gx)
    n = numpy.zeros((h, w))
    for y in range(1, h - 1):
        for x in range(1, w - 1):
            ang = d[y, x] * 57.29577951308232
            if ang < 0:
                ang += 180
            if ang < 22.5 or ang >= 157.5:
                p, q = m[y, x - 1], m[y, x + 1]
            elif ang < 67.5:
                p, q = m[y - 1, x + 1], m[y + 1, x - 1]
            elif ang < 112.5:
                p, q = m[y - 1, x], m[y + 1, x]
            else:
                p, q = m[y - 1, x - 1], m[y + 1, x + 1]
            n[y, x] = m[y, x] if m[y, x] >= p and m[y, x] >= q else 0
    e = numpy.where(n >= high, 255, numpy.where(n >= low, 75, 0))
    changed = True
    while changed:
        changed = False
        for y in range(1, h - 1):
            for x in range(1, w - 1):
                if e[y, x] == 75 and (e[y - 1:y + 2, x - 1:x + 2] == 255).any():
                    e[y, x] = 255
                    changed = True
    return numpy.where(e == 255, 255, 0).astype(numpy.uint8)


def test_sobel():
    im = rand_gray(10, 8)
    assert numpy.array_equal(arr(im.sobel()), sobel_reference(arr(im)))
    step = gray([[0, 0, 255, 255]] * 4)
    assert arr(step.sobel()).tolist() == [[0] * 4, [0, 255, 255, 0], [0, 255, 255, 0], [0] * 4]
    assert gray([[9, 9]]).sobel().data == bytes(2)


@pytest.mark.parametrize("seed, low, high", [(1, 20.0, 80.0), (2, 50.0, 200.0), (3, 0.0, 0.0), (4, 10.0, 10.0)])
def test_canny_against_reference(seed, low, high):
    r = numpy.random.default_rng(seed)
    a = (r.random((14, 16)) * 255).astype(numpy.uint8)
    a[4:10, 3:12] //= 4  # a darker block gives connected edges
    im = gray(a)
    assert numpy.array_equal(arr(im.canny(low, high)), canny_reference(a, low, high))


# Wider than a vector, with thresholds at and just off the roots of squared magnitudes that occur.
@pytest.mark.parametrize("low, high", [(20.0, 80.0), (math.sqrt(50), math.sqrt(200)),
                                       (math.nextafter(5.0, 0), 5.0), (-1.0, 1e300), (1.0, math.inf)])
def test_canny_wide_against_reference(low, high):
    r = numpy.random.default_rng(9)
    a = (r.random((23, 41)) * 255).astype(numpy.uint8)
    a[5:18, 8:30] //= 3
    assert numpy.array_equal(arr(gray(a).canny(low, high)), canny_reference(a, low, high))


def test_canny_weak_chain_against_the_scan():
    # a ramp whose strong end is at the bottom: promotion has to climb upward
    a = numpy.zeros((12, 6), dtype=numpy.uint8)
    a[:, 3:] = numpy.linspace(40, 255, 12, dtype=numpy.uint8)[:, None]
    assert numpy.array_equal(arr(gray(a).canny(30.0, 600.0)), canny_reference(a, 30.0, 600.0))


def test_canny_edges_and_errors():
    assert gray([[1, 2]]).canny(0.0, 0.0).data == bytes([255, 255])
    assert gray([[1, 2]]).canny(0.0, 1.0).data == bytes(2)
    with pytest.raises(ValueError, match="^low_threshold must be <= high_threshold$"):
        gray([[1]]).canny(50.0, 10.0)
    with pytest.raises(ValueError, match="^low_threshold must be <= high_threshold$"):
        gray([[1]]).canny(float("nan"), 10.0)
    with pytest.raises(TypeError, match="argument 'low_thresh'"):
        gray([[1]]).canny("a", 10.0)


# ---- blending

@pytest.mark.parametrize("mode, base, top, expected", [
    (BlendMode.Multiply, 255, 77, 77), (BlendMode.Screen, 0, 77, 77), (BlendMode.Difference, 90, 90, 0),
    (BlendMode.Add, 200, 100, 255), (BlendMode.Overlay, 64, 128, 64), (BlendMode.Overlay, 192, 128, 192),
    (BlendMode.Normal, 10, 20, 20)])
def test_blend_modes(mode, base, top, expected):
    assert gray([[base]]).blend(gray([[top]]), mode, 1.0).data == bytes([expected])
    assert gray([[base]]).blend(gray([[top]]), mode, 0.0).data == bytes([base])
    assert gray([[base]]).blend(gray([[top]]), mode, 2.0).data == bytes([expected])


def test_alpha_blend_equals_normal():
    a, b = rand_gray(6, 5), rand_gray(6, 5)
    assert a.alpha_blend(b, 0.5).data == a.blend(b, BlendMode.Normal, 0.5).data
    assert a.alpha_blend(b, -1.0).data == a.data
    fa, fb = arr(a).astype(float), arr(b).astype(float)
    assert numpy.array_equal(arr(a.alpha_blend(b, 0.3)), numpy.floor(fb * 0.3 + fa * 0.7 + 0.5).astype(numpy.uint8))


@pytest.mark.parametrize("other, message", [
    (Image(2, 3, F.Gray), "height mismatch"), (Image(3, 2, F.Gray), "width mismatch"),
    (Image(2, 2, F.Rgb), "format mismatch")])
def test_blend_mismatch(other, message):
    for call in (lambda: Image(2, 2, F.Gray).blend(other, BlendMode.Add, 1.0),
                 lambda: Image(2, 2, F.Gray).alpha_blend(other, 0.5)):
        with pytest.raises(ValueError, match=f"^{message}$"):
            call()


def test_composite():
    base = Image(2, 2, F.Rgb)
    top = Image.from_raw(bytes(range(1, 13)), 2, 2, F.Rgb)
    out = base.composite(top, -1, -1, 1.0)
    assert out.data == bytes([10, 11, 12]) + bytes(9)
    assert base.composite(top, 5, 5, 1.0).data == base.data
    rgba = Image.from_raw([100, 100, 100, 0], 1, 1, F.Rgba)
    assert base.composite(rgba, 0, 0, 1.0).data == base.data
    opaque = Image.from_raw([100, 110, 120, 255], 1, 1, F.Rgba)
    dest = Image.from_raw([1, 2, 3, 44], 1, 1, F.Rgba)
    assert dest.composite(opaque, 0, 0, 1.0).data == bytes([100, 110, 120, 255])  # opaque over the rest
    assert base.composite(gray([[200]]), 1, 0, 1.0).data == bytes([0, 0, 0, 200, 200, 200]) + bytes(6)
    assert gray([[0]]).composite(top, 0, 0, 0.5).data == bytes([1])  # round(0.5)


# Every mix that takes a weight: a NaN weight (either sign) is refused whatever the formats and
# the overlap; its neighbours are clamped, +inf as 1 and -inf as 0.
WEIGHED = {
    "composite": (lambda base, top, w: base.composite(top, 0, 0, w), "opacity"),
    "composite off the edge": (lambda base, top, w: base.composite(top, -1, 1, w), "opacity"),
    "composite outside": (lambda base, top, w: base.composite(top, 50, 50, w), "opacity"),
    "blend": (lambda base, top, w: base.blend(top, BlendMode.Multiply, w), "opacity"),
    "alpha_blend": (lambda base, top, w: base.alpha_blend(top, w), "alpha"),
}


@pytest.mark.parametrize("fmt", [F.Rgb, F.Gray, F.Rgba])
@pytest.mark.parametrize("name", WEIGHED)
def test_a_nan_weight_is_refused(name, fmt):
    call, param = WEIGHED[name]
    bpp = {F.Rgb: 3, F.Gray: 1, F.Rgba: 4}[fmt]
    base = Image.from_raw(bytes(range(10, 10 + 6 * bpp)), 3, 2, fmt)
    top = Image.from_raw(bytes(range(200, 200 + 6 * bpp)), 3, 2, fmt)
    for nan in (math.nan, -math.nan):
        with pytest.raises(ValueError) as e:
            call(base, top, nan)
        assert str(e.value) == f"{param} must not be NaN"
    assert call(base, top, math.inf).data == call(base, top, 1.0).data
    assert call(base, top, -math.inf).data == call(base, top, 0.0).data


class TestCompositeOnAlpha:
    """An Rgba receiver takes the top pixel by the "over" rule: out alpha = a + dst_a (1 - a), each
    colour weighted by its alpha and divided by the out alpha. Pillow's alpha_composite is the
    oracle (its integer arithmetic rounds a colour byte 1 off now and then)."""

    @staticmethod
    def pil_over(dst, src):
        from PIL import Image as Pil
        n = len(dst)
        out = Pil.alpha_composite(Pil.frombytes("RGBA", (n, 1), dst.tobytes()), Pil.frombytes("RGBA", (n, 1), src.tobytes()))
        return numpy.asarray(out).reshape(n, 4)

    @staticmethod
    def ours(dst, src, opacity=1.0):
        out = Image.from_raw(dst.tobytes(), len(dst), 1, F.Rgba).composite(
            Image.from_raw(src.tobytes(), len(src), 1, F.Rgba), 0, 0, opacity)
        return numpy.frombuffer(out.data, numpy.uint8).reshape(len(dst), 4)

    @pytest.mark.parametrize("src, dst, want", [
        ([255, 0, 0, 255], [0, 0, 0, 0], [255, 0, 0, 255]),  # an opaque logo on a transparent canvas
        ([255, 0, 0, 128], [0, 0, 0, 0], [255, 0, 0, 128]),
        ([255, 0, 0, 128], [0, 0, 255, 128], [170, 0, 85, 192]),
        ([10, 20, 30, 0], [40, 50, 60, 0], [40, 50, 60, 0]),  # nothing over nothing: the receiver as it was
        ([10, 20, 30, 0], [40, 50, 60, 7], [40, 50, 60, 7]),
        ([200, 100, 0, 255], [1, 2, 3, 17], [200, 100, 0, 255]),
    ])
    def test_pixels(self, src, dst, want):
        pytest.importorskip("PIL")
        src, dst = numpy.array([src], numpy.uint8), numpy.array([dst], numpy.uint8)
        assert self.ours(dst, src)[0].tolist() == want == self.pil_over(dst, src)[0].tolist()

    def test_every_alpha_pair_against_pillow(self):
        pytest.importorskip("PIL")
        alphas = numpy.arange(256, dtype=numpy.uint8)
        sa, da = numpy.meshgrid(alphas, alphas)
        n = sa.size
        src = numpy.column_stack([rng.integers(0, 256, (n, 3), dtype=numpy.uint8), sa.ravel()])
        dst = numpy.column_stack([rng.integers(0, 256, (n, 3), dtype=numpy.uint8), da.ravel()])
        ours, pil = self.ours(dst, src).astype(int), self.pil_over(dst, src).astype(int)
        assert numpy.array_equal(ours[:, 3], pil[:, 3])
        assert numpy.abs(ours[:, :3] - pil[:, :3]).max() <= 1

    def test_opacity_scales_the_top_alpha(self):
        pytest.importorskip("PIL")
        # Even alphas halve to whole bytes, so Pillow can be given the same top.
        src = numpy.column_stack([rng.integers(0, 256, (4096, 3), dtype=numpy.uint8),
                                  rng.integers(0, 128, 4096, dtype=numpy.uint8) * 2])
        dst = rng.integers(0, 256, (4096, 4), dtype=numpy.uint8)
        halved = src.copy()
        halved[:, 3] //= 2
        ours, pil = self.ours(dst, src, 0.5).astype(int), self.pil_over(dst, halved).astype(int)
        assert numpy.array_equal(ours[:, 3], pil[:, 3]) and numpy.abs(ours - pil).max() <= 1

    @pytest.mark.parametrize("top_format, top", [(F.Rgb, [90, 60, 30]), (F.Gray, [90])])
    def test_a_top_without_alpha_weighs_by_opacity(self, top_format, top):
        pytest.importorskip("PIL")
        out = Image.from_raw([0, 0, 250, 100], 1, 1, F.Rgba).composite(Image.from_raw(top, 1, 1, top_format), 0, 0, 0.6)
        colour = top * 3 if top_format == F.Gray else top
        pil = self.pil_over(numpy.array([[0, 0, 250, 100]], numpy.uint8), numpy.array([colour + [153]], numpy.uint8))
        assert numpy.abs(numpy.frombuffer(out.data, numpy.uint8).astype(int) - pil[0]).max() <= 1  # 0.6 is 153 / 255

    def test_an_opaque_receiver_keeps_the_weighted_mix(self):
        dst = rng.integers(0, 256, (4096, 4), dtype=numpy.uint8)
        dst[:, 3] = 255
        src = rng.integers(0, 256, (4096, 4), dtype=numpy.uint8)
        a = src[:, 3:] / 255 * 0.7
        want = numpy.floor(src[:, :3] * a + dst[:, :3] * (1 - a) + 0.5)
        got = self.ours(dst, src, 0.7)
        assert numpy.array_equal(got[:, :3], want) and (got[:, 3] == 255).all()


class TestCompositeAcrossFormats:
    """A Gray top on a colour receiver sets all three colour bytes; a colour top on a Gray receiver
    gives its gray value (to_gray's)."""

    @pytest.mark.parametrize("receiver, base, want", [
        (F.Rgb, [0, 0, 0], [200, 200, 200]),
        (F.Rgba, [0, 0, 0, 255], [200, 200, 200, 255]),
        (F.Rgba, [0, 0, 0, 0], [200, 200, 200, 255]),
    ])
    def test_gray_on_colour(self, receiver, base, want):
        out = Image.from_raw(base, 1, 1, receiver).composite(gray([[200]]), 0, 0, 1.0)
        assert list(out.data) == want

    def test_gray_on_colour_at_half_opacity(self):
        out = Image.from_raw([10, 100, 250], 1, 1, F.Rgb).composite(gray([[200]]), 0, 0, 0.5)
        assert list(out.data) == [105, 150, 225]  # each byte halfway to 200, halves away from zero

    @pytest.mark.parametrize("top_format", [F.Rgb, F.Rgba])
    def test_colour_on_gray(self, top_format):
        pixels = rng.integers(0, 256, (64, 3), dtype=numpy.uint8)
        top = Image.from_raw(pixels.tobytes(), 64, 1, F.Rgb)
        if top_format == F.Rgba:
            top = Image.from_raw(numpy.column_stack([pixels, numpy.full(64, 255, numpy.uint8)]).tobytes(), 64, 1, F.Rgba)
        out = Image(64, 1, F.Gray).composite(top, 0, 0, 1.0)
        assert out.data == Image.from_raw(pixels.tobytes(), 64, 1, F.Rgb).to_gray().data
        Pil = pytest.importorskip("PIL.Image")
        pil = numpy.asarray(Pil.frombytes("RGB", (64, 1), pixels.tobytes()).convert("L")).ravel()
        assert numpy.abs(numpy.frombuffer(out.data, numpy.uint8).astype(int) - pil).max() <= 1

    def test_colour_on_gray_weighs_by_alpha(self):
        top = Image.from_raw([255, 0, 0, 51], 1, 1, F.Rgba)  # red at 20 %: gray 76
        assert list(gray([[100]]).composite(top, 0, 0, 1.0).data) == [95]  # 76 x 0.2 + 100 x 0.8


def test_gradient_h():
    g = _media.image.gradient_h(3, 1, (0, 0, 0), (255, 255, 255))
    assert g.data == bytes([0, 0, 0, 128, 128, 128, 255, 255, 255]) and g.format == F.Rgb
    assert _media.image.gradient_h(1, 2, (1, 2, 3), (9, 9, 9)).data == bytes([1, 2, 3] * 2)
    assert _media.image.gradient_h(0, 5, (1, 2, 3), (9, 9, 9)).data == b""
    with pytest.raises(ValueError, match=r"^expected a sequence of length 3 \(got 2\)$"):
        _media.image.gradient_h(3, 1, (0, 0), (1, 1, 1))
    with pytest.raises(TypeError, match="argument 'right'"):
        _media.image.gradient_h(3, 1, (0, 0, 0), 5)


# ---- images without pixels

# Each call on an image of the given format; every one gives an image of the same size (rotate90:
# turned) without pixels. (resize refuses a size without pixels: test_resize_to_no_pixels_is_refused.)
EMPTY_CALLS = {
    "to_gray": ("Rgb", "im.to_gray()"), "to_rgb": ("Gray", "im.to_rgb()"), "to_hsv": ("Rgb", "im.to_hsv()"),
    "to_lab": ("Rgb", "im.to_lab()"), "threshold": ("Gray", "im.threshold(9)"),
    "adjust_brightness": ("Rgb", "im.adjust_brightness(9)"), "adjust_contrast": ("Rgb", "im.adjust_contrast(1.5)"),
    "equalize": ("Gray", "im.equalize()"), "clahe": ("Gray", "im.clahe(2, 2, 1.0)"),
    "flip_horizontal": ("Rgb", "im.flip_horizontal()"), "flip_vertical": ("Rgb", "im.flip_vertical()"),
    "rotate90": ("Rgb", "im.rotate90()"),
    "gaussian_blur": ("Gray", "im.gaussian_blur()"), "sharpen": ("Gray", "im.sharpen()"), "sobel": ("Gray", "im.sobel()"),
    "canny": ("Gray", "im.canny(10.0, 20.0)"), "canny_all_strong": ("Gray", "im.canny(0.0, 0.0)"),
    "erode": ("Gray", "im.erode(3)"), "dilate": ("Gray", "im.dilate(41)"), "median_blur": ("Gray", "im.median_blur(3)"),
    "median_blur_wide": ("Gray", "im.median_blur(9)"), "blend": ("Rgb", "im.blend(im, BlendMode.Screen, 0.5)"),
    "alpha_blend": ("Rgb", "im.alpha_blend(im, 0.5)"), "composite": ("Rgb", "im.composite(im, 0, 0, 0.5)"),
}

# In a child, so that under the sanitizer build a report of undefined behaviour (a null buffer
# handed to memset) ends it and fails the test rather than scrolling past.
EMPTY_CHILD = """
import json, sys
from vorka import _media
Image, F, BlendMode = _media.image.Image, _media.image.PixelFormat, _media.image.BlendMode
out = {}
for w, h in [(0, 0), (0, 5), (5, 0)]:
    for name, (fmt, call) in json.loads(sys.argv[1]).items():
        im = Image(w, h, getattr(F, fmt))
        r = eval(call)
        out[f"{name} {w}x{h}"] = [r.width, r.height, str(r.format), len(r.data)]
print(json.dumps(out))
"""


def test_every_operation_on_an_image_without_pixels():
    env = dict(os.environ, UBSAN_OPTIONS=os.environ.get("UBSAN_OPTIONS", "") + ":halt_on_error=1")
    out = subprocess.run([sys.executable, "-c", EMPTY_CHILD, json.dumps(EMPTY_CALLS)], capture_output=True,
                         text=True, env=env, timeout=120)
    assert out.returncode == 0 and "runtime error" not in out.stderr, out.stderr
    got = json.loads(out.stdout)
    for name, (fmt, _) in EMPTY_CALLS.items():
        result_fmt = {"to_gray": "Gray", "to_rgb": "Rgb", "to_hsv": "Hsv", "to_lab": "Lab"}.get(name, fmt)
        for w, h in [(0, 0), (0, 5), (5, 0)]:
            size = [h, w] if name == "rotate90" else [w, h]
            assert got[f"{name} {w}x{h}"] == [*size, f"PixelFormat.{result_fmt}", 0], name

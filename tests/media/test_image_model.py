"""Image model: construction, enumerations, pixel access and the checks on sizes and buffers."""
import inspect

import numpy
import pytest

from vorka import _media

Image, PixelFormat, BlendMode = _media.image.Image, _media.image.PixelFormat, _media.image.BlendMode

F = PixelFormat


def test_constructor_and_properties():
    im = Image(2, 3, F.Rgba)
    assert (im.width, im.height, im.format, im.data, im.n_pixels()) == (2, 3, F.Rgba, bytes(24), 6)
    assert repr(Image(640, 480, F.Rgb)) == "Image(640x480, Rgb)"
    empty = Image(0, 0, F.Rgb)
    assert empty.data == b"" and empty.n_pixels() == 0
    assert inspect.signature(Image) is not None
    assert Image.resize.__text_signature__ == '($self, width, height, interpolation="nearest")'
    assert Image.from_raw.__doc__.splitlines()[0] == "Create from raw bytes."
    assert Image.decode.__doc__.splitlines()[1] == "Format is auto-detected from the byte header."


@pytest.mark.parametrize("enum, names", [
    (PixelFormat, ["Gray", "Rgb", "Rgba", "Hsv", "Lab"]),
    (BlendMode, ["Normal", "Multiply", "Screen", "Overlay", "Add", "Difference"]),
])
def test_enumerations(enum, names):
    for value, name in enumerate(names):
        member = getattr(enum, name)
        assert int(member) == value and member == value and repr(member) == f"{enum.__name__}.{name}"
    assert getattr(enum, names[0]) != getattr(enum, names[1])
    with pytest.raises(TypeError):
        getattr(enum, names[0]) < getattr(enum, names[1])


def test_from_raw_and_pixels():
    im = Image.from_raw([1, 2, 3], 1, 1, F.Rgb)
    assert im.get_pixel(0, 0) == b"\x01\x02\x03"
    im.set_pixel(0, 0, [9, 8, 7])
    assert im.data == b"\x09\x08\x07"
    # bytes, bytearray, memoryview and numpy read through the buffer give the same image
    for data in (b"\x01\x02\x03", bytearray(b"\x01\x02\x03"), memoryview(b"\x01\x02\x03"),
                 numpy.array([1, 2, 3], dtype=numpy.uint8), numpy.array([1, 2, 3], dtype=numpy.int64)):
        assert Image.from_raw(data, 1, 1, F.Rgb).data == b"\x01\x02\x03"


@pytest.mark.parametrize("call, exc, match", [
    (lambda im: im.get_pixel(2, 0), ValueError, "^pixel out of bounds$"),
    (lambda im: im.get_pixel(0, 2), ValueError, "^pixel out of bounds$"),
    (lambda im: im.set_pixel(2, 0, [1, 2, 3]), ValueError, "^pixel out of bounds$"),
    (lambda im: im.get_pixel(-1, 0), OverflowError, None),
    (lambda im: im.set_pixel(0, 0, [1, 2]), ValueError, "pixel must have 3 bytes"),
    (lambda im: im.set_pixel(0, 0, "abc"), TypeError, "argument 'pixel'"),
    (lambda im: im.set_pixel(0, 0, [1, 2, 256]), OverflowError, None),
    (lambda im: Image.from_raw("abc", 1, 1, F.Rgb), TypeError, "argument 'data'"),
    (lambda im: Image.from_raw(5, 1, 1, F.Rgb), TypeError, "argument 'data'"),
    (lambda im: Image(1, 1, 1), TypeError, "argument 'format'"),
    (lambda im: im.blend(im, 0, 1.0), TypeError, "argument 'mode'"),
    (lambda im: im.blend("x", BlendMode.Normal, 1.0), TypeError, "argument 'other'"),
])
def test_argument_and_position_errors(call, exc, match):
    im = Image(2, 2, F.Rgb)
    before = im.data
    with pytest.raises(exc, match=match):
        call(im)
    assert im.data == before


def test_short_buffer_fails_before_reading():
    im = Image.from_raw([], 10, 10, F.Gray)
    assert im.n_pixels() == 100
    ops = [lambda: im.get_pixel(0, 0), im.to_rgb, im.histogram, im.equalize, im.gaussian_blur, im.sharpen,
           im.sobel, lambda: im.canny(1, 2), lambda: im.erode(3), lambda: im.median_blur(3),
           lambda: im.clahe(2, 2, 1.0), im.flip_horizontal, im.flip_vertical, im.rotate90,
           lambda: im.resize(5, 5), lambda: im.threshold(3), lambda: im.adjust_brightness(3),
           lambda: im.adjust_contrast(2.0), lambda: im.blend(im, BlendMode.Add, 1.0),
           lambda: im.composite(im, 0, 0, 1.0), lambda: im.crop(0, 0, 2, 2)]
    for op in ops:
        with pytest.raises(ValueError, match="shorter than its dimensions"):
            op()


def test_crop_inside_a_short_buffer_works():
    im = Image.from_raw(bytes(range(12)), 4, 4, F.Gray)  # three rows of four
    assert im.crop(1, 1, 2, 2).data == bytes([5, 6, 9, 10])
    with pytest.raises(ValueError):
        im.crop(0, 2, 4, 2)


@pytest.mark.parametrize("make", [
    lambda: Image(2**32 - 1, 2**32 - 1, F.Rgba),
    lambda: Image(1, 1, F.Gray).resize(2**32 - 1, 2**32 - 1),
    lambda: Image(1, 1, F.Gray).crop(0, 0, 2**32 - 1, 2**32 - 1),
])
def test_impossible_sizes_are_memory_errors(make):
    with pytest.raises(MemoryError):
        make()


def test_sizes_wrapping_64_bits_never_serve_a_small_buffer():
    # 2**32-1 squared times 4 passes 2**64: the check must not see a small product
    im = Image.from_raw(bytes(64), 2**32 - 1, 2**32 - 1, F.Rgba)
    with pytest.raises(ValueError, match="shorter"):
        im.flip_vertical()
    with pytest.raises(ValueError, match="failed to create RGBA image buffer$"):
        im.encode("png")

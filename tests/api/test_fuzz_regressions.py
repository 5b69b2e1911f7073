"""Inputs the libFuzzer targets (fuzz/) once crashed on, replayed through the same paths."""
import ctypes
import json
import math
import pathlib
import struct

import pytest

from vorka import _media

DATA = pathlib.Path(__file__).resolve().parent / "data" / "fuzz"


def cases(target):
    folder = DATA / target
    return sorted(folder.iterdir()) if folder.is_dir() else []


def utf8(text):
    text.encode("utf-8")  # a str holding surrogates (from bytes that were not UTF-8) raises
    return text


@pytest.mark.parametrize("path", cases("extract_request"), ids=lambda p: p.name)
def test_extract_request(t, path):
    # The target's layout: kind byte, length byte, that many bytes of boundary or query, body.
    data = path.read_bytes()
    kind, n = data[0] % 4, min(data[1], len(data) - 2)
    param, body = data[2 : 2 + n], data[2 + n :]
    content_type = [b"multipart/form-data; boundary=" + param, b"application/x-www-form-urlencoded",
                    b"application/json", b"text/plain"][kind]
    url = b"/p" if kind in (0, 2) else b"/p?" + param
    out = t.request("POST", url, [(b"Content-Type", content_type)], body)
    if "response" in out:
        status, _, payload = out["response"]
        assert status == 400 and json.loads(payload)["detail"].startswith("Bad request: ")
        return
    for key, value in out["record"]["query_params"].items():
        utf8(key), utf8(value)


def _c_mod(a, b):
    return int(math.fmod(a, b))  # C++'s %: the sign of the dividend


Image, PixelFormat, BlendMode = _media.image.Image, _media.image.PixelFormat, _media.image.BlendMode
FORMATS = [PixelFormat.Gray, PixelFormat.Rgb, PixelFormat.Rgba, PixelFormat.Hsv, PixelFormat.Lab]
BLEND_MODES = [BlendMode.Normal, BlendMode.Multiply, BlendMode.Screen, BlendMode.Overlay, BlendMode.Add,
               BlendMode.Difference]
# The target's image operations (op byte % 40) as the Python methods make them; the target's other
# operations (encoders, video, audio) have no kept case.
IMAGE_OPS = {
    0: lambda im, o, p1, p2, f1, f2: im.to_gray(),
    1: lambda im, o, p1, p2, f1, f2: None if im.format == PixelFormat.Rgb else im.to_rgb(),  # a copy, as given
    2: lambda im, o, p1, p2, f1, f2: im.to_hsv(),
    3: lambda im, o, p1, p2, f1, f2: im.to_lab(),
    4: lambda im, o, p1, p2, f1, f2: im.threshold(p1 & 255),
    5: lambda im, o, p1, p2, f1, f2: im.adjust_brightness(ctypes.c_int16(p1).value),
    6: lambda im, o, p1, p2, f1, f2: im.adjust_contrast(f1),
    7: lambda im, o, p1, p2, f1, f2: im.histogram(),
    8: lambda im, o, p1, p2, f1, f2: im.equalize(),
    9: lambda im, o, p1, p2, f1, f2: im.clahe(p1 % 40, p2 % 40, f1),
    10: lambda im, o, p1, p2, f1, f2: im.crop(p1 % 300, p2 % 300, (p1 >> 16) % 64, (p2 >> 16) % 64),
    11: lambda im, o, p1, p2, f1, f2: im.flip_horizontal(),
    12: lambda im, o, p1, p2, f1, f2: im.flip_vertical(),
    13: lambda im, o, p1, p2, f1, f2: im.rotate90(),
    14: lambda im, o, p1, p2, f1, f2: im.resize(p1 % 64, p2 % 64, ("nearest", "bilinear", "bicubic")[(p1 >> 8) % 3]),
    15: lambda im, o, p1, p2, f1, f2: im.gaussian_blur(),
    16: lambda im, o, p1, p2, f1, f2: im.sharpen(),
    17: lambda im, o, p1, p2, f1, f2: im.erode(p1 if p1 % 2 else p2 << 32 | p1),
    18: lambda im, o, p1, p2, f1, f2: im.dilate(p1),
    19: lambda im, o, p1, p2, f1, f2: im.median_blur(p1 % 41),
    20: lambda im, o, p1, p2, f1, f2: im.sobel(),
    21: lambda im, o, p1, p2, f1, f2: im.canny(f1, f2),
    22: lambda im, o, p1, p2, f1, f2: im.blend(im, BLEND_MODES[p1 % 6], f2),
    23: lambda im, o, p1, p2, f1, f2: im.alpha_blend(o, f1),
    24: lambda im, o, p1, p2, f1, f2: im.composite(o, _c_mod(ctypes.c_int32(p1).value, 300),
                                                   _c_mod(ctypes.c_int32(p2).value, 300), f1),
}


@pytest.mark.parametrize("path", cases("image_ops"), ids=lambda p: p.name)
def test_image_ops(path):
    # The target's layout: op, width and its shift, height and its shift, format, two parameters, pixels.
    d = path.read_bytes()
    p1, p2 = struct.unpack_from("<II", d, 6)
    fmt = FORMATS[d[5] % 5]
    im = Image.from_raw(d[14:], d[1] >> (d[2] & 3), d[3] >> (d[4] & 3), fmt)
    other = Image.from_raw(d[14:], p1 % 7, p2 % 7, fmt)
    f1, f2 = ctypes.c_int32(p1).value / 1000, ctypes.c_int32(p2).value / 1000
    try:
        out = IMAGE_OPS[d[0] % 40](im, other, p1, p2, f1, f2)
    except (ValueError, MemoryError):
        return
    if isinstance(out, Image):
        assert len(out.data) == out.width * out.height * {PixelFormat.Gray: 1, PixelFormat.Rgba: 4}.get(out.format, 3)

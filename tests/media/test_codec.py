"""Decode and encode: round trips, Pillow as the oracle for what it writes and for reading our
files back, and hostile input."""
import io
import os
import shutil
import struct
import subprocess
import sys
import zlib

import numpy
import pytest
from PIL import Image as Pil

from vorka import _media

Image, F = _media.image.Image, _media.image.PixelFormat
rng = numpy.random.default_rng(11)


def arr(im):
    bpp = {0: 1, 1: 3, 2: 4}[int(im.format)]
    return numpy.frombuffer(im.data, dtype=numpy.uint8).reshape(im.height, im.width, bpp)


def pil_bytes(pil, fmt, **kw):
    out = io.BytesIO()
    pil.save(out, fmt, **kw)
    return out.getvalue()


def photo(w=37, h=29):
    """A smooth image with some noise: enough structure for every codec path."""
    y, x = numpy.mgrid[0:h, 0:w]
    base = numpy.stack([x * 255 // max(w - 1, 1), y * 255 // max(h - 1, 1), (x + y) * 3 % 256], -1)
    return numpy.clip(base + rng.integers(-20, 20, size=base.shape), 0, 255).astype(numpy.uint8)


def ours(a, fmt):
    return Image.from_raw(a.tobytes(), a.shape[1], a.shape[0], fmt)


# ---- round trips and the formats that land where

@pytest.mark.parametrize("name", ["png", "PNG", "bmp", "webp"])
def test_lossless_round_trip(name):
    im = ours(photo(), F.Rgb)
    back = Image.decode(im.encode(name))
    assert (back.format, back.width, back.height, back.data) == (F.Rgb, im.width, im.height, im.data)


@pytest.mark.parametrize("fmt, name, expect", [
    (F.Gray, "png", F.Gray), (F.Rgba, "png", F.Rgba), (F.Rgba, "webp", F.Rgba), (F.Rgba, "bmp", F.Rgba),
    (F.Gray, "bmp", F.Rgb)])
def test_formats_kept(fmt, name, expect):
    a = photo()
    if fmt == F.Gray:
        a = a[..., :1]
    elif fmt == F.Rgba:
        a = numpy.concatenate([a, rng.integers(0, 256, size=a.shape[:2] + (1,), dtype=numpy.uint8)], -1)
    back = Image.decode(ours(a, fmt).encode(name))
    assert back.format == expect
    assert numpy.array_equal(arr(back), a if expect == fmt else numpy.repeat(a, 3, -1))


@pytest.mark.parametrize("name", ["png", "webp", "bmp"])
def test_opaque_rgba_stays_rgba(name):
    a = numpy.concatenate([photo(), numpy.full(photo().shape[:2] + (1,), 255, numpy.uint8)], -1)
    data = ours(a, F.Rgba).encode(name)
    back = Image.decode(data)
    assert back.format == F.Rgba and numpy.array_equal(arr(back), a)
    assert Pil.open(io.BytesIO(data)).mode == "RGBA"  # other readers see the alpha channel too


@pytest.mark.parametrize("name, pil_format", [("png", "PNG"), ("bmp", "BMP"), ("webp", "WEBP"), ("jpeg", "JPEG")])
@pytest.mark.parametrize("fmt", [F.Gray, F.Rgb, F.Rgba])
def test_pillow_reads_our_files(name, pil_format, fmt):
    if name == "jpeg" and fmt == F.Rgba:
        return
    a = photo()
    a = a[..., :1] if fmt == F.Gray else a
    if fmt == F.Rgba:
        a = numpy.concatenate([a, (a[..., :1] // 2 + 50)], -1)
    data = ours(a, fmt).encode(name)
    pil = Pil.open(io.BytesIO(data))
    assert pil.format == pil_format and pil.size == (a.shape[1], a.shape[0])
    if name == "jpeg":
        # lossy: Pillow's decode of our file equals ours
        assert numpy.array_equal(numpy.asarray(pil).reshape(arr(Image.decode(data)).shape), arr(Image.decode(data)))
        return
    got = numpy.asarray(pil.convert({F.Gray: "L", F.Rgb: "RGB", F.Rgba: "RGBA"}[fmt]))
    assert numpy.array_equal(got.reshape(a.shape), a)


def imagemagick():
    try:
        out = subprocess.run(["convert", "-version"], capture_output=True, text=True).stdout
    except OSError:
        return False
    return "ImageMagick" in out


def test_imagemagick_and_dwebp_read_our_files(tmp_path):
    if not imagemagick() or not shutil.which("dwebp"):
        pytest.skip("ImageMagick or dwebp is not installed")
    a = photo(9, 7)
    for name in ("png", "bmp", "jpeg", "webp"):
        path = tmp_path / f"x.{name}"
        path.write_bytes(ours(a, F.Rgb).encode(name))
        out = subprocess.run(["convert", str(path), "-depth", "8", "rgb:-"], capture_output=True, check=True).stdout
        assert out == (a.tobytes() if name != "jpeg" else arr(Image.decode(path.read_bytes())).tobytes())
    rgba = numpy.concatenate([a, a[..., :1]], -1)
    (tmp_path / "y.webp").write_bytes(ours(rgba, F.Rgba).encode("webp"))
    subprocess.run(["dwebp", str(tmp_path / "y.webp"), "-pam", "-o", str(tmp_path / "y.pam")], capture_output=True,
                   check=True)
    pam = (tmp_path / "y.pam").read_bytes()
    assert pam.endswith(rgba.tobytes())


# ---- Pillow's files decoded by us

def pil_png_cases():
    a = photo()
    rgb = Pil.fromarray(a)
    g16 = Pil.fromarray((a[..., 0].astype(numpy.uint16) * 257 + 3).astype(numpy.uint16))
    la = Pil.fromarray(numpy.stack([a[..., 0], a[..., 1]], -1), "LA")
    pal = rgb.quantize(16)
    pal.info["transparency"] = 3
    yield "rgb", pil_bytes(rgb, "PNG"), F.Rgb, a
    yield "gray16", pil_bytes(g16, "PNG"), F.Rgb, numpy.repeat((numpy.asarray(g16) >> 8).astype(numpy.uint8)[..., None], 3, -1)
    yield "gray_alpha", pil_bytes(la, "PNG"), F.Rgba, numpy.asarray(la.convert("RGBA"))
    yield "palette_trns", pil_bytes(pal, "PNG", transparency=3), F.Rgba, numpy.asarray(pal.convert("RGBA"))


@pytest.mark.parametrize("case", list(pil_png_cases()), ids=lambda c: c[0])
def test_png_from_pillow(case):
    _, data, fmt, expected = case
    im = Image.decode(data)
    assert im.format == fmt
    assert numpy.array_equal(arr(im), expected)


def test_png_16_bit_rgb_and_interlaced():
    a16 = (rng.integers(0, 65536, size=(5, 6, 3))).astype(">u2")
    raw = b"".join(b"\0" + row.tobytes() for row in a16)
    data = png_file(6, 5, 16, 2, raw)
    im = Image.decode(data)
    assert im.format == F.Rgb and numpy.array_equal(arr(im), (a16 >> 8).astype(numpy.uint8))
    # Adam7 written by hand: seven passes of the same 8x8 gray image
    g = rng.integers(0, 256, size=(8, 8), dtype=numpy.uint8)
    passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
    raw = b"".join(b"\0" + row.tobytes() for x, y, dx, dy in passes for row in g[y::dy, x::dx])
    im = Image.decode(png_file(8, 8, 8, 0, raw, interlace=1))
    assert im.format == F.Gray and numpy.array_equal(arr(im)[..., 0], g)


# Every colour type and bit depth, with and without a tRNS chunk, through both readers: 8-bit
# files without interlacing take ours, the rest libspng (interlaced copies of the 8-bit ones too).
ALPHA_CASES = [(c, d, t) for c, depths in [(0, (1, 2, 4, 8, 16)), (2, (8, 16)), (3, (1, 2, 4, 8))]
               for d in depths for t in (False, True)] + [(4, 8, False), (4, 16, False), (6, 8, False), (6, 16, False)]
ALPHA_CASES = [(*c, 0) for c in ALPHA_CASES] + [(*c, 1) for c in ALPHA_CASES if c[1] == 8]
CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def pack_rows(samples, depth):
    """Rows of samples as PNG scanlines (filter byte 0), packed at the bit depth."""
    out = b""
    for row in samples.reshape(samples.shape[0], -1):
        if depth == 16:
            out += b"\0" + row.astype(">u2").tobytes()
        elif depth == 8:
            out += b"\0" + row.astype(numpy.uint8).tobytes()
        else:
            bits = numpy.unpackbits(row.astype(numpy.uint8)[:, None], axis=1)[:, 8 - depth:]
            out += b"\0" + numpy.packbits(bits.reshape(-1)).tobytes()
    return out


def adam7(samples, depth):
    passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
    return b"".join(pack_rows(samples[y::dy, x::dx], depth) for x, y, dx, dy in passes if samples[y::dy, x::dx].size)


@pytest.mark.parametrize("colour, depth, trns, interlace", ALPHA_CASES)
def test_png_alpha_and_transparent_keys_kept_against_pillow(colour, depth, trns, interlace):
    h, w, ch = 6, 9, CHANNELS[colour]
    samples = rng.integers(0, 1 << depth, size=(h, w, ch))
    extra = b""
    if colour == 3:
        n = 1 << depth
        extra = png_chunk(b"PLTE", rng.integers(0, 256, size=3 * n, dtype=numpy.uint8).tobytes())
        if trns:
            extra += png_chunk(b"tRNS", rng.integers(0, 256, size=max(n // 2, 1), dtype=numpy.uint8).tobytes())
    elif trns:
        key = samples[2, 3]  # a sample that occurs, so some pixels turn transparent
        extra = png_chunk(b"tRNS", struct.pack(">" + "H" * ch, *key))
    raw = adam7(samples, depth) if interlace else pack_rows(samples, depth)
    data = png_file(w, h, depth, colour, raw, interlace=interlace, extra=extra)
    im = Image.decode(data)
    expect = F.Rgba if colour in (4, 6) or trns else F.Gray if colour == 0 and depth <= 8 else F.Rgb
    assert im.format == expect
    pil = Pil.open(io.BytesIO(data))
    if pil.mode == "I;16":  # Pillow keeps 16-bit gray: its high byte in three channels
        colours = numpy.repeat((numpy.asarray(pil) >> 8).astype(numpy.uint8)[..., None], 3, -1)
    else:
        colours = numpy.asarray(pil.convert({F.Gray: "L", F.Rgb: "RGB", F.Rgba: "RGBA"}[expect]))
    if expect == F.Rgba and colour in (0, 2):  # a key is matched on the file's samples, whatever the depth
        alpha = numpy.where((samples == samples[2, 3]).all(-1), 0, 255).astype(numpy.uint8)
        colours = numpy.concatenate([colours[..., :3], alpha[..., None]], -1)
    assert numpy.array_equal(arr(im).reshape(colours.shape), colours)


def png_file(w, h, depth, colour, raw, interlace=0, extra=b""):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    ihdr = struct.pack(">IIBBBBB", w, h, depth, colour, 0, 0, interlace)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + extra + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


@pytest.mark.parametrize("mode, kw", [("RGB", {}), ("RGB", {"progressive": True}), ("L", {}), ("CMYK", {})])
def test_jpeg_from_pillow_is_bit_identical(mode, kw):
    a = photo(40, 33)
    pil = Pil.fromarray(a)
    if mode != "RGB":
        pil = pil.convert(mode)
    data = pil_bytes(pil, "JPEG", quality=85, **kw)
    im = Image.decode(data)
    expected = numpy.asarray(Pil.open(io.BytesIO(data)).convert("L" if mode == "L" else "RGB"))
    assert im.format == (F.Gray if mode == "L" else F.Rgb)
    assert numpy.array_equal(arr(im).reshape(expected.shape), expected)


def test_gif_first_frame_from_pillow():
    frames = [Pil.fromarray(photo(12, 10)).quantize(32) for _ in range(3)]
    data = pil_bytes(frames[0], "GIF", save_all=True, append_images=frames[1:], duration=50, loop=0)
    im = Image.decode(data)
    assert (im.format, im.width, im.height) == (F.Rgba, 12, 10)
    first = Pil.open(io.BytesIO(data))
    assert numpy.array_equal(arr(im), numpy.asarray(first.convert("RGBA")))


def test_gif_transparency_and_interlace():
    pal = Pil.fromarray(photo(9, 11)).quantize(8)
    data = pil_bytes(pal, "GIF", transparency=2, interlace=True)
    im = Image.decode(data)
    expected = numpy.asarray(Pil.open(io.BytesIO(data)).convert("RGBA")).copy()
    expected[expected[..., 3] == 0] = 0
    assert numpy.array_equal(arr(im), expected)


def test_webp_from_pillow():
    a = photo()
    lossless = pil_bytes(Pil.fromarray(a), "WEBP", lossless=True)
    assert numpy.array_equal(arr(Image.decode(lossless)), a)
    lossy = pil_bytes(Pil.fromarray(a), "WEBP", quality=80)
    assert numpy.array_equal(arr(Image.decode(lossy)), numpy.asarray(Pil.open(io.BytesIO(lossy)).convert("RGB")))
    frames = [Pil.fromarray(photo()) for _ in range(3)]
    anim = pil_bytes(frames[0], "WEBP", save_all=True, append_images=frames[1:], lossless=True, duration=40)
    im = Image.decode(anim)
    assert im.format == F.Rgba
    assert numpy.array_equal(arr(im), numpy.asarray(Pil.open(io.BytesIO(anim)).convert("RGBA")))


@pytest.mark.parametrize("mode", ["RGB", "P", "1", "RGBA"])
def test_bmp_from_pillow(mode):
    pil = Pil.fromarray(photo())
    pil = pil.convert(mode) if mode != "P" else pil.quantize(20)
    data = pil_bytes(pil, "BMP")
    im = Image.decode(data)
    expected = numpy.asarray(Pil.open(io.BytesIO(data)).convert("RGBA" if im.format == F.Rgba else "RGB"))
    assert numpy.array_equal(arr(im), expected)


# Index 0 black, 1 blue, 2 green (the palette is stored blue, green, red, 0).
RLE_PALETTE = bytes([0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0])
K, B, G = [0, 0, 0], [0, 0, 255], [0, 255, 0]


def rle_bmp(w, h, pixels, four=False):
    """A bottom-up run-length BMP (8 bits an index, or 4 when `four`) over RLE_PALETTE."""
    header = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 4 if four else 8, 2 if four else 1, len(pixels), 0, 0,
                         len(RLE_PALETTE) // 4, 0)
    offset = 14 + 40 + len(RLE_PALETTE)
    return b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset) + header + RLE_PALETTE + bytes(pixels)


@pytest.mark.parametrize("w, h, pixels, four, rows", [
    # a run of 3, a literal run whose last two pixels fall past the row, end of line, end of bitmap
    (4, 2, [3, 1, 0, 3, 2, 2, 2, 0, 0, 0, 2, 2, 0, 1], False, [[G, G, K, K], [B, B, B, G]]),
    # the end-of-bitmap mark leaves the rows above black
    (2, 3, [1, 2, 0, 1], False, [[K, K], [K, K], [G, K]]),
    # a delta passes over pixels, which stay black
    (3, 3, [1, 1, 0, 2, 1, 1, 1, 2, 0, 1], False, [[K, K, K], [K, K, G], [B, K, K]]),
    # every row ended by its end of line and no end-of-bitmap mark
    (2, 2, [2, 1, 0, 0, 1, 2, 0, 0], False, [[G, K], [B, B]]),
    # the last row whole, nothing after it
    (2, 2, [2, 1, 0, 0, 2, 2], False, [[G, G], [B, B]]),
    # four bits an index: runs alternate the two indices of their byte
    (3, 1, [3, 0x12, 0, 1], True, [[B, G, B]]),
])
def test_bmp_run_length(w, h, pixels, four, rows):
    assert arr(Image.decode(rle_bmp(w, h, pixels, four))).tolist() == rows


@pytest.mark.parametrize("w, h, pixels, four", [
    (2, 2, [2, 1], False),                    # ends inside the bottom row
    (2, 2, [2, 1, 0, 0], False),              # ends at the start of the top row
    (2, 2, [2, 1, 0, 0, 1, 1], False),        # ends inside the top row
    (2, 2, [0, 2, 1], False),                 # a delta without its rows byte
    (4, 1, [0, 3, 1, 2], False),              # a literal run of 3 with 2 bytes
    (4, 1, [0, 4, 0x12], True),               # a literal run of 4 indices in one byte
    (2, 2, [], False),                        # no data at all
])
def test_bmp_run_length_truncated(w, h, pixels, four):
    with pytest.raises(ValueError, match="^image decode error: image decode/encode error: "
                                         "Format error decoding Bmp: truncated run-length data$"):
        Image.decode(rle_bmp(w, h, pixels, four))


def test_bmp_truncated_run_length_data_is_refused_before_its_pixels(run_capped):
    # 432 MB of pixels (under the ceiling) from 4 bytes of data: the data is walked first, so the
    # file is refused without the buffer it would need.
    out = run_capped(f"""
        from vorka import _media
        try:
            _media.image.Image.decode({rle_bmp(12000, 12000, [255, 1, 0, 0])!r})
        except (ValueError, MemoryError) as e:
            print(type(e).__name__, e)
    """, room=64 << 20)
    assert out == ("ValueError image decode error: image decode/encode error: "
                   "Format error decoding Bmp: truncated run-length data")


# ---- encode errors

@pytest.mark.parametrize("fmt, data, name, message", [
    (F.Rgb, bytes(12), "gif", "unsupported format: unsupported encode format: gif"),
    (F.Rgb, bytes(12), "TIFF", "unsupported format: unsupported encode format: tiff"),
    (F.Hsv, bytes(12), "jpg", "unsupported format: HSV/Lab images must be converted to RGB before encoding"),
    (F.Lab, bytes(12), "gif", "unsupported format: HSV/Lab images must be converted to RGB before encoding"),
    (F.Rgb, bytes(11), "png", "unsupported format: failed to create RGB image buffer"),
    (F.Gray, bytes(3), "png", "unsupported format: failed to create gray image buffer"),
    (F.Rgba, bytes(15), "png", "unsupported format: failed to create RGBA image buffer"),
    (F.Rgba, bytes(16), "jpeg", "image decode/encode error: The encoder or decoder for Jpeg does not support"),
])
def test_encode_errors(fmt, data, name, message):
    with pytest.raises(ValueError, match="^image encode error: " + message.replace("(", r"\(")):
        Image.from_raw(data, 2, 2, fmt).encode(name)


def test_encode_extra_bytes_and_sizes():
    im = Image.from_raw(bytes(range(15)), 2, 2, F.Rgb)
    assert Image.decode(im.encode()).data == bytes(range(12))
    with pytest.raises(ValueError, match=r"Invalid image size \(0 x 2\) to encode as JPEG"):
        Image(0, 2, F.Rgb).encode("jpeg")
    with pytest.raises(ValueError, match=r"Invalid image size \(70000 x 1\) to encode as JPEG"):
        Image(70000, 1, F.Gray).encode("jpeg")
    with pytest.raises(TypeError, match="argument 'format'"):
        im.encode(None)


@pytest.mark.parametrize("name, written, w, h, most", [
    ("bmp", "BMP", 0, 5, 2147483647),
    ("bmp", "BMP", 5, 0, 2147483647),
    ("png", "PNG", 0, 5, None),
    ("webp", "WebP", 5, 0, 16383),
    ("webp", "WebP", 16384, 1, 16383),
    ("jpeg", "JPEG", 0, 5, 65500),
    ("jpg", "JPEG", 65501, 1, 65500),  # past the codec's own limit, short of the format's 65535
    ("jpeg", "JPEG", 1, 65535, 65500),
])
def test_encode_refuses_sides_the_format_cannot_hold(name, written, w, h, most):
    with pytest.raises(ValueError) as e:
        Image(w, h, F.Rgb).encode(name)
    bound = f" and <= {most}" if most else ""
    assert str(e.value) == ("image encode error: image decode/encode error: Invalid image size "
                            f"({w} x {h}) to encode as {written}: width and height must be >= 1{bound}")


@pytest.mark.parametrize("name, w, h", [("jpeg", 65500, 1), ("jpeg", 1, 65500), ("webp", 16383, 1), ("bmp", 1, 1)])
def test_encode_at_the_largest_side(name, w, h):
    back = Image.decode(Image(w, h, F.Gray).encode(name))
    assert (back.width, back.height) == (w, h)


# ---- hostile and unknown input

@pytest.mark.parametrize("data, tail", [
    (b"", "The image format could not be determined"),
    (b"hello, this is text", "The image format could not be determined"),
    (b"II*\0" + bytes(20), "The image format Tiff is not supported"),
    (b"qoif" + bytes(20), "The image format Qoi is not supported"),
    (bytes(4) + b"ftypavif" + bytes(10), "The image format Avif is not supported"),
])
def test_unknown_formats(data, tail):
    with pytest.raises(ValueError, match="^image decode error: image decode/encode error: " + tail + "$"):
        Image.decode(data)


def huge_headers():
    yield "png", png_file(100000, 100000, 8, 2, b"")
    yield "png16", png_file(9000, 9000, 16, 6, b"")  # 648 MB at 16 bits, 324 MB after narrowing
    jpeg = bytearray(pil_bytes(Pil.new("RGB", (8, 8)), "JPEG"))
    sof = jpeg.index(b"\xff\xc0")
    jpeg[sof + 5:sof + 9] = struct.pack(">HH", 65000, 65000)
    yield "jpeg", bytes(jpeg)
    gif = bytearray(pil_bytes(Pil.new("P", (8, 8)), "GIF"))
    gif[6:10] = struct.pack("<HH", 65535, 65535)
    yield "gif", bytes(gif)
    yield "bmp", b"BM" + struct.pack("<IHHI", 0, 0, 0, 54) + struct.pack("<IiiHHIIiiII", 40, 40000, 40000, 1, 24, 0, 0, 0, 0, 0, 0)
    vp8l = b"\x2f" + struct.pack("<I", 16382 | 16382 << 14 | 1 << 28) + bytes(20)
    yield "webp", b"RIFF" + struct.pack("<I", 12 + len(vp8l)) + b"WEBPVP8L" + struct.pack("<I", len(vp8l)) + vp8l


@pytest.mark.parametrize("case", list(huge_headers()), ids=lambda c: c[0])
def test_memory_ceiling_before_pixels(case):
    with pytest.raises(ValueError, match="Memory limit exceeded"):
        Image.decode(case[1])


def test_truncated_and_damaged_files():
    a = photo()
    for name in ("png", "jpeg", "webp", "bmp"):
        data = ours(a, F.Rgb).encode(name)
        for cut in (len(data) // 2, 30, 10):
            with pytest.raises(ValueError, match="^image decode error: "):
                Image.decode(data[:cut])
    gif = pil_bytes(Pil.fromarray(a).quantize(8), "GIF")
    with pytest.raises(ValueError, match="^image decode error: "):
        Image.decode(gif[:len(gif) // 2])
    bad_crc = bytearray(ours(a, F.Rgb).encode("png"))
    bad_crc[40] ^= 0xFF
    with pytest.raises(ValueError, match="^image decode error: "):
        Image.decode(bytes(bad_crc))


def test_random_bytes_behind_signatures_never_crash():
    sigs = [b"\x89PNG\r\n\x1a\n", b"\xff\xd8\xff", b"GIF89a", b"BM", b"RIFF\0\0\0\0WEBP"]
    for sig in sigs:
        for _ in range(40):
            data = sig + rng.integers(0, 256, size=int(rng.integers(0, 200)), dtype=numpy.uint8).tobytes()
            try:
                Image.decode(data)
            except ValueError:
                pass


def png_chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def filtered(rows, bpp):
    """Rows with every filter type in turn, so each unfilter path is taken."""
    out, prev = b"", numpy.zeros_like(rows[0])
    for y, row in enumerate(rows):
        kind = y % 5
        r, p = row.astype(int), prev.astype(int)
        a = numpy.concatenate([numpy.zeros(bpp, int), r[:-bpp]])
        c = numpy.concatenate([numpy.zeros(bpp, int), p[:-bpp]])
        if kind == 4:
            pa, pb, pc = abs(p - c), abs(a - c), abs(a + p - 2 * c)
            pred = numpy.where((pa <= pb) & (pa <= pc), a, numpy.where(pb <= pc, p, c))
        else:
            pred = [0, a, p, (a + p) // 2][kind]
        out += bytes([kind]) + ((r - pred) % 256).astype(numpy.uint8).tobytes()
        prev = row
    return out


@pytest.mark.parametrize("colour, channels, trns, split, expect", [
    (2, 3, None, 1, F.Rgb), (2, 3, b"\0\x10\0\x20\0\x30", 3, F.Rgba), (0, 1, b"\0\x40", 1, F.Rgba),
    (0, 1, None, 4, F.Gray), (6, 4, None, 2, F.Rgba), (4, 2, None, 1, F.Rgba)])
def test_png_reader_against_pillow(colour, channels, trns, split, expect):
    a = rng.integers(0, 256, size=(11, 7, channels), dtype=numpy.uint8)
    if trns and colour == 2:
        a[2, 3] = [0x10, 0x20, 0x30]
    if trns and colour == 0:
        a[1, 1] = 0x40
    z = zlib.compress(filtered(list(a.reshape(11, -1)), channels))
    parts = [z[i * len(z) // split:(i + 1) * len(z) // split] for i in range(split)]
    data = (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", 7, 11, 8, colour, 0, 0, 0))
            + png_chunk(b"tEXt", b"k\0v") + (png_chunk(b"tRNS", trns) if trns else b"")
            + b"".join(png_chunk(b"IDAT", p) for p in parts) + png_chunk(b"IEND", b""))
    im = Image.decode(data)
    assert im.format == expect
    pil = Pil.open(io.BytesIO(data))
    expected = numpy.asarray(pil.convert({F.Gray: "L", F.Rgb: "RGB", F.Rgba: "RGBA"}[expect]))
    assert numpy.array_equal(arr(im).reshape(expected.shape), expected)


@pytest.mark.parametrize("raw, extra, message", [
    (bytes(3 * 4 * 2 + 2 + 100), b"", "image data is too long"),  # a bomb is cut at the expected size
    (bytes(5), b"", "image data is too short"),
    (bytes([7] + [0] * 12) * 2, b"", "invalid filter type"),
    (bytes(26), png_chunk(b"ABCD", b""), "unknown critical chunk"),
])
def test_png_reader_errors(raw, extra, message):
    data = png_file(4, 2, 8, 2, raw, extra=extra)
    with pytest.raises(ValueError, match=f"^image decode error: image decode/encode error: .*{message}$"):
        Image.decode(data)


def truncated_big_files():
    """Headers for about 300 MB of pixels (under the ceiling) with almost no data behind them."""
    png = png_file(10000, 10000, 8, 2, b"\0" * 100)
    yield "png", png[:-12]  # no IEND
    jpeg = bytearray(pil_bytes(Pil.new("RGB", (16, 16)), "JPEG"))
    sof = jpeg.index(b"\xff\xc0")
    jpeg[sof + 5:sof + 9] = struct.pack(">HH", 10000, 10000)
    yield "jpeg", bytes(jpeg[:-10])  # cut inside the scan
    gif = bytearray(pil_bytes(Pil.new("P", (8, 8)), "GIF"))
    gif[6:10] = struct.pack("<HH", 9000, 8000)
    yield "gif", bytes(gif[:-4])
    bmp = b"BM" + struct.pack("<IHHI", 0, 0, 0, 54 + 8) + struct.pack("<IiiHHIIiiII", 40, 9000, 8000, 1, 8, 1, 0, 0, 0, 2, 0)
    yield "bmp_rle", bmp + bytes(8) + bytes([2, 1, 0, 1])


@pytest.mark.parametrize("case", list(truncated_big_files()), ids=lambda c: c[0])
def test_truncated_big_file_costs_little_memory(case, tmp_path):
    name, data = case
    path = tmp_path / "f"
    path.write_bytes(data)
    code = ("import resource, sys\n"
            "from vorka import _media\n"
            f"d = open({str(path)!r}, 'rb').read()\n"
            "before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
            "try:\n    _media.image.Image.decode(d)\nexcept ValueError:\n    pass\n"
            "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)\n")
    import os
    import sys
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ, check=True)
    grown_kib = int(out.stdout)
    limit = 300_000 if name == "bmp_rle" else 40_000  # RLE output is all black: cleared, so it is paid
    assert grown_kib < limit, f"{name}: peak grew by {grown_kib} KiB"


def gif_file(screen, frame, codes, interlace=False, palette=b""):
    """A GIF with one image: screen and frame are (w, h) and (left, top, w, h); codes are 9-bit
    LZW codes (minimum code size 8: 256 clears, 257 ends). The colour table, if any, is global."""
    flags = (0x80 | (len(palette) // 3).bit_length() - 2) if palette else 0
    bits = sum(c << (9 * i) for i, c in enumerate(codes))
    data = bits.to_bytes((9 * len(codes) + 7) // 8, "little")
    blocks = b"".join(bytes([len(data[i:i + 255])]) + data[i:i + 255] for i in range(0, len(data), 255))
    return (b"GIF89a" + struct.pack("<HHBBB", *screen, flags, 0, 0) + palette
            + b"\x2c" + struct.pack("<HHHHB", *frame, 0x40 if interlace else 0) + b"\x08" + blocks + b"\0\x3b")


def run_codes(index, pixels):
    """Codes for a run of one index at least `pixels` long: each new code repeats the last run
    plus one pixel, so n codes give n (n + 1) / 2 pixels."""
    n = 1
    while n * (n + 1) // 2 < pixels:
        n += 1
    return [256, index] + list(range(258, 257 + n))


class TestGifFrames:
    @pytest.mark.parametrize("interlace", [False, True])
    def test_frame_is_decoded_only_as_far_as_the_screen_shows(self, interlace):
        # The data stops after the first 8000-pixel row of an 8000 x 8000 frame on a 1 x 1 screen:
        # the one visible row is all that is read.
        palette = bytes([0, 0, 0, 10, 20, 30, 0, 0, 0, 0, 0, 0])
        data = gif_file((1, 1), (0, 0, 8000, 8000), run_codes(1, 8000), interlace, palette)
        im = Image.decode(data)
        assert (im.width, im.height, im.data) == (1, 1, bytes([10, 20, 30, 255]))

    @pytest.mark.parametrize("screen, frame, interlace", [
        ((1, 65535), (0, 0, 65535, 65535), False),  # 4.3 G pixels to decode for a column of one
        ((1, 2), (0, 0, 65535, 65535), True),  # row 1 comes in the last pass, after half the frame
    ])
    def test_work_off_the_screen_is_charged_to_the_ceiling(self, screen, frame, interlace):
        with pytest.raises(ValueError, match="^image decode error: image decode/encode error: Memory limit exceeded$"):
            Image.decode(gif_file(screen, frame, [256, 0, 257], interlace))

    def test_frame_off_the_screen_leaves_it_transparent(self):
        data = gif_file((2, 2), (5, 0, 2, 2), [256, 1, 1, 1, 1, 257], palette=bytes(12))
        assert Image.decode(data).data == bytes(16)

    def test_file_without_colour_table_reads_as_grey_ramp(self):
        im = Image.decode(gif_file((3, 1), (0, 0, 3, 1), [256, 0, 200, 255, 257]))
        assert im.data == bytes([0, 0, 0, 255, 200, 200, 200, 255, 255, 255, 255, 255])


@pytest.mark.parametrize("depth, colour, interlace", [(1, 0, 0), (2, 3, 0), (4, 0, 0), (16, 2, 0), (8, 2, 1), (8, 0, 1)])
def test_png_bad_crc_refused_on_every_path(depth, colour, interlace):
    bits = depth * {0: 1, 2: 3, 3: 1}[colour]
    # (width, rows) of each pass: the seven Adam7 passes of an 8 x 8 image, or the whole image
    passes = [(1, 1), (1, 1), (2, 1), (2, 2), (4, 2), (4, 4), (8, 4)] if interlace else [(8, 8)]
    raw = b"".join(bytes(1 + (pw * bits + 7) // 8) * rows for pw, rows in passes)
    plte = png_chunk(b"PLTE", bytes(12)) if colour == 3 else b""
    good = png_file(8, 8, depth, colour, raw, interlace, plte)
    assert Image.decode(good).width == 8
    bad = bytearray(good)
    bad[-13] ^= 1  # the last byte of the IDAT CRC
    with pytest.raises(ValueError, match="^image decode error: image decode/encode error: .*CRC error$"):
        Image.decode(bytes(bad))


def test_progressive_jpeg_over_the_ceiling_names_the_limit():
    # 200 M gray pixels fit under the 512 MiB ceiling, but the coefficients a progressive file
    # keeps for the whole image (2 bytes a sample) do not fit in what remains.
    jpeg = bytearray(pil_bytes(Pil.new("L", (16, 16)), "JPEG", progressive=True))
    sof = jpeg.index(b"\xff\xc2")
    jpeg[sof + 5:sof + 9] = struct.pack(">HH", 10000, 20000)
    with pytest.raises(ValueError, match="^image decode error: image decode/encode error: Memory limit exceeded$"):
        Image.decode(bytes(jpeg))


@pytest.mark.no_sanitizer(reason="the sanitizer's shadow and quarantine memory count in the peak")
@pytest.mark.parametrize("colour, channels, extra, out_bpp", [
    (2, 3, png_chunk(b"tRNS", bytes(6)), 4), (4, 2, b"", 4), (3, 1, png_chunk(b"PLTE", bytes(768)), 3)])
def test_png_widening_holds_one_buffer(colour, channels, extra, out_bpp, tmp_path):
    # The inflated rows and the widened output used to be alive together.
    w = h = 4096
    raw = zlib.compress(bytes(1 + w * channels) * h, 1)
    path = tmp_path / "f.png"
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, colour, 0, 0, 0))
                     + extra + png_chunk(b"IDAT", raw) + png_chunk(b"IEND", b""))
    # The peak of this process image (VmHWM), not ru_maxrss: that one keeps the parent's peak
    # across a spawn.
    code = ("import re\n"
            "from vorka import _media\n"
            "peak = lambda: int(re.search(r'VmHWM:\\s+(\\d+)', open('/proc/self/status').read())[1])\n"
            f"d = open({str(path)!r}, 'rb').read()\n"
            "before = peak()\n"
            "im = _media.image.Image.decode(d)\n"
            "print(peak() - before)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ, check=True, timeout=60)
    grown_kib, out_kib, raw_kib = int(out.stdout), w * h * out_bpp // 1024, w * h * channels // 1024
    assert grown_kib < out_kib + raw_kib // 2, f"peak grew by {grown_kib} KiB for {out_kib} KiB of pixels"


def test_lossless_webp_charges_its_own_pixels():
    # 10000 x 10000 RGB is 300 MB of output; the decoder's own ARGB copy of the image, 400 MB more,
    # does not fit in what the ceiling leaves.
    vp8l = b"\x2f" + struct.pack("<I", 9999 | 9999 << 14) + bytes(20)
    data = b"RIFF" + struct.pack("<I", 12 + len(vp8l)) + b"WEBPVP8L" + struct.pack("<I", len(vp8l)) + vp8l
    with pytest.raises(ValueError, match="^image decode error: image decode/encode error: Memory limit exceeded$"):
        Image.decode(data)

"""Raw video: frames, reader, writer and the whole-buffer functions."""
import numpy
import pytest

from vorka import _media

v = _media.video
rng = numpy.random.default_rng(5)


def frames(n, w, h):
    return rng.integers(0, 256, size=(n, h, w, 3), dtype=numpy.uint8)


def test_reader_hands_out_each_frame_once():
    data = frames(2, 2, 2).tobytes() + bytes(6)  # two and a half frames
    r = v.VideoReader.from_raw(data, 2, 2, 30.0)
    assert (r.frame_count(), r.fps(), r.duration()) == (2, 30.0, 2 / 30)
    assert repr(r.meta()) == "VideoMeta(2x2, 30.0fps, 2 frames)" and r.meta().codec == "raw"
    f0, f1 = r.next_frame(), r.next_frame()
    assert (f0.index, f1.index, f1.timestamp) == (0, 1, 1 / 30)
    assert f1.data == data[12:24]
    assert repr(f1) == "Frame(2x2, t=0.033s, idx=1)"
    with pytest.raises(ValueError, match="^no more frames$"):
        r.next_frame()
    assert v.VideoReader.from_raw.__doc__.splitlines()[0] == "Create a VideoReader from raw video data."


@pytest.mark.parametrize("args, message", [
    ((b"", 0, 2, 0.0), "width and height must be > 0"),
    ((b"", 2, 2, -1.0), "fps must be > 0"),
    ((b"", 2, 2, 0.0), "fps must be > 0"),
])
def test_reader_and_writer_checks(args, message):
    with pytest.raises(ValueError, match=f"^invalid parameter: {message}$"):
        v.VideoReader.from_raw(*args)
    with pytest.raises(ValueError, match=f"^invalid parameter: {message}$"):
        v.VideoWriter(*args[1:])


def test_nan_fps_and_overflowing_frame_sizes():
    r = v.VideoReader.from_raw(bytes(12), 2, 2, float("nan"))
    assert r.frame_count() == 1
    huge = v.VideoReader.from_raw(bytes(12), 2**63, 2**63, 1.0)
    assert huge.frame_count() == 0
    with pytest.raises(ValueError, match="^no more frames$"):
        huge.next_frame()
    with pytest.raises(ValueError, match="data length not aligned to frame size"):
        v.to_grayscale(bytes(12), 2**63, 2**63)
    with pytest.raises(MemoryError):
        v.Frame(2**63, 2**63)


def test_frames():
    f = v.Frame(2, 2)
    assert (f.data, f.timestamp, f.index, f.get_pixel(0, 0)) == (bytes(12), 0.0, 0, (0, 0, 0))
    for x, y in [(2, 0), (0, 2)]:
        with pytest.raises(ValueError, match="^pixel out of bounds$"):
            f.get_pixel(x, y)
    full = v.Frame.from_raw(bytes(range(12)), 2, 2, 0.0, 0)
    assert [full.get_pixel(x, y) for y in (0, 1) for x in (0, 1)] == [(0, 1, 2), (3, 4, 5), (6, 7, 8), (9, 10, 11)]
    short = v.Frame.from_raw(b"\x01\x02\x03\x04", 2, 2, 0.0, 0)
    assert short.get_pixel(0, 0) == (1, 2, 3)
    with pytest.raises(ValueError, match="^pixel out of bounds$"):
        short.get_pixel(1, 0)
    with pytest.raises(TypeError, match="argument 'data'"):
        v.Frame.from_raw("abc", 1, 1, 0.0, 0)
    with pytest.raises(OverflowError):
        v.Frame.from_raw([300], 1, 1, 0.0, 0)


def test_writer():
    w = v.VideoWriter(2, 2, 10.0)
    with pytest.raises(ValueError, match="^invalid parameter: frame data length 0 doesn't match expected 12$"):
        w.write_frame(v.Frame.from_raw(b"", 2, 2, 0.0, 0))
    with pytest.raises(ValueError, match="^invalid parameter: frame size 4x4 doesn't match writer 2x2$"):
        w.write_frame(v.Frame(4, 4))
    with pytest.raises(TypeError, match="argument 'frame'"):
        w.write_frame(b"x")
    data = frames(3, 2, 2)
    for i in range(3):
        w.write_frame(v.Frame.from_raw(data[i].tobytes(), 2, 2, 9.0, 7))
    assert w.frame_count() == 3 and w.meta().duration == 0.3
    assert w.finalize() == data.tobytes()
    assert w.finalize() == b""
    m = w.meta()
    assert (m.width, m.height, m.fps, m.frame_count, m.duration, m.codec) == (1, 1, 1.0, 0, 0.0, "raw")
    w.write_frame(v.Frame(1, 1))


@pytest.mark.parametrize("start, end, first, last", [(0.0, 1.0, 0, 20), (-1.0, 0.1, 0, 3), (0.2, 0.5, 6, 15)])
def test_clip_video(start, end, first, last):
    data = frames(20, 2, 1).tobytes()
    assert v.clip_video(data, 2, 1, 30.0, start, end) == data[first * 6:last * 6]


@pytest.mark.parametrize("data, start, end, fps", [
    (bytes(60), 0.5, 0.5, 30.0), (bytes(60), 2.0, 1.0, 30.0), (bytes(5), 0.0, 1.0, 30.0), (bytes(60), 0.0, 1.0, 0.0)])
def test_clip_video_errors(data, start, end, fps):
    with pytest.raises(ValueError, match="^invalid parameter: start must be before end$"):
        v.clip_video(data, 2, 1, fps, start, end)


def test_to_grayscale_and_frame_diff_match_numpy():
    a = frames(4, 5, 3)
    f = a.astype(numpy.float64)
    # The weighted sum rounded to the nearest byte (halves away from zero), as Image.to_gray.
    ref = numpy.floor((f[..., 0] * 0.299 + f[..., 1] * 0.587) + f[..., 2] * 0.114 + 0.5).astype(numpy.uint8)
    assert v.to_grayscale(a.tobytes(), 5, 3) == ref.tobytes()
    d = numpy.abs(a[1:].astype(int) - a[:-1].astype(int)).sum(-1) // 3
    assert v.frame_diff(a.tobytes(), 5, 3) == d.astype(numpy.uint8).tobytes()
    assert v.to_grayscale(bytes([255, 0, 0, 0, 255, 0, 0, 0, 255]), 3, 1) == bytes([76, 150, 29])


def test_to_grayscale_is_image_to_gray_and_pillow():
    """Every grey level and random colours, in frames of several sizes (the SIMD blocks and the
    pixels after them): the bytes of Image.to_gray, and Pillow's convert("L") for every grey."""
    Pil = pytest.importorskip("PIL.Image")
    greys = numpy.repeat(numpy.arange(256, dtype=numpy.uint8), 3)
    colours = rng.integers(0, 256, size=3 * 4096, dtype=numpy.uint8)
    pixels = numpy.concatenate([greys, colours]).tobytes()
    n = len(pixels) // 3
    image = _media.image.Image.from_raw(pixels, n, 1, _media.image.PixelFormat.Rgb).to_gray().data
    pil = Pil.frombytes("RGB", (n, 1), pixels).convert("L").tobytes()
    for width, height in ((n, 1), (n // 8, 8), (1, n), (32, n // 32)):
        assert v.to_grayscale(pixels, width, height) == image
    got = numpy.frombuffer(image, numpy.uint8).astype(int)
    want = numpy.frombuffer(pil, numpy.uint8).astype(int)
    assert (got[:256] == numpy.arange(256)).all() and (want[:256] == got[:256]).all()
    # Deliberate: Pillow's 16-bit fixed-point weights round about one colour in 1700 the other
    # way; the rule here is 0.299 R + 0.587 G + 0.114 B rounded, Image.to_gray's.
    assert numpy.abs(got - want).max() <= 1
    assert v.frame_diff(bytes([10, 20, 30, 13, 20, 25]), 1, 1) == bytes([2])
    assert v.to_grayscale(b"", 1, 1) == b""


@pytest.mark.parametrize("call, message", [
    (lambda: v.to_grayscale(bytes(11), 1, 1), "data length not aligned to frame size"),
    (lambda: v.frame_diff(bytes(11), 1, 1), "data length not aligned to frame size"),
    (lambda: v.frame_diff(bytes(3), 1, 1), "need at least 2 frames for frame diff"),
    (lambda: v.frame_diff(b"", 1, 1), "need at least 2 frames for frame diff"),
    (lambda: v.to_grayscale(bytes(3), 0, 1), "width and height must be > 0"),
    (lambda: v.clip_video(bytes(3), 1, 0, 1.0, 0.0, 1.0), "width and height must be > 0"),
])
def test_function_errors(call, message):
    with pytest.raises(ValueError, match=f"^invalid parameter: {message}$"):
        call()

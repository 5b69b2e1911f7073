"""Image operations and threads: per-pixel and per-row operations split over the kernel threads
give the bytes of a one-thread run (the same script runs in a child with the default threads and
in one limited to a single thread, VORKA_KERNEL_THREADS=1, on random images whose shapes put
chunk edges at odd places: a tall and a wide strip among them); operations run without the
interpreter lock, safely beside set_pixel on the same image from another thread."""
import os
import random
import threading

import pytest

from vorka._media import image

Image, F = image.Image, image.PixelFormat

SCRIPT = r"""
import hashlib, random
from vorka._media import image

Image, F = image.Image, image.PixelFormat
rng = random.Random(5)
for w, h in [(1001, 703), (70_001, 1), (1, 70_001), (257, 3)]:
    rgb = Image.from_raw(rng.randbytes(w * h * 3), w, h, F.Rgb)
    gray = Image.from_raw(rng.randbytes(w * h), w, h, F.Gray)
    hsv = rgb.to_hsv()
    results = {"to_gray": rgb.to_gray(), "to_hsv": hsv, "to_lab": rgb.to_lab(), "hsv.to_rgb": hsv.to_rgb()}
    for name, im in [("rgb", rgb), ("gray", gray)]:
        for op in ("flip_horizontal", "flip_vertical", "rotate90"):
            results[f"{name}.{op}"] = getattr(im, op)()
    for name, im in results.items():
        print(w, h, name, im.width, im.height, hashlib.sha256(im.data).hexdigest())
"""


@pytest.mark.skipif((os.cpu_count() or 1) < 2, reason="one CPU: nothing runs in parallel")
def test_parallel_run_equals_one_thread_run(run_kernel_threads):
    parallel = run_kernel_threads(SCRIPT, None)
    assert len(parallel) == 4 * 10
    assert parallel == run_kernel_threads(SCRIPT, 1)


W, H = 1200, 1000
# set_pixel whitens the pixels in this order, spread over the whole image: the state after k
# calls is the first k positions white on black.
ORDER = [(i * 7_919) % (W * H) for i in range(W * H)]


def whitened(k):
    raw = bytearray(W * H * 3)
    for p in ORDER[:k]:
        raw[3 * p:3 * p + 3] = b"\xff\xff\xff"
    return Image.from_raw(bytes(raw), W, H, F.Rgb)


def result(op, im):
    out = op(im)
    return out if isinstance(out, bytes) else out.data


class TestOperationsBesideSetPixel:
    """A long operation runs without the interpreter lock while another thread keeps calling
    set_pixel on the same image: each set_pixel lands whole before or after an operation, or
    fails with "Already borrowed" while one reads the image, so every result is that of one state
    the image went through."""

    @pytest.mark.parametrize("op", [
        Image.to_lab,
        Image.to_hsv,
        lambda im: im.resize(W // 2, H // 2, "bilinear"),
        lambda im: im.encode("png"),
    ], ids=["to_lab", "to_hsv", "resize", "encode"])
    def test_each_result_is_of_a_whole_state(self, op):
        im = whitened(0)
        done = 0  # set_pixel calls that went through
        refused = []
        stop = threading.Event()

        def paint():
            nonlocal done
            while not stop.is_set() and done < len(ORDER):
                p = ORDER[done]
                try:
                    im.set_pixel(p % W, p // W, b"\xff\xff\xff")
                    done += 1
                except RuntimeError as e:
                    refused.append(str(e))

        painter = threading.Thread(target=paint)
        painter.start()
        seen = []
        try:
            # Twenty operations, and more while the painter has not yet met one (a loaded machine
            # may not schedule it during the first twenty).
            for i in range(200):
                before = done
                out = result(op, im)
                seen.append((before, done, out))
                if i >= 19 and refused:
                    break
        finally:
            stop.set()
            painter.join()
        assert refused and set(refused) == {"Already borrowed"}
        for before, after, out in seen:
            # the count trails a set_pixel that has returned by at most one
            assert any(result(op, whitened(k)) == out for k in range(before, after + 2)), (before, after)

    def test_other_threads_run_during_an_operation(self, releases_lock):
        # about a quarter of a second of compression, one library call that holds no lock
        im = Image.from_raw(random.Random(3).randbytes(2000 * 1500 * 3), 2000, 1500, F.Rgb)
        assert releases_lock(lambda: im.encode("png"))

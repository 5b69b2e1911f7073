"""Per-pixel and per-row image operations split over the kernel threads give the bytes of a
one-thread run: the same script runs in a child with the default threads and in one limited to
a single thread (VORKA_KERNEL_THREADS=1), on random images whose shapes put chunk edges at odd
places (a tall and a wide strip among them)."""
import os

import pytest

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

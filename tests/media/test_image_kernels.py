"""Resampling, rank filters, edges and flips through their SIMD kernels: every SIMD target the
processor runs (forced one at a time with VORKA_SIMD_TARGET in a child process) and a one-thread
run (VORKA_KERNEL_THREADS=1) give the bytes of the plain scalar build, on random images whose
shapes put vector tails, tiles and chunk edges at odd places."""
import os
import subprocess
import sys

import pytest

_vorka_binding_test = pytest.importorskip("_vorka_binding_test")

SCRIPT = r"""
import hashlib, random
from vorka._media import image

Image, F = image.Image, image.PixelFormat
rng = random.Random(17)

def show(*key):
    *name, im = key
    print(*name, im.width, im.height, hashlib.sha256(im.data).hexdigest())

for w, h in [(1001, 37), (37, 301), (700, 2), (2, 3), (17, 1), (1, 17)]:
    for fmt, bpp in ((F.Gray, 1), (F.Rgb, 3), (F.Rgba, 4), ("Rgba runs", 4)):
        raw = rng.randbytes(w * h * bpp)
        if fmt == "Rgba runs":  # alpha in runs of 0, 255 and any, so that whole vectors skip the division
            raw = bytearray(raw)
            raw[3::4] = bytes((0, 255, b)[i // 64 % 3] for i, b in enumerate(raw[3::4]))
            fmt = F.Rgba
        im = Image.from_raw(bytes(raw), w, h, fmt)
        for mode in ("nearest", "bilinear", "bicubic"):
            for tw, th in ((2 * w + 1, 2 * h - 1), (w // 4 + 1, h // 4 + 1), (3, 700)):
                show(w, h, bpp, mode, tw, th, im.resize(tw, th, mode))
        show(w, h, bpp, "flip_horizontal", im.flip_horizontal())
        show(w, h, bpp, "rotate90", im.rotate90())
    gray = Image.from_raw(rng.randbytes(w * h), w, h, F.Gray)
    few = Image.from_raw(bytes(b % 3 for b in rng.randbytes(w * h)), w, h, F.Gray)  # many equal values
    for name, g in (("random", gray), ("few", few)):
        for k in (3, 5, 7):
            show(w, h, name, "median", k, g.median_blur(k))
        for low, high in ((20.0, 80.0), (0.0, 30.0), (100.0, 100.0)):
            show(w, h, name, "canny", low, high, g.canny(low, high))
        show(w, h, name, "gaussian_blur", g.gaussian_blur())
# Every colour byte under every alpha, and bicubic overshoot past alpha, through the premultiplied
# bytes and back.
pairs = bytes(v for a in range(256) for c in range(256) for v in (c, 255 - c, c * 7 % 256, a))
for mode in ("bilinear", "bicubic"):
    show("pairs", mode, Image.from_raw(pairs, 256, 256, F.Rgba).resize(383, 257, mode))
"""


def run(env_changes):
    env = dict(os.environ)
    env.pop("VORKA_SIMD_TARGET", None)
    env.pop("VORKA_KERNEL_THREADS", None)
    env.update(env_changes)
    out = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True, env=env, timeout=300)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


@pytest.fixture(scope="module")
def scalar():
    lines = run({"VORKA_SIMD_TARGET": "SCALAR", "VORKA_KERNEL_THREADS": "1"})
    assert len(lines) == 6 * (4 * 11 + 2 * 7) + 2
    return lines


# The targets are those of this build and processor; the list is read in this process, where
# nothing has dispatched yet, so it is the full runnable list.
@pytest.mark.parametrize("target", [t for t in _vorka_binding_test.simd_targets()[1:] if t != "SCALAR"])
def test_each_simd_target_equals_scalar(scalar, target):
    assert run({"VORKA_SIMD_TARGET": target}) == scalar


def test_default_target_on_one_thread_equals_scalar(scalar):
    assert run({"VORKA_KERNEL_THREADS": "1"}) == scalar

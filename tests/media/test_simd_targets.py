"""The SIMD kernels of the colour conversions and the PNG writer give the same bytes on every
target this processor runs: the same script runs in a child pinned to each target
(VORKA_SIMD_TARGET) and its output is compared with the scalar one. The images take every
colour, and random and smooth pixels in shapes whose widths leave every remainder of a vector."""
from _vorka_binding_test import simd_targets

SCRIPT = r"""
import hashlib, random
from _vorka_binding_test import simd_targets
from vorka._media import image

print("target", simd_targets()[0])
Image, F = image.Image, image.PixelFormat
rng = random.Random(11)
colours = bytearray(3 << 24)
colours[0::3] = b"".join(bytes([b]) * (1 << 16) for b in range(256))
colours[1::3] = b"".join(bytes([b]) * 256 for b in range(256)) * 256
colours[2::3] = bytes(range(256)) * (1 << 16)
images = [("every colour", Image.from_raw(bytes(colours), 4096, 4096, F.Rgb))]
for w, h in [(1, 1), (7, 3), (63, 5), (65, 9), (1000, 3)]:
    images.append((f"random {w}x{h}", Image.from_raw(rng.randbytes(w * h * 3), w, h, F.Rgb)))
for name, im in images:
    for op in ("to_gray", "to_hsv", "to_lab"):
        print(name, op, hashlib.sha256(getattr(im, op)().data).hexdigest())
for fmt, bpp in ((F.Gray, 1), (F.Rgb, 3), (F.Rgba, 4)):
    for w, h in [(1, 1), (2, 3), (31, 7), (129, 9), (300, 40)]:
        noise = rng.randbytes(w * h * bpp)
        smooth = bytes((x * 3 + y * 5 + rng.randrange(3)) % 256 for y in range(h) for x in range(w * bpp))
        for kind, raw in (("noise", noise), ("smooth", smooth)):
            png = Image.from_raw(raw, w, h, fmt).encode("png")
            print("png", bpp, w, h, kind, hashlib.sha256(png).hexdigest())
"""


def test_every_target_gives_the_scalar_bytes(run_kernel_threads):
    scalar = run_kernel_threads(SCRIPT, None, "SCALAR")
    assert scalar[0] == "target SCALAR" and len(scalar) == 1 + 6 * 3 + 3 * 5 * 2
    targets = [t for t in dict.fromkeys(simd_targets()[1:]) if t != "SCALAR"]
    assert targets  # this machine runs at least one SIMD target
    for target in targets:
        assert run_kernel_threads(SCRIPT, None, target) == [f"target {target}"] + scalar[1:], target

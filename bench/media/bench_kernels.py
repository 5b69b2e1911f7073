"""Image kernels split over the kernel threads: vorka's _media on all its kernel threads and on one,
against Pillow and OpenCV on one thread (whichever are installed), in one run on the same pixels.

At 640x480 and 4000x3000 RGB: to_gray, to_hsv, to_lab, flip_horizontal, flip_vertical, rotate90
(clockwise), resize bicubic (640x480 up by 2, 4000x3000 down by 2) and bilinear (to a quarter),
and PNG encoding of a smooth image with a little noise (gradients, as in photographs; each
library at its default compression); on the gray image of the same size: median 5x5 and canny.
The peers' resampling filters weigh pixels their own way: the figures compare the time of the
same amount of output. Best of 5 each. The one-thread column comes from a child process started
with VORKA_KERNEL_THREADS=1. Prints the times and peer time / vorka time (above 1: vorka is faster).
    PYTHONPATH=build/python python bench/media/bench_kernels.py
"""
import io
import json
import os
import subprocess
import sys
import time

# numpy only makes the pixels here: its BLAS threads would otherwise busy-wait on the cores the
# kernels are timed on.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy  # noqa: E402

from vorka import _media

Image, F = _media.image.Image, _media.image.PixelFormat
REPEAT = 5
SIZES = ((640, 480), (4000, 3000))

try:
    from PIL import Image as Pil
    from PIL import ImageFilter
except ImportError:
    Pil = None
try:
    import cv2
except ImportError:
    cv2 = None


def best(fn):
    t = float("inf")
    for _ in range(REPEAT):
        start = time.perf_counter()
        fn()
        t = min(t, time.perf_counter() - start)
    return t


def cases(w, h):
    """name -> (vorka call, Pillow call or None, OpenCV call or None) on the same pixels."""
    a = numpy.random.default_rng(0).integers(0, 256, size=(h, w, 3), dtype=numpy.uint8)
    im = Image.from_raw(a.tobytes(), w, h, F.Rgb)
    pil = Pil.fromarray(a) if Pil else None
    bgr = a[:, :, ::-1].copy()
    g = numpy.ascontiguousarray(a[:, :, 1])
    gray = Image.from_raw(g.tobytes(), w, h, F.Gray)
    pil_gray = Pil.fromarray(g) if Pil else None
    cubic = (w * 2, h * 2) if w < 1000 else (w // 2, h // 2)
    quarter = (w // 4, h // 4)
    yy, xx = numpy.mgrid[0:h, 0:w]
    smooth = numpy.stack([xx * 255 // w, yy * 255 // h, (xx + yy) % 256], -1)
    smooth = (smooth + numpy.random.default_rng(1).integers(0, 8, size=smooth.shape)).astype(numpy.uint8)
    smooth_im = Image.from_raw(smooth.tobytes(), w, h, F.Rgb)
    smooth_pil = Pil.fromarray(smooth) if Pil else None
    smooth_bgr = smooth[:, :, ::-1].copy()
    return {
        "to_gray": (im.to_gray, pil and (lambda: pil.convert("L")),
                    cv2 and (lambda: cv2.cvtColor(bgr, cv2.COLOR_BGR2GRAY))),
        "to_hsv": (im.to_hsv, pil and (lambda: pil.convert("HSV")),
                   cv2 and (lambda: cv2.cvtColor(bgr, cv2.COLOR_BGR2HSV))),
        "to_lab": (im.to_lab, None, cv2 and (lambda: cv2.cvtColor(bgr, cv2.COLOR_BGR2Lab))),
        "png encode": (lambda: smooth_im.encode("png"), smooth_pil and (lambda: smooth_pil.save(io.BytesIO(), "PNG")),
                       cv2 and (lambda: cv2.imencode(".png", smooth_bgr))),
        "flip_horizontal": (im.flip_horizontal, pil and (lambda: pil.transpose(Pil.Transpose.FLIP_LEFT_RIGHT)),
                            cv2 and (lambda: cv2.flip(bgr, 1))),
        "flip_vertical": (im.flip_vertical, pil and (lambda: pil.transpose(Pil.Transpose.FLIP_TOP_BOTTOM)),
                          cv2 and (lambda: cv2.flip(bgr, 0))),
        "rotate90": (im.rotate90, pil and (lambda: pil.transpose(Pil.Transpose.ROTATE_270)),
                     cv2 and (lambda: cv2.rotate(bgr, cv2.ROTATE_90_CLOCKWISE))),
        "resize bicubic": (lambda: im.resize(*cubic, "bicubic"),
                           pil and (lambda: pil.resize(cubic, Pil.Resampling.BICUBIC)),
                           cv2 and (lambda: cv2.resize(bgr, cubic, interpolation=cv2.INTER_CUBIC))),
        "resize bilinear 1/4": (lambda: im.resize(*quarter, "bilinear"),
                                pil and (lambda: pil.resize(quarter, Pil.Resampling.BILINEAR)),
                                cv2 and (lambda: cv2.resize(bgr, quarter, interpolation=cv2.INTER_LINEAR))),
        "median 5x5": (lambda: gray.median_blur(5), pil and (lambda: pil_gray.filter(ImageFilter.MedianFilter(5))),
                       cv2 and (lambda: cv2.medianBlur(g, 5))),
        "canny": (lambda: gray.canny(50.0, 150.0), None, cv2 and (lambda: cv2.Canny(g, 50, 150))),
    }


def ours_only():
    return {f"{name} {w}x{h}": best(c[0]) for w, h in SIZES for name, c in cases(w, h).items()}


def ratio(peer, ours):
    return f"{peer * 1e3:9.3f}ms {peer / ours:6.2f}x" if peer else f"{'-':>9}   {'-':>6}"


def main():
    if "--ours" in sys.argv:
        print(json.dumps(ours_only()))
        return
    env = dict(os.environ, VORKA_KERNEL_THREADS="1")
    one = json.loads(subprocess.run([sys.executable, __file__, "--ours"], env=env, capture_output=True,
                                    text=True, check=True).stdout)
    if cv2:
        cv2.setNumThreads(1)
    print(f"vorka kernel threads: {os.environ.get('VORKA_KERNEL_THREADS', os.cpu_count())}; peers on one thread;"
          " ratios: peer / vorka (all threads)")
    print(f"  {'operation':32} {'vorka':>10} {'vorka 1 thr':>12} {'Pillow':>11} {'ratio':>7} {'OpenCV':>11} {'ratio':>7}")
    for w, h in SIZES:
        for name, (ours, pil, cv) in cases(w, h).items():
            key = f"{name} {w}x{h}"
            t = best(ours)
            print(f"  {key:32} {t * 1e3:8.3f}ms {one[key] * 1e3:10.3f}ms "
                  f"{ratio(pil and best(pil), t)} {ratio(cv and best(cv), t)}")


if __name__ == "__main__":
    main()

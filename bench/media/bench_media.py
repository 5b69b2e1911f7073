"""Images, video and audio: vorka's _media against Pillow and OpenCV (one thread and its default),
numpy for the video and audio functions, all in one run on the same inputs.

A generated 4000x3000 photo-like RGB image, handed over as bytes: decode JPEG (q90) and PNG;
to_gray; resize to 1000x750 bilinear and 2000x1500 bicubic, of the RGB image and of an RGBA one
with soft alpha or opaque (Pillow only: it too resamples premultiplied colour); gaussian_blur
(3x3); median_blur(5), erode(5) on gray; canny (OpenCV only); encode JPEG 75, PNG, lossless WebP. Then to_grayscale and
frame_diff over 30 RGB frames of 1920x1080, and from_pcm + resample of 10 minutes of stereo.
Prints each time and the ratio peer / vorka (above 1: vorka is faster), and the decode's peak
resident memory against the input plus 1.1 x the pixels (in a fresh process).
    python bench/media/bench_media.py [--quick]
"""
import io
import pathlib
import resource
import subprocess
import sys
import time

import numpy

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "build" / "python"))

from vorka import _media  # noqa: E402

Image, F = _media.image.Image, _media.image.PixelFormat
QUICK = "--quick" in sys.argv

try:
    from PIL import Image as Pil
except ImportError:
    Pil = None
try:
    import cv2
except ImportError:
    cv2 = None


def best(fn, repeat=3):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def photo(w, h):
    """Smooth gradients, soft shapes and grain: compresses like a photograph."""
    rng = numpy.random.default_rng(0)
    y, x = numpy.mgrid[0:h, 0:w].astype(numpy.float32)
    r = 128 + 100 * numpy.sin(x / 310.0) * numpy.cos(y / 270.0)
    g = 128 + 90 * numpy.sin((x + y) / 420.0)
    b = 128 + 80 * numpy.cos(numpy.hypot(x - w / 2, y - h / 2) / 150.0)
    img = numpy.stack([r, g, b], -1) + rng.normal(0, 6, size=(h, w, 3)).astype(numpy.float32)
    return numpy.clip(img, 0, 255).astype(numpy.uint8)


def row(name, ours, peers):
    text = f"{name:<28} vorka {ours * 1000:8.1f} ms"
    for peer, t in peers:
        if t is not None:
            text += f" | {peer} {t * 1000:8.1f} ms ({t / ours:5.2f}x)"
    print(text, flush=True)


def images():
    w, h = (1000, 750) if QUICK else (4000, 3000)
    a = photo(w, h)
    gray_a = numpy.ascontiguousarray(a[..., 1])
    im = Image.from_raw(a.tobytes(), w, h, F.Rgb)
    gray = Image.from_raw(gray_a.tobytes(), w, h, F.Gray)
    pil = Pil.fromarray(a) if Pil else None
    pil_gray = Pil.fromarray(gray_a) if Pil else None
    jpeg = io.BytesIO()
    pil.save(jpeg, "JPEG", quality=90)
    jpeg = jpeg.getvalue()
    png = im.encode("png")
    bgr = a[..., ::-1].copy()
    print(f"image {w}x{h}: JPEG q90 {len(jpeg) / 1e6:.1f} MB, PNG {len(png) / 1e6:.1f} MB")

    def cv_one(fn):
        if cv2 is None:
            return None, None
        cv2.setNumThreads(1)
        one = best(fn)
        cv2.setNumThreads(-1)
        return one, best(fn)

    def case(name, ours, pil_fn, cv_fn):
        t = best(ours)
        peers = [("Pillow", best(pil_fn) if pil_fn and Pil else None)]
        one, default = cv_one(cv_fn) if cv_fn else (None, None)
        peers += [("cv2 1t", one), ("cv2", default)]
        row(name, t, peers)

    jpeg_np = numpy.frombuffer(jpeg, numpy.uint8)
    png_np = numpy.frombuffer(png, numpy.uint8)
    case("decode JPEG", lambda: Image.decode(jpeg), lambda: Pil.open(io.BytesIO(jpeg)).load(),
         lambda: cv2.imdecode(jpeg_np, cv2.IMREAD_COLOR))
    case("decode PNG", lambda: Image.decode(png), lambda: Pil.open(io.BytesIO(png)).load(),
         lambda: cv2.imdecode(png_np, cv2.IMREAD_COLOR))
    case("to_gray", im.to_gray, lambda: pil.convert("L"), lambda: cv2.cvtColor(bgr, cv2.COLOR_BGR2GRAY))
    case("resize 1/4 bilinear", lambda: im.resize(w // 4, h // 4, "bilinear"),
         lambda: pil.resize((w // 4, h // 4), Pil.BILINEAR),
         lambda: cv2.resize(bgr, (w // 4, h // 4), interpolation=cv2.INTER_LINEAR))
    case("resize 1/2 bicubic", lambda: im.resize(w // 2, h // 2, "bicubic"),
         lambda: pil.resize((w // 2, h // 2), Pil.BICUBIC),
         lambda: cv2.resize(bgr, (w // 2, h // 2), interpolation=cv2.INTER_CUBIC))
    # RGBA: the photo under an alpha that is 0 in the corners, 255 in the middle and soft between
    # (resampled premultiplied, as Pillow does), and the same pixels fully opaque.
    y, x = numpy.mgrid[0:h, 0:w]
    alpha = numpy.clip(600 - 500 * numpy.hypot(x / w - 0.5, y / h - 0.5) * 2, 0, 255).astype(numpy.uint8)
    for label, al in (("RGBA", alpha), ("RGBA opaque", numpy.full_like(alpha, 255))):
        a4 = numpy.concatenate([a, al[..., None]], -1)
        im4, pil4 = Image.from_raw(a4.tobytes(), w, h, F.Rgba), Pil.fromarray(a4, "RGBA") if Pil else None
        case(f"resize 1/4 bilinear ({label})", lambda: im4.resize(w // 4, h // 4, "bilinear"),
             lambda: pil4.resize((w // 4, h // 4), Pil.BILINEAR), None)
        case(f"resize 1/2 bicubic ({label})", lambda: im4.resize(w // 2, h // 2, "bicubic"),
             lambda: pil4.resize((w // 2, h // 2), Pil.BICUBIC), None)
    del y, x, alpha, a4, im4, pil4
    from PIL import ImageFilter
    blur3 = ImageFilter.Kernel((3, 3), [1, 2, 1, 2, 4, 2, 1, 2, 1], 16)
    case("gaussian_blur (gray)", gray.gaussian_blur, lambda: pil_gray.filter(blur3),
         lambda: cv2.GaussianBlur(gray_a, (3, 3), 0))
    case("median_blur(5) (gray)", lambda: gray.median_blur(5), lambda: pil_gray.filter(ImageFilter.MedianFilter(5)),
         lambda: cv2.medianBlur(gray_a, 5))
    case("erode(5) (gray)", lambda: gray.erode(5), lambda: pil_gray.filter(ImageFilter.MinFilter(5)),
         lambda: cv2.erode(gray_a, numpy.ones((5, 5), numpy.uint8)))
    case("canny (gray)", lambda: gray.canny(50.0, 150.0), None, lambda: cv2.Canny(gray_a, 50, 150))

    def pil_save(fmt, **kw):
        def run():
            out = io.BytesIO()
            pil.save(out, fmt, **kw)
        return run
    case("encode JPEG 75", lambda: im.encode("jpeg"), pil_save("JPEG", quality=75),
         lambda: cv2.imencode(".jpg", bgr, [cv2.IMWRITE_JPEG_QUALITY, 75]))
    case("encode PNG", lambda: im.encode("png"), pil_save("PNG"), lambda: cv2.imencode(".png", bgr))
    if not QUICK:
        small = Image.from_raw(a[:1500, :2000].tobytes(), 2000, 1500, F.Rgb)
        small_pil = Pil.fromarray(a[:1500, :2000])

        def pil_webp():
            out = io.BytesIO()
            small_pil.save(out, "WEBP", lossless=True)
        case("encode WebP lossless 2000x1500", lambda: small.encode("webp"), pil_webp, None)
    else:
        case("encode WebP lossless", lambda: im.encode("webp"), pil_save("WEBP", lossless=True), None)
    return jpeg, png, w * h * 3


def decode_memory(jpeg, png, pixels):
    for name, data in (("JPEG", jpeg), ("PNG", png)):
        path = ROOT / "build" / f"bench_media_input.{name.lower()}"
        path.write_bytes(data)
        code = (f"import resource,sys;sys.path.insert(0,{str(ROOT / 'build' / 'python')!r});"
                "from vorka import _media;"
                f"d=open({str(path)!r},'rb').read();"
                "v=lambda k:int([l for l in open('/proc/self/status') if l.startswith(k)][0].split()[1]);"
                "open('/proc/self/clear_refs','w').write('5');"  # the peak starts again from here
                "b=v('VmRSS');"
                "im=_media.image.Image.decode(d);"
                "print(v('VmHWM')-b)")
        grown = int(subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout)
        path.unlink()
        print(f"decode {name}: peak RSS over the resident input {grown / 1024:.0f} MiB; goal at most "
              f"{1.1 * pixels / 2**20:.0f} MiB (1.1 x pixels, the input being resident already)")


def video_and_audio():
    n, w, h = (6, 640, 360) if QUICK else (30, 1920, 1080)
    rng = numpy.random.default_rng(1)
    frames = rng.integers(0, 256, size=(n, h, w, 3), dtype=numpy.uint8)
    data = frames.tobytes()
    wts = numpy.array([0.299, 0.587, 0.114])

    def np_gray():
        f = frames.astype(numpy.float64)
        return numpy.minimum((f[..., 0] * 0.299 + f[..., 1] * 0.587) + f[..., 2] * 0.114, 255).astype(numpy.uint8)

    def np_diff():
        d = numpy.abs(frames[1:].astype(numpy.int16) - frames[:-1].astype(numpy.int16)).sum(-1, dtype=numpy.int16)
        return (d // 3).astype(numpy.uint8)
    del wts
    row(f"video to_grayscale {n}x{w}x{h}", best(lambda: _media.video.to_grayscale(data, w, h)),
        [("numpy", best(np_gray))])
    row("video frame_diff", best(lambda: _media.video.frame_diff(data, w, h)), [("numpy", best(np_diff))])

    seconds = 60 if QUICK else 600
    pcm = rng.integers(-32768, 32768, size=seconds * 44100 * 2, dtype=numpy.int16).tobytes()
    A = _media.audio

    def ours():
        A.AudioTrack.from_pcm(pcm, 44100, 2, A.SampleFormat.I16).resample(48000)

    def np_audio():
        x = (numpy.frombuffer(pcm, "<i2").astype(numpy.float32) / numpy.float32(32768)).reshape(-1, 2)
        frames_n = x.shape[0]
        ratio = 48000 / 44100
        m = numpy.arange(int(frames_n * ratio))
        t = m / ratio
        u = t.astype(numpy.int64)
        frac = (t - u).astype(numpy.float32)[:, None]
        s0 = x[numpy.minimum(u, frames_n - 1)]
        s1 = numpy.where((u + 1 < frames_n)[:, None], x[numpy.minimum(u + 1, frames_n - 1)], s0)
        return (s1 - s0) * frac + s0
    row(f"from_pcm + resample {seconds // 60} min", best(ours, 2), [("numpy", best(np_audio, 2))])


if __name__ == "__main__":
    jpeg, png, pixels = images()
    decode_memory(jpeg, png, pixels)
    video_and_audio()
    print("ru_maxrss of this run:", resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024, "MiB")

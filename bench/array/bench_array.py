"""vorka._array against numpy, in one process.

1. element-wise on 1e7 elements: a + b (equal shapes), a + row (a [1000] row), add_scalar,
   sqrt, clip, exp, log.
2. reductions: 1e7 sum, mean, std, min, max, argmax; 1e6 median, percentile; 2000 x 2000
   sum_axis(0), sum_axis(1). Our sums are sequential (one addition after another, for fixed
   bits), numpy's are pairwise; the sum is also compared with a bare C loop of the same kind.
3. dot 1000 x 1000: normal values (our exact kernel) and integer values (OpenBLAS, serial).
4. 3-element calls: build from a list, a + b, sum(), tolist(), reshape, a[(1,)] (ns per call).
5. 1e6 draws of rand, randint, normal: numpy's Generator (PCG64) and legacy RandomState.
6. peak RSS of a + b on 1e7 in a fresh process (inputs plus one result: 240 MB).

Prints each time (best of REPEAT runs) and numpy's time divided by ours (goal: see each line).
numpy's OpenBLAS is held to one thread; vorka uses its kernel threads unless VORKA_KERNEL_THREADS=1
is set (bench_kernels.py prints both side by side).
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # before numpy loads its OpenBLAS

import ctypes  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

import vorka  # noqa: E402

A = vorka._array
REPEAT = 5


def best(fn, repeat=REPEAT):
    t = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        t = min(t, time.perf_counter() - start)
    return t


def per_call(fn, n=200_000):
    def loop():
        for _ in range(n):
            fn()
    return best(loop) / n


def line(name, ours, peer, unit="ms", scale=1e3, goal=""):
    print(f"  {name:34} vorka {ours * scale:10.3f} {unit}  numpy {peer * scale:10.3f} {unit}"
          f"  ratio {peer / ours:5.2f}x  {goal}")


def bare_c_sum():
    """A plain sequential C loop over doubles, for the latency-bound sums."""
    src = "double seq_sum(const double* x, long n) { double s = 0.0; for (long i = 0; i < n; ++i) s += x[i]; return s; }"
    d = tempfile.mkdtemp()
    c, so = os.path.join(d, "s.c"), os.path.join(d, "s.so")
    with open(c, "w") as f:
        f.write(src)
    subprocess.run(["cc", "-O2", "-ffp-contract=off", "-shared", "-fPIC", c, "-o", so], check=True)
    lib = ctypes.CDLL(so)
    lib.seq_sum.restype = ctypes.c_double
    lib.seq_sum.argtypes = [ctypes.c_void_p, ctypes.c_long]
    return lib.seq_sum


def rss_child():
    n = 10_000_000
    kind = sys.argv[2]
    if kind == "vorka":
        a = A.RandomState(1).rand([n])
        b = A.RandomState(2).rand([n])
        c = a + b
    else:
        a = np.random.default_rng(1).random(n)
        b = np.random.default_rng(2).random(n)
        c = a + b
    del c
    # VmHWM, not ru_maxrss: the latter survives exec and would report the parent's peak.
    with open("/proc/self/status") as f:
        print(next(int(ln.split()[1]) for ln in f if ln.startswith("VmHWM:")))


def main():
    n = 10_000_000
    print("1. element-wise, 1e7 elements (goal >= 0.8x)")
    ra = A.RandomState(1).normal(size=[n])
    rb = A.RandomState(2).normal(size=[n])
    na, nb = np.array(ra.tolist()), np.array(rb.tolist())
    pos = ra.abs()
    npos = np.abs(na)
    row = A.RandomState(3).normal(size=[1000])
    nrow = np.array(row.tolist())
    ra2 = ra.reshape([10_000, 1000])
    na2 = na.reshape(10_000, 1000)
    line("a + b", best(lambda: ra + rb), best(lambda: na + nb))
    line("a * b", best(lambda: ra * rb), best(lambda: na * nb))
    line("a + row [1000]", best(lambda: ra2 + row), best(lambda: na2 + nrow))
    line("add_scalar", best(lambda: ra.add_scalar(2.5)), best(lambda: na + 2.5))
    line("sqrt", best(lambda: pos.sqrt()), best(lambda: np.sqrt(npos)))
    line("clip", best(lambda: ra.clip(-1.0, 1.0)), best(lambda: np.clip(na, -1.0, 1.0)))
    line("exp", best(lambda: ra.exp()), best(lambda: np.exp(na)), goal="(one thread: glibc exp)")
    line("log", best(lambda: pos.log()), best(lambda: np.log(npos)), goal="(one thread: glibc log)")

    print("2. reductions")
    csum = bare_c_sum()
    ptr = na.ctypes.data
    t_c = best(lambda: csum(ptr, n))
    t_sum = best(lambda: ra.sum())
    line("sum 1e7", t_sum, best(lambda: na.sum()), goal=f"(sequential; bare C loop {t_c * 1e3:.3f} ms,"
         f" ours/C {t_sum / t_c:.2f})")
    line("mean 1e7", best(lambda: ra.mean()), best(lambda: na.mean()))
    line("std 1e7", best(lambda: ra.std()), best(lambda: na.std(ddof=1)), goal="(goal >= 1x)")
    line("min 1e7", best(lambda: ra.min()), best(lambda: na.min()), goal="(goal >= 0.8x)")
    line("max 1e7", best(lambda: ra.max()), best(lambda: na.max()), goal="(goal >= 0.8x)")
    line("argmax 1e7", best(lambda: ra.argmax()), best(lambda: na.argmax()), goal="(goal >= 0.8x)")
    m = 1_000_000
    rm = A.RandomState(4).normal(size=[m])
    nm = np.array(rm.tolist())
    line("median 1e6", best(lambda: rm.median()), best(lambda: np.median(nm)), goal="(goal >= 0.8x)")
    line("percentile(90) 1e6", best(lambda: rm.percentile(90.0)), best(lambda: np.percentile(nm, 90.0)),
         goal="(goal >= 0.8x)")
    sq = A.RandomState(5).normal(size=[2000, 2000])
    nsq = np.array(sq.tolist()).reshape(2000, 2000)
    line("sum_axis(0) 2000x2000", best(lambda: sq.sum_axis(0)), best(lambda: nsq.sum(axis=0)), goal="(goal >= 0.8x)")
    line("sum_axis(1) 2000x2000", best(lambda: sq.sum_axis(1)), best(lambda: nsq.sum(axis=1)), goal="(goal >= 0.8x)")

    print("3. dot 1000 x 1000")
    d1 = A.RandomState(6).normal(size=[1000, 1000])
    d2 = A.RandomState(7).normal(size=[1000, 1000])
    nd1, nd2 = np.array(d1.tolist()).reshape(1000, 1000), np.array(d2.tolist()).reshape(1000, 1000)
    line("dot normal (exact kernel)", best(lambda: d1.dot(d2), 3), best(lambda: nd1 @ nd2, 3),
         goal="(goal >= 0.5x on one thread)")
    i1 = A.RandomState(8).randint(-100, 100, size=[1000, 1000])
    i2 = A.RandomState(9).randint(-100, 100, size=[1000, 1000])
    ni1, ni2 = np.array(i1.tolist()).reshape(1000, 1000), np.array(i2.tolist()).reshape(1000, 1000)
    line("dot integer-valued (OpenBLAS)", best(lambda: i1.dot(i2), 3), best(lambda: ni1 @ ni2, 3),
         goal="(goal >= 0.8x)")

    print("4. three elements (ns per call; goal >= 2x, element access >= 1x)")
    data = [1.0, 2.0, 3.0]
    sa, sb = A.array(data), A.array(data)
    pa, pb = np.array(data), np.array(data)
    line("build from a list", per_call(lambda: A.array(data)), per_call(lambda: np.array(data)), "ns", 1e9)
    line("a + b", per_call(lambda: sa + sb), per_call(lambda: pa + pb), "ns", 1e9)
    line("sum()", per_call(lambda: sa.sum()), per_call(lambda: pa.sum()), "ns", 1e9)
    line("tolist()", per_call(lambda: sa.tolist()), per_call(lambda: pa.tolist()), "ns", 1e9)
    line("reshape", per_call(lambda: sa.reshape([3, 1])), per_call(lambda: pa.reshape([3, 1])), "ns", 1e9)
    line("a[(1,)]", per_call(lambda: sa[(1,)]), per_call(lambda: pa[(1,)]), "ns", 1e9)

    print("5. 1e6 draws")
    gen, leg = np.random.Generator(np.random.PCG64(1)), np.random.RandomState(1)
    rs = A.RandomState(1)
    for name, ours, g, l in [
        ("rand", lambda: rs.rand([m]), lambda: gen.random(m), lambda: leg.random_sample(m)),
        ("randint", lambda: rs.randint(0, 1000, size=[m]), lambda: gen.integers(0, 1000, m),
         lambda: leg.randint(0, 1000, m)),
        ("normal", lambda: rs.normal(size=[m]), lambda: gen.normal(size=m), lambda: leg.normal(size=m)),
    ]:
        t = best(ours)
        line(f"{name} vs Generator", t, best(g))
        line(f"{name} vs legacy RandomState", t, best(l))

    print("6. peak RSS of a + b on 1e7, fresh process (inputs plus one result = 240 MB)")
    for kind in ("vorka", "numpy"):
        out = subprocess.run([sys.executable, __file__, "--rss", kind], capture_output=True, text=True, check=True)
        print(f"  {kind:10} {int(out.stdout) / 1024:8.1f} MB")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--rss":
        rss_child()
    else:
        main()

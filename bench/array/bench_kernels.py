"""Array kernels: vorka._array on all its kernel threads and on one, against numpy on one thread,
in one run on the same inputs.

At 1e5 and 1e7 elements: a + b, a - b, a * b, a / b (equal shapes), a + row (broadcast of a
1000-element row), add_scalar, mul_scalar, abs, sqrt, clip, exp, log, sum_axis(0) and
sum_axis(1) of [n / 1000, 1000]. At 500 x 500 and 2000 x 2000: dot (normal values: our kernel)
and cov, also against numpy on its default threads (its own child process, since OpenBLAS fixes
its threads as it loads). Best of 5 each. The one-thread column comes from a child process
started with VORKA_KERNEL_THREADS=1, so the same script measures the pool's gain and its cost on
one core. Prints the times and the peer's time divided by ours (above 1: vorka is faster).
    PYTHONPATH=build/python python bench/array/bench_kernels.py
"""
import json
import os
import sys

if "--numpy-threads" not in sys.argv:
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # before numpy loads its OpenBLAS

import subprocess  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
from threadpoolctl import threadpool_limits  # noqa: E402

from vorka import _array as A  # noqa: E402

REPEAT = 5
SIZES = (100_000, 10_000_000)
ROW = 1000
MATRICES = (500, 2000)


def best(fn):
    t = float("inf")
    for _ in range(REPEAT):
        start = time.perf_counter()
        fn()
        t = min(t, time.perf_counter() - start)
    return t


def cases(n):
    """name -> (vorka call, numpy call) on the same values."""
    va = A.RandomState(1).rand([n]).add_scalar(0.5)
    vb = A.RandomState(2).rand([n]).add_scalar(0.5)
    vm = A.RandomState(1).rand([n // ROW, ROW]).add_scalar(0.5)
    vr = A.RandomState(2).rand([ROW])
    na, nb = np.array(va.tolist()), np.array(vb.tolist())
    nm, nr = np.array(vm.tolist()).reshape(n // ROW, ROW), np.array(vr.tolist())
    return {
        "a + b": (lambda: va + vb, lambda: na + nb),
        "a - b": (lambda: va - vb, lambda: na - nb),
        "a * b": (lambda: va * vb, lambda: na * nb),
        "a / b": (lambda: va / vb, lambda: na / nb),
        "a + row": (lambda: vm + vr, lambda: nm + nr),
        "add_scalar": (lambda: va.add_scalar(1.5), lambda: na + 1.5),
        "mul_scalar": (lambda: va.mul_scalar(1.5), lambda: na * 1.5),
        "abs": (lambda: va.abs(), lambda: np.abs(na)),
        "sqrt": (lambda: va.sqrt(), lambda: np.sqrt(na)),
        "clip": (lambda: va.clip(0.7, 1.2), lambda: np.clip(na, 0.7, 1.2)),
        "exp": (lambda: va.exp(), lambda: np.exp(na)),
        "log": (lambda: va.log(), lambda: np.log(na)),
        "sum_axis(0)": (lambda: vm.sum_axis(0), lambda: nm.sum(axis=0)),
        "sum_axis(1)": (lambda: vm.sum_axis(1), lambda: nm.sum(axis=1)),
    }


def matrix_cases(n):
    va, vb = A.RandomState(1).rand([n, n]), A.RandomState(2).rand([n, n])
    na, nb = np.array(va.tolist()).reshape(n, n), np.array(vb.tolist()).reshape(n, n)
    return {
        "dot": (lambda: va.dot(vb), lambda: na @ nb),
        "cov": (lambda: va.cov(), lambda: np.cov(na)),
    }


def all_cases():
    """key -> (vorka call, numpy call)"""
    out = {f"{name} {n:.0e}": pair for n in SIZES for name, pair in cases(n).items()}
    out.update({f"{name} {n}^2": pair for n in MATRICES for name, pair in matrix_cases(n).items()})
    return out


def child(flag, env):
    return json.loads(subprocess.run([sys.executable, __file__, flag], env=env, capture_output=True, text=True,
                                     check=True).stdout)


def ours_only():
    return {key: best(ours) for key, (ours, _) in all_cases().items()}


def numpy_matrices():
    return {f"{name} {n}^2": best(peer) for n in MATRICES for name, (_, peer) in matrix_cases(n).items()}


def main():
    if "--ours" in sys.argv:
        print(json.dumps(ours_only()))
        return
    if "--numpy-threads" in sys.argv:
        print(json.dumps(numpy_matrices()))
        return
    one = child("--ours", dict(os.environ, VORKA_KERNEL_THREADS="1"))
    env = dict(os.environ)
    env.pop("OPENBLAS_NUM_THREADS", None)
    numpy_all = child("--numpy-threads", env)
    print(f"vorka kernel threads: {os.environ.get('VORKA_KERNEL_THREADS', os.cpu_count())}; numpy on one thread"
          " (and on its default threads for dot and cov)")
    print(f"  {'operation':20} {'vorka':>10} {'vorka 1 thr':>12} {'numpy 1 thr':>12}  ratio  ratio(1 thr)"
          f" {'numpy all':>11}  ratio(all)")
    with threadpool_limits(1):
        for key, (ours, peer) in all_cases().items():
            t, t1, tp = best(ours), one[key], best(peer)
            line = f"  {key:20} {t * 1e3:8.3f}ms {t1 * 1e3:10.3f}ms {tp * 1e3:10.3f}ms  {tp / t:5.2f}x  {tp / t1:5.2f}x"
            if key in numpy_all:
                line += f"    {numpy_all[key] * 1e3:8.3f}ms  {numpy_all[key] / t:5.2f}x"
            print(line)


if __name__ == "__main__":
    main()

"""Task queue side by side with Celery's Redis result backend, on the same test Redis.

The native side runs through build/queue/queue_bench_driver (the result backend has no Python
path in this build); Celery's backend runs in this process with redis-py and hiredis. Prints
each figure and the ratio ours / Celery's. Needs the Redis of scripts/services.sh.
"""
import os
import pathlib
import statistics
import subprocess
import sys
import threading
import time
import uuid

PORT = int(os.environ.get("VORKA_REDIS_PORT", "56379"))
ROOT = pathlib.Path(__file__).resolve().parents[2]
DRIVER = ROOT / "build" / "queue" / "queue_bench_driver"
N = int(os.environ.get("BENCH_QUEUE_N", "100000"))


def driver(*args):
    out = subprocess.run([str(DRIVER), str(PORT), *map(str, args)], check=True, capture_output=True, text=True).stdout
    return {k: float(v) for k, v in (p.split("=") for p in out.split())}


def celery_app():
    from celery import Celery
    app = Celery("bench", broker="memory://", backend=f"redis://127.0.0.1:{PORT}/0")
    app.conf.result_expires = None
    return app


def celery_store(backend, n, threads):
    ids = [str(uuid.uuid4()) for _ in range(n)]
    chunks = [ids[i::threads] for i in range(threads)]
    start = time.perf_counter()
    workers = [threading.Thread(target=lambda c=c: [backend.store_result(i, None, "PENDING") for i in c]) for c in chunks]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    elapsed = time.perf_counter() - start
    backend.client.delete(*[backend.get_key_for_task(i) for i in ids])
    return n / elapsed


def finished_ids(backend, n):
    ids = [str(uuid.uuid4()) for _ in range(n)]
    for i in ids:
        backend.store_result(i, {"value": 42, "items": [1, 2, 3]}, "SUCCESS")
    return ids


def celery_read(backend, n):
    ids = finished_ids(backend, n)
    start = time.perf_counter()
    for i in ids:
        backend.get_task_meta(i, cache=False)
    elapsed = time.perf_counter() - start
    backend.client.delete(*[backend.get_key_for_task(i) for i in ids])
    return n / elapsed


def celery_wait(app, n):
    ids = finished_ids(app.backend, n)
    start = time.perf_counter()
    for i in ids:
        app.AsyncResult(i).get(timeout=60)
    elapsed = time.perf_counter() - start
    app.backend.client.delete(*[app.backend.get_key_for_task(i) for i in ids])
    return n / elapsed


def best_of(fn, rounds=5):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def python_side():
    import vorka._lumbra as L
    from celery import Celery, group
    capp = Celery("bench", broker="memory://")

    @capp.task
    def ctask(i, x=None):
        return i

    ours_task = L.create_task("t")
    sigs = [ours_task.s(i, x=i) for i in range(10_000)]
    csigs = [ctask.s(i, x=i) for i in range(10_000)]
    return {
        "s": (best_of(lambda: [ours_task.s(i, x=i) for i in range(N)], 3),
              best_of(lambda: [ctask.s(i, x=i) for i in range(N)], 3)),
        "group_built": (best_of(lambda: L.Group([ours_task.s(i, x=i) for i in range(10_000)])),
                        best_of(lambda: group([ctask.s(i, x=i) for i in range(10_000)]))),
        "group_only": (best_of(lambda: L.Group(sigs)), best_of(lambda: group(csigs))),
    }


def line(name, ours, celery, unit="ops/s", higher_is_better=True):
    ratio = ours / celery if higher_is_better else celery / ours
    print(f"{name:<44} ours {ours:>10.0f} {unit}   celery {celery:>10.0f} {unit}   x{ratio:.2f}")


def main():
    if not DRIVER.exists():
        sys.exit(f"bench_queue: {DRIVER} missing (make build)")
    app = celery_app()
    print(f"task queue vs Celery's Redis result backend, Redis on 127.0.0.1:{PORT}, n={N}")
    ours = driver("store", N, 64)["ops_per_sec"]
    line("1. store states (ours 64 in flight; celery 1 thread)", ours, celery_store(app.backend, N // 4, 1))
    line("   store states (celery 16 threads)", ours, celery_store(app.backend, N // 4, 16))
    ours = driver("read", N, 64)["ops_per_sec"]
    line("2. read ten-field records", ours, celery_read(app.backend, N // 4))
    ours = driver("wait", N // 10, 64)["ops_per_sec"]
    line("3. wait on finished tasks", ours, celery_wait(app, N // 20))
    for waiters in (1000, 10_000):
        lag = driver("lag", waiters, waiters)
        print(f"4. {waiters} tasks finished over 1 s: lag p50 {lag['p50_ms']:.1f} ms, p99 {lag['p99_ms']:.1f} ms, "
              f"{lag['commands_per_wait']:.1f} GETs per wait (100 ms poll)")
    py = python_side()
    line(f"5. {N} t.s(i, x=i)", N / py["s"][0], N / py["s"][1], "sig/s")
    line("   Group of 10k signatures made in the call", 1 / py["group_built"][0], 1 / py["group_built"][1], "grp/s")
    # Celery's group keeps the caller's list as it is; ours checks and takes each signature.
    line("   Group() of 10k ready signatures alone", 1 / py["group_only"][0], 1 / py["group_only"][1], "grp/s")


if __name__ == "__main__":
    main()

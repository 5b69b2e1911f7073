"""discover_files against os.walk + fnmatch and Path.rglob, in one process run.

    PYTHONPATH=build/python .venv/bin/python bench/qc/bench_discovery.py [--dirs 2000] [--files 25]

Builds dirs directories (four levels, spread evenly) of files each, 10% named test_*.py, in a
temporary directory; every tool walks it once untimed (warm cache), then the best of --repeat
runs is kept. Run under `taskset -c 0,1` and `taskset -c 0-7` for the 2- and 8-core figures:
the walker reads listings ahead on as many threads as the process may use.
"""

import argparse
import fnmatch
import os
import pathlib
import shutil
import tempfile
import time

from vorka import _farsk


def build(root, dirs, files):
    made = []
    for d in range(dirs):
        path = os.path.join(root, f"a{d % 10}", f"b{d % 50}", f"c{d % 200}", f"d{d}")
        os.makedirs(path)
        made.append(path)
        for i in range(files):
            name = f"test_{i}.py" if i < max(1, files // 10) else f"mod_{i}.py"
            open(os.path.join(path, name), "w").close()


def with_os_walk(root):
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if "__pycache__" not in d and ".git" not in d]
        out.extend(os.path.join(dirpath, n) for n in filenames
                   if fnmatch.fnmatch(n, "test_*.py") or fnmatch.fnmatch(n, "bench_*.py"))
    return out


def with_rglob(root):
    return [str(p) for p in pathlib.Path(root).rglob("test_*.py")]


def with_vorka(root):
    return _farsk.discover_files(_farsk.DiscoveryConfig(root))


def best(fn, root, repeat):
    fn(root)
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        n = len(fn(root))
        times.append(time.perf_counter() - t)
    return min(times), n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dirs", type=int, default=2000)
    ap.add_argument("--files", type=int, default=25)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    root = tempfile.mkdtemp()
    try:
        build(root, args.dirs, args.files)
        cpus = len(os.sched_getaffinity(0))
        print(f"{args.dirs} directories x {args.files} files, {cpus} cpus available")
        ours, n1 = best(with_vorka, root, args.repeat)
        walk, n2 = best(with_os_walk, root, args.repeat)
        rglob, n3 = best(with_rglob, root, args.repeat)
        assert n1 == n2 == n3, (n1, n2, n3)
        print(f"discover_files      {ours * 1e3:8.1f} ms  ({n1} files)")
        print(f"os.walk + fnmatch   {walk * 1e3:8.1f} ms  ratio {walk / ours:5.2f}x")
        print(f"Path.rglob          {rglob * 1e3:8.1f} ms  ratio {rglob / ours:5.2f}x")
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()

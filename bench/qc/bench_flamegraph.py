"""generate_flamegraph on 100,000 folded lines of depth 20 (the goal: under 1 s), in one run.

    PYTHONPATH=build/python .venv/bin/python bench/qc/bench_flamegraph.py [--lines 100000] [--depth 20]

The stacks are drawn from 401 functions: the first levels share prefixes, below level 5 nearly
every line is its own stack, so several hundred thousand frames are wide enough to draw (a hard
case, not a typical profile); counts between 1 and 1000. The time covers parsing, merging,
layout, the SVG and the file write; the best of --repeat runs is kept.
"""

import argparse
import os
import random
import tempfile
import time

from vorka import _farsk


def folded_lines(count, depth, seed=7):
    rng = random.Random(seed)
    names = [f"module{m}.function_{n}" for m in range(20) for n in range(20)]
    lines = []
    for _ in range(count):
        stack = ["main"]
        node = 0
        for level in range(1, depth):
            # A narrow fan-out near the root and a wide one further down.
            node = (node * 7 + rng.randrange(2 if level < 5 else 12)) % len(names)
            stack.append(names[node])
        lines.append(";".join(stack) + f" {rng.randint(1, 1000)}")
    return lines


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lines", type=int, default=100_000)
    ap.add_argument("--depth", type=int, default=20)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    lines = folded_lines(args.lines, args.depth)
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "graph.svg")
        times = []
        for _ in range(args.repeat):
            t = time.perf_counter()
            _farsk.generate_flamegraph(lines, "benchmark", out)
            times.append(time.perf_counter() - t)
        size = os.path.getsize(out)
    best = min(times)
    print(f"generate_flamegraph: {args.lines} lines, depth {args.depth}: {best:.3f} s "
          f"(SVG {size / 1e6:.1f} MB; goal under 1 s: {'met' if best < 1 else 'missed'})")


if __name__ == "__main__":
    main()

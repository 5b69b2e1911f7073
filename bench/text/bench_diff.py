"""vorka._text.diff against difflib and diff-match-patch.

1. Lines, 1% of them changed at scattered places, at 1,000 / 5,000 / 20,000 / 100,000 lines, and
   20,000 lines with one changed region: unified_diff against difflib.unified_diff, diff_lines
   against SequenceMatcher(None, a, b).get_opcodes().
2. Words: diff_words on 10 KB and 100 KB of text (about 2% of words changed) against difflib on
   the same tokens and against diff-match-patch's diff_main on the two texts.
3. Peak RSS of a child process that diffs the 100,000-line pair (goal: under 200 MB).

Prints each time (best of REPEAT runs) and the peer's time divided by ours (goals: >= 10x to
5,000 lines, on one region and on words; >= 3x at 20,000 scattered; >= 1x at 100,000).
"""
import difflib
import random
import re
import subprocess
import sys
import time

import diff_match_patch

import vorka

d = vorka._text.diff
REPEAT = 3


def best(fn, repeat=REPEAT):
    t = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        t = min(t, time.perf_counter() - start)
    return t


def report(title, ours, peers):
    print(title)
    print(f"  {'vorka':34} {ours * 1e3:10.2f} ms")
    for name, t in peers:
        print(f"  {name:34} {t * 1e3:10.2f} ms   ratio {t / ours:7.1f}x")


def scattered(n, seed=1):
    rng = random.Random(seed)
    old = [f"line {i} {rng.random():.6f}" for i in range(n)]
    new = list(old)
    for k in rng.sample(range(n), n // 100):
        new[k] = f"changed {k}"
    return old, new


def one_region(n):
    old = [f"line {i}" for i in range(n)]
    new = old[: n // 2] + [f"new {i}" for i in range(n // 100)] + old[n // 2 + n // 100:]
    return old, new


def lines_case(title, old, new, repeat=REPEAT):
    a, b = "\n".join(old) + "\n", "\n".join(new) + "\n"
    al, bl = a.splitlines(keepends=True), b.splitlines(keepends=True)
    ours_u = best(lambda: d.unified_diff(a, b), repeat)
    ours_l = best(lambda: d.diff_lines(a, b), repeat)
    peer_u = best(lambda: list(difflib.unified_diff(al, bl)), repeat)
    peer_l = best(lambda: difflib.SequenceMatcher(None, al, bl).get_opcodes(), repeat)
    report(f"{title}: unified_diff", ours_u, [("difflib.unified_diff", peer_u)])
    report(f"{title}: diff_lines", ours_l, [("SequenceMatcher.get_opcodes", peer_l)])


def words_case(size):
    rng = random.Random(size)
    vocab = [f"w{k}" for k in range(500)]
    old_words = []
    while sum(len(w) + 1 for w in old_words) < size:
        old_words.append(rng.choice(vocab))
    new_words = [rng.choice(vocab) if rng.random() < 0.02 else w for w in old_words]
    a, b = " ".join(old_words), " ".join(new_words)
    ta, tb = re.findall(r"\S+|\s", a), re.findall(r"\S+|\s", b)
    dmp = diff_match_patch.diff_match_patch()
    dmp.Diff_Timeout = 0
    ours = best(lambda: d.diff_words(a, b))
    peer = best(lambda: difflib.SequenceMatcher(None, ta, tb).get_opcodes(), 1)
    peer2 = best(lambda: dmp.diff_main(a, b), 1)
    report(f"diff_words, {size // 1000} KB", ours, [("difflib on the same tokens", peer), ("diff-match-patch", peer2)])


CHILD = """
import random, resource, vorka
rng = random.Random(1)
old = [f"line {i} {rng.random():.6f}" for i in range(100_000)]
new = list(old)
for k in rng.sample(range(100_000), 1_000):
    new[k] = f"changed {k}"
a, b = "\\n".join(old), "\\n".join(new)
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
vorka._text.diff.diff_lines(a, b)
vorka._text.diff.unified_diff(a, b)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024, base // 1024)
"""


if __name__ == "__main__":
    for n in (1_000, 5_000, 20_000):
        lines_case(f"{n:,} lines, 1% scattered", *scattered(n))
    lines_case("100,000 lines, 1% scattered", *scattered(100_000), repeat=1)
    lines_case("20,000 lines, one region", *one_region(20_000))
    words_case(10_000)
    words_case(100_000)
    peak, base = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, check=True).stdout.split()
    print(f"peak RSS diffing 100,000 lines: {peak} MB (before the diff: {base} MB; goal under 200 MB)")

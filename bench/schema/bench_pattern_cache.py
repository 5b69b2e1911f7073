"""Compiling list patterns from data, and what the cache of compiled patterns keeps.

Thirty distinct list patterns (allowed words, codes, names, numbers, dates, hosts; counts of up
to a few hundred), as a schema per tenant would write them: for each, the first check (which
compiles it) with vorka's validate, and pydantic's TypeAdapter built and called once (its Rust
engine compiles there). Prints each pattern's milliseconds side by side and their ratio
(ours / pydantic; goal: ours at most about 100 ms each), then the cache's bytes and patterns
after the thirty (pattern_cache_info) under the default budget and under a budget of 16 MiB,
and the process's resident memory growth.

    python bench/schema/bench_pattern_cache.py
"""
import time
from typing import Annotated

import pydantic

from vorka import schema

GREEK = "alpha|beta|gamma|delta|epsilon|zeta|eta|theta|iota|kappa"
WORDS = "|".join(f"w{c}{d}ord" for c in "abcdefghij" for d in "abcde")
CODES = "|".join(a + b for a in "ABCDEFGH" for b in "ABCDE")
ITEMS = [f"(?:{GREEK})", f"(?:{WORDS})", f"(?:{CODES})", "(?:yes|no)", r"-?\d+(?:\.\d+)?",
         "[A-Z][a-z]+(?: [A-Z][a-z]+)*", r"(?:[a-z0-9-]+\.)+[a-z]{2,}", "(?:café|naïve|résumé|日本)",
         "[0-9]{4}-[0-9]{2}-[0-9]{2}", r"(?:ab|cd){1,3}"]
PATTERNS = [rf"^{item}(?:,{item}){{0,{count}}}$" for count in (20, 120, 300) for item in ITEMS]


def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096 / 2**20


def ours(pattern):
    start = time.perf_counter()
    try:
        schema.validate("x", {"type": "string", "constraints": {"pattern": pattern}})
    except schema.ValidationError:
        pass
    return time.perf_counter() - start


def theirs(pattern):
    start = time.perf_counter()
    adapter = pydantic.TypeAdapter(Annotated[str, pydantic.StringConstraints(pattern=pattern)])
    try:
        adapter.validate_python("x")
    except pydantic.ValidationError:
        pass
    return time.perf_counter() - start


def run(budget=None):
    if budget is not None:
        schema.set_pattern_cache_limit(budget)
    before = rss_mib()
    worst = 0.0
    print(f"{'pattern':60s} {'ours ms':>9s} {'pydantic ms':>12s} {'ratio':>7s}")
    for i, pattern in enumerate(PATTERNS):
        # A suffix of its own per run: each compile is a first one.
        pattern = pattern[:-1] + f"(?:x{budget or 0}){{0}}$"
        a, b = ours(pattern), theirs(pattern)
        worst = max(worst, a)
        print(f"{pattern[:58]:60s} {a * 1e3:9.1f} {b * 1e3:12.1f} {a / b:6.1f}x")
    info = schema.pattern_cache_info()
    print(f"slowest compile {worst * 1e3:.1f} ms; cache {info['patterns']} patterns, {info['bytes'] / 2**20:.1f} MiB "
          f"of {info['max_bytes'] / 2**20:.0f} MiB; resident memory +{rss_mib() - before:.1f} MiB")


if __name__ == "__main__":
    run()
    print()
    run(16 << 20)

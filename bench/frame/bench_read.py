"""read_csv_file on the files people have, against pandas and polars, in one process.

Each case writes its own file (seeded generators, polars' writer, Floats with 5 decimals) into a
temp dir of its own, deleted when the case ends, and reads it with each library:
  1  wide: 200k rows x 60 columns: 20 Ints, 20 Floats (5 decimals), 20 Strs of ~1,000 values
     each (~100 MB); then each group of 20 alone, and the groups' read on one kernel thread
     against the default (a child process each)
  2  1e6 rows: a key of 50,000 product names, a Float, an Int; group-by count on the key, and
     the columnar read against the peers' uncompressed parquet read of the same frame
  3  1e7 rows: an Int, a distinct 9-character id, a Float (~270 MB); the columnar read, and
     sort, group-by count and an inner join on the id
  4  1e6 rows: distinct e-mails, 16-hex-digit ids (one in 500 all digits or digits around an
     'e', so the column mixes Strs with numbers), a Float, an Int; the columnar read; memory (a
     fresh process per library, as bench_engine's case 9)
  5  200k rows of ~400-byte distinct texts and an Int; an inner join on the text
  6  1e6 rows, one text column each: 10, 300, 1,000, 5,000, 100,000 values, all distinct

CASES (env, e.g. "1,6") runs only those cases; SCALE (env, default 1) multiplies every case's
rows, e.g. SCALE=0.1 for a quick run. Prints the best of REPEAT runs (env REPEAT, default 5)
and each peer's time divided by ours (above 1: we are faster). Goals: read_csv_file at least
1.5x pandas and 0.7x polars (default threads) on every file; the columnar read, joins and
group-bys at least 0.7x polars; the frame and the read's peak at most pandas'.
"""
import os
import subprocess
import sys
import tempfile

import numpy as np
import pandas as pd
import polars as pl

from bench_engine import MEMORY_PROBE, columnar_read
from bench_frame import REPEAT, best, line
from vorka import _frame as F

CASES = set(os.environ.get("CASES", "1,2,3,4,5,6").split(","))
SCALE = float(os.environ.get("SCALE", "1"))
HERE = os.path.dirname(os.path.abspath(__file__))

ALNUM = np.frombuffer(b"0123456789abcdefghijklmnopqrstuvwxyz", dtype=np.uint8)
WORDS = ("steel", "oak", "linen", "blue", "mini", "pro", "max", "café", "large", "set", "kit", "cable",
         "lamp", "chair", "desk", "mug", "Zürich", "bolt", "glass", "paper", "pack", "green", "twin")


def rows(n):
    return max(1, int(n * SCALE))


def fixed_texts(codes, width, first=None):
    """Texts of `width` characters from [0-9a-z] spelling each code (codes below 36 ** width),
    scrambled by a bijection so neighbours differ; `first`, when given, replaces the first
    character (one byte a row)."""
    space = 36 ** width
    x = (codes.astype(np.uint64) * np.uint64(2_654_435_761) + np.uint64(12_345)) % np.uint64(space)
    digits = np.empty((len(codes), width), dtype=np.uint8)
    for k in range(width - 1, -1, -1):
        digits[:, k] = ALNUM[(x % np.uint64(36)).astype(np.intp)]
        x //= np.uint64(36)
    if first is not None:
        digits[:, 0] = first
    return pl.Series(digits.view(f"S{width}").ravel()).cast(pl.String)


def vocabulary(rng, n, tag):
    """n distinct product-like names of 6 to 30 bytes."""
    words = np.array(WORDS, dtype=object)
    picks = rng.integers(0, len(words), (n, 3))
    return [f"{words[a]} {words[b]}{' ' + words[c] if i % 3 else ''} {tag}{i}" for i, (a, b, c) in enumerate(picks)]


def wide_frame(n):
    rng = np.random.default_rng(11)
    cols = {}
    for j in range(20):
        cols[f"i{j}"] = rng.integers(0, 1_000_000, n)
    for j in range(20):
        cols[f"f{j}"] = rng.uniform(0, 100, n)
    for j in range(20):
        vocab = pl.Series([f"{WORDS[(i + j) % len(WORDS)]}-{i}" for i in range(1000)])
        cols[f"s{j}"] = vocab.gather(rng.integers(0, 1000, n))
    return pl.DataFrame(cols)


def product_frame(n):
    rng = np.random.default_rng(12)
    vocab = pl.Series(vocabulary(rng, 50_000, "p"))
    return pl.DataFrame({"product": vocab.gather(rng.integers(0, 50_000, n)),
                         "price": rng.lognormal(3, 1, n), "qty": rng.integers(1, 100, n)})


def id_frame(n):
    rng = np.random.default_rng(13)
    letters = ALNUM[10 + rng.integers(0, 26, n)]
    return pl.DataFrame({"n": rng.integers(0, 10**9, n), "id": fixed_texts(rng.permutation(n), 9, letters),
                         "x": rng.standard_normal(n)})


def hex_ids(rng, n):
    """16 hex digits each; about one in 500 all digits or digits around one 'e' (Int or Float by
    the per-cell rule, so the column mixes kinds): uniform digits give one in 770 of those, and
    one row in 1,400 more is made so."""
    hexd = np.frombuffer(b"0123456789abcdef", dtype=np.uint8)
    digits = hexd[rng.integers(0, 16, (n, 16))]
    made = np.flatnonzero(rng.random(n) < 1 / 1400)
    digits[made] = hexd[rng.integers(0, 10, (len(made), 16))]
    with_e = made[::2]
    digits[with_e, 1 + rng.integers(0, 14, len(with_e))] = ord("e")
    return pl.Series(digits.view("S16").ravel()).cast(pl.String)


def contact_frame(n):
    rng = np.random.default_rng(14)
    first = np.array(["anna", "li", "jose", "émile", "kai", "olga", "sam", "ngozi", "ivan", "mia"], dtype=object)
    domains = np.array(["example.com", "mail.test", "post.example.org", "uni.example.edu"], dtype=object)
    user = fixed_texts(rng.permutation(n), 7)
    emails = pl.DataFrame({"f": first[rng.integers(0, len(first), n)], "u": user,
                           "d": domains[rng.integers(0, len(domains), n)]})
    emails = emails.select(pl.concat_str(["f", pl.lit("."), "u", pl.lit("@"), "d"]))
    return pl.DataFrame({"email": emails.to_series(), "hex": hex_ids(rng, n),
                         "score": rng.standard_normal(n), "visits": rng.integers(0, 10_000, n)})


def long_text_frame(n):
    rng = np.random.default_rng(15)
    words = np.array(WORDS + ("and,", "the", "of", '"quoted"', "with", "1.5", "to"), dtype=object)
    picks = words[rng.integers(0, len(words), (n, 78))]
    texts = [f"{i}: " + " ".join(p) for i, p in enumerate(picks)]  # distinct by its number
    return pl.DataFrame({"text": texts, "n": np.arange(n)})


def cardinality_frame(n, values):
    rng = np.random.default_rng(16)
    if values == n:
        return pl.DataFrame({"t": fixed_texts(rng.permutation(n), 10, ord("t"))})
    vocab = pl.Series(vocabulary(rng, values, "v"))
    return pl.DataFrame({"t": vocab.gather(rng.integers(0, values, n))})


def read_line(name, csv):
    line(name, best(lambda: F.read_csv_file(csv)), pandas=best(lambda: pd.read_csv(csv)),
         polars=best(lambda: pl.read_csv(csv)))


def write(frame, tmp, name, **kw):
    csv = os.path.join(tmp, name + ".csv")
    frame.write_csv(csv, **kw)
    return csv


def open_case(frame, tmp, name, title):
    """Writes the case's file (Floats with 5 decimals), prints its title and size and the read
    line; returns the file's path."""
    csv = write(frame, tmp, name, float_precision=5)
    print(f"{title}, CSV {os.path.getsize(csv) / 1e6:.0f} MB")
    read_line("read_csv_file", csv)
    return csv


def read_all(csv):
    return F.read_csv_file(csv), pd.read_csv(csv), pl.read_csv(csv)


def group_count(ours, pdf, plf, key):
    g = ours.groupby([key])
    line(f"groupby {key} count", best(lambda: g.count()), pandas=best(lambda: pdf.groupby(key).count()),
         polars=best(lambda: plf.group_by(key).agg(pl.all().count())))


def inner_join(ours, pdf, plf, key):
    """An inner join on key with a right side of every other key, shuffled, and a value."""
    right = plf.select(key).gather_every(2).sample(fraction=1.0, shuffle=True, seed=3).with_row_index("r")
    ours_r, pd_r = F.DataFrame(right.to_dict(as_series=False)), right.to_pandas()
    line(f"inner join {key}", best(lambda: ours.join(ours_r, [key], "inner")),
         pandas=best(lambda: pdf.merge(pd_r, on=key, how="inner")),
         polars=best(lambda: plf.join(right, on=key, how="inner", maintain_order="left")))


def child_best(csv, threads):
    """read_csv_file's best time in a child using at most `threads` kernel threads (None: the
    default)."""
    env = {k: v for k, v in os.environ.items() if k != "VORKA_KERNEL_THREADS"}
    if threads is not None:
        env["VORKA_KERNEL_THREADS"] = str(threads)
    env["PYTHONPATH"] = os.pathsep.join([HERE] + [p for p in [env.get("PYTHONPATH")] if p])
    code = f"from bench_frame import best\nfrom vorka import _frame as F\nprint(best(lambda: F.read_csv_file({csv!r})))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
    return float(out.stdout.split()[-1])


def read_wide(tmp):
    n = rows(200_000)
    frame = wide_frame(n)
    csv = open_case(frame, tmp, "wide", f"1. {n} rows x 60 columns")
    groups = {}
    for tag, label in (("i", "20 Int columns"), ("f", "20 Float columns"), ("s", "20 Str columns")):
        groups[label] = write(frame.select(pl.col(f"^{tag}[0-9]+$")), tmp, f"wide-{tag}", float_precision=5)
        read_line(label, groups[label])
    print("   read_csv_file on one kernel thread and on the default (child processes)")
    for label, path in groups.items():
        one, all_ = child_best(path, 1), child_best(path, None)
        print(f"  {label:28} 1 thread {one * 1e3:9.1f} ms  default {all_ * 1e3:9.1f} ms (speed-up {one / all_:5.2f}x)",
              flush=True)


def read_products(tmp):
    n = rows(1_000_000)
    csv = open_case(product_frame(n), tmp, "products", f"2. {n} rows: 50,000 product names, a Float, an Int")
    ours, pdf, plf = read_all(csv)
    group_count(ours, pdf, plf, "product")
    columnar_read("columnar read", ours, pdf, plf, os.path.join(tmp, "products"))


def read_ids(tmp):
    n = rows(10_000_000)
    csv = open_case(id_frame(n), tmp, "ids", f"3. {n} rows: an Int, a distinct 9-character id, a Float")
    ours, pdf, plf = read_all(csv)
    columnar_read("columnar read", ours, pdf, plf, os.path.join(tmp, "ids"))
    line("sort id", best(lambda: ours.sort_values("id")), pandas=best(lambda: pdf.sort_values("id", kind="stable")),
         polars=best(lambda: plf.sort("id", maintain_order=True)))
    group_count(ours, pdf, plf, "id")
    inner_join(ours, pdf, plf, "id")


def read_contacts(tmp):
    n = rows(1_000_000)
    frame = contact_frame(n)
    numeric = frame["hex"].str.contains(r"^[0-9]+(e[0-9]+)?$").sum()
    csv = open_case(frame, tmp, "contacts",
                    f"4. {n} rows: e-mails, hex ids (one in {n / max(numeric, 1):.0f} number-like), a Float, an Int")
    ours, pdf, plf = read_all(csv)
    columnar_read("columnar read", ours, pdf, plf, os.path.join(tmp, "contacts"))
    del ours, pdf, plf
    print("   memory, MiB (fresh process each): frame, peak above imports in read_csv, peak above the frame"
          " in sort e-mail / groupby hex count")
    steps = {
        "vorka": ("from vorka import _frame as F", "F.read_csv_file(CSV)", "lambda df: df.sort_values('email')",
                  "lambda df: df.groupby(['hex']).count()"),
        "pandas": ("import pandas as pd", "pd.read_csv(CSV)", "lambda df: df.sort_values('email', kind='stable')",
                   "lambda df: df.groupby('hex').count()"),
        "polars": ("import polars as pl", "pl.read_csv(CSV)", "lambda df: df.sort('email', maintain_order=True)",
                   "lambda df: df.group_by('hex').agg(pl.all().count())"),
    }
    figures = {}
    for lib, (setup, read, sort, group) in steps.items():
        code = setup + "\n" + (MEMORY_PROBE.replace("READ", read.replace("CSV", repr(csv)))
                               .replace("SORT", sort).replace("JOIN", group))
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
        figures[lib] = [float(x) for x in out.stdout.split()]
    for lib, (frame_mib, read, sort, group) in figures.items():
        print(f"  {lib:7} frame {frame_mib:7.0f} ({frame_mib / figures['pandas'][0]:4.2f}x pandas)"
              f"  read_csv +{read:5.0f}  sort +{sort:5.0f}  groupby +{group:5.0f}", flush=True)


def read_long_texts(tmp):
    n = rows(200_000)
    frame = long_text_frame(n)
    csv = open_case(frame, tmp, "long",
                    f"5. {n} rows of ~{frame['text'].str.len_bytes().mean():.0f}-byte distinct texts and an Int")
    ours, pdf, plf = read_all(csv)
    inner_join(ours, pdf, plf, "text")


def read_cardinalities(tmp):
    n = rows(1_000_000)
    print(f"6. {n} rows, one text column of each cardinality")
    for values in sorted({min(v, n) for v in (10, 300, 1_000, 5_000, 100_000, n)}):
        csv = write(cardinality_frame(n, values), tmp, f"card{values}")
        name = "all distinct" if values == n else f"{values:,} values"
        read_line(f"{name} ({os.path.getsize(csv) / 1e6:.0f} MB)", csv)


def main():
    print(f"best of {REPEAT}, polars threads {pl.thread_pool_size()}, scale {SCALE}")
    cases = (read_wide, read_products, read_ids, read_contacts, read_long_texts, read_cardinalities)
    for case, run in enumerate(cases, 1):
        if str(case) in CASES:
            with tempfile.TemporaryDirectory() as tmp:
                run(tmp)


if __name__ == "__main__":
    main()

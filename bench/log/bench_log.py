"""Loggers side by side: vorka._log, loguru and the standard logging module.

Rows: N info records to the coloured console sink on stderr; N filtered debug calls; N records
from a logger with three bound keys; N records to a file sink. Each side runs in its own
subprocess with fd 2 on /dev/null (files in a temporary directory). Prints microseconds per
record (ns for filtered calls) and the ratios against ours."""
import os
import subprocess
import sys
import tempfile

N = int(os.environ.get("BENCH_LOG_N", "1000000"))

SIDES = {
    "vorka": r"""
from vorka._log import Logger
log = Logger()
if row == "filtered":
    log.set_level("INFO")
if row == "file":
    log.add(path)  # the logger's own stderr sink stays: ours writes both (fd 2 is /dev/null)
bound = log.bind(user="ann", request="r-1", region="eu")
""",
    "loguru": r"""
import sys
from loguru import logger as log
log.remove()
if row == "file":
    log.add(path, level="DEBUG")
else:
    log.add(sys.stderr, colorize=True, level="INFO" if row == "filtered" else "DEBUG")
bound = log.bind(user="ann", request="r-1", region="eu")
""",
    "logging": r"""
import logging, sys
log = logging.getLogger("bench")
handler = logging.FileHandler(path) if row == "file" else logging.StreamHandler(sys.stderr)
handler.setFormatter(logging.Formatter("%(asctime)s | %(levelname)s | %(message)s"))
log.addHandler(handler)
log.setLevel(logging.INFO if row == "filtered" else logging.DEBUG)
log.propagate = False
bound = logging.LoggerAdapter(log, {"user": "ann", "request": "r-1", "region": "eu"})
""",
}

RUN = r"""
import sys, time
side, row, n, path = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
exec(SETUP)
target = bound if row == "bound" else log
call = target.debug if row == "filtered" else target.info
start = time.perf_counter()
for _ in range(n):
    call("request handled")
elapsed = time.perf_counter() - start
print(elapsed / n * 1e9)
"""


def side(name, row, path):
    code = f"SETUP = {SIDES[name]!r}\n" + RUN
    out = subprocess.run([sys.executable, "-c", code, name, row, str(N), path], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True, check=True, env=dict(os.environ))
    return float(out.stdout)


def main():
    print(f"logging {N} records; fd 2 on /dev/null")
    with tempfile.TemporaryDirectory() as tmp:
        for row, unit in (("console", "us"), ("filtered", "ns"), ("bound", "us"), ("file", "us")):
            figures = {}
            for name in SIDES:
                path = os.path.join(tmp, f"{name}-{row}.log")
                figures[name] = side(name, row, path)
            scale = 1000 if unit == "us" else 1
            ours = figures["vorka"]
            parts = "  ".join(f"{k} {v / scale:8.2f}" for k, v in figures.items())
            ratios = "  ".join(f"{k}/vorka {figures[k] / ours:5.2f}x" for k in figures if k != "vorka")
            print(f"  {row:<9} ({unit}/record) {parts}   {ratios}")


if __name__ == "__main__":
    main()

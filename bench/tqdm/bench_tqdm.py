"""Progress bars side by side: vorka._tqdm, tqdm and rich.progress.track.

Rows: a `for _ in bar(range(N)): pass` loop with fd 2 on a pseudo-terminal (drained) and on
/dev/null, with disable=True, and on the pty while a second Python thread spins; then N/10
`update(1)` calls on a manual bar. Each side runs in its own subprocess; ns per item is
(t - t_bare) / N, t_bare being the bare loop. Prints the figures and the ratios against ours."""
import os
import subprocess
import sys
import threading

N = int(os.environ.get("BENCH_TQDM_N", "10000000"))

SETUP = {
    "vorka": "from vorka._tqdm import tqdm as wrap, ProgressBar\n"
             "manual = lambda total: ProgressBar(total=total)\n"
             "wrap_off = lambda it: wrap(it, disable=True)\n",
    "tqdm": "from tqdm import tqdm as wrap\nmanual = lambda total: wrap(total=total)\n"
            "wrap_off = lambda it: wrap(it, disable=True)\n",
    "rich": "import sys\nfrom rich.console import Console\nfrom rich.progress import track, Progress\n"
            "console = Console(file=sys.stderr)\nwrap = lambda it: track(it, console=console)\n"
            "wrap_off = lambda it: track(it, console=console, disable=True)\nmanual = None\n",
}

RUN = r"""
import sys, threading, time
row, n = sys.argv[1], int(sys.argv[2])
exec(SETUP)
spin = row == "busy"
if spin:
    stop = False
    def spinner():
        x = 0
        while not stop:
            x += 1
    t = threading.Thread(target=spinner, daemon=True)
    t.start()
start = time.perf_counter()
for _ in range(n):
    pass
bare = time.perf_counter() - start
if row == "update":
    if manual is None:
        print("nan"); sys.exit(0)
    bar = manual(n)
    update = bar.update
    start = time.perf_counter()
    for _ in range(n):
        update(1)
    elapsed = time.perf_counter() - start
    bar.close()
else:
    maker = wrap_off if row == "disabled" else wrap
    start = time.perf_counter()
    for _ in maker(range(n)):
        pass
    elapsed = time.perf_counter() - start
if spin:
    stop = True
print((elapsed - bare) / n * 1e9)
"""


def side(name, row, on_pty):
    n = N // 10 if row == "update" else N
    code = f"SETUP = {SETUP[name]!r}\n" + RUN
    if on_pty:
        master, slave = os.openpty()
        drained = threading.Thread(target=lambda: drain(master), daemon=True)
        drained.start()
        proc = subprocess.run([sys.executable, "-c", code, row, str(n)], stdout=subprocess.PIPE, stderr=slave,
                              text=True, check=True, env=dict(os.environ))
        os.close(slave)
        drained.join(5)
    else:
        proc = subprocess.run([sys.executable, "-c", code, row, str(n)], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True, check=True, env=dict(os.environ))
    return float(proc.stdout)


def drain(fd):
    try:
        while os.read(fd, 1 << 16):
            pass
    except OSError:
        pass
    finally:
        os.close(fd)


def main():
    print(f"progress bars over {N} items (update row: {N // 10} calls); ns per item beyond the bare loop")
    for row, on_pty in (("loop", True), ("loop", False), ("disabled", True), ("busy", True), ("update", True)):
        figures = {name: side(name, row, on_pty) for name in SETUP}
        where = "pty" if on_pty else "/dev/null"
        parts = "  ".join(f"{k} {v:8.1f}" for k, v in figures.items())
        ours = max(figures["vorka"], 1e-9)
        ratios = "  ".join(f"{k}/vorka {v / ours:6.2f}x" for k, v in figures.items() if k != "vorka" and v == v)
        print(f"  {row:<8} {where:<9} {parts}   {ratios}")


if __name__ == "__main__":
    main()

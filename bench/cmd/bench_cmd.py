"""vorka._cmd and vorka._typer against click and typer.

1. Per call: N runs of one command line on a no-op command.
   _cmd:   App.run(["add", "5", "--b=7", "--dry-run"]) for add(a: int, b: int = 0, dry_run: bool = False);
   click:  the same command as click.Command, main([...], standalone_mode=False);
   typer:  the same function in a one-command typer app, through its click command's main.
   _typer: App.run(["prog", "add", "5", "7"]) for add(a: int, b: int) beside a second command;
   typer:  the same two commands as arguments, main(["add", "5", "7"], standalone_mode=False).
2. Cold start (hyperfine, when installed): a fresh interpreter that builds a 10-command app and
   prints its --help to /dev/null, in _cmd, click and typer; and what `import vorka` alone costs.

Prints each rate (best of REPEAT runs) and our rate divided by the peer's (goal >= 10x per call,
and a cold start no slower than click).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import click
import typer

from vorka import _cmd, _typer

N = 100_000
REPEAT = 3


def best_rate(fn):
    best = float("inf")
    for _ in range(REPEAT):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return N / best


def per_call():
    words = ["add", "5", "--b=7", "--dry-run"]

    app = _cmd.App("prog")

    @app.command()
    def add(a: int, b: int = 0, dry_run: bool = False):
        pass

    @click.command()
    @click.argument("a", type=int)
    @click.option("--b", type=int, default=0)
    @click.option("--dry-run", is_flag=True)
    def click_add(a, b, dry_run):
        pass

    typer_one = typer.Typer()

    @typer_one.command()
    def typer_add(a: int, b: int = 0, dry_run: bool = False):
        pass

    typer_one_cmd = typer.main.get_command(typer_one)

    tapp = _typer.App("prog")

    @tapp.command()
    def add2(a: int, b: int):
        pass

    @tapp.command()
    def other(x: str):
        pass

    typer_two = typer.Typer()

    @typer_two.command(name="add2")
    def typer_add2(a: int = typer.Argument(), b: int = typer.Argument()):
        pass

    @typer_two.command()
    def other2(x: str = typer.Argument()):
        pass

    typer_two_cmd = typer.main.get_command(typer_two)
    tail = words[1:]
    run, tyrun = app.run, tapp.run

    def ours():
        for _ in range(N):
            run(words)

    def with_click():
        for _ in range(N):
            click_add.main(tail, standalone_mode=False)

    def with_typer():
        for _ in range(N):
            typer_one_cmd.main(tail, standalone_mode=False)

    def ours_typer():
        line = ["prog", "add2", "5", "7"]
        for _ in range(N):
            tyrun(line)

    def with_typer_two():
        line = ["add2", "5", "7"]
        for _ in range(N):
            typer_two_cmd.main(line, standalone_mode=False)

    rates = {name: best_rate(fn) for name, fn in [
        ("_cmd", ours), ("click", with_click), ("typer", with_typer),
        ("_typer", ours_typer), ("typer (2 commands)", with_typer_two)]}
    print(f"per call, {N:,} runs (calls/s, best of {REPEAT}):")
    for name, rate in rates.items():
        print(f"  {name:<20} {rate:>12,.0f}  {1e6 / rate:8.2f} us/call")
    print(f"  _cmd / click   {rates['_cmd'] / rates['click']:6.1f}x")
    print(f"  _cmd / typer   {rates['_cmd'] / rates['typer']:6.1f}x")
    print(f"  _typer / typer {rates['_typer'] / rates['typer (2 commands)']:6.1f}x")


COLD = {
    "_cmd": (
        "from vorka._cmd import App\napp = App('tool', help='A tool.')\n"
        "for i in range(10):\n"
        "    def f(name: str, count: int = 1, loud: bool = False): pass\n"
        "    f.__doc__ = f'Command {i}.'\n"
        "    app.command(name=f'cmd{i}')(f)\n"
        "app.run(['--help'])\n"),
    "click": (
        "import click\n@click.group(help='A tool.')\ndef cli(): pass\n"
        "for i in range(10):\n"
        "    @cli.command(name=f'cmd{i}', help=f'Command {i}.')\n"
        "    @click.argument('name')\n    @click.option('--count', type=int, default=1)\n"
        "    @click.option('--loud', is_flag=True)\n"
        "    def f(name, count, loud): pass\n"
        "cli.main(['--help'], standalone_mode=False)\n"),
    "typer": (
        "import typer\napp = typer.Typer(help='A tool.')\n"
        "for i in range(10):\n"
        "    def f(name: str, count: int = 1, loud: bool = False): pass\n"
        "    f.__doc__ = f'Command {i}.'\n"
        "    app.command(name=f'cmd{i}')(f)\n"
        "typer.main.get_command(app).main(['--help'], standalone_mode=False)\n"),
    "import vorka": "import vorka\n",
    "python alone": "pass\n",
}


def cold_start():
    if not shutil.which("hyperfine"):
        print("cold start: hyperfine is not installed; skipped")
        return
    with tempfile.TemporaryDirectory() as tmp:
        commands = []
        for i, code in enumerate(COLD.values()):
            path = os.path.join(tmp, f"cold_{i}.py")  # not click.py: the script would shadow the package
            with open(path, "w") as f:
                f.write(code)
            commands.append(f"{sys.executable} {path}")
        out = os.path.join(tmp, "result.json")
        subprocess.run(["hyperfine", "-N", "--warmup", "3", "--runs", "20", "--export-json", out, *commands],
                       check=True, stdout=subprocess.DEVNULL)
        with open(out) as f:
            means = [r["mean"] for r in json.load(f)["results"]]
    times = dict(zip(COLD, means))
    print("cold start, 10-command app printing --help (ms, mean of 20):")
    for name, t in times.items():
        print(f"  {name:<14} {t * 1e3:8.1f}")
    print(f"  click / _cmd   {times['click'] / times['_cmd']:6.2f}x")
    print(f"  typer / _cmd   {times['typer'] / times['_cmd']:6.2f}x")
    print(f"  import vorka costs {(times['import vorka'] - times['python alone']) * 1e3:.1f} ms over a bare interpreter")


if __name__ == "__main__":
    per_call()
    cold_start()

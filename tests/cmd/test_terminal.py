# tests/cmd/test_terminal.py: help on a real terminal (tmux, 100x40, C.UTF-8) and exact bytes
# through a pty. tmux re-encodes SGR sequences, so its captures are read as styled spans.
import os
import re
import shutil
import subprocess
import sys
import uuid

import pytest

from .test_help import HELLO_PLAIN, LEVEL_PLAIN

pytestmark = pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")

PROGRAM = """\
import sys
from vorka._cmd import App
app = App("tool", help="My tool", version="1.2")
@app.command(help="Say hello.")
def hello(name: str, greeting: str = "Hello", count: int = 1, loud: bool = False): pass
@app.command()
def add(a: int, b: int):
    '''Add two numbers.'''
app.group("db", help="Database commands")
app.run()
"""

# The command help example has no help text of its own.
HELLO_PROGRAM = PROGRAM.replace('@app.command(help="Say hello.")', "@app.command()")

TYPER_PROGRAM = """\
from vorka._typer import App
app = App("tool")
@app.command()
def hello(name: str): pass
try:
    app.run(["tool", "--help"])
except RuntimeError:
    pass
"""


@pytest.fixture
def program(tmp_path):
    def write(text):
        path = tmp_path / f"p{uuid.uuid4().hex[:6]}.py"
        path.write_text(text)
        return str(path)

    return write


def env_command(script, words, no_color):
    pythonpath = os.pathsep.join(sys.path)
    unset = "" if no_color else "-u NO_COLOR"
    colour = "NO_COLOR=" if no_color else ""
    quoted = " ".join(f"'{w}'" for w in words)
    return f"env {unset} LANG=C.UTF-8 {colour} PYTHONPATH='{pythonpath}' '{sys.executable}' '{script}' {quoted}"


def on_terminal(script, words, no_color):
    """The pane after the program ran: (plain lines, lines with escapes)."""
    socket = f"vorka-test-{uuid.uuid4().hex[:8]}"
    tmux = ["tmux", "-L", socket, "-f", "/dev/null"]
    command = f"{env_command(script, words, no_color)}; tmux -L {socket} wait-for -S done; sleep 60"
    subprocess.run([*tmux, "new-session", "-d", "-x", "100", "-y", "40", "-s", "t", command], check=True)
    try:
        subprocess.run([*tmux, "wait-for", "done"], check=True, timeout=60)
        plain = subprocess.run([*tmux, "capture-pane", "-p", "-t", "t"], capture_output=True, text=True, check=True)
        styled = subprocess.run([*tmux, "capture-pane", "-e", "-p", "-t", "t"], capture_output=True, text=True,
                                check=True)
    finally:
        subprocess.run([*tmux, "kill-server"], capture_output=True)
    return plain.stdout.split("\n"), styled.stdout


SGR = re.compile(r"\x1b\[([0-9;]*)m")
NAMES = {1: "bold", 2: "dim", 32: "green", 33: "yellow", 36: "cyan"}


def styled_spans(text):
    """[(text, style)] of the runs drawn with a style, in order; whitespace-only runs left out."""
    bold = dim = False
    fg = None
    spans, current, current_style = [], "", None
    pos = 0
    for match in list(SGR.finditer(text)) + [None]:
        chunk = text[pos:match.start() if match else len(text)]
        style = "+".join(s for s, on in (("bold", bold), ("dim", dim), (NAMES.get(fg), fg)) if on)
        for ch in chunk:
            if ch == "\n" or style != current_style:
                if current.strip() and current_style:
                    spans.append((current.strip(), current_style))
                current, current_style = "", style
            if ch != "\n":
                current += ch
        if match is None:
            break
        pos = match.end()
        for code in [int(c) if c else 0 for c in match.group(1).split(";")]:
            if code == 0:
                bold = dim = False
                fg = None
            elif code == 1:
                bold = True
            elif code == 2:
                dim = True
            elif code == 22:
                bold = dim = False
            elif 30 <= code <= 37:
                fg = code
            elif code == 39:
                fg = None
    if current.strip() and current_style:
        spans.append((current.strip(), current_style))
    return spans


def trimmed(lines):
    while lines and lines[-1] == "":
        lines = lines[:-1]
    return lines


class TestTmux:
    @pytest.mark.parametrize(
        "words, source, expected",
        [
            ([], PROGRAM, LEVEL_PLAIN),
            (["--help"], PROGRAM, LEVEL_PLAIN),
            (["add", "-h"], PROGRAM, LEVEL_PLAIN),
            (["hello", "-hh"], HELLO_PROGRAM, HELLO_PLAIN),
            (["--version"], PROGRAM, ["tool 1.2"]),
        ],
    )
    @pytest.mark.parametrize("no_color", [True, False], ids=["NO_COLOR", "colour"])
    def test_layout(self, program, words, source, expected, no_color):
        plain, styled = on_terminal(program(source), words, no_color)
        # The terminal drops trailing blanks of each line.
        assert trimmed(plain) == trimmed([line.rstrip() for line in expected])
        assert ("\x1b[" in styled) is (not no_color and words != ["--version"])

    def test_level_colour_spans(self, program):
        _, styled = on_terminal(program(PROGRAM), [], no_color=False)
        assert styled_spans(styled) == [
            ("Usage:", "bold"), ("tool", "bold"), ("[OPTIONS]", "dim"), ("COMMAND", "green"),
            ("Options:", "bold"), ("--version", "cyan"), ("-h, --help", "cyan"),
            ("Commands:", "bold"), ("add", "cyan"), ("db", "cyan"), ("hello", "cyan"),
        ]

    def test_command_colour_spans(self, program):
        _, styled = on_terminal(program(HELLO_PROGRAM), ["hello", "-hh"], no_color=False)
        assert styled_spans(styled) == [
            ("Usage:", "bold"), ("hello", "bold"), ("[OPTIONS]", "dim"), ("NAME", "green"),
            ("Arguments:", "bold"), ("NAME", "cyan"), ("TEXT", "yellow"),
            ("Options:", "bold"), ("--greeting", "cyan"), ("TEXT", "yellow"), ("[default: Hello]", "dim"),
            ("--count", "cyan"), ("INTEGER", "yellow"), ("[default: 1]", "dim"), ("--loud", "cyan"),
            ("-h, --help", "cyan"),
        ]

    def test_typer_help_prints_nothing(self, program):
        plain, styled = on_terminal(program(TYPER_PROGRAM), [], no_color=False)
        assert trimmed(plain) == []


def through_pty(script, words, no_color):
    env = {k: v for k, v in os.environ.items() if k != "NO_COLOR"}
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    if no_color:
        env["NO_COLOR"] = ""
    master, slave = os.openpty()
    try:
        proc = subprocess.Popen([sys.executable, script, *words], stdout=slave, stderr=subprocess.PIPE, env=env)
        os.close(slave)
        data = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO once the child closed its side
                break
            if not chunk:
                break
            data += chunk
        assert proc.wait(timeout=60) == 0, proc.stderr.read()
    finally:
        os.close(master)
    return data.replace(b"\r\n", b"\n").decode()


class TestPty:
    def test_level_bytes(self, program):
        B, D, G, C, R = "\x1b[1m", "\x1b[2m", "\x1b[32m", "\x1b[36m", "\x1b[0m"
        assert through_pty(program(PROGRAM), [], no_color=False) == (
            "My tool\n\n"
            f"{B}Usage:{R}\n"
            f"  {B}tool{R} {D}[OPTIONS]{R} {G}COMMAND{R}\n\n"
            f"{B}Options:{R}\n"
            f"  {C}--version{R}       Show the version and exit\n"
            f"  {C}-h, --help{R}  Show this help message and exit\n\n"
            f"{B}Commands:{R}\n"
            f"  {C}add{R}      Add two numbers.\n"
            f"  {C}db{R}       Database commands\n"
            f"  {C}hello{R}    Say hello.\n\n"
        )

    def test_plain_bytes(self, program):
        assert through_pty(program(HELLO_PROGRAM), ["hello", "--help=1"], no_color=True) == "\n".join(HELLO_PLAIN) + "\n"

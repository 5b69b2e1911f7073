# tests/cmd/test_help.py: level and command help, styles and NO_COLOR, on file descriptor 1.
import pytest

from vorka._cmd import App

B, D, G, C, Y, R = "\x1b[1m", "\x1b[2m", "\x1b[32m", "\x1b[36m", "\x1b[33m", "\x1b[0m"

LEVEL_PLAIN = [
    "My tool",
    "",
    "Usage:",
    "  tool [OPTIONS] COMMAND",
    "",
    "Options:",
    "  --version       Show the version and exit",
    "  -h, --help  Show this help message and exit",
    "",
    "Commands:",
    "  add      Add two numbers.",
    "  db       Database commands",
    "  hello    Say hello.",
    "",
]

HELLO_PLAIN = [
    "Usage:",
    "  hello [OPTIONS] NAME",
    "",
    "Arguments:",
    "  NAME TEXT    ",
    "",
    "Options:",
    "  --greeting TEXT    " + "  [default: Hello]",
    "  --count INTEGER    " + "  [default: 1]",
    "  --loud             ",
    "  -h, --help             Show this help message and exit",
    "",
]


def tool():
    app = App("tool", help="My tool", version="1.2")

    @app.command(help="Say hello.")
    def hello(name: str, greeting: str = "Hello", count: int = 1, loud: bool = False):
        pass

    @app.command()
    def add(a: int, b: int):
        """Add two numbers."""

    app.group("db", help="Database commands")
    return app


def hello_app():
    app = App("tool")

    @app.command()
    def hello(name: str, greeting: str = "Hello", count: int = 1, loud: bool = False):
        pass

    return app


def printed(capfd, app, words):
    capfd.readouterr()
    assert app.run(words) is None
    out = capfd.readouterr().out
    assert out.endswith("\n")
    return out


class TestLayouts:
    def test_level_plain(self, plain, capfd):
        assert printed(capfd, tool(), []) == "\n".join(LEVEL_PLAIN) + "\n"

    def test_level_styled(self, colour, capfd):
        out = printed(capfd, tool(), ["--help"])
        assert out.splitlines()[3] == f"  {B}tool{R} {D}[OPTIONS]{R} {G}COMMAND{R}"
        assert out.splitlines()[6] == f"  {C}--version{R}       Show the version and exit"
        assert out.splitlines()[10] == f"  {C}add{R}      Add two numbers."
        assert out.replace(B, "").replace(D, "").replace(G, "").replace(C, "").replace(R, "") == "\n".join(LEVEL_PLAIN) + "\n"

    def test_command_plain(self, plain, capfd):
        assert printed(capfd, hello_app(), ["hello", "-hh"]) == "\n".join(HELLO_PLAIN) + "\n"

    def test_command_styled(self, colour, capfd):
        lines = printed(capfd, hello_app(), ["hello", "--help=1"]).splitlines()
        assert lines[1] == f"  {B}hello{R} {D}[OPTIONS]{R} {G}NAME{R}"
        assert lines[4] == f"  {C}NAME{R} {Y}TEXT{R}    "
        assert lines[7] == f"  {C}--greeting{R} {Y}TEXT{R}    {D}  [default: Hello]{R}"
        assert lines[9] == f"  {C}--loud{R}             "

    @pytest.mark.parametrize("value", ["", "1", "false"])
    def test_no_color_any_value(self, monkeypatch, capfd, value):
        monkeypatch.setenv("NO_COLOR", value)
        assert "\x1b" not in printed(capfd, tool(), [])


class TestCommandHelp:
    @pytest.mark.parametrize(
        "define, expected",
        [
            ("def f(): pass", ["Usage:", "  f", "", "Options:", "  -h, --help  Show this help message and exit", ""]),
            ("def f(file_name: Path, on: bool = True, x: Optional[int] = None, r: float = 1.0, s: float = 2.5e-7, e: str = ''): pass",
             ["Usage:", "  f [OPTIONS] FILE_NAME", "", "Arguments:", "  FILE_NAME PATH    ", "", "Options:",
              "  --on" + " " * 11 + "  [default: true]",
              "  --x INTEGER" + " " * 4,
              "  --r FLOAT" + " " * 6 + "  [default: 1]",
              "  --s FLOAT" + " " * 6 + "  [default: 0.00000025]",
              "  --e TEXT" + " " * 7 + "  [default: ]",
              "  -h, --help" + " " * 9 + "Show this help message and exit", ""]),
            ("def f(colour: Literal['red', 'green'] = 'red', straße: int = -3): pass",
             ["Usage:", "  f [OPTIONS]", "", "Options:",
              "  --colour [red|green]      [default: red]",
              "  --straße INTEGER" + " " * 7 + "  [default: -3]",  # widths count bytes
              "  -h, --help" + " " * 18 + "Show this help message and exit", ""]),
            ("def f(straße: str, \ufb01le: int): pass",
             ["Usage:", "  f STRASSE FILE", "", "Arguments:", "  STRASSE TEXT    ", "  FILE INTEGER    ", "",
              "Options:", "  -h, --help  Show this help message and exit", ""]),
        ],
    )
    def test_layout(self, plain, capfd, define, expected):
        from pathlib import Path  # noqa: F401  (used by the definitions)
        from typing import Literal, Optional  # noqa: F401

        scope = dict(locals())
        exec(define, scope)
        app = App()
        app.command()(scope["f"])
        assert printed(capfd, app, ["f", "--help=x"]).splitlines() == expected

    def test_help_text_first(self, plain, capfd):
        app = App()

        @app.command()
        def f():
            """

               Line one.
               Line two.   \t
            """

        assert printed(capfd, app, ["f", "-hh"]).splitlines()[:3] == ["Line one.", "               Line two.", ""]


class TestLevelListing:
    def test_hidden_duplicates_groups_and_byte_order(self, plain, capfd):
        app = App("x")
        app.command(name="alpha", help="first")(lambda: None)
        app.command(name="alpha", help="second")(lambda: None)
        app.command(name="Zeta", help="z")(lambda: None)
        app.command(name="secret", hidden=True)(lambda: None)
        app.command(name="db", help="command")(lambda: None)
        app.group("db", help="group")
        lines = printed(capfd, app, ["-h"]).splitlines()
        assert lines[lines.index("Commands:") + 1:] == ["  Zeta     z", "  alpha    second", "  db       group", ""]

    def test_bare_level(self, plain, capfd):
        assert printed(capfd, App(), []).splitlines() == [
            "Usage:", "  app [OPTIONS] COMMAND", "", "Options:", "  -h, --help  Show this help message and exit", ""]

    def test_group_alone_prints_group_help(self, plain, capfd):
        app = App("x")
        db = app.group("db", help="Database commands")
        db.command()(lambda: None)
        lines = printed(capfd, app, ["db"]).splitlines()
        assert lines[:4] == ["Database commands", "", "Usage:", "  db [OPTIONS] COMMAND"]
        assert "  <lambda>    " in lines


class TestOutputStream:
    def test_earlier_print_stays_first(self):
        import subprocess
        import sys

        code = "from vorka._cmd import App; print('before'); App('v', version='9').run(['--version']); print('after')"
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
        assert out == "before\nv 9\nafter\n"

    def test_not_through_sys_stdout(self, plain, capfd, monkeypatch):
        import io

        monkeypatch.setattr("sys.stdout", io.StringIO())
        App("v").run(["--version"])
        assert capfd.readouterr().out == "v\n"


class TestNoColorValue:
    @pytest.mark.parametrize("value, styled", [(b"", False), (b"\xc3\xa9", False), (b"\xff", True)])
    def test_only_valid_utf8_switches_styles_off(self, value, styled):
        import os
        import subprocess
        import sys

        env = {k: v for k, v in os.environb.items() if k != b"NO_COLOR"}
        env[b"NO_COLOR"] = value
        code = "from vorka._cmd import App; App('v').run([])"
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, env=env, check=True).stdout
        assert (b"\x1b[1mUsage:\x1b[0m" in out) is styled

# tests/cmd/test_resolve.py: tokens, the resolver and value conversion, seen through App.run.
import math
from typing import Literal, Optional

import pytest

from vorka._cmd import App

MAX = 9223372036854775807


def make(fn):
    calls = []
    app = App("t")

    def record(**kw):
        calls.append(kw)

    record.__signature__ = __import__("inspect").signature(fn)
    app.command(name="c")(record)

    def run(*words):
        calls.clear()
        app.run(["c", *words])
        return calls[0] if calls else None

    return run


def opts(name: str = "x", count: int = 0, ratio: float = 0.5, dry_run: bool = False,
         colour: Literal["red", "green"] = "red", maybe: Optional[int] = None):
    pass


def pos(n: int, text: str, b: bool, f: float):
    pass


class TestOptions:
    @pytest.mark.parametrize(
        "words, key, value",
        [
            (["--count=5", "--count=7"], "count", 7),
            (["--count", "7"], "count", 7),
            (["--name="], "name", ""),
            (["--name", ""], "name", ""),
            (["--name=a=b=c"], "name", "a=b=c"),
            (["--dry-run"], "dry_run", True),
            ([], "dry_run", False),
            ([], "maybe", None),
            (["--maybe=-0"], "maybe", 0),
            (["--colour", "green"], "colour", "green"),
            (["--ratio", "1e-3"], "ratio", 0.001),
            (["--ratio", "+.5"], "ratio", 0.5),
            (["--ratio", "1e999"], "ratio", math.inf),
            (["--ratio=-Infinity"], "ratio", -math.inf),
            (["--count", "+5"], "count", 5),
            # Words typer takes: an int past 64 bits, digits in groups, spaces around, a zero fraction.
            (["--count", str(MAX + 1)], "count", MAX + 1),
            (["--count", "1_000"], "count", 1000),
            (["--count", " 5"], "count", 5),
            (["--count", "5.0"], "count", 5),
            (["--ratio", "1_0"], "ratio", 10.0),
            (["--ratio", " 1"], "ratio", 1.0),
        ],
    )
    def test_values(self, words, key, value):
        assert make(opts)(*words)[key] == value

    def test_nan(self):
        assert math.isnan(make(opts)("--ratio", "NaN")["ratio"])

    @pytest.mark.parametrize(
        "words, message",
        [
            (["--count"], "Error: Option --count requires a value"),
            # A flag takes no value: "--dry-run=false" must not turn it on.
            (["--dry-run=false"], "Error: Option --dry-run does not take a value"),
            (["--dry-run="], "Error: Option --dry-run does not take a value"),
            (["--count", "-5"], "Error: Option --count requires a value"),
            (["--count", "--"], "Error: Option --count requires a value"),
            (["-5"], "Error: No such option: -5"),
            (["--Count=1"], "Error: No such option: --Count"),
            (["--dry_run"], "Error: No such option: --dry_run"),
            (["--="], "Error: No such option: --"),
            (["-hv"], "Error: No such option: -v"),
            (["-é"], "Error: No such option: -é"),
            (["x"], "Error: Unexpected argument: x"),
            (["--", "-5"], "Error: Unexpected argument: -5"),
            (["--colour", "Red"], "Error: Invalid value for --colour: 'Red'. Choose from: red, green"),
            # Every refused word names its option.
            (["--count", "many"], "Error: Invalid value for --count: 'many', expected an integer"),
            (["--count", "+-5"], "Error: Invalid value for --count: '+-5', expected an integer"),
            (["--count", "1e3"], "Error: Invalid value for --count: '1e3', expected an integer"),
            (["--count", "5.5"], "Error: Invalid value for --count: '5.5', expected an integer"),
            (["--count", "1__0"], "Error: Invalid value for --count: '1__0', expected an integer"),
            (["--count", "\u0663"], "Error: Invalid value for --count: '\u0663', expected an integer"),
            (["--maybe", "x"], "Error: Invalid value for --maybe: 'x', expected an integer"),
            (["--ratio", "nan(1)"], "Error: Invalid value for --ratio: 'nan(1)', expected a number"),
            (["--ratio", "0x10"], "Error: Invalid value for --ratio: '0x10', expected a number"),
            (["--ratio", "1e"], "Error: Invalid value for --ratio: '1e', expected a number"),
            (["--ratio", "."], "Error: Invalid value for --ratio: '.', expected a number"),
        ],
    )
    def test_errors(self, words, message):
        with pytest.raises(ValueError) as info:
            make(opts)(*words)
        assert str(info.value) == message


class TestPositionals:
    @pytest.mark.parametrize(
        "words, expected",
        [
            (["1", "a", "TRUE", "2"], dict(n=1, text="a", b=True, f=2.0)),
            (["--", "-5", "-x", "ON", "-1.5"], dict(n=-5, text="-x", b=True, f=-1.5)),
            ([str(MAX), "", "Yes", "inf"], dict(n=MAX, text="", b=True, f=math.inf)),
            (["--", str(-MAX - 1), "-", "off", "0"], dict(n=-MAX - 1, text="-", b=False, f=0.0)),
            (["0", "x", "no", "1."], dict(n=0, text="x", b=False, f=1.0)),
        ],
    )
    def test_values(self, words, expected):
        assert make(pos)(*words) == expected

    @pytest.mark.parametrize(
        "words, message",
        [
            ([], "Error: Missing required argument: n"),
            (["1"], "Error: Missing required argument: text"),
            (["1", "a", "2", "0"], "Error: Invalid value for B: '2', expected a boolean (true/false, yes/no, on/off, y/n, t/f, 1/0)"),
            (["1", "a", "", "0"], "Error: Invalid value for B: '', expected a boolean (true/false, yes/no, on/off, y/n, t/f, 1/0)"),
            (["1", "a", "maybe", "0"], "Error: Invalid value for B: 'maybe', expected a boolean (true/false, yes/no, on/off, y/n, t/f, 1/0)"),
            (["1", "a", "no", "x"], "Error: Invalid value for F: 'x', expected a number"),
            (["1", "a", "no", "0", "surplus"], "Error: Unexpected argument: surplus"),
            (["--n", "1"], "Error: No such option: --n"),
            (["", "a", "no", "0"], "Error: Invalid value for N: '', expected an integer"),
        ],
    )
    def test_errors(self, words, message):
        with pytest.raises(ValueError) as info:
            make(pos)(*words)
        assert str(info.value) == message

    @pytest.mark.parametrize("word, value", [("TRUE", True), ("Yes", True), ("oN", True), ("1", True),
                                             ("FALSE", False), ("No", False), ("OFF", False), ("0", False),
                                             ("y", True), ("T", True), ("n", False), ("f", False),
                                             ("true ", True), (" no", False)])
    def test_boolean_words(self, word, value):
        assert make(pos)("1", "a", word, "0")["b"] is value

    @pytest.mark.parametrize("word", ["\u212a", "\uff34\uff32\uff35\uff25", "yy", "tru e", "2", "01"])
    def test_boolean_refused(self, word):
        # Full case mapping turns U+212A into "k" and fullwidth letters into fullwidth lower case.
        with pytest.raises(ValueError, match="expected a boolean"):
            make(pos)("1", "a", word, "0")


class TestHostileInput:
    def test_many_arguments(self):
        with pytest.raises(ValueError, match="Error: Unexpected argument: x"):
            make(opts)(*(["--count", "1"] * 50_000), "x")

    def test_long_short_cluster(self):
        with pytest.raises(ValueError) as info:
            make(opts)("-" + "a" * 1_000_000)
        assert str(info.value) == "Error: No such option: -a"

    def test_long_help_cluster_then_unknown(self, capfd):
        with pytest.raises(ValueError, match="No such option: -z"):
            make(opts)("-" + "h" * 100_000 + "z")

    def test_huge_integer_text(self):
        with pytest.raises(ValueError, match="expected an integer$"):  # past the interpreter's limit on digits
            make(opts)("--count", "9" * 1_000_000)

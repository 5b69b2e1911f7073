# tests/cmd/test_click_oracle.py: click hands the same values to the same command, or refuses too.
# Only command lines where both agree on the grammar are here; the texts always differ.
import math
from typing import Literal

import pytest

click = pytest.importorskip("click")

from vorka._cmd import App  # noqa: E402


def ours(words):
    got = []
    app = App()

    @app.command(name="c")
    def c(n: int, b: bool, count: int = 1, dry_run: bool = False,
          color: Literal["red", "green"] = None, ratio: float = None):
        got.append(dict(n=n, b=b, count=count, dry_run=dry_run, color=color, ratio=ratio))

    try:
        app.run(["c", *words])
    except ValueError:
        return "refused"
    return got[0]


def theirs(words):
    got = []

    @click.command()
    @click.argument("n", type=int)
    @click.argument("b", type=bool)
    @click.option("--count", type=int, default=1)
    @click.option("--dry-run", is_flag=True)
    @click.option("--color", type=click.Choice(["red", "green"]))
    @click.option("--ratio", type=float)
    def c(**kw):
        got.append(kw)

    try:
        c.main(list(words), standalone_mode=False)
    except click.ClickException:
        return "refused"
    return got[0]


LINES = [
    ["5", "yes"],
    ["5", "no", "--count=3"],
    ["5", "on", "--count", "3", "--count", "4"],
    ["--count", "2", "5", "off", "--dry-run"],
    ["--", "-5", "1"],
    ["5", "0", "--", "--count"],
    ["+5", "TRUE"],
    ["5", "Off"],
    ["5", "nO"],
    ["5", "YeS"],
    ["5", "yes", "--color=green"],
    ["5", "yes", "--color", "red"],
    ["5", "yes", "--color", "Red"],
    ["5", "yes", "--color", "blue"],
    ["5", "yes", "--ratio", "inf"],
    ["5", "yes", "--ratio=1e-3"],
    ["5", "yes", "--ratio=-2.5"],
    ["5", "yes", "--ratio", "abc"],
    ["5.0", "yes"],
    ["x", "yes"],
    ["5", "maybe"],
    ["5", "yes", "6"],
    ["5"],
    [],
    ["5", "yes", "--dry_run"],
    ["5", "yes", "--Count", "2"],
    ["5", "yes", "--unknown"],
    ["5", "yes", "--count"],
    ["5", "yes", "--count=x"],
    ["5", "yes", "--count", "9223372036854775807"],
]


# Lines where typer, the oracle of the shared reading of annotations (tests/mcp/test_by_annotation.py),
# differs from click, and _cmd follows typer: the outcome _cmd gives instead.
TYPER_NOT_CLICK = {
    "5.0 yes": dict(n=5, b=True, count=1, dry_run=False, color=None, ratio=None),  # typer takes 5.0 as 5
}


@pytest.mark.parametrize("words", LINES, ids=" ".join)
def test_same_outcome(words):
    mine, click_result = ours(words), theirs(words)
    if " ".join(words) in TYPER_NOT_CLICK:
        assert (mine, click_result) == (TYPER_NOT_CLICK[" ".join(words)], "refused")
        return
    if isinstance(mine, dict) and isinstance(click_result, dict):
        for key in ("ratio",):
            if mine[key] is not None and math.isinf(mine[key]):
                assert math.isinf(click_result[key])
                mine[key] = click_result[key] = None
    assert mine == click_result

"""CRRCycle over Agent participants and a ReviewAgent, all on one scripted vendor fake."""
import asyncio
import gc
import inspect
import re

import pytest
from fake_vendor import json_reply
from structured_vendors import Claude, OpenAI

from vorka._agent import Builder, CRRCycle, ReviewAgent

ISSUE = {"severity": "high", "description": "No tests", "suggestion": "Add tests", "location": "a.py:3"}
NEEDS = {"verdict": "needs_revision", "issues": [ISSUE]}


def participants(fake, vendor=Claude):
    b = Builder()
    b.with_provider(vendor.provider(fake))
    return b.build(), ReviewAgent(vendor.provider(fake)), b.build()


def run(cycle, text):
    async def go():
        return await cycle.run(text)
    return asyncio.run(go())


class TestConstruction:
    def test_signatures_docstring_and_repr(self, fake):
        creator, reviewer, reviser = participants(fake)
        assert str(inspect.signature(CRRCycle)) == "(creator, reviewer, reviser, max_revisions=3)"
        assert str(inspect.signature(CRRCycle.run)) == "(self, /, input)"
        assert CRRCycle.run.__doc__.splitlines()[:4] == [
            "Run the CRR cycle. Returns a dict with:", '  verdict: "approved"', "  artifact: str",
            "  revision_count: int"]
        assert repr(CRRCycle(creator, reviewer, reviser)) == "<CRRCycle max_revisions=3>"
        assert repr(CRRCycle(creator, reviewer, creator, 7)) == "<CRRCycle max_revisions=7>"
        assert repr(CRRCycle(creator, reviewer, reviser, max_revisions=True)) == "<CRRCycle max_revisions=1>"

    @pytest.mark.parametrize("make, error, text", [
        (lambda c, r, v: CRRCycle(1, "r", v, None), TypeError,
         "argument 'reviewer': 'str' object cannot be converted to 'ReviewAgent'"),
        (lambda c, r, v: CRRCycle(r, r, v), TypeError, "Expected Agent, ChangeSpecAgent, or CodeAgent"),
        (lambda c, r, v: CRRCycle(c, r, "x"), TypeError, "Expected Agent, ChangeSpecAgent, or CodeAgent"),
        (lambda c, r, v: CRRCycle(1, r, v, None), TypeError, "argument 'max_revisions': "),
        (lambda c, r, v: CRRCycle(c, r, v, 2.0), TypeError, "argument 'max_revisions': "),
        (lambda c, r, v: CRRCycle(c, r, v, -1), OverflowError, "out of range integral type conversion attempted"),
        (lambda c, r, v: CRRCycle(c, r, v, 4294967296), OverflowError, "out of range integral type conversion"),
        (lambda c, r, v: CRRCycle(c, r), TypeError, "missing"),
    ])
    def test_argument_errors_in_order(self, fake, make, error, text):
        with pytest.raises(error, match="^" + re.escape(text) if error is OverflowError else re.escape(text)):
            make(*participants(fake))

    def test_input_checked_at_the_call(self, fake):
        with pytest.raises(TypeError, match="^argument 'input': "):
            CRRCycle(*participants(fake)).run(3)
        assert fake.requests == []


@pytest.mark.parametrize("vendor", [Claude, OpenAI], ids=lambda v: v.name)
def test_approved_at_once(fake, vendor):
    fake.push(vendor.text("draft "), vendor.answer({"verdict": "approved"}))
    out = run(CRRCycle(*participants(fake, vendor)), "write it")
    assert list(out.items()) == [("verdict", "approved"), ("artifact", "draft "), ("revision_count", 0)]
    assert vendor.users(fake.requests[0].json) == ["write it"]
    assert vendor.users(fake.requests[1].json) == ["Review the following artifact and return a JSON verdict.\n\ndraft "]


def test_one_revision_then_approval(fake):
    fake.push(Claude.text("v0"), Claude.answer(NEEDS), Claude.text("v1"), Claude.answer({"verdict": "approved"}))
    creator, reviewer, reviser = participants(fake)
    cycle = CRRCycle(creator, reviewer, reviser)
    del creator, reviewer, reviser  # the cycle holds the native agents, not these objects
    gc.collect()
    assert run(cycle, "in") == {"verdict": "approved", "artifact": "v1", "revision_count": 1}
    assert Claude.users(fake.requests[2].json) == [
        "Revise the following artifact based on the review issues listed below.\n\n## Original Artifact\n\nv0"
        "\n\n## Review Issues\n\n1. [High] No tests\n   Suggestion: Add tests\n   Location: a.py:3\n"
        "\nPlease address every issue above and return the fully revised artifact."]
    assert Claude.users(fake.requests[3].json)[0].endswith("\n\nv1")


@pytest.mark.parametrize("budget, script, error, count", [
    (3, ["v0", NEEDS, "v1", NEEDS, "v2", NEEDS, "v3", NEEDS], "Maximum revisions exceeded: 3", 8),
    (0, ["v0", NEEDS], "Maximum revisions exceeded: 0", 2),
    (0, ["v0", {"verdict": "rejected", "reason": "off topic"}], "CRR cycle rejected after 0 revision(s): off topic", 2),
    (5, ["v0", NEEDS, "v1", NEEDS, "v2", {"verdict": "rejected", "reason": "no"}],
     "CRR cycle rejected after 2 revision(s): no", 6),
])
def test_failed_runs(fake, budget, script, error, count):
    fake.push(*[Claude.text(s) if isinstance(s, str) else Claude.answer(s) for s in script])
    with pytest.raises(RuntimeError) as e:
        run(CRRCycle(*participants(fake), max_revisions=budget), "in")
    assert str(e.value) == error
    assert len(fake.requests) == count


def test_a_failing_creator_ends_the_run_before_any_review(fake):
    fake.push(json_reply({"type": "error", "error": {"message": "bad key"}}, status=401))
    with pytest.raises(RuntimeError, match=r"^API error: .*401"):
        run(CRRCycle(*participants(fake)), "in")
    assert len(fake.requests) == 1


def test_cancelling_a_run_drops_it_where_it_waits(fake):
    slow_review = Claude.answer(NEEDS)
    slow_review.hang = 1.0
    fake.push(Claude.text("v0"), slow_review, Claude.text("v1"), Claude.answer({"verdict": "approved"}))
    cycle = CRRCycle(*participants(fake))

    async def main():
        fut = cycle.run("in")
        await asyncio.sleep(0.3)
        fut.cancel()
        with pytest.raises(asyncio.CancelledError):
            await fut
        await asyncio.sleep(1.2)  # the hanging review answers; nothing follows it

    asyncio.run(main())
    assert len(fake.requests) <= 2

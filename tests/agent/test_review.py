"""ReviewAgent: construction, and reviews on the three vendors' fakes, retries included."""
import asyncio
import inspect
import re

import pytest
from answer_schemas import ISSUE, VERDICT
from fake_vendor import json_reply
from structured_vendors import RETRY, VENDORS, Claude, Gemini, OpenAI

from vorka._agent import ReviewAgent

NOT_JSON = "Invalid literal (`true`, `false`, or a `null`) while parsing at line 1 column 1"
ENUM = "Failed to match against any enum values."


def not_json(vendor):
    return ("No structured output found: " if vendor is Claude else "Invalid JSON in response: ") + NOT_JSON


def review(agent, artifact):
    async def go():
        return await agent.review(artifact)
    return asyncio.run(go())


class TestConstruction:
    def test_signatures_repr_and_docstring(self, fake):
        assert str(inspect.signature(ReviewAgent)) == "(provider, review_type='spec', model=None)"
        assert str(inspect.signature(ReviewAgent.review)) == "(self, /, artifact)"
        assert ReviewAgent.review.__doc__.splitlines()[-4:] == [
            "Review an artifact. Returns a dict with keys:",
            '  verdict: "approved" | "needs_revision" | "rejected"',
            "  issues: list of issue dicts (severity, description, suggestion, location)",
            "  reason: str | None"]
        agent = ReviewAgent(Claude.provider(fake), "code", "m")
        assert repr(agent) == "<ReviewAgent>"

    @pytest.mark.parametrize("review_type", ["Spec", "SPEC", " spec", "", "spec\0"])
    def test_unknown_review_type(self, fake, review_type):
        with pytest.raises(ValueError) as e:
            ReviewAgent(Claude.provider(fake), review_type)
        assert str(e.value) == f"review_type must be 'spec' or 'code', got '{review_type}'"

    @pytest.mark.parametrize("args, kwargs, error, text", [
        (("p",), {"review_type": "nope"}, TypeError, "Expected ClaudeProvider, OpenAIProvider, or GeminiProvider"),
        (("p",), {"review_type": None}, TypeError, "argument 'review_type': 'NoneType' object cannot be converted"),
        (("p",), {"model": 5}, TypeError, "argument 'model': 'int' object cannot be converted"),
        ((), {}, TypeError, "missing"),
    ])
    def test_argument_errors_in_order(self, args, kwargs, error, text):
        with pytest.raises(error, match=re.escape(text)):
            ReviewAgent(*args, **kwargs)

    def test_review_argument_checked_at_the_call(self, fake):
        agent = ReviewAgent(Claude.provider(fake))
        with pytest.raises(TypeError, match="^argument 'artifact': 'bytes' object cannot be converted"):
            agent.review(b"x")
        assert fake.requests == []


@pytest.mark.parametrize("vendor", VENDORS, ids=lambda v: v.name)
class TestReview:
    def test_request_and_verdict_dicts(self, fake, vendor):
        agent = ReviewAgent(vendor.provider(fake))
        fake.push(vendor.answer({"verdict": "needs_revision", "x": 1,
                                 "issues": [ISSUE, {"severity": "low", "description": "d", "suggestion": "s"}]}))
        out = review(agent, "")
        assert list(out) == ["verdict", "issues", "reason"]
        assert out == {"verdict": "needs_revision", "reason": None, "issues": [
            {"severity": "High", "description": "Uses prose", "suggestion": "Use a schema", "location": "L1"},
            {"severity": "Low", "description": "d", "suggestion": "s", "location": None}]}
        assert [list(i) for i in out["issues"]] == [["severity", "description", "suggestion", "location"]] * 2
        body = fake.last().json
        assert vendor.structured(body) == VERDICT
        assert list(vendor.structured(body)) == ["type", "required", "properties"]
        system = vendor.system(body)
        assert system.startswith("You are an expert spec reviewer following strict quality standards.")
        assert len(system.encode()) == 772
        assert vendor.users(body) == ["Review the following artifact and return a JSON verdict.\n\n"]
        assert vendor.settings(body) == (0.20000000298023224, 4096)
        # Claude keeps its default model; elsewhere an unset model is the provider's own default.
        assert vendor.model(fake.last()) == {Claude: "claude-sonnet-4-20250514", OpenAI: "gpt-4o",
                                             Gemini: "gemini-2.0-flash"}[vendor]

    @pytest.mark.parametrize("answer, verdict", [
        ({"verdict": "approved", "issues": [ISSUE], "reason": "r"},
         {"verdict": "approved", "issues": [], "reason": None}),
        ({"verdict": "needs_revision", "issues": []}, {"verdict": "needs_revision", "issues": [], "reason": None}),
        ({"verdict": "rejected", "reason": "wrong  \n"}, {"verdict": "rejected", "issues": [], "reason": "wrong  \n"}),
    ])
    def test_verdicts(self, fake, vendor, answer, verdict):
        fake.push(vendor.answer(answer))
        assert review(ReviewAgent(vendor.provider(fake), "code", "my-model"), "fn main() {}") == verdict
        body = fake.last().json
        assert vendor.system(body).startswith("You are an expert code reviewer.")
        assert len(vendor.system(body).encode()) == 611
        assert vendor.users(body)[0].endswith("\n\nfn main() {}")
        assert vendor.model(fake.last()) == "my-model"

    def test_bad_answers_are_retried_with_the_fault_quoted(self, fake, vendor):
        fake.push(vendor.text("nope"), vendor.answer({"verdict": "maybe"}), vendor.answer({"verdict": "approved"}))
        assert review(ReviewAgent(vendor.provider(fake)), "a")["verdict"] == "approved"
        assert len(fake.requests) == 3
        first = "Review the following artifact and return a JSON verdict.\n\na"
        assert [vendor.users(r.json) for r in fake.requests] == [
            [first],
            [first, RETRY.format(not_json(vendor))],
            [first, RETRY.format(not_json(vendor)), RETRY.format(ENUM)]]
        for r in fake.requests:
            assert vendor.structured(r.json) == VERDICT

    def test_three_bad_answers_exhaust_the_retries(self, fake, vendor):
        fake.push(vendor.answer({"verdict": "maybe"}), vendor.answer({}), vendor.answer([1]))
        with pytest.raises(RuntimeError) as e:
            review(ReviewAgent(vendor.provider(fake)), "a")
        assert str(e.value) == ("Schema validation failed: Failed after 2 retries. Last error: Value type not "
                                "permitted by 'type' constraint.")
        assert len(fake.requests) == 3

    def test_provider_errors_are_not_retried(self, fake, vendor):
        fake.push(json_reply({"error": {"message": "overloaded"}}, status=529), vendor.answer({"verdict": "approved"}))
        with pytest.raises(RuntimeError, match=r"^API error: .*529.*overloaded"):
            review(ReviewAgent(vendor.provider(fake)), "a")
        assert len(fake.requests) == 1

    @pytest.mark.parametrize("answer, field", [({"verdict": "needs_revision"}, "issues"),
                                               ({"verdict": "rejected"}, "reason")])
    def test_a_verdict_without_its_field_fails_without_retry(self, fake, vendor, answer, field):
        fake.push(vendor.answer(answer), vendor.answer({"verdict": "approved"}))
        with pytest.raises(RuntimeError) as e:
            review(ReviewAgent(vendor.provider(fake)), "a")
        assert str(e.value) == f"Schema validation failed: Failed to deserialize verdict: missing field `{field}`"
        assert len(fake.requests) == 1

    def test_concurrent_reviews_on_one_agent(self, fake, vendor):
        agent = ReviewAgent(vendor.provider(fake))
        fake.push(*[vendor.answer({"verdict": "rejected", "reason": "r"}) for _ in range(16)])

        async def many():
            return await asyncio.gather(*[agent.review(f"a{i}") for i in range(16)])
        assert [v["reason"] for v in asyncio.run(many())] == ["r"] * 16
        assert sorted(vendor.users(r.json)[0][-3:] for r in fake.requests) == sorted(
            f"\n\na{i}"[-3:] for i in range(16))


def test_claude_text_before_the_tool_call_is_fine(fake):
    fake.push(Claude.answer({"verdict": "approved"}, before="Let me look."))
    assert review(ReviewAgent(Claude.provider(fake)), "a")["verdict"] == "approved"
    assert len(fake.requests) == 1


def nested(depth):
    value = "x"
    for _ in range(depth):
        value = [value]
    return value


@pytest.mark.parametrize("answer, outcome", [
    ({"verdict": "approved", "deep": nested(400)}, "approved"),
    ({"verdict": "rejected", "reason": "é\u0000\U0001F600" * 10000}, "rejected"),
    ({"verdict": "approved", "n": 18446744073709551615, "m": -9223372036854775808, "f": 1e308}, "approved"),
    ({"verdict": "needs_revision", "issues": [ISSUE] * 2000}, "needs_revision"),
    ({"verdict": "approved", "deep": nested(600)}, "Serialization error: "),
    ({"verdict": nested(300)}, "Schema validation failed: Failed after 2 retries. Last error: "),
    ({"issues": {"verdict": "approved"}}, "Schema validation failed: Failed after 2 retries. Last error: "),
])
def test_hostile_answers_get_a_verdict_or_a_clear_error(fake, answer, outcome):
    fake.push(*[Claude.answer(answer)] * 3)
    try:
        got = review(ReviewAgent(Claude.provider(fake)), "a")["verdict"]
    except RuntimeError as e:
        got = str(e)
    assert got.startswith(outcome)

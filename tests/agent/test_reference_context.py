"""ReferenceSpecContextAgent on the three vendors' fakes: context request, review, revision."""
import asyncio
import inspect
import json
import re

import pytest
from answer_schemas import CONTEXT, CONTRADICTION, ENTRY, REFERENCE_CONTEXT, VERDICT
from structured_vendors import RETRY, VENDORS, Claude, Gemini, OpenAI

from vorka._agent import ReferenceSpecContextAgent

DEFAULT = {Claude: "claude-sonnet-4-20250514", OpenAI: "gpt-4o", Gemini: "gemini-2.0-flash"}
FIRST_TAIL = ("\n\n## Existing Specifications\n\n(No matching specs found)\n\nAnalyze the specifications against the "
              "change requirements and produce a JSON reference context.")


def run(agent, text):
    async def go():
        return await agent.run(text)
    return asyncio.run(go())


class TestConstruction:
    def test_signatures_repr_and_docstring(self, fake):
        assert str(inspect.signature(ReferenceSpecContextAgent)) == "(provider, model=None)"
        assert str(inspect.signature(ReferenceSpecContextAgent.run)) == "(self, /, input)"
        doc = ReferenceSpecContextAgent.run.__doc__
        assert "Run the reference spec context agent. Returns a str" in doc and "a dict" not in doc
        assert repr(ReferenceSpecContextAgent(Claude.provider(fake), None)) == "<ReferenceSpecContextAgent>"

    @pytest.mark.parametrize("args, text", [
        (("p", 5), "argument 'model': 'int' object cannot be converted"),
        (("p",), "Expected ClaudeProvider, OpenAIProvider, or GeminiProvider"),
    ])
    def test_argument_errors_in_order(self, args, text):
        with pytest.raises(TypeError, match=re.escape(text)):
            ReferenceSpecContextAgent(*args)

    def test_input_checked_at_the_call(self, fake):
        with pytest.raises(TypeError, match="^argument 'input': "):
            ReferenceSpecContextAgent(Claude.provider(fake)).run(None)


@pytest.mark.parametrize("vendor", VENDORS, ids=lambda v: v.name)
class TestRun:
    def test_approved_returns_the_first_answer_in_the_models_key_order(self, fake, vendor):
        answer = {"contradictions": [CONTRADICTION], "specs": [dict(reversed(list(ENTRY.items())))]}
        fake.push(vendor.answer(answer), vendor.answer({"verdict": "approved"}))
        out = run(ReferenceSpecContextAgent(vendor.provider(fake)), "")
        assert out == json.dumps(answer, indent=2, ensure_ascii=False)
        assert list(json.loads(out)) == ["contradictions", "specs"]
        context, verdict = fake.requests
        assert vendor.structured(context.json) == REFERENCE_CONTEXT
        system = vendor.system(context.json)
        assert system.startswith("You are an expert specification analyst for spec-driven development (SDD).")
        assert len(system.encode()) == 689
        assert vendor.users(context.json) == ["## Change Requirements\n\n" + FIRST_TAIL]
        assert vendor.settings(context.json) == (0.30000001192092896, 4096)
        assert vendor.structured(verdict.json) == VERDICT
        assert vendor.users(verdict.json) == ["Review the following artifact and return a JSON verdict.\n\n" + out]
        assert vendor.settings(verdict.json) == (0.20000000298023224, 4096)
        assert vendor.model(context) == vendor.model(verdict) == DEFAULT[vendor]

    def test_the_model_argument_does_not_reach_the_reviewer(self, fake, vendor):
        fake.push(vendor.answer(CONTEXT), vendor.answer({"verdict": "rejected", "reason": "r"}))
        out = run(ReferenceSpecContextAgent(vendor.provider(fake), "gpt-4o"), "x")
        assert json.loads(out) == CONTEXT
        assert [vendor.model(r) for r in fake.requests] == ["gpt-4o", DEFAULT[vendor]]

    def test_needs_revision_asks_once_more(self, fake, vendor):
        revised = {"specs": [], "contradictions": []}
        fake.push(vendor.answer(CONTEXT),
                  vendor.answer({"verdict": "needs_revision", "issues": [
                      {"severity": "medium", "description": "d", "suggestion": "s", "location": "specs[0]"}]}),
                  vendor.answer(revised))
        out = run(ReferenceSpecContextAgent(vendor.provider(fake)), "Add 2FA")
        assert out == '{\n  "specs": [],\n  "contradictions": []\n}'
        assert len(fake.requests) == 3
        first = json.dumps(CONTEXT, indent=2)
        assert vendor.users(fake.requests[2].json) == [
            f"## Change Requirements\n\nAdd 2FA\n\n## Original Reference Context\n\n{first}\n\n## Review Issues\n"
            "\n1. [Medium] d\n   Suggestion: s\n   Location: specs[0]\n"
            "\nAddress every review issue above and return the fully revised reference context JSON."]
        assert vendor.structured(fake.requests[2].json) == REFERENCE_CONTEXT

    def test_a_context_the_schema_refuses_is_retried(self, fake, vendor):
        bad = {"specs": [], "contradictions": [{k: v for k, v in CONTRADICTION.items() if k != "resolution"}]}
        fake.push(vendor.answer(bad), vendor.answer(CONTEXT), vendor.answer({"verdict": "approved"}))
        assert json.loads(run(ReferenceSpecContextAgent(vendor.provider(fake)), "x")) == CONTEXT
        assert vendor.users(fake.requests[1].json)[1] == RETRY.format("Missing required property 'resolution'.")

    def test_failures_reach_python(self, fake, vendor):
        fake.push(*[vendor.answer({"specs": []})] * 3)
        with pytest.raises(RuntimeError) as e:
            run(ReferenceSpecContextAgent(vendor.provider(fake)), "x")
        assert str(e.value) == ("Schema validation failed: Failed after 2 retries. Last error: Missing required "
                                "property 'contradictions'.")
        fake.reset()
        fake.push(vendor.answer(CONTEXT), vendor.answer({"verdict": "needs_revision"}))
        with pytest.raises(RuntimeError, match=r"^Schema validation failed: Failed to deserialize verdict: missing "
                                               r"field `issues`$"):
            run(ReferenceSpecContextAgent(vendor.provider(fake)), "x")

"""ChangeSpecAgent: the input record, the prompt and the retries, against the loopback vendor fake."""
import json

import pytest
from fake_vendor import Reply, claude_reply, json_reply, openai_reply
from test_agent import Claude, Gemini, OpenAI

from vorka._agent import ChangeSpecAgent, ClaudeProvider, Message

TAIL = ("Generate a complete technical specification for this issue following all SDD format rules and the "
        "mandatory section structure.")


def issue(**over):
    i = {"title": "feat(auth): login", "description": "Add login.", "issue_type": "feature", "priority": "P1",
         "labels": [], "acceptance_criteria": ["works"], "depends_on": [], "scope": "small"}
    i.update(over)
    return i


def context(specs=(), contradictions=()):
    return {"specs": list(specs), "contradictions": list(contradictions)}


def user_texts(body):
    """The texts of the user messages of a Claude request, in order."""
    return ["".join(b["text"] for b in m["content"]) for m in body["messages"] if m["role"] == "user"]


async def go(agent, text):
    return await agent.run(text)


def agent_on(fake, **kw):
    return ChangeSpecAgent(ClaudeProvider("k", base_url=fake.base), **kw)


def sent_prompt(run, fake, text):
    fake.push(Claude.text("SPEC"))
    assert run(go(agent_on(fake), text)) == "SPEC"
    body = fake.last().json
    assert len(body["messages"]) == 1
    return user_texts(body)[0]


ISSUE_HEAD = ("## Structured Issue\n\n- **Title**: feat(auth): login\n- **Type**: feature\n- **Priority**: P1\n"
              "- **Scope**: small\n\n**Description**:\nAdd login.\n\n**Acceptance Criteria**:\n")


class TestPrompt:
    def test_minimal_issue(self, run, fake):
        text = json.dumps({"issue": issue(), "context": context()})
        assert sent_prompt(run, fake, text) == (
            ISSUE_HEAD + "1. works\n\n## Reference Context\n\n(No relevant specs found)\n\n" + TAIL)

    def test_every_section(self, run, fake):
        text = json.dumps({"project": 1, "context": context(
            specs=[{"spec_id": "auth", "spec_group": "g", "relevance": "high", "key_requirements": ["R1", "R2"]},
                   ["db", "g", {"low": None}, []]],
            contradictions=[{"spec_id": "auth", "requirement": "R1", "conflict": "c", "resolution": "r"}]),
            "issue": issue(labels=["a", "b"], depends_on=["#1"], acceptance_criteria=[])})
        assert sent_prompt(run, fake, text) == (
            ISSUE_HEAD + "\n**Labels**: a, b\n\n**Depends On**: #1\n\n## Reference Context\n\n"
            "- `auth` (high): R1; R2\n- `db` (low)\n\n### Contradictions to Resolve\n\n"
            "- `auth`: `R1` \u2014 Conflict: c \u2014 Resolution: r\n\n" + TAIL)

    def test_array_forms_read_like_objects(self, run, fake):
        as_object = json.dumps({"issue": issue(), "context": context()})
        as_array = json.dumps([list(issue().values()), [[], []]])
        assert sent_prompt(run, fake, "  \n" + as_array + "\n") == sent_prompt(run, fake, as_object)

    @pytest.mark.parametrize("text", [
        "hello",
        "",
        json.dumps({"issue": issue()}),
        json.dumps({"issue": {k: v for k, v in issue().items() if k != "scope"}, "context": context()}),
        json.dumps({"issue": issue(labels=None), "context": context()}),
        json.dumps({"issue": issue(), "context": context(
            specs=[{"spec_id": "a", "spec_group": "g", "relevance": "High", "key_requirements": []}])}),
        json.dumps({"issue": issue(), "context": context()}) + " {}",
        json.dumps([list(issue().values())[:7], [[], []]]),
        '{"issue": 1, "issue": 2, "context": {}}',
        "[" * 100000,
    ])
    def test_other_texts_go_out_verbatim(self, run, fake, text):
        assert sent_prompt(run, fake, text) == text

    def test_system_prompt(self, run, fake):
        fake.push(Claude.text("S"))
        run(go(agent_on(fake), "x"))
        body = fake.last().json
        system = body["system"]
        assert system.startswith("You are an expert specification author for spec-driven development (SDD).\n\n")
        assert system.endswith("\n- No sections beyond the 7 listed above")
        assert system.count("\n") == 44
        assert body["model"] == "claude-sonnet-4-20250514"
        assert body["max_tokens"] == 8192 and body["temperature"] == pytest.approx(0.3)


RETRY = "The previous response was invalid ({}). Please generate the complete specification again."


class TestRetries:
    def test_answer_is_trimmed(self, run, fake):
        fake.push(Claude.text("\u3000 \n spec body \n\u2003"))
        assert run(go(agent_on(fake), "x")) == "spec body"

    def test_three_empty_answers(self, run, fake):
        fake.push(Claude.text(""), Claude.text("  \n"), Claude.text("\u00a0"))
        with pytest.raises(RuntimeError) as e:
            run(go(agent_on(fake), "x"))
        assert str(e.value) == "ChangeSpecAgent: failed after 2 retries. Last error: empty response from LLM"
        assert [user_texts(r.json)[1:] for r in fake.requests] == [
            [], [RETRY.format("empty response from LLM")], [RETRY.format("empty response from LLM")] * 2]

    def test_provider_error_is_retried(self, run, fake):
        fake.push(json_reply({"error": "busy"}, status=529), Claude.text("done"))
        assert run(go(agent_on(fake), "x")) == "done"
        second = user_texts(fake.requests[1].json)
        assert len(second) == 2 and second[1].startswith("The previous response was invalid (API error: ")
        assert "busy" in second[1]

    def test_provider_errors_exhaust_the_retries(self, run, fake):
        fake.push(*[json_reply({"error": "no"}, status=400)] * 3)
        with pytest.raises(RuntimeError, match=r"^ChangeSpecAgent: failed after 2 retries\. Last error: API error: "):
            run(go(agent_on(fake), "x"))
        assert len(fake.requests) == 3


class TestClass:
    @pytest.mark.parametrize("vendor, model", [(OpenAI, "gpt-4o"), (Gemini, "gemini-2.0-flash")])
    def test_other_vendors_use_their_default_model(self, run, fake, vendor, model):
        fake.push(vendor.text("S"))
        assert run(go(ChangeSpecAgent(vendor.provider(fake)), "x")) == "S"
        assert vendor.model(fake.last()) == model

    def test_model_argument(self, run, fake):
        fake.push(OpenAI.text("S"))
        run(go(ChangeSpecAgent(OpenAI.provider(fake), model="gpt-x"), "x"))
        assert fake.last().json["model"] == "gpt-x"

    def test_arguments(self, fake):
        assert repr(agent_on(fake)) == "<ChangeSpecAgent>"
        assert repr(agent_on(fake, model=None)) == "<ChangeSpecAgent>"
        with pytest.raises(TypeError, match="^argument 'model': 'int' object cannot be converted to 'PyString'$"):
            ChangeSpecAgent("not a provider", model=5)
        with pytest.raises(TypeError, match="^Expected ClaudeProvider, OpenAIProvider, or GeminiProvider$"):
            ChangeSpecAgent(Message.user("x"))
        with pytest.raises(TypeError, match="^argument 'input': "):
            agent_on(fake).run({"issue": 1})
        assert ChangeSpecAgent.run.__doc__.startswith("Generate a change plan from issues + context. Returns the "
                                                      "plan's text.")
        assert ChangeSpecAgent.__text_signature__ == "(provider, model=None)"
        assert ChangeSpecAgent.__module__ == "builtins"

"""RestructureInput and RestructureAgent, against the loopback vendor fake."""
import pytest

from vorka._agent import RestructureInput


class TestInput:
    def test_fields_and_history(self):
        i = RestructureInput("add login", "p1")
        assert (i.intent, i.project_id, i.clarifications) == ("add login", "p1", [])
        assert RestructureInput("a", "b", None).clarifications == []
        i = RestructureInput(intent="a", project_id="b", clarifications=(("q?", "yes"),))
        assert i.clarifications == [("q?", "yes")]
        i.clarifications.append(("x", "y"))
        assert i.clarifications == [("q?", "yes")]
        i.clarifications = []
        assert i.clarifications == []
        i.intent, i.project_id = "new", ""
        assert (i.intent, i.project_id) == ("new", "")
        assert RestructureInput("a", "b") != RestructureInput("a", "b")

    @pytest.mark.parametrize("history, error, text", [
        ([["q", "a"]], TypeError, "argument 'clarifications': 'list' object cannot be converted to 'PyTuple'"),
        ([("q", "a", "b")], ValueError, "expected tuple of length 2, but got tuple of length 3"),
        ([("q", 1)], TypeError, "argument 'clarifications': 'int' object cannot be converted to 'PyString'"),
        ("qa", TypeError, "argument 'clarifications': Can't extract `str` to `Vec`"),
        ({"q": "a"}, TypeError, "argument 'clarifications': 'dict' object cannot be converted to 'Sequence'"),
        ((x for x in []), TypeError, "argument 'clarifications': 'generator' object cannot be converted to 'Sequence'"),
    ])
    def test_history_refusals(self, history, error, text):
        with pytest.raises(error) as e:
            RestructureInput("a", "b", history)
        assert str(e.value) == text

    def test_setters_refuse_and_keep_the_old_value(self):
        i = RestructureInput("a", "b", [("q", "a")])
        with pytest.raises(TypeError, match="^argument 'value': 'NoneType' object cannot be converted to 'Sequence'$"):
            i.clarifications = None
        with pytest.raises(ValueError):
            i.clarifications = [("1", "2"), ("x",)]
        assert i.clarifications == [("q", "a")]
        with pytest.raises(TypeError, match="^argument 'intent': "):
            i.intent = 1
        with pytest.raises(TypeError, match="^argument 'project_id': "):
            i.project_id = b"x"
        for name in ("intent", "project_id", "clarifications"):
            with pytest.raises(AttributeError, match="^can't delete attribute$"):
                delattr(i, name)
        assert (i.intent, i.project_id) == ("a", "b")

    @pytest.mark.parametrize("intent, shown", [
        ("x" * 50, '"' + "x" * 40 + '"'),
        ('say "hi"\\\n\t\r\0', '"say \\"hi\\"\\\\\\n\\t\\r\\0"'),
        ("it's caf\u00e9 \u65e5\u672c", '"it\'s caf\u00e9 \u65e5\u672c"'),
        ("e\u0301 \u200b \u00a0 \x07 \U0001F600", '"e\\u{301} \\u{200b} \\u{a0} \\u{7} \U0001F600"'),
        ("\u00e9" * 41, '"' + "\u00e9" * 40 + '"'),
    ])
    def test_repr(self, intent, shown):
        assert repr(RestructureInput(intent, "proj 1")) == f"<RestructureInput intent={shown} project_id=proj 1>"

    def test_class(self):
        assert RestructureInput.__text_signature__ == "(intent, project_id, clarifications=None)"
        assert RestructureInput.__doc__.startswith("The input of RestructureAgent.run.")
        assert RestructureInput.__module__ == "builtins"


# ---- RestructureAgent ----

import json  # noqa: E402

from answer_schemas import RESTRUCTURE  # noqa: E402
from fake_vendor import claude_reply, json_reply  # noqa: E402
from test_agent import Claude, Gemini, OpenAI  # noqa: E402

from vorka._agent import ClaudeProvider, Message, RestructureAgent  # noqa: E402

SYSTEM_HEAD = "You are an expert software requirements analyst.\n\nYour job:\n"
QUESTION = {"id": "q1", "question": "Which store?", "why": "It decides the schema", "suggestions": ["pg", "redis"]}
ISSUE = {"title": "feat(auth): login", "description": "d", "issue_type": "feature", "priority": "P1",
         "labels": ["auth"], "acceptance_criteria": ["works"], "depends_on": [], "scope": "small"}


def claude_answer(value, text=None):
    content = ([{"type": "text", "text": text}] if text else []) + [
        {"type": "tool_use", "id": "toolu_1", "name": "__structured_output", "input": value}]
    return json_reply(claude_reply(content=content, stop_reason="tool_use"))


def answer(vendor, value):
    """The vendor's reply carrying value as its structured answer."""
    if vendor is Claude:
        return claude_answer(value)
    return vendor.text(json.dumps(value))


async def go(agent, inp):
    return await agent.run(inp)


def claude_users(body):
    return ["".join(b["text"] for b in m["content"]) for m in body["messages"] if m["role"] == "user"]


class TestAgent:
    @pytest.mark.parametrize("vendor", [Claude, OpenAI, Gemini])
    def test_questions_on_every_vendor(self, run, fake, vendor):
        fake.push(answer(vendor, {"type": "need_clarification", "questions": [QUESTION]}))
        out = run(go(RestructureAgent(vendor.provider(fake)), RestructureInput("add login", "p")))
        assert out == {"type": "need_clarification", "questions": [QUESTION], "issues": [], "summary": None}
        assert list(out) == ["type", "questions", "issues", "summary"]
        assert list(out["questions"][0]) == ["id", "question", "why", "suggestions"]
        body = fake.last().json
        if vendor is Claude:
            assert body["model"] == "claude-sonnet-4-20250514"
            assert body["tools"][-1]["name"] == "__structured_output"
            assert body["tools"][-1]["input_schema"] == RESTRUCTURE
            assert body["tool_choice"] == {"type": "tool", "name": "__structured_output"}
            assert body["system"].startswith(SYSTEM_HEAD) and len(body["system"].encode()) == 883
            assert body["max_tokens"] == 4096 and body["temperature"] == pytest.approx(0.3)
        elif vendor is OpenAI:
            assert body["model"] == "gpt-4o"
            assert body["response_format"] == {"type": "json_schema", "json_schema": {
                "name": "structured_output", "strict": True, "schema": RESTRUCTURE}}
        else:
            assert Gemini.model(fake.last()) == "gemini-2.0-flash"
            config = body["generationConfig"]
            assert config["responseMimeType"] == "application/json"
            assert config["responseSchema"] == RESTRUCTURE

    def test_issues_and_the_prompt(self, run, fake):
        fake.push(claude_answer({"summary": "", "issues": [ISSUE, {**ISSUE, "title": "b"}], "type": "create_issues"}))
        inp = RestructureInput("add login", "proj", [("Which store?", "pg"), ("SSO?", "no")])
        agent = RestructureAgent(ClaudeProvider("k", base_url=fake.base), model="m1")

        async def call_then_change():
            pending = agent.run(inp)
            inp.intent = "changed after the call"
            return await pending

        out = run(call_then_change())
        assert out == {"type": "create_issues", "questions": [], "issues": [ISSUE, {**ISSUE, "title": "b"}],
                       "summary": ""}
        assert list(out["issues"][0]) == list(ISSUE)
        body = fake.last().json
        assert body["model"] == "m1"
        assert claude_users(body) == [
            "## Intent\n\nadd login\n\n## Clarification History\n\n**Q:** Which store?\n**A:** pg\n\n"
            "**Q:** SSO?\n**A:** no\n\n## Spec Context\n\n(No matching specs found)\n\n"
            "Based on the above, produce a structured JSON output."]

    def test_bad_answers_then_a_good_one(self, run, fake):
        fake.push(OpenAI.text("not json"), OpenAI.text(json.dumps({"type": "maybe"})),
                  OpenAI.text(json.dumps({"type": "need_clarification", "questions": []})))
        out = run(go(RestructureAgent(OpenAI.provider(fake)), RestructureInput("x", "p")))
        assert out["type"] == "need_clarification" and out["questions"] == []
        retries = [[m["content"] for m in r.json["messages"][2:]] for r in fake.requests]
        assert [len(r) for r in retries] == [0, 1, 2]
        assert retries[1][0].startswith("Your previous response had a validation error: Invalid JSON in response: ")
        assert retries[1][0].endswith(". Please fix and try again. The output must conform to the JSON schema.")
        assert retries[2][0] == retries[1][0]
        assert retries[2][1].startswith("Your previous response had a validation error: ") and "Invalid JSON" not in \
            retries[2][1]

    def test_retries_exhausted(self, run, fake):
        fake.push(*[OpenAI.text("[]")] * 3)
        with pytest.raises(RuntimeError, match=r"^Schema validation failed: Failed after 2 retries\. Last error: "):
            run(go(RestructureAgent(OpenAI.provider(fake)), RestructureInput("x", "p")))
        assert len(fake.requests) == 3

    @pytest.mark.parametrize("value, missing", [
        ({"type": "create_issues", "issues": []}, "summary"),
        ({"type": "create_issues"}, "issues"),
        ({"type": "need_clarification", "issues": []}, "questions"),
    ])
    def test_conforming_but_unreadable_is_final(self, run, fake, value, missing):
        fake.push(claude_answer(value), claude_answer({"type": "need_clarification", "questions": []}))
        with pytest.raises(RuntimeError) as e:
            run(go(RestructureAgent(ClaudeProvider("k", base_url=fake.base)), RestructureInput("x", "p")))
        assert str(e.value) == f"Schema validation failed: Failed to deserialize output: missing field `{missing}`"
        assert len(fake.requests) == 1

    def test_provider_error_is_not_retried(self, run, fake):
        fake.push(OpenAI.text("nope"), json_reply({"error": "down"}, status=503))
        with pytest.raises(RuntimeError, match="^API error: "):
            run(go(RestructureAgent(OpenAI.provider(fake)), RestructureInput("x", "p")))
        assert len(fake.requests) == 2

    def test_arguments(self, fake):
        p = ClaudeProvider("k", base_url=fake.base)
        assert repr(RestructureAgent(p)) == "<RestructureAgent>"
        with pytest.raises(TypeError, match="^argument 'model': "):
            RestructureAgent("not a provider", model=1)
        with pytest.raises(TypeError, match="^Expected ClaudeProvider, OpenAIProvider, or GeminiProvider$"):
            RestructureAgent(Message.user("x"))
        with pytest.raises(TypeError, match="^argument 'input': 'dict' object cannot be converted to "
                                            "'RestructureInput'$"):
            RestructureAgent(p).run({"intent": "x"})
        assert RestructureAgent.run.__doc__.startswith(
            'Run the restructure agent. Returns a dict with keys:\n  type: "need_clarification" | "create_issues"\n'
            '  questions: list of question dicts (when type == "need_clarification")\n'
            '  issues: list of issue dicts (when type == "create_issues")\n  summary: str | None')
        assert fake.requests == []

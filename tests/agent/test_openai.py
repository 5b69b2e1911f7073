"""OpenAIProvider: the request it sends, the replies it reads, its failures."""
import datetime
import decimal
import json

import pytest

from fake_vendor import Reply, json_reply, openai_reply
from vorka._agent import Message, OpenAIProvider

TOOL = {"name": "lookup", "description": "Find", "parameters": {"type": "object"}}


def call(run, fake, messages=None, provider=None, **kw):
    provider = provider or OpenAIProvider("sk-openai-test", base_url=fake.base)
    async def go():
        return await provider.complete(messages if messages is not None else [Message.user("hi")], **kw)
    return run(go())


class TestRequest:
    def test_headers_and_path(self, run, fake):
        call(run, fake)
        seen = fake.last()
        assert (seen.method, seen.path) == ("POST", "/v1/chat/completions")
        assert seen.headers["authorization"] == "Bearer sk-openai-test"
        assert seen.headers["content-type"] == "application/json"

    def test_empty_key_still_sends_bearer(self, run, fake):
        call(run, fake, provider=OpenAIProvider("", base_url=fake.base))
        assert fake.last().headers["authorization"] == "Bearer "

    def test_full_body(self, run, fake):
        m = Message.assistant("")
        m.set_tool_calls([{"id": "c1", "name": "f", "arguments": {"b": 1, "a": [1, 2]}},
                          {"id": "c2", "name": "g", "arguments": {}}])
        messages = [Message.user("u"), Message.system("s"), Message("user", "n", name="bob"), m,
                    Message.tool("c1", "r")]
        call(run, fake, messages, model="o1", temperature=0.5, max_tokens=7, tools=[TOOL])
        body = fake.last().json
        assert list(body) == ["model", "messages", "temperature", "max_tokens", "tools"]
        assert body["model"] == "o1" and body["temperature"] == 0.5 and body["max_tokens"] == 7
        assert body["messages"] == [
            {"role": "user", "content": "u"},
            {"role": "system", "content": "s"},
            {"role": "user", "content": "n", "name": "bob"},
            {"role": "assistant", "content": "", "tool_calls": [
                {"id": "c1", "type": "function", "function": {"name": "f", "arguments": '{"b":1,"a":[1,2]}'}},
                {"id": "c2", "type": "function", "function": {"name": "g", "arguments": "{}"}}]},
            {"role": "tool", "content": "r", "tool_call_id": "c1"},
        ]
        assert body["tools"] == [{"type": "function", "function": TOOL}]

    @pytest.mark.parametrize("arguments, text", [
        ({"p": (1, 2), "s": {3}, "n": 2**70}, '{"p":[1,2],"s":[3],"n":1180591620717411303424}'),
        ({"at": datetime.date(2024, 1, 2), "d": decimal.Decimal("1.10")}, '{"at":"2024-01-02","d":"1.10"}'),
    ])
    def test_tool_call_arguments_are_sent_exactly(self, run, fake, arguments, text):
        m = Message.assistant("")
        m.set_tool_calls([{"id": "c1", "name": "f", "arguments": arguments}])
        call(run, fake, [Message.user("u"), m])
        [sent] = fake.last().json["messages"][1]["tool_calls"]
        assert sent["function"]["arguments"] == text

    @pytest.mark.parametrize("arguments, message", [
        ({"b": b"x"}, "Object of type bytes is not JSON serializable"),
        ({"o": object()}, "Object of type object is not JSON serializable"),
    ])
    def test_tool_call_arguments_without_a_json_form_are_refused(self, arguments, message):
        m = Message.assistant("")
        with pytest.raises(TypeError) as e:
            m.set_tool_calls([{"id": "c1", "name": "f", "arguments": arguments}])
        assert message in str(e.value)

    @pytest.mark.parametrize("kw, body", [
        ({}, {"model": "gpt-4o", "messages": [{"role": "user", "content": "hi"}]}),
        ({"model": "", "tools": []}, {"model": "gpt-4o", "messages": [{"role": "user", "content": "hi"}], "tools": []}),
        ({"temperature": 0.7}, {"model": "gpt-4o", "messages": [{"role": "user", "content": "hi"}],
                                "temperature": 0.699999988079071}),
        ({"temperature": float("inf")}, {"model": "gpt-4o", "messages": [{"role": "user", "content": "hi"}],
                                         "temperature": None}),
        ({"model": "unlisted-model"}, {"model": "unlisted-model", "messages": [{"role": "user", "content": "hi"}]}),
    ])
    def test_minimal_bodies(self, run, fake, kw, body):
        call(run, fake, **kw)
        assert fake.last().json == body


class TestReply:
    def test_first_choice_only_and_null_content(self, run, fake):
        reply = openai_reply(text=None, finish_reason="tool_calls", tool_calls=[
            {"id": "c1", "type": "function", "function": {"name": "f", "arguments": '{"x": [1, {"y": null}]}'}},
            {"id": "c2", "type": "function", "function": {"name": "g", "arguments": '{"x": 5, "y"'}},
            {"id": "c3", "type": "function", "function": {"name": "h", "arguments": ""}},
            {"id": "c4", "type": "function", "function": {"name": "k", "arguments": "[1]"}}])
        reply["choices"].append({"index": 1, "message": {"role": "assistant", "content": "second"},
                                 "finish_reason": "stop"})
        fake.push(json_reply(reply))
        r = call(run, fake)
        assert (r.content, r.finish_reason, r.model) == ("", "tool_calls", "gpt-4o-2024-08-06")
        assert r.tool_calls == [{"id": "c1", "name": "f", "arguments": {"x": [1, {"y": None}]}},
                                {"id": "c2", "name": "g", "arguments": '{"x": 5, "y"'},  # not JSON: as sent
                                {"id": "c3", "name": "h", "arguments": {}},
                                {"id": "c4", "name": "k", "arguments": [1]}]
        assert (r.prompt_tokens, r.completion_tokens, r.total_tokens) == (9, 12, 21)

    @pytest.mark.parametrize("arguments, expected", [
        ('{"n": 12345678901234567890}', {"n": 12345678901234567890}),
        ('{"n": 1180591620717411303424, "m": [-1180591620717411303424]}',
         {"n": 2**70, "m": [-(2**70)]}),
        ('{"f": 1.5, "e": 1e3}', {"f": 1.5, "e": 1000.0}),
    ])
    def test_tool_call_arguments_are_exact(self, run, fake, arguments, expected):
        fake.push(json_reply(openai_reply(text=None, finish_reason="tool_calls", tool_calls=[
            {"id": "c1", "type": "function", "function": {"name": "f", "arguments": arguments}}])))
        [got] = call(run, fake).tool_calls
        assert got["arguments"] == expected
        assert [type(v) for v in got["arguments"].values()] == [type(v) for v in expected.values()]

    @pytest.mark.parametrize("tool_calls, expected", [(None, None), ([], [])])
    def test_tool_call_list_presence(self, run, fake, tool_calls, expected):
        reply = openai_reply()
        reply["choices"][0]["message"]["tool_calls"] = tool_calls
        fake.push(json_reply(reply))
        assert call(run, fake).tool_calls == expected

    @pytest.mark.parametrize("content, refusal, expected", [
        (None, "I cannot help with that.", ("I cannot help with that.", "refusal")),
        ("", "I cannot", ("I cannot", "refusal")),
        ("Sure", "ignored", ("Sure", "stop")),
        (None, None, ("", "stop")),
        (None, "", ("", "stop")),
    ])
    def test_refusal_comes_back_as_the_content(self, run, fake, content, refusal, expected):
        reply = openai_reply(text=content)
        reply["choices"][0]["message"]["refusal"] = refusal
        fake.push(json_reply(reply))
        r = call(run, fake)
        assert (r.content, r.finish_reason) == expected

    def test_finish_reason_passes_unchanged(self, run, fake):
        fake.push(json_reply(openai_reply(finish_reason="content_filter")))
        assert call(run, fake).finish_reason == "content_filter"


def mutated(change):
    reply = openai_reply()
    change(reply)
    return json.dumps(reply).encode()


class TestFailures:
    @pytest.mark.parametrize("body, text", [
        (mutated(lambda r: r.pop("usage")), "Serialization error: missing field `usage` at line 1"),
        (mutated(lambda r: r.update(usage=None)), "Serialization error: invalid type: null, expected struct OpenAIUsage"),
        (mutated(lambda r: r["choices"][0].update(finish_reason=None)),
         "Serialization error: invalid type: null, expected a string"),
        (mutated(lambda r: r["usage"].update(total_tokens=4294967296)),
         "Serialization error: invalid value: integer `4294967296`, expected u32"),
        (mutated(lambda r: r["usage"].update(prompt_tokens=1e3)),
         "Serialization error: invalid type: floating point `1000.0`, expected u32"),
        (mutated(lambda r: r["usage"].update(prompt_tokens=-2)),
         "Serialization error: invalid value: integer `-2`, expected u32"),
        (mutated(lambda r: r["choices"][0]["message"].pop("role")), "Serialization error: missing field `role`"),
        (b'{"id":"x","model":"m","choices":[],"usage":{},"id":"y"}', "Serialization error: duplicate field `id`"),
        (b'{"id":"x","model":"m","choices":[], "usage": {"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}} }',
         "Serialization error: JSON has non-whitespace trailing characters after the value at line 1"),
    ])
    def test_bad_replies(self, run, fake, body, text):
        fake.push(Reply(200, body))
        with pytest.raises(RuntimeError) as info:
            call(run, fake)
        assert str(info.value).startswith(text)

    def test_no_choices(self, run, fake):
        fake.push(json_reply({"id": "x", "model": "m", "choices": [],
                              "usage": {"prompt_tokens": 0, "completion_tokens": 0, "total_tokens": 0}}))
        with pytest.raises(RuntimeError, match="^API error: No choices in response$"):
            call(run, fake)

    def test_status_error_keeps_body_verbatim(self, run, fake):
        body = b'{"error": {"message": "Incorrect API key", "type": "invalid_request_error"}}'
        fake.push(Reply(401, body))
        with pytest.raises(RuntimeError) as info:
            call(run, fake)
        assert str(info.value) == "API error: OpenAI API error (401): " + body.decode()

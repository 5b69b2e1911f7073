"""ClaudeProvider: the request it sends, the replies it reads, its failures."""
import json

import pytest

from fake_vendor import Reply, claude_reply, json_reply
from vorka._agent import ClaudeProvider, Message

TOOL = {"name": "lookup", "description": "Find a thing", "parameters": {"type": "object", "properties": {}}}


def call(run, fake, messages=None, provider=None, **kw):
    provider = provider or ClaudeProvider("sk-ant-test-key", base_url=fake.base)
    async def go():
        return await provider.complete(messages if messages is not None else [Message.user("hi")], **kw)
    return run(go())


def assistant_with_calls(content, *calls):
    m = Message.assistant(content)
    m.set_tool_calls([{"id": i, "name": n, "arguments": a} for i, n, a in calls])
    return m


class TestRequest:
    def test_headers_and_path(self, run, fake):
        call(run, fake)
        seen = fake.last()
        assert (seen.method, seen.path) == ("POST", "/v1/messages")
        assert seen.headers["x-api-key"] == "sk-ant-test-key"
        assert seen.headers["anthropic-version"] == "2023-06-01"
        assert seen.headers["content-type"] == "application/json"
        assert seen.headers["user-agent"] == "vorka-fetch/0.3.47"

    @pytest.mark.parametrize("kw, messages, body", [
        ({}, [Message.user("hi")],
         {"model": "claude-sonnet-4-20250514", "max_tokens": 4096,
          "messages": [{"role": "user", "content": [{"type": "text", "text": "hi"}]}]}),
        ({"model": "", "max_tokens": 0, "temperature": 0.7}, [Message.user("")],
         {"model": "claude-sonnet-4-20250514", "max_tokens": 0,
          "messages": [{"role": "user", "content": [{"type": "text", "text": ""}]}],
          "temperature": 0.699999988079071}),
        ({"model": "not-listed", "temperature": float("inf")}, [],
         {"model": "not-listed", "max_tokens": 4096, "messages": [], "temperature": None}),
        ({}, [Message.system("a"), Message.user("u"), Message.system(""), Message.system("b")],
         {"model": "claude-sonnet-4-20250514", "max_tokens": 4096,
          "messages": [{"role": "user", "content": [{"type": "text", "text": "u"}]}], "system": "a\n\n\n\nb"}),
        ({"tools": []}, [Message.assistant(""), Message("tool", "out")],
         {"model": "claude-sonnet-4-20250514", "max_tokens": 4096,
          "messages": [{"role": "assistant", "content": []},
                       {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "unknown",
                                                    "content": "out"}]}]}),
        ({"tools": [TOOL]}, [assistant_with_calls("let me see", ("t1", "lookup", {"q": 1})),
                             Message.tool("t1", "found"), Message("user", "x", name="ignored")],
         {"model": "claude-sonnet-4-20250514", "max_tokens": 4096,
          "messages": [{"role": "assistant", "content": [
              {"type": "text", "text": "let me see"},
              {"type": "tool_use", "id": "t1", "name": "lookup", "input": {"q": 1}}]},
              {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "t1", "content": "found"}]},
              {"role": "user", "content": [{"type": "text", "text": "x"}]}],
          "tools": [{"name": "lookup", "description": "Find a thing",
                     "input_schema": {"type": "object", "properties": {}}}]}),
    ])
    def test_body(self, run, fake, kw, messages, body):
        call(run, fake, messages, **kw)
        seen = fake.last().json
        assert seen == body
        assert list(seen) == list(body)

    def test_structured_tool_already_listed_forces_tool_choice(self, run, fake):
        tool = {"name": "__structured_output", "description": "mine", "parameters": {"type": "object"}}
        call(run, fake, tools=[TOOL, tool])
        body = fake.last().json
        assert [t["name"] for t in body["tools"]] == ["lookup", "__structured_output"]
        assert body["tool_choice"] == {"type": "tool", "name": "__structured_output"}
        assert list(body["tool_choice"]) == ["type", "name"]

    def test_default_model_of_the_constructor(self, run, fake):
        call(run, fake, provider=ClaudeProvider("k", default_model="my-model", base_url=fake.base))
        assert fake.last().json["model"] == "my-model"

    def test_message_changed_after_the_call_is_not_sent(self, run, fake):
        m = Message.assistant("")
        provider = ClaudeProvider("k", base_url=fake.base)

        async def go():
            pending = provider.complete([m])
            m.set_tool_calls([{"id": "late", "name": "f", "arguments": {}}])
            return await pending
        run(go())
        assert fake.last().json["messages"] == [{"role": "assistant", "content": []}]


class TestReply:
    @pytest.mark.parametrize("content, stop, text, calls, finish", [
        ([], "end_turn", "", None, "stop"),
        ([{"type": "text", "text": "a"}, {"type": "text", "text": "b"}], "stop_sequence", "a\nb", None, "stop"),
        ([{"type": "text", "text": "a"}, {"type": "text", "text": ""}], "max_tokens", "a\n", None, "length"),
        ([{"type": "text", "text": "x", "citations": []},
          {"type": "tool_use", "id": "tu1", "name": "lookup", "input": {"q": "z", "a": [1]}},
          {"type": "tool_result", "tool_use_id": "tu0", "content": "ignored"}], "tool_use", "x",
         [{"id": "tu1", "name": "lookup", "arguments": {"q": "z", "a": [1]}}], "tool_calls"),
        ([{"type": "tool_use", "id": "s", "name": "__structured_output", "input": {"b": 1, "a": 2}}], None, "",
         [{"id": "s", "name": "__structured_output", "arguments": {"b": 1, "a": 2}}], "unknown"),
        ([], "refusal", "", None, "unknown"),
        # Block types this reader does not know (thinking, later ones) are skipped, the rest kept.
        ([{"type": "thinking", "thinking": "hmm", "signature": "s"}, {"type": "text", "text": "a"},
          {"type": "redacted_thinking", "data": "x"}, {"type": "image", "source": {}},
          {"type": "tool_use", "id": "t", "name": "f", "input": {}}], "tool_use", "a",
         [{"id": "t", "name": "f", "arguments": {}}], "tool_calls"),
    ])
    def test_mapping(self, run, fake, content, stop, text, calls, finish):
        fake.push(json_reply(claude_reply(content=content, stop_reason=stop, model="claude-from-reply")))
        r = call(run, fake)
        assert (r.content, r.tool_calls, r.finish_reason, r.model) == (text, calls, finish, "claude-from-reply")

    def test_structured_mode_takes_the_tool_input_as_content(self, run, fake):
        fake.push(json_reply(claude_reply(content=[
            {"type": "text", "text": "before"},
            {"type": "tool_use", "id": "s", "name": "__structured_output", "input": {"b": 1, "a": [2, 3]}},
            {"type": "text", "text": "after"}])))
        r = call(run, fake, tools=[{"name": "__structured_output", "description": "", "parameters": {}}])
        assert r.content == '{"b":1,"a":[2,3]}\nafter'
        assert r.tool_calls is None

    @pytest.mark.parametrize("usage, counts", [
        ({"input_tokens": 3, "output_tokens": 4, "cache_read_input_tokens": 9}, (3, 4, 7)),
        ({"input_tokens": 2 ** 32 + 5, "output_tokens": 2 ** 32 - 1}, (5, 4294967295, 4)),
        ([10, 20], (10, 20, 30)),
    ])
    def test_token_counts(self, run, fake, usage, counts):
        reply = claude_reply()
        reply["usage"] = usage
        fake.push(json_reply(reply))
        r = call(run, fake)
        assert (r.prompt_tokens, r.completion_tokens, r.total_tokens) == counts
        assert repr(r) == f"<CompletionResponse model=claude-sonnet-4-20250514 tokens={counts[2]}>"

    def test_reply_as_an_array_of_fields(self, run, fake):
        r = claude_reply(text="arr")
        fake.push(json_reply([r["id"], r["type"], r["role"], r["content"], r["model"], None, None, [1, 2]]))
        assert call(run, fake).content == "arr"

    def test_big_integer_arguments_read_back_exactly(self, run, fake):
        big = {"u": 18446744073709551615, "i": 9223372036854775807, "b": 2**70, "n": -(2**70), "f": 2.5}
        fake.push(json_reply(claude_reply(content=[{"type": "tool_use", "id": "x", "name": "f", "input": big}])))
        args = call(run, fake).tool_calls[0]["arguments"]
        assert args == big and [type(v) for v in args.values()] == [int, int, int, int, float]


def bad_reply(mutate):
    reply = claude_reply()
    mutate(reply)
    return json.dumps(reply).encode()


class TestFailures:
    @pytest.mark.parametrize("body, text", [
        (b"", "Serialization error: EOF while parsing at line 1 column 0"),
        (b"  \n", "Serialization error: EOF while parsing at line 2 column 0"),
        (b"\xef\xbb\xbf{}", "Serialization error: Invalid JSON value at line 1 column 0"),
        (bad_reply(lambda r: r.pop("usage")), "Serialization error: missing field `usage` at line 1 column "),
        (b'{"id":"a","id":"b"}', "Serialization error: duplicate field `id` at line 1 column 14"),
        (bad_reply(lambda r: r["content"].append({"type": 7})),
         "Serialization error: invalid type: integer `7`, expected a string at line 1"),
        (bad_reply(lambda r: r["content"].append({"text": "no type"})),
         "Serialization error: missing field `type` at line 1"),
        (bad_reply(lambda r: r["content"].append({"type": "tool_use", "id": "x", "name": "f"})),
         "Serialization error: missing field `input` at line 1"),
        (bad_reply(lambda r: r["usage"].update(input_tokens=-1)),
         "Serialization error: invalid value: integer `-1`, expected u64 at line 1"),
        (bad_reply(lambda r: r["usage"].update(output_tokens=1.5)),
         "Serialization error: invalid type: floating point `1.5`, expected u64 at line 1"),
        (bad_reply(lambda r: r.update(model=None)),
         "Serialization error: invalid type: null, expected a string at line 1"),
        (b"[]", "Serialization error: invalid length 0, expected struct ClaudeResponse with 8 elements at line 1 column 2"),
        (json.dumps(claude_reply()).encode() + b" x", "Serialization error: "),
        (b"[" * 100000 + b"]" * 100000, "Serialization error: JSON nesting is deeper than 512 levels at line 1 column 512"),
        (b'{"id": "\xff"}', "HTTP error: Response error: Invalid UTF-8 in response: "),
    ])
    def test_bad_success_bodies(self, run, fake, body, text):
        fake.push(Reply(200, body, {"Content-Type": "application/json"}))
        with pytest.raises(RuntimeError) as info:
            call(run, fake)
        assert str(info.value).startswith(text)
        assert "\n" not in str(info.value)

    @pytest.mark.parametrize("status, body, text", [
        (401, b'{"type":"error","error":{"type":"authentication_error"}}',
         'API error: Claude API error (401): {"type":"error","error":{"type":"authentication_error"}}'),
        (429, b"slow down", "API error: Claude API error (429): slow down"),
        (529, b"\xff\xfe", "API error: Claude API error (529): Unknown error"),
        (500, b"", "API error: Claude API error (500): "),
    ])
    def test_error_statuses_are_api_errors(self, run, fake, status, body, text):
        fake.push(Reply(status, body))
        with pytest.raises(RuntimeError) as info:
            call(run, fake)
        assert str(info.value) == text
        assert len(fake.requests) == 1  # never retried

    def test_provider_usable_after_failures(self, run, fake):
        provider = ClaudeProvider("k", base_url=fake.base)
        fake.push(Reply(500, b"x"), Reply(200, b"{"))
        for _ in range(2):
            with pytest.raises(RuntimeError):
                call(run, fake, provider=provider)
        assert call(run, fake, provider=provider).content == "Hello!"

"""GeminiProvider: the request it sends, the replies it reads, its failures."""
import pytest

from fake_vendor import Reply, gemini_reply, json_reply
from vorka._agent import GeminiProvider, Message

TOOL = {"name": "lookup", "description": "Find", "parameters": {"type": "object"}}


def call(run, fake, messages=None, provider=None, **kw):
    provider = provider or GeminiProvider("AIzaTestKey123", base_url=fake.base)
    async def go():
        return await provider.complete(messages if messages is not None else [Message.user("hi")], **kw)
    return run(go())


def assistant_with_calls(content, *calls):
    m = Message.assistant(content)
    m.set_tool_calls([{"id": i, "name": n, "arguments": a} for i, n, a in calls])
    return m


class TestRequest:
    def test_path_query_and_headers(self, run, fake):
        call(run, fake)
        seen = fake.last()
        assert (seen.method, seen.path, seen.query) == ("POST", "/v1beta/models/gemini-2.0-flash:generateContent",
                                                        {"key": "AIzaTestKey123"})
        assert seen.headers["content-type"] == "application/json"
        assert "authorization" not in seen.headers and "x-api-key" not in seen.headers

    @pytest.mark.parametrize("model, key, path, query", [
        ("models/../x", "k", "/v1beta/models/models%2F..%2Fx:generateContent", {"key": "k"}),
        ("a b?c#d", "k&alt=sse", "/v1beta/models/a%20b%3Fc%23d:generateContent", {"key": "k&alt=sse"}),
        ("gemini-1.5-pro", "AIza_x-y.z~", "/v1beta/models/gemini-1.5-pro:generateContent", {"key": "AIza_x-y.z~"}),
    ])
    def test_model_and_key_cannot_rewrite_the_address(self, run, fake, model, key, path, query):
        r = call(run, fake, provider=GeminiProvider(key, base_url=fake.base), model=model)
        assert (fake.last().path, fake.last().query) == (path, query)
        assert r.model == model

    def test_full_body(self, run, fake):
        messages = [Message.system("first"), Message.user(""),
                    assistant_with_calls("", ("call_0", "lookup", {"q": 1}), ("call_1", "other", [])),
                    Message.tool("call_1", "r1"), Message.tool("call_0", "r0"), Message.tool("zzz", "r2"),
                    Message("tool", "r3"), Message.assistant(""), Message.system("last")]
        call(run, fake, messages, temperature=0.7, max_tokens=9, tools=[TOOL])
        body = fake.last().json
        assert list(body) == ["contents", "systemInstruction", "generationConfig", "tools"]
        assert body["contents"] == [
            {"role": "user", "parts": [{"text": ""}]},
            {"role": "model", "parts": [{"functionCall": {"name": "lookup", "args": {"q": 1}}},
                                        {"functionCall": {"name": "other", "args": []}}]},
            # The results of one turn in one content, in order.
            {"role": "user", "parts": [{"functionResponse": {"name": "other", "response": {"result": "r1"}}},
                                       {"functionResponse": {"name": "lookup", "response": {"result": "r0"}}},
                                       {"functionResponse": {"name": "zzz", "response": {"result": "r2"}}},
                                       {"functionResponse": {"name": "", "response": {"result": "r3"}}}]},
            {"role": "model", "parts": []},
        ]
        assert body["systemInstruction"] == {"parts": [{"text": "first"}, {"text": "last"}]}
        assert body["generationConfig"] == {"temperature": 0.699999988079071, "maxOutputTokens": 9}
        assert body["tools"] == [{"functionDeclarations": [TOOL]}]

    # Every system text goes out, in order, one part each; one system message as before.
    @pytest.mark.parametrize("messages, parts", [
        ([Message.system("Answer in French."), Message.user("hi"), Message.system("Be brief.")],
         [{"text": "Answer in French."}, {"text": "Be brief."}]),
        ([Message.user("hi"), Message.system("")], [{"text": ""}]),
        ([Message.system("a"), Message.system(""), Message.user("hi"), Message.system("b")],
         [{"text": "a"}, {"text": ""}, {"text": "b"}]),
    ])
    def test_system_texts(self, run, fake, messages, parts):
        call(run, fake, messages)
        assert fake.last().json == {"contents": [{"role": "user", "parts": [{"text": "hi"}]}],
                                    "systemInstruction": {"parts": parts}}

    def test_results_split_by_another_message_stay_apart(self, run, fake):
        messages = [assistant_with_calls("", ("a", "f", {}), ("b", "g", {})), Message.tool("a", "1"),
                    Message.user("wait"), Message.tool("b", "2")]
        call(run, fake, messages)
        assert fake.last().json["contents"][1:] == [
            {"role": "user", "parts": [{"functionResponse": {"name": "f", "response": {"result": "1"}}}]},
            {"role": "user", "parts": [{"text": "wait"}]},
            {"role": "user", "parts": [{"functionResponse": {"name": "g", "response": {"result": "2"}}}]}]

    @pytest.mark.parametrize("kw, body", [
        ({}, {"contents": [{"role": "user", "parts": [{"text": "hi"}]}]}),
        ({"tools": []}, {"contents": [{"role": "user", "parts": [{"text": "hi"}]}],
                         "tools": [{"functionDeclarations": []}]}),
        ({"temperature": float("-inf")}, {"contents": [{"role": "user", "parts": [{"text": "hi"}]}],
                                          "generationConfig": {"temperature": None}}),
    ])
    def test_minimal_bodies(self, run, fake, kw, body):
        call(run, fake, **kw)
        assert fake.last().json == body


class TestReply:
    def test_parts_in_order(self, run, fake):
        fake.push(json_reply(gemini_reply(parts=[
            {"text": "a"}, {"functionCall": {"name": "f", "args": {"x": 1}}}, {"text": "b"},
            {"functionResponse": {"name": "z", "response": {}}}, {"functionCall": {"name": "g", "args": None}},
            {"text": "c", "functionCall": {"name": "ignored", "args": {}}}])))
        r = call(run, fake)
        assert r.content == "a\nb\nc"
        assert r.tool_calls == [{"id": "call_0", "name": "f", "arguments": {"x": 1}},
                                {"id": "call_1", "name": "g", "arguments": None}]
        assert (r.finish_reason, r.model) == ("stop", "gemini-2.0-flash")

    @pytest.mark.parametrize("parts, reason, content, finish", [
        ([], "MAX_TOKENS", "", "length"),
        ([{"text": ""}, {"text": "b"}], "SAFETY", "b", "content_filter"),
        ([{"text": "x"}], "stop", "x", "unknown"),
        ([{"text": "x"}], None, "x", "unknown"),
        ([{"text": "x"}], "RECITATION", "x", "unknown"),
    ])
    def test_finish_reasons_and_text(self, run, fake, parts, reason, content, finish):
        fake.push(json_reply(gemini_reply(parts=parts, finish_reason=reason)))
        r = call(run, fake)
        assert (r.content, r.finish_reason, r.tool_calls) == (content, finish, None)

    @pytest.mark.parametrize("usage, counts", [
        ({"promptTokenCount": 1, "candidatesTokenCount": 2, "totalTokenCount": 99}, (1, 2, 99)),
        ({"totalTokenCount": 7}, (0, 0, 7)),
        (None, (0, 0, 0)),
        ("absent", (0, 0, 0)),
    ])
    def test_usage(self, run, fake, usage, counts):
        reply = gemini_reply()
        if usage == "absent":
            reply.pop("usageMetadata")
        else:
            reply["usageMetadata"] = usage
        fake.push(json_reply(reply))
        r = call(run, fake)
        assert (r.prompt_tokens, r.completion_tokens, r.total_tokens) == counts

    # A part of a kind not read here is skipped, as the Claude reader skips unknown blocks.
    def test_unknown_parts_skipped(self, run, fake):
        fake.push(json_reply(gemini_reply(parts=[
            {"text": "a"}, {"inlineData": {"mimeType": "image/png", "data": "AAAA"}},
            {"executableCode": {"code": "1"}}, {"functionCall": {"name": "f", "args": {}}}, {"text": "b"}])))
        r = call(run, fake)
        assert (r.content, r.tool_calls) == ("a\nb", [{"id": "call_0", "name": "f", "arguments": {}}])

    def test_only_first_candidate(self, run, fake):
        reply = gemini_reply(parts=[{"text": "one"}])
        reply["candidates"].append({"content": {"parts": [{"text": "two"}, {"functionCall": {"name": "f", "args": {}}}]}})
        fake.push(json_reply(reply))
        r = call(run, fake)
        assert (r.content, r.tool_calls) == ("one", None)


class TestFailures:
    @pytest.mark.parametrize("reply, text", [
        ({"candidates": []}, "API error: No candidates in response"),
        ({}, "Serialization error: missing field `candidates` at line 1 column 2"),
        ({"candidates": [{"content": {"role": "model"}}]}, "Serialization error: missing field `parts`"),
        ({"candidates": [{"content": {"parts": [{"text": 5}]}}]},
         "Serialization error: data did not match any variant of untagged enum GeminiPart at line 1"),
        ({"candidates": [{"content": {"parts": [{"functionCall": {"name": "f"}}]}}]},
         "Serialization error: data did not match any variant of untagged enum GeminiPart"),
        (gemini_reply(usage=(1, 2, 12.0)), "Serialization error: invalid type: floating point `12.0`, expected u32"),
        (gemini_reply(usage=(1, -2, 3)), "Serialization error: invalid value: integer `-2`, expected u32"),
        (gemini_reply(usage=(1, None, 3)), "Serialization error: invalid type: null, expected u32"),
    ])
    def test_bad_replies(self, run, fake, reply, text):
        fake.push(json_reply(reply))
        with pytest.raises(RuntimeError) as info:
            call(run, fake)
        assert str(info.value).startswith(text)

    def test_status_error(self, run, fake):
        fake.push(Reply(429, b"B"))
        with pytest.raises(RuntimeError, match=r"^API error: Gemini API error \(429\): B$"):
            call(run, fake)

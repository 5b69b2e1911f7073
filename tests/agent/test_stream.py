"""The Claude event stream: set-up, the event parser and its framing rules; Gemini and OpenAI
have none. Reached through the test-only module."""
import json

import pytest

import _vorka_agent_test as native
from fake_vendor import Reply, claude_text_events, sse, stream_reply
from vorka._agent import ClaudeProvider, GeminiProvider, Message, OpenAIProvider

KEY = "sk-ant-stream-key-42"


def chunk(content="", finish=None, done=False):
    return {"content": content, "finish_reason": finish, "done": done}


def stream(run, fake, provider=None, **kw):
    provider = provider or ClaudeProvider(KEY, base_url=fake.base)
    async def go():
        return await native.stream(provider, kw.pop("messages", [Message.user("hi")]), **kw)
    return run(go())


def delta(text):
    return ("content_block_delta", {"type": "content_block_delta", "index": 0,
                                    "delta": {"type": "text_delta", "text": text}})


class TestSetUp:
    def test_body_and_items(self, run, fake):
        fake.push(stream_reply(claude_text_events(["Hel", "lo", ""])))
        items = stream(run, fake, messages=[Message.system("s"), Message.user("hi")], temperature=0.7,
                       tools=[], schema="{}")
        assert items == [chunk("Hel"), chunk("lo"), chunk(""), chunk(finish="end_turn", done=True),
                         chunk(finish="stop", done=True)]
        body = fake.last().json
        assert list(body) == ["model", "max_tokens", "messages", "stream", "system", "temperature", "tools"]
        assert body["stream"] is True and body["tools"] == [] and "tool_choice" not in body
        assert fake.last().headers["x-api-key"] == KEY

    @pytest.mark.parametrize("status, body, headers, text", [
        (529, b'{"type":"error","error":{"type":"overloaded_error"}}', {},
         'HTTP error: HTTP status 529: {"type":"error","error":{"type":"overloaded_error"}}'),
        (429, b"caf\xe9", {"Content-Type": "text/plain; Charset=\"ISO-8859-1\""}, "HTTP error: HTTP status 429: café"),
        (500, b"\xff\xfeh\x00i\x00", {"Content-Type": "text/plain; charset=utf-8"}, "HTTP error: HTTP status 500: hi"),
        (400, b"\xef\xbb\xbfbad \xff", {}, "HTTP error: HTTP status 400: bad \ufffd"),
    ])
    def test_failed_status_is_http_error_with_decoded_body(self, run, fake, status, body, headers, text):
        fake.push(Reply(status, body, headers))
        with pytest.raises(RuntimeError) as info:
            stream(run, fake)
        assert str(info.value) == text
        assert len(fake.requests) == 1

    @pytest.mark.parametrize("cls, name", [(GeminiProvider, "Gemini"), (OpenAIProvider, "OpenAI")])
    def test_other_vendors_have_no_stream(self, run, fake, cls, name):
        with pytest.raises(RuntimeError, match=f"^Invalid request: Streaming not yet implemented for {name}$"):
            stream(run, fake, provider=cls(KEY, base_url=fake.base))
        assert fake.requests == []

    def test_transport_failure_mid_stream_is_one_item_then_the_end(self, run, fake):
        data = claude_text_events(["a", "b"])
        first = data.index(b"event: content_block_stop")
        fake.push(Reply(200, data, {"Content-Type": "text/event-stream"}, chunks=[data[:first]], cut=True))
        items = stream(run, fake)
        assert items[:2] == [chunk("a"), chunk("b")]
        assert len(items) == 3 and items[2]["error"].startswith("Streaming error: Network error: ")
        assert KEY not in items[2]["error"]

    def test_counts_without_keeping_items(self, run, fake):
        fake.push(stream_reply(claude_text_events(["x" * 1000] * 50), pieces=None))
        assert stream(run, fake, keep=False) == {"chunks": 52, "bytes": 50000, "errors": 0}


class TestEventParsing:
    @pytest.mark.parametrize("data, items", [
        (b"event: message_stop\ndata: {}\n\n", [chunk(finish="stop", done=True)]),
        (b"data: {}\nevent: message_stop\n\n", [chunk(finish="stop", done=True)]),
        (b"event: message_stop\n\n", []),
        (b'data: {"delta":{"text":"x"}}\n\n', []),
        (b'event:content_block_delta\ndata: {"delta":{"text":"x"}}\n\n', []),
        (b'event: content_block_delta\ndata:{"delta":{"text":"x"}}\n\n', []),
        (b'event: content_block_delta\ndata: {"delta":{"text":"1"}}\ndata: {"delta":{"text":"2"}}\n\n', [chunk("2")]),
        (b'event:  content_block_delta  \r\ndata: {"delta":{"text":"x"}}\r\n\n', [chunk("x")]),
        (b'event: content_block_delta\r\ndata: {"delta":{"text":"x"}}\r\n\r\n', []),
        (b'event: content_block_delta\ndata: {"delta":{"type":"input_json_delta","partial_json":"{"}}\n\n', []),
        (b'event: content_block_delta\ndata: {"delta":null}\n\n', []),
        (b'event: content_block_delta\ndata: {"delta":{"text":1}}\n\n', []),
        (b'event: content_block_delta\ndata: {"delta":{"text":"a","text":"b"}}\n\n', []),
        (b'event: content_block_delta\ndata: [{"text":"arr"}]\n\n', [chunk("arr")]),
        (b'event: content_block_delta\ndata: []\n\n', []),
        (b'event: content_block_delta\ndata: {"delta":{"text":"x"}} tail\n\n', []),
        (b'event: content_block_delta\ndata: ' + b'[' * 200 + b']' * 200 + b'\n\n', []),
        (b'event: message_delta\ndata: {"delta":{"stop_reason":null}}\n\n', [chunk(done=True)]),
        (b'event: message_delta\ndata: {"usage":{}}\n\n', [chunk(done=True)]),
        (b'event: message_delta\ndata: {"delta":{"stop_reason":"max_tokens"}}\n\n', [chunk(finish="max_tokens", done=True)]),
        (b'event: message_delta\ndata: not json\n\n', []),
        (b'event: ping\ndata: {}\n\n', []),
        (b'event: message_stop\ndata: {}\n\nevent: message_stop\ndata: {}', [chunk(finish="stop", done=True)]),
    ])
    def test_events(self, data, items):
        assert native.parse_events([data]) == items

    def test_items_do_not_depend_on_where_chunks_split(self):
        data = sse(delta("héllo €"), delta("𝄞"), ("ping", {}), delta("end")) + b"event: message_stop\ndata: {}\n\n"
        whole = native.parse_events([data])
        assert [c["content"] for c in whole] == ["héllo €", "𝄞", "end", ""]
        for i in range(len(data) + 1):
            assert native.parse_events([data[:i], data[i:]]) == whole
        assert native.parse_events([data[i:i + 1] for i in range(len(data))]) == whole

    def test_invalid_utf8_becomes_replacement_characters(self):
        data = b'event: content_block_delta\ndata: {"delta":{"text":"a\xff\xe2\x82b"}}\n\n'
        assert native.parse_events([data]) == [chunk("a\ufffd\ufffdb")]

    def test_an_event_without_its_end_is_dropped_past_16_mib(self):
        big = b'event: content_block_delta\ndata: {"delta":{"text":"' + b"x" * (17 << 20)
        rest = b'"}}\n\n' + sse(delta("after"))
        assert native.parse_events([big[: 9 << 20], big[9 << 20:], rest]) == [chunk("after")]

    def test_a_large_event_below_the_limit_is_kept(self):
        text = "y" * (3 << 20)
        data = sse(delta(text))
        items = native.parse_events([data[i:i + 65536] for i in range(0, len(data), 65536)])
        assert items == [chunk(text)]


class TestModelCheck:
    @pytest.mark.parametrize("cls, model, error", [
        (ClaudeProvider, "claude-3-haiku-20240307", None),
        (ClaudeProvider, "CLAUDE-3-HAIKU-20240307",
         "Model not found: Model 'CLAUDE-3-HAIKU-20240307' is not supported by provider 'anthropic'"),
        (GeminiProvider, "", "Model not found: Model '' is not supported by provider 'google'"),
        (OpenAIProvider, "o1-mini", None),
        (OpenAIProvider, "gpt-4o ", "Model not found: Model 'gpt-4o ' is not supported by provider 'openai'"),
    ])
    def test_validate_model(self, cls, model, error):
        provider = cls("k")
        if error is None:
            assert native.validate_model(provider, model) is None
        else:
            with pytest.raises(RuntimeError) as info:
                native.validate_model(provider, model)
            assert str(info.value) == error


class TestErrorTexts:
    @pytest.mark.parametrize("kind, payload, number, text", [
        (0, "x", 0, "LLM provider error: x"),
        (8, "", 3, "Maximum turns reached: 3"),
        (12, "ignored", 0, "Context overflow: token budget exceeded"),
        (13, "p", 0, "Streaming error: p"),
        (15, "", 0, "Timeout after 0s"),
        (16, "", 0, "Agent not initialized"),
        (18, "HTTP status 404: Not Found", 0, "HTTP error: HTTP status 404: Not Found"),
        (22, "p", 0, "Streaming error: p"),
        (31, "", 18446744073709551615, "Command timed out after 18446744073709551615s"),
        (32, "m at line 1 column 2", 0, "Serialization error: m at line 1 column 2"),
        (34, "Execution cancelled", 0, "Execution cancelled"),
    ])
    def test_display(self, kind, payload, number, text):
        assert native.error_text(kind, payload, number) == text

"""What every provider shares: one exchange, the transport's failures, the key kept out of
error texts and away from other origins, and the argument checks of complete."""
import asyncio
import json
import re
import socket
import threading
import urllib.parse

import pytest

import _vorka_agent_test as native
from fake_vendor import Reply, claude_reply, gemini_reply, json_reply, openai_reply
from vorka._agent import ClaudeProvider, GeminiProvider, Message, OpenAIProvider

KEY = "sk-secret-Key-0123456789"
PROVIDERS = [ClaudeProvider, OpenAIProvider, GeminiProvider]


def complete(run, provider, *args, **kw):
    async def go():
        return await provider.complete(*args, **kw)
    return run(go())


@pytest.fixture
def plain_tcp_server():
    """A port that answers every connection with plain text, so a TLS handshake fails at once."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.settimeout(0.2)
    done = threading.Event()

    def serve():
        while not done.is_set():
            try:
                conn, _ = listener.accept()
            except socket.timeout:
                continue
            with conn:
                conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    yield listener.getsockname()[1]
    done.set()
    thread.join()
    listener.close()


def dead_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class TestTransportFailures:
    @pytest.mark.parametrize("cls", PROVIDERS)
    def test_refused_connection_is_http_error_without_key(self, run, cls):
        provider = cls(KEY, base_url=f"http://user:pw@127.0.0.1:{dead_port()}/base")
        with pytest.raises(RuntimeError) as info:
            complete(run, provider, [Message.user("hi")])
        text = str(info.value)
        assert re.fullmatch(r"HTTP error: HTTP error: error sending request for url \(.*\): connection refused", text)
        for secret in (KEY, "user:pw", "pw@"):
            assert secret not in text

    @pytest.mark.parametrize("cls", PROVIDERS)
    def test_failed_tls_handshake_says_so(self, run, cls, plain_tcp_server):
        provider = cls(KEY, base_url=f"https://127.0.0.1:{plain_tcp_server}")
        with pytest.raises(RuntimeError) as info:
            complete(run, provider, [Message.user("hi")])
        assert re.fullmatch(r"HTTP error: HTTP error: error sending request for url \(.*\): TLS handshake failed",
                            str(info.value))

    @pytest.mark.parametrize("cls", PROVIDERS)
    def test_body_cut_midway_is_http_error(self, run, fake, cls):
        fake.push(Reply(200, b'{"candidates": []}' * 10, cut=True))
        with pytest.raises(RuntimeError, match="^HTTP error: "):
            complete(run, cls(KEY, base_url=fake.base), [Message.user("hi")])

    @pytest.mark.parametrize("cls", [ClaudeProvider, OpenAIProvider])
    @pytest.mark.parametrize("bad", ["\r\nx-injected: 1", "a\nb", "a\x00b"])
    def test_key_with_line_breaks_is_refused_before_sending(self, run, fake, cls, bad):
        with pytest.raises(RuntimeError) as info:
            complete(run, cls("sk" + bad, base_url=fake.base), [Message.user("hi")])
        assert str(info.value).startswith("HTTP error: HTTP error: builder error")
        assert fake.requests == []

    def test_gemini_key_is_masked_in_transport_errors(self, run):
        provider = GeminiProvider(KEY, base_url=f"http://127.0.0.1:{dead_port()}")
        with pytest.raises(RuntimeError) as info:
            complete(run, provider, [Message.user("hi")])
        assert KEY not in str(info.value) and "0123456789" not in str(info.value)

    @pytest.mark.parametrize("location", ["ftp://elsewhere/x", "@loop@"])
    def test_gemini_key_is_masked_in_redirect_errors(self, run, fake, location):
        if location == "@loop@":
            fake.push(*[Reply(307, b"", {"Location": f"/v1beta/models/m:generateContent?key={KEY}&n={i}"})
                        for i in range(12)])
        else:
            fake.push(Reply(302, b"", {"Location": location}))
        with pytest.raises(RuntimeError) as info:
            complete(run, GeminiProvider(KEY, base_url=fake.base), [Message.user("hi")], model="m")
        text = str(info.value)
        assert text.startswith("HTTP error: ")
        assert KEY not in text and "0123456789" not in text

    def test_unusable_base_url_fails_at_the_call(self, run):
        provider = OpenAIProvider(KEY, base_url="ftp://example.invalid")
        with pytest.raises(RuntimeError, match="^HTTP error: "):
            complete(run, provider, [Message.user("hi")])


# A key that percent-encoding changes, as it stands in Gemini's query string.
ODD_KEY = "sk-odd/Key+0123456789="
VENDOR = {ClaudeProvider: "Claude", OpenAIProvider: "OpenAI", GeminiProvider: "Gemini"}


def key_as_token_count(cls, key):
    """A 2xx reply whose token count is the key: the reader quotes the value it refuses."""
    if cls is ClaudeProvider:
        return json.dumps(claude_reply(usage=(key, 1)))
    if cls is OpenAIProvider:
        reply = openai_reply()
        reply["usage"]["prompt_tokens"] = key
        return json.dumps(reply)
    return json.dumps(gemini_reply(usage=(key, 1, 1)))


class TestKeyKeptOutOfVendorTexts:
    """A vendor that echoes the key, raw or percent-encoded, in any reply: no error text has it."""

    @pytest.mark.parametrize("cls", PROVIDERS)
    @pytest.mark.parametrize("status, body, prefix", [
        (401, lambda cls, k: '{"error":{"message":"invalid x-api-key %s"}}' % k,
         'API error: {} API error (401): {{"error":{{"message":"invalid x-api-key [REDACTED]"}}}}'),
        (400, lambda cls, k: "bad key " + urllib.parse.quote(k, safe=""), "API error: {} API error (400): bad key [REDACTED]"),
        (503, lambda cls, k: k + " " + k, "API error: {} API error (503): [REDACTED] [REDACTED]"),
        (200, key_as_token_count, "Serialization error: "),
    ], ids=["echoed", "percent-encoded", "twice", "quoted-by-the-reader"])
    def test_complete(self, run, fake, cls, status, body, prefix):
        fake.push(Reply(status, body(cls, ODD_KEY).encode(), {"Content-Type": "application/json"}))
        with pytest.raises(RuntimeError) as info:
            complete(run, cls(ODD_KEY, base_url=fake.base), [Message.user("hi")])
        text = str(info.value)
        assert text.startswith(prefix.format(VENDOR[cls])), text
        assert "[REDACTED]" in text
        for form in (ODD_KEY, urllib.parse.quote(ODD_KEY, safe=""), "0123456789"):
            assert form not in text

    def test_claude_stream(self, run, fake):
        fake.push(Reply(401, ("unknown key %s" % ODD_KEY).encode()))
        provider = ClaudeProvider(ODD_KEY, base_url=fake.base)

        async def go():
            return await native.stream(provider, [Message.user("hi")])
        with pytest.raises(RuntimeError) as info:
            run(go())
        assert str(info.value) == "HTTP error: HTTP status 401: unknown key [REDACTED]"


class TestHeaders:
    @pytest.mark.parametrize("cls", PROVIDERS)
    def test_one_json_content_type(self, run, fake, cls):
        complete(run, cls(KEY, base_url=fake.base), [Message.user("hi")])
        seen = fake.last()
        assert seen.names.count("content-type") == 1
        assert seen.headers["content-type"] == "application/json"


class TestRedirects:
    @pytest.mark.parametrize("cls, header", [(ClaudeProvider, "x-api-key"), (OpenAIProvider, "authorization")])
    def test_key_never_follows_to_another_origin(self, run, fake, cls, header):
        fake.redirect_to(fake.other)
        complete(run, cls(KEY, base_url=fake.base), [Message.user("hi")])
        first, moved = fake.last(), fake.other.last()
        assert KEY in first.headers[header]
        assert header not in moved.headers
        assert moved.json == first.json  # 307 keeps the method and the body

    def test_same_origin_redirect_keeps_the_key(self, run, fake):
        fake.redirect_to(fake)
        complete(run, ClaudeProvider(KEY, base_url=fake.base), [Message.user("hi")])
        assert [r.headers["x-api-key"] for r in fake.requests] == [KEY, KEY]


class TestCompleteArguments:
    @pytest.mark.parametrize("kw, exc, text", [
        ({"messages": "hi"}, TypeError, "argument 'messages': "),
        ({"messages": [{"role": "user", "content": "x"}]}, TypeError,
         "argument 'messages': 'dict' object cannot be converted to 'Message'"),
        ({"messages": [], "model": 3}, TypeError, "argument 'model': 'int' object cannot be converted to 'PyString'"),
        ({"messages": [], "temperature": "0.5"}, TypeError, "argument 'temperature': "),
        ({"messages": [], "max_tokens": -1}, OverflowError, "out of range integral type conversion attempted"),
        ({"messages": [], "max_tokens": 4294967296}, OverflowError, "out of range integral type conversion attempted"),
        ({"messages": [], "max_tokens": 1.5}, TypeError, "argument 'max_tokens': "),
        ({"messages": [], "tools": ()}, TypeError, "argument 'tools': 'tuple' object cannot be converted to 'PyList'"),
        ({"messages": [], "tools": [1]}, TypeError, "'int' object cannot be converted to 'PyDict'"),
        ({"messages": [], "tools": [{"name": "n"}]}, KeyError, "Missing 'description' in tool"),
        ({"messages": [], "tools": [{"name": "n", "description": "d"}]}, KeyError, "Missing 'parameters' in tool"),
        ({"messages": [], "tools": [{"name": None, "description": "d", "parameters": {}}]}, TypeError,
         "'NoneType' object cannot be converted to 'PyString'"),
        ({"messages": [], "tools": [{"name": "n", "description": "d", "parameters": {"x": float("nan")}}]},
         ValueError, "Cannot convert float to JSON"),
        ({}, TypeError, "ClaudeProvider.complete() missing 1 required positional argument: 'messages'"),
    ])
    def test_argument_errors_are_raised_at_the_call(self, fake, kw, exc, text):
        provider = ClaudeProvider(KEY, base_url=fake.base)
        with pytest.raises(exc) as info:
            provider.complete(**kw)
        assert text in str(info.value)
        assert fake.requests == []

    def test_without_a_running_loop(self, fake):
        with pytest.raises(RuntimeError):
            ClaudeProvider(KEY, base_url=fake.base).complete([Message.user("hi")])

    @pytest.mark.parametrize("kw, field, value", [
        ({"max_tokens": True}, "max_tokens", 1),
        ({"temperature": 1}, "temperature", 1.0),
        ({"model": None}, "model", "claude-sonnet-4-20250514"),
    ])
    def test_accepted_values(self, run, fake, kw, field, value):
        complete(run, ClaudeProvider(KEY, base_url=fake.base), [Message.user("hi")], **kw)
        assert fake.last().json[field] == value

    def test_provider_may_be_dropped_while_a_call_runs(self, run, fake):
        fake.push(json_reply(claude_reply(text="late"), hang=0.2))

        async def go():
            pending = ClaudeProvider(KEY, base_url=fake.base).complete([Message.user("hi")])
            import gc
            gc.collect()
            return await pending
        assert run(go()).content == "late"

    def test_concurrent_calls_on_one_provider(self, run, fake):
        provider = OpenAIProvider(KEY, base_url=fake.base)

        async def go():
            return await asyncio.gather(*[provider.complete([Message.user(str(i))]) for i in range(20)])
        assert [r.content for r in run(go())] == ["Hello!"] * 20
        assert sorted(r.json["messages"][0]["content"] for r in fake.requests) == sorted(str(i) for i in range(20))

    def test_cancelling_abandons_the_call(self, run, fake):
        fake.push(Reply(200, b"{}", hang=0.5))

        async def go():
            task = asyncio.ensure_future(ClaudeProvider(KEY, base_url=fake.base).complete([Message.user("hi")]))
            await asyncio.sleep(0.1)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        run(go())


class TestProviderObjects:
    @pytest.mark.parametrize("cls, name, count, first", [
        (ClaudeProvider, "anthropic", 7, "claude-sonnet-4-20250514"),
        (OpenAIProvider, "openai", 7, "gpt-4o"),
        (GeminiProvider, "google", 4, "gemini-2.0-flash"),
    ])
    def test_name_models_and_repr(self, cls, name, count, first):
        p = cls(KEY, default_model="x", base_url="http://h:1/p")
        models = p.supported_models()
        assert (p.provider_name, len(models), models[0]) == (name, count, first)
        models.clear()
        assert len(p.supported_models()) == count
        assert repr(p) == f"<{cls.__name__}>"
        with pytest.raises(TypeError):
            p.provider_name()

    @pytest.mark.parametrize("kw, text", [
        ({"api_key": 1}, "argument 'api_key': 'int' object cannot be converted to 'PyString'"),
        ({"api_key": "k", "default_model": 2}, "argument 'default_model': "),
        ({"api_key": "k", "base_url": b"x"}, "argument 'base_url': "),
    ])
    def test_constructor_argument_errors(self, kw, text):
        with pytest.raises(TypeError) as info:
            OpenAIProvider(**kw)
        assert str(info.value).startswith(text)

    def test_empty_default_model_is_sent_empty(self, run, fake):
        complete(run, OpenAIProvider("", default_model="", base_url=fake.base), [Message.user("hi")])
        assert fake.last().json["model"] == ""

"""The fake's canned replies are what the vendors' own SDK models accept, so the providers are
tested against the real wire format."""
import pytest

from fake_vendor import claude_reply, claude_text_events, openai_reply

anthropic = pytest.importorskip("anthropic")
openai = pytest.importorskip("openai")


@pytest.mark.parametrize("reply", [
    claude_reply(),
    claude_reply(content=[{"type": "text", "text": "a"},
                          {"type": "tool_use", "id": "toolu_1", "name": "f", "input": {"x": 1}}], stop_reason="tool_use"),
    claude_reply(content=[], stop_reason=None),
])
def test_claude_replies_validate(reply):
    anthropic.types.Message.model_validate(reply)


@pytest.mark.parametrize("reply", [
    openai_reply(),
    openai_reply(text=None, finish_reason="tool_calls", tool_calls=[
        {"id": "call_1", "type": "function", "function": {"name": "f", "arguments": "{}"}}]),
])
def test_openai_replies_validate(reply):
    openai.types.chat.ChatCompletion.model_validate(reply)


def test_claude_stream_events_validate():
    import json
    adapter = __import__("pydantic").TypeAdapter(anthropic.types.RawMessageStreamEvent)
    for block in claude_text_events(["a", "b"]).decode().split("\n\n")[:-1]:
        data = json.loads(block.split("data: ", 1)[1])
        adapter.validate_python(data)

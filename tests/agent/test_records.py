"""Message, CompletionRequest and the Python <-> JSON conversions behind tool calls."""
import datetime
import decimal
import math

import pytest

from vorka._agent import ClaudeProvider, CompletionRequest, GeminiProvider, Message, OpenAIProvider


class TestMessage:
    @pytest.mark.parametrize("make, role, tool_call_id", [
        (lambda: Message.system("c"), "system", None),
        (lambda: Message.user("c"), "user", None),
        (lambda: Message.assistant("c"), "assistant", None),
        (lambda: Message.tool("id7", "c"), "tool", "id7"),
        (lambda: Message("tool", "c", tool_call_id="id7"), "tool", "id7"),
    ])
    def test_constructors(self, make, role, tool_call_id):
        m = make()
        assert (m.role, m.content, m.name, m.tool_call_id, m.tool_calls) == (role, "c", None, tool_call_id, None)

    @pytest.mark.parametrize("args, kwargs, exc, text", [
        (("User", "c"), {}, ValueError, "Invalid role: User"),
        ((" user", "c"), {}, ValueError, "Invalid role:  user"),
        (("SYSTEM", "c"), {}, ValueError, "Invalid role: SYSTEM"),
        (("nope", "c"), {"name": 3}, TypeError, "argument 'name': 'int' object cannot be converted to 'PyString'"),
        ((1, "c"), {}, TypeError, "argument 'role': 'int' object cannot be converted to 'PyString'"),
        (("user",), {}, TypeError, "missing 1 required positional argument"),
    ])
    def test_constructor_errors(self, args, kwargs, exc, text):
        with pytest.raises(exc, match=text.replace("(", r"\(").replace(")", r"\)")):
            Message(*args, **kwargs)

    def test_repr_cuts_content_at_fifty_characters(self):
        assert repr(Message.user("x" * 60)) == "<Message role=user content=" + "x" * 50 + ">"
        assert str(Message.user("é" * 60)) == "<Message role=user content=" + "é" * 50 + ">"

    def test_attributes_are_read_only(self):
        with pytest.raises(AttributeError):
            Message.user("c").content = "d"


class TestSetToolCalls:
    def test_calls_read_back_as_new_dicts(self):
        m = Message.assistant("")
        m.set_tool_calls(({"id": "a", "name": "f", "arguments": {"x": 1}, "extra": 1},))
        first, second = m.tool_calls, m.tool_calls
        assert first == [{"id": "a", "name": "f", "arguments": {"x": 1}}]
        assert list(first[0]) == ["id", "name", "arguments"]
        assert first is not second and first[0]["arguments"] is not second[0]["arguments"]

    def test_empty_list_is_not_none(self):
        m = Message.assistant("")
        m.set_tool_calls([])
        assert m.tool_calls == []

    @pytest.mark.parametrize("calls, exc, text", [
        ("abc", TypeError, "argument 'tool_calls': "),
        ((c for c in []), TypeError, "argument 'tool_calls': 'generator' object cannot be converted to 'Sequence'"),
        ([1], TypeError, "Each tool call must be a dict"),
        ([{"name": "f", "arguments": {}}], KeyError, "Missing 'id' in tool call"),
        ([{"id": "a", "name": "f", "arguments": {}}, {"id": "b", "arguments": {}}], KeyError,
         "Missing 'name' in tool call"),
        ([{"id": "a", "name": "f"}], KeyError, "Missing 'arguments' in tool call"),
        ([{"id": None, "name": "f", "arguments": {}}], TypeError, "'NoneType' object cannot be converted to 'PyString'"),
        ([{"id": "a", "name": "f", "arguments": {"x": [math.nan]}}], ValueError, "Cannot convert float to JSON"),
        ([{"id": "a", "name": "f", "arguments": {"x": -math.inf}}], ValueError, "Cannot convert float to JSON"),
        ([{"id": "a", "name": "f", "arguments": {"b": b"ab"}}], TypeError, "Object of type bytes is not JSON serializable"),
        ([{"id": "a", "name": "f", "arguments": [range(2)]}], TypeError, "Object of type range is not JSON serializable"),
        ([{"id": "a", "name": "f", "arguments": {1: 2}}], TypeError, "cannot be converted to 'PyString'"),
    ])
    def test_failures_keep_the_previous_list(self, calls, exc, text):
        m = Message.assistant("")
        m.set_tool_calls([{"id": "old", "name": "g", "arguments": None}])
        with pytest.raises(exc) as info:
            m.set_tool_calls(calls)
        assert text in str(info.value)
        assert m.tool_calls == [{"id": "old", "name": "g", "arguments": None}]

    @pytest.mark.parametrize("arguments, back", [
        ({"n": None, "b": True, "i": -1, "f": 1.5, "s": "x", "l": [1, [2]], "d": {"z": 1, "a": 2}},
         {"n": None, "b": True, "i": -1, "f": 1.5, "s": "x", "l": [1, [2]], "d": {"z": 1, "a": 2}}),
        ((1, 2), [1, 2]),
        ({"s": {3}, "t": frozenset()}, {"s": [3], "t": []}),
        ([2 ** 63, 2 ** 70, -(2 ** 70)], [2 ** 63, 2 ** 70, -(2 ** 70)]),
        ([datetime.datetime(2024, 1, 2, 3, 4, 5), decimal.Decimal("-0.5")], ["2024-01-02T03:04:05", "-0.5"]),
        ([True, 1, 1.0], [True, 1, 1.0]),
        (9223372036854775807, 9223372036854775807),
    ])
    def test_argument_values_round_trip(self, arguments, back):
        m = Message.assistant("")
        m.set_tool_calls([{"id": "a", "name": "f", "arguments": arguments}])
        got = m.tool_calls[0]["arguments"]
        assert got == back and type(got) is type(back)
        if isinstance(back, dict) and "d" in back:
            assert list(got["d"]) == ["z", "a"]

    def test_self_containing_values_raise_recursion_error(self):
        loop = []
        loop.append(loop)
        d = {}
        d["d"] = d
        m = Message.assistant("")
        for value in (loop, d):
            with pytest.raises(RecursionError):
                m.set_tool_calls([{"id": "a", "name": "f", "arguments": value}])

    def test_text_conversion_error_passes_through(self):
        class Bad(datetime.date):
            def isoformat(self):
                raise LookupError("no text")
        with pytest.raises(LookupError, match="no text"):
            Message.assistant("").set_tool_calls([{"id": "a", "name": "f", "arguments": [Bad(2024, 1, 2)]}])

    def test_reading_the_message_during_the_call_is_refused(self):
        m = Message.assistant("")

        class Peek(datetime.date):
            def isoformat(self):
                return m.content
        with pytest.raises(RuntimeError, match="Already mutably borrowed"):
            m.set_tool_calls([{"id": "a", "name": "f", "arguments": Peek(2024, 1, 2)}])


class TestCompletionRequest:
    @pytest.mark.parametrize("temperature, back", [
        (0.7, 0.699999988079071), (1, 1.0), (True, 1.0), (None, None), (1e40, math.inf), (-1e40, -math.inf),
        (3.4028235e38, 3.4028234663852886e38),
    ])
    def test_temperature_is_held_as_a_32_bit_float(self, temperature, back):
        assert CompletionRequest([], "m", temperature).temperature == back

    def test_nan_temperature_refused(self):
        with pytest.raises(ValueError, match="^temperature must not be NaN$"):
            CompletionRequest([], "m", math.nan)

    # NaN has no JSON form (it went out as null): refused at the call, before any loop or request.
    @pytest.mark.parametrize("provider", [ClaudeProvider, GeminiProvider, OpenAIProvider])
    def test_nan_temperature_refused_by_complete(self, provider):
        with pytest.raises(ValueError, match="^temperature must not be NaN$"):
            provider("k", base_url="http://127.0.0.1:9").complete([Message.user("hi")], temperature=math.nan)

    @pytest.mark.parametrize("max_tokens, exc, text", [
        (-1, OverflowError, "out of range integral type conversion attempted"),
        (4294967296, OverflowError, "out of range integral type conversion attempted"),
        (100.0, TypeError, "argument 'max_tokens': "),
        ("5", TypeError, "argument 'max_tokens': "),
    ])
    def test_max_tokens_range(self, max_tokens, exc, text):
        with pytest.raises(exc) as info:
            CompletionRequest([], "m", max_tokens=max_tokens)
        assert str(info.value).startswith(text)

    @pytest.mark.parametrize("max_tokens", [0, 4294967295, None])
    def test_max_tokens_accepted(self, max_tokens):
        assert CompletionRequest([], "m", max_tokens=max_tokens).max_tokens == max_tokens

    @pytest.mark.parametrize("messages, text", [
        ("hi", "argument 'messages': "),
        ({Message.user("x")}, "argument 'messages': 'set' object cannot be converted to 'Sequence'"),
        ([Message.user("x"), {"role": "user", "content": "x"}],
         "argument 'messages': 'dict' object cannot be converted to 'Message'"),
    ])
    def test_messages_must_be_a_sequence_of_messages(self, messages, text):
        with pytest.raises(TypeError) as info:
            CompletionRequest(messages, "m")
        assert str(info.value).startswith(text)

    def test_repr_and_copies(self):
        m = Message.assistant("a")
        r = CompletionRequest((m, Message.user("b")), "mod")
        m.set_tool_calls([])
        assert repr(r) == "<CompletionRequest model=mod messages=2>"
        assert repr(CompletionRequest([], "")) == "<CompletionRequest model= messages=0>"
        assert not hasattr(r, "messages")

    def test_model_must_be_str(self):
        with pytest.raises(TypeError, match="argument 'model': 'NoneType' object cannot be converted"):
            CompletionRequest([], None)

"""The WebSocket and CloseFrame classes themselves, without a server."""
import inspect
import subprocess
import sys

import pytest

from vorka import _api as api

CloseFrame = api.CloseFrame


class TestCloseFrame:
    @pytest.mark.parametrize(
        "make, code, reason, text, representation",
        [
            (lambda: CloseFrame(1000), 1000, "", "CloseFrame(1000)", 'CloseFrame(code=1000, reason="")'),
            (lambda: CloseFrame(5, None), 5, "", "CloseFrame(5)", 'CloseFrame(code=5, reason="")'),
            (lambda: CloseFrame.normal(), 1000, "", "CloseFrame(1000)", 'CloseFrame(code=1000, reason="")'),
            (lambda: CloseFrame.going_away("bye"), 1001, "bye", 'CloseFrame(1001, "bye")',
             'CloseFrame(code=1001, reason="bye")'),
            (lambda: CloseFrame.protocol_error(), 1002, "", "CloseFrame(1002)", 'CloseFrame(code=1002, reason="")'),
            (lambda: CloseFrame.internal_error(reason="x"), 1011, "x", 'CloseFrame(1011, "x")',
             'CloseFrame(code=1011, reason="x")'),
            (lambda: CloseFrame(4000, 'a"b\\c\t\r\n\0\x01\x85é'), 4000, 'a"b\\c\t\r\n\0\x01\x85é',
             'CloseFrame(4000, "a\\"b\\\\c\\t\\r\\n\\0\\u{1}\\u{85}é")',
             'CloseFrame(code=4000, reason="a\\"b\\\\c\\t\\r\\n\\0\\u{1}\\u{85}é")'),
        ],
    )
    def test_values_and_texts(self, make, code, reason, text, representation):
        frame = make()
        assert (frame.code, frame.reason, str(frame), repr(frame)) == (code, reason, text, representation)

    @pytest.mark.parametrize(
        "args, error, message",
        [
            ((65536,), OverflowError, "out of range integral type conversion attempted"),
            ((-1,), OverflowError, "out of range integral type conversion attempted"),
            (("1000",), TypeError, "argument 'code': 'str' object cannot be interpreted as an integer"),
            ((1000, 5), TypeError, "argument 'reason': 'int' object cannot be converted to 'PyString'"),
        ],
    )
    def test_refused_arguments(self, args, error, message):
        with pytest.raises(error) as e:
            CloseFrame(*args)
        assert str(e.value) == message

    def test_immutable_and_final(self):
        frame = CloseFrame(1000)
        with pytest.raises(AttributeError):
            frame.code = 1
        with pytest.raises(TypeError):
            type("Sub", (CloseFrame,), {})

    def test_docs(self):
        assert str(inspect.signature(CloseFrame)) == "(code, reason=None)"
        example = CloseFrame.__doc__.split("```python\n")[1].split("```")[0]
        out = subprocess.run([sys.executable, "-c", example], capture_output=True, text=True, timeout=60)
        assert (out.returncode, out.stdout) == (0, "4000 Custom reason\n"), out.stderr
        assert CloseFrame.going_away.__doc__.startswith(
            'Create a "going away" frame (1001)\n\nUsed when the endpoint is going away (e.g., server shutdown).')
        assert (CloseFrame.__module__, api.WebSocket.__module__) == ("builtins", "builtins")


class TestWebSocketClass:
    def test_no_constructor(self):
        with pytest.raises(TypeError) as e:
            api.WebSocket()
        assert str(e.value) == "No constructor defined for WebSocket"

    def test_signatures(self):
        assert [str(inspect.signature(getattr(api.WebSocket, m))) for m in ("send_text", "send_bytes", "receive", "close")] == [
            "(self, /, text)", "(self, /, data)", "(self, /)", "(self, /, code, reason)"]
        assert api.WebSocket.is_closed.__doc__ == "Check if the connection is closed"

    def test_module_order(self):
        names = list(api.__all__)
        assert names.index("Response") + 1 == names.index("WebSocket")
        assert names.index("WebSocket") + 1 == names.index("CloseFrame")
        assert names.index("CloseFrame") + 1 == names.index("validate_value")

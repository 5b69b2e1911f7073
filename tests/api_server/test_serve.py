"""ApiApp.serve: arguments, start failures, signals, restarts, interpreter exit, accept errors."""
import inspect
import os
import re
import signal
import socket
import subprocess
import sys
import textwrap
import time

import pytest

from api_server_support import PYTHONPATH, RawWebSocket, Server, exchange, free_port, split_responses, wait_listening
from vorka import _api as api

pytestmark = pytest.mark.timeout(60)

CONSUMED = "Router has been consumed by serve(). Cannot register more routes."


def script(body, port):
    """Runs a script in a new interpreter that serves on `port`; returns the process."""
    return subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(body)],
        env={**os.environ, "PYTHONPATH": PYTHONPATH, "PORT": str(port)},
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )


def get_plain(port):
    raw = exchange(port, b"GET /plain HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    return split_responses(raw)[0]


class TestArguments:
    @pytest.mark.parametrize(
        "kwargs, error, message",
        [
            ({"host": None}, TypeError, "argument 'host': 'NoneType' object cannot be converted to 'PyString'"),
            ({"port": "8000"}, TypeError, "argument 'port': 'str' object cannot be interpreted as an integer"),
            ({"port": None}, TypeError, "argument 'port': 'NoneType' object cannot be interpreted as an integer"),
            ({"port": 70000}, OverflowError, "out of range integral type conversion attempted"),
            ({"port": -1}, OverflowError, "out of range integral type conversion attempted"),
            ({"ws_idle_timeout": 1.5}, TypeError,
             "argument 'ws_idle_timeout': 'float' object cannot be interpreted as an integer"),
            ({"ws_ping_interval": -1}, OverflowError, "out of range integral type conversion attempted"),
            ({"ws_max_message_size": 2**64}, OverflowError, "out of range integral type conversion attempted"),
        ],
    )
    def test_refused_before_anything_starts(self, kwargs, error, message):
        app = api.ApiApp()
        with pytest.raises(error) as e:
            app.serve(**kwargs)
        assert str(e.value) == message
        app.register_route("GET", "/", lambda r: None)  # nothing was frozen

    def test_signature_and_doc(self):
        assert str(inspect.signature(api.ApiApp.serve)) == (
            "(self, /, host='127.0.0.1', port=8000, ws_max_message_size=None, ws_idle_timeout=None, ws_ping_interval=None)")
        assert api.ApiApp.serve.__doc__.splitlines()[:5] == [
            "Start the HTTP server (blocking)", "", "# Arguments", "", "* `host` - Bind host address"]

    @pytest.mark.parametrize("host", ["localhost", "::1", "[::1", "1.2.3"])
    def test_host_must_be_an_ip_literal(self, host):
        app = api.ApiApp()
        with pytest.raises(RuntimeError) as e:
            app.serve(host, free_port())
        assert str(e.value) == "Server error: invalid socket address syntax"
        with pytest.raises(RuntimeError) as e:  # the routes were frozen all the same
            app.register_route("GET", "/", lambda r: None)
        assert str(e.value) == CONSUMED

    def test_address_in_use(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            with pytest.raises(RuntimeError) as e:
                api.ApiApp().serve("127.0.0.1", taken.getsockname()[1])
        assert str(e.value) == "Server error: Address already in use"


def test_ipv6_loopback_in_brackets():
    port = free_port()
    proc = script("""
        import os
        from vorka import _api as api
        app = api.ApiApp()
        app.register_route("GET", "/plain", lambda r: {"v6": True})
        app.serve("[::1]", int(os.environ["PORT"]))
    """, port)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                with socket.create_connection(("::1", port), timeout=1) as s:
                    s.sendall(b"GET /plain HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    data = s.recv(4096)
                break
            except OSError:
                assert time.monotonic() < deadline
                time.sleep(0.05)
        assert data.endswith(b'{"v6":true}')
    finally:
        proc.send_signal(signal.SIGTERM)
        assert proc.communicate(timeout=10)[1] == ""


def test_ctrl_c_returns_none_and_keyboard_interrupt_works_again():
    port = free_port()
    proc = script("""
        import os, signal, threading
        from vorka import _api as api
        app = api.ApiApp()
        app.register_route("GET", "/plain", lambda r: {"run": 1})
        print("first", app.serve("127.0.0.1", int(os.environ["PORT"])), flush=True)
        print(signal.getsignal(signal.SIGINT) is signal.default_int_handler, flush=True)
        app.add_middleware(lambda req, resp: resp["headers"].update({"x-run": "2"}))
        print("second", app.serve("127.0.0.1", int(os.environ["PORT"])), flush=True)
        try:
            os.kill(os.getpid(), signal.SIGINT)
            signal.pause()
        except KeyboardInterrupt:
            print("KeyboardInterrupt", flush=True)
    """, port)
    wait_listening(port, proc)
    assert get_plain(port)[::2] == (200, b'{"run":1}')
    proc.send_signal(signal.SIGINT)
    # The first run has returned once the child says so; the time it takes is the machine's.
    first = proc.stdout.readline() + proc.stdout.readline()
    assert first == "first None\nTrue\n"
    while True:  # the second run serves the same routes with the middleware added in between
        try:
            status, headers, body = get_plain(port)
            if headers.get("x-run") == "2":
                break
        except (OSError, IndexError):  # refused, or closed unanswered while the first run stops
            pass
        assert proc.poll() is None, proc.communicate()
        time.sleep(0.05)
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate()
    assert (first + out, err, proc.returncode) == ("first None\nTrue\nsecond None\nKeyboardInterrupt\n", "", 0)


def test_sigterm_with_connections_and_handlers_in_flight():
    server = Server("ws")
    idle = socket.create_connection(("127.0.0.1", server.port))
    slow = socket.create_connection(("127.0.0.1", server.port))
    slow.sendall(b"GET /slow HTTP/1.1\r\nHost: x\r\n\r\n")  # awaits an hour
    from api_server_support import RawWebSocket

    ws = RawWebSocket(server.port, "/quiet")
    time.sleep(0.2)
    start = time.monotonic()
    code, out, err = server.stop()
    assert (code, out, err) == (0, "serve returned None\n", "")
    assert time.monotonic() - start < 30  # not the handler's hour waited out: a margin no load reaches
    for s in (idle, slow, ws.sock):  # closed without a further response or close frame
        s.settimeout(2)
        assert s.recv(100) == b""
        s.close()


def test_interpreter_exit_while_serving_on_a_daemon_thread():
    port = free_port()
    proc = script("""
        import asyncio, os, socket, threading, time
        from vorka import _api as api
        app = api.ApiApp()
        async def slow(req):
            await asyncio.sleep(3600)
        app.register_route("GET", "/slow", slow)
        app.register_route("GET", "/plain", lambda r: {"a": 1})
        threading.Thread(target=app.serve, args=("127.0.0.1", int(os.environ["PORT"])), daemon=True).start()
        while True:
            try:
                s = socket.create_connection(("127.0.0.1", int(os.environ["PORT"])))
                break
            except OSError:
                time.sleep(0.02)
        s.sendall(b"GET /slow HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n")
        time.sleep(0.2)
        print("exiting", flush=True)
    """, port)
    out, err = proc.communicate(timeout=20)
    assert (out, err, proc.returncode) == ("exiting\n", "", 0)


# UBSan's vptr check, and its dump of the object it reports, test that memory is readable by
# writing it to a pipe. With every descriptor in use the pipe cannot be made, so live objects
# read as having an invalid vptr and unprintable memory. No runtime switch helps: UBSan reads its
# options and suppression file at its first report, here without a descriptor to read them with.
# A real bad vptr in readable memory is reported with the object's bytes, and is kept.
UNREADABLE_VPTR = re.compile(
    r"[^\n]*: runtime error: [^\n]* address (0x[0-9a-f]+) which does not point to an object of type [^\n]*\n"
    r"\1: note: object has invalid vptr\n<memory cannot be printed>\n(?:    #[^\n]*\n)*\n?")


def test_running_out_of_descriptors_does_not_end_the_server():
    server = Server("lowfd")  # RLIMIT_NOFILE 64 in the server process
    try:
        conns = []
        try:
            for _ in range(150):  # past the limit: accept fails with EMFILE for a while
                conns.append(socket.create_connection(("127.0.0.1", server.port), timeout=5))
            time.sleep(0.3)
        finally:
            for c in conns:
                c.close()
        deadline = time.monotonic() + 10
        while True:
            try:
                assert get_plain(server.port)[::2] == (200, b'{"a":1}')
                break
            except (OSError, IndexError):
                assert time.monotonic() < deadline
                time.sleep(0.1)
    finally:
        code, out, err = server.stop()
    assert (code, out, UNREADABLE_VPTR.sub("", err)) == (0, "serve returned None\n", "")


def test_no_routes_answers_404():
    server = Server("empty")
    try:
        assert get_plain(server.port)[::2] == (404, b'{"detail":"Route not found: GET /plain"}')
    finally:
        assert server.stop()[0] == 0


def test_a_handler_that_stops_the_loop_does_not_end_the_server():
    port = free_port()
    proc = script("""
        import asyncio, os
        from vorka import _api as api
        app = api.ApiApp()

        async def stop(req):
            asyncio.get_running_loop().stop()
            return {"stopped": True}

        app.register_route("GET", "/stop", stop)
        app.register_route("GET", "/plain", lambda r: {"a": 1})
        print("serve returned", app.serve("127.0.0.1", int(os.environ["PORT"])), flush=True)
    """, port)
    try:
        wait_listening(port, proc)
        raw = exchange(port, b"GET /stop HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        assert split_responses(raw)[0][::2] == (200, b'{"stopped":true}')
        for _ in range(3):
            assert get_plain(port)[::2] == (200, b'{"a":1}')
    finally:
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=10)
    assert (out, err, proc.returncode) == ("serve returned None\n", "", 0)


HANDLERS_THAT_RAISE = {
    "async-later": "async def escape(req):\n    await asyncio.sleep(0)\n    raise {}()",
    "async-first-step": "async def escape(req):\n    raise {}()",
    "sync": "def escape(req):\n    raise {}()",
}


@pytest.mark.parametrize("exception", ["KeyboardInterrupt", "SystemExit"])
@pytest.mark.parametrize("handler", HANDLERS_THAT_RAISE)
def test_an_interrupt_out_of_a_handler_ends_serve_with_it(exception, handler):
    port = free_port()
    source = textwrap.indent(HANDLERS_THAT_RAISE[handler].format(exception), "        ")
    proc = script(f"""
        import asyncio, os
        from vorka import _api as api
        app = api.ApiApp()

{source}

        app.register_route("GET", "/escape", escape)
        try:
            app.serve("127.0.0.1", int(os.environ["PORT"]))
        except BaseException as e:
            print("serve raised", type(e).__name__, flush=True)
    """, port)
    try:
        wait_listening(port, proc)
        # the request that raised it is answered before the server stops
        raw = exchange(port, b"GET /escape HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        # Fails, not hangs, when serve() goes on. The child ends within a second alone; 20 s was
        # passed once at a load of 20 beside a second suite, so the bound is one no load reaches.
        out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert split_responses(raw)[0][::2] == (
        500, b'{"detail":"Internal server error: Python handler execution failed: %s: "}' % exception.encode())
    assert (out, proc.returncode) == (f"serve raised {exception}\n", 0)
    # A first step that raises it fails inside the eager task's own construction, where asyncio
    # reports the exception of the task it drops; nothing else is printed.
    assert err == "" or (handler == "async-first-step" and err.startswith("Task exception was never retrieved"))


@pytest.mark.parametrize("exception", ["KeyboardInterrupt", "SystemExit"])
@pytest.mark.parametrize("handler", HANDLERS_THAT_RAISE)
def test_an_interrupt_out_of_a_websocket_handler_closes_its_session_first(exception, handler):
    port = free_port()
    source = textwrap.indent(HANDLERS_THAT_RAISE[handler].format(exception), "        ")
    proc = script(f"""
        import asyncio, os
        from vorka import _api as api
        app = api.ApiApp()

{source}

        app.register_websocket_route("/escape", escape)
        try:
            app.serve("127.0.0.1", int(os.environ["PORT"]))
        except BaseException as e:
            print("serve raised", type(e).__name__, flush=True)
    """, port)
    try:
        wait_listening(port, proc)
        ws = RawWebSocket(port, "/escape")
        try:
            assert ws.recv_close() == (1011, "Handler error")
        finally:
            ws.close()
        out, _ = proc.communicate(timeout=20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert (out, proc.returncode) == (f"serve raised {exception}\n", 0)

"""TestServer.from_app: launching a Python application in a child process, readiness polling,
its failures, and that every child is killed and reaped (stop, collection, cancellation, exit)."""
import asyncio
import gc
import http.client
import os
import random
import socket
import subprocess
import sys
import textwrap
import time

import pytest

import vorka
from vorka import _farsk as f

pytestmark = pytest.mark.timeout(60)

# Applications in one module; each writes its pid to <name>.pid first. `run` gets the host and
# port as the launcher passes them.
APPS = textwrap.dedent('''
    import http.server, os, signal, socket, sys, time

    def _pid(name):
        with open(name + ".pid", "w") as fh:
            fh.write(str(os.getpid()))

    class _Health(http.server.BaseHTTPRequestHandler):
        status = 200
        def do_GET(self):
            body = b"ok"
            self.send_response(self.status if self.path.startswith("/health") else 404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        def log_message(self, *args):
            pass

    class _Serve:
        def __init__(self, name, status=200):
            self.name, self.status = name, status
        def run(self, host, port):
            _pid(self.name)
            handler = type("H", (_Health,), {"status": self.status})
            http.server.HTTPServer((host, port), handler).serve_forever()

    app = _Serve("app")
    unhealthy = _Serve("unhealthy", 503)

    class _Returns:
        def run(self, host, port):
            _pid("returns")
    returns = _Returns()

    class _Killed:
        def run(self, host, port):
            _pid("killed")
            os.kill(os.getpid(), signal.SIGTERM)
            time.sleep(10)
    killed = _Killed()

    class _Idle:
        def run(self, host, port):
            _pid("idle")
            time.sleep(120)
    idle = _Idle()

    def _listen(host, port):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((host, port))
        s.listen(16)
        return s

    class _Silent:
        def run(self, host, port):
            _pid("silent")
            s = _listen(host, port)
            time.sleep(120)
    silent = _Silent()

    class _LeavesAServer:
        # Listens, hands the socket to a child of its own and is ended by it while the
        # readiness request waits for its answer: the answer comes from a server the app left.
        def run(self, host, port):
            _pid("leaves")
            s = _listen(host, port)
            if os.fork() == 0:
                conn, _ = s.accept()
                conn.recv(65536)
                os.kill(os.getppid(), signal.SIGKILL)
                time.sleep(0.5)
                conn.sendall(b"HTTP/1.1 200 OK\\r\\nContent-Length: 0\\r\\nConnection: close\\r\\n\\r\\n")
                conn.close()
                os._exit(0)
            time.sleep(120)
    leaves = _LeavesAServer()
''')


@pytest.fixture
def apps(tmp_path, monkeypatch):
    (tmp_path / "fakeapps.py").write_text(APPS)
    monkeypatch.chdir(tmp_path)  # the child imports from its working directory
    return tmp_path


def free_port():
    # Below the ephemeral range: a server that asks the system for a port (a parallel test's)
    # never gets this one, and readiness checks only the port.
    low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
    while True:
        port = random.randrange(max(1024, low - 12000), low)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port


def launch(module, name, **kwargs):
    server = f.TestServer.from_app(module, name, **kwargs)

    async def go():
        return await server.start()

    return asyncio.run(go())


def pid_of(apps, name, limit=10.0):
    path = apps / f"{name}.pid"
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if path.exists() and path.read_text():
            return int(path.read_text())
        time.sleep(0.02)
    raise AssertionError(f"{name} never started")


def children():
    """The processes this one started that are running or not yet reaped."""
    found = set()
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as fh:
                if entry.isdigit() and int(fh.read().rpartition(")")[2].split()[1]) == os.getpid():
                    found.add(int(entry))
        except OSError:
            pass
    return found


def gone(pid, limit=10.0, between=lambda: None):
    """The process is killed and reaped: not even a zombie is left."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        between()
        if not os.path.exists(f"/proc/{pid}"):
            return True
        time.sleep(0.02)
    return False


class TestReady:
    @pytest.mark.parametrize("health", [None, "/health", "/health?deep=1"])
    def test_ready_then_stop_kills(self, apps, health):
        port = free_port()
        handle = launch("fakeapps", "app", port=port, health_endpoint=health)
        pid = pid_of(apps, "app")
        assert (handle.url, handle.port) == (f"http://127.0.0.1:{port}", port)
        assert repr(handle) == f"TestServerHandle(url='http://127.0.0.1:{port}', port={port})"
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("GET", "/health")
        assert conn.getresponse().status == 200
        conn.close()
        handle.stop()
        assert gone(pid)
        handle.stop()

    def test_collected_handle_kills(self, apps):
        handle = launch("fakeapps", "app", port=free_port())
        pid = pid_of(apps, "app")
        del handle
        gc.collect()
        assert gone(pid, between=lambda: f.TestServer())

    def test_port_set_later_changes_nothing(self, apps):
        port = free_port()
        server = f.TestServer.from_app("fakeapps", "app", port=port)
        server.port(free_port())
        server.get("/health", "never served")

        async def go():
            return await server.start()

        handle = asyncio.run(go())
        try:
            assert handle.port == port
        finally:
            handle.stop()
        assert gone(pid_of(apps, "app"))


class TestFailures:
    @pytest.mark.parametrize("module,name,kwargs,message,pid_name", [
        ("fakeapps", "unhealthy", {"health_endpoint": "/health", "startup_timeout": 0.5},
         "Server startup timeout after 0.5s", "unhealthy"),
        ("fakeapps", "app", {"health_endpoint": "health", "startup_timeout": 0.3},
         "Server startup timeout after 0.3s", "app"),
        ("fakeapps", "idle", {"startup_timeout": 0.0}, "Server startup timeout after 0.0s", None),
        ("fakeapps", "idle", {"startup_timeout": 0.26}, "Server startup timeout after 0.3s", "idle"),
        ("fakeapps", "returns", {}, "Python app exited prematurely with status: exit status: 0", None),
        ("fakeapps", "killed", {}, "Python app exited prematurely with status: signal: 15 (SIGTERM)", None),
        ("no_such_module_here", "app", {}, "Python app exited prematurely with status: exit status: 1", None),
        ("fakeapps", "missing", {}, "Python app exited prematurely with status: exit status: 1", None),
    ])
    def test_launch_fails(self, apps, module, name, kwargs, message, pid_name):
        started_before = children()
        with pytest.raises(RuntimeError) as info:
            launch(module, name, port=free_port(), **kwargs)
        assert str(info.value) == message
        # The child is killed and reaped, whether its app had started before the time-out or not
        # (on a slow or busy machine the interpreter may still be starting).
        assert all(gone(pid) for pid in children() - started_before)
        if pid_name and (apps / f"{pid_name}.pid").exists():
            assert gone(pid_of(apps, pid_name))

    def test_port_already_in_use(self, apps):
        port = free_port()
        with socket.socket() as other:
            other.bind(("127.0.0.1", port))
            other.listen(4)
            with pytest.raises(RuntimeError) as info:
                launch("fakeapps", "app", port=port)
        assert str(info.value) == f"port {port} already in use"
        time.sleep(0.3)
        assert not (apps / "app.pid").exists()  # no child was started

    def test_app_gone_when_the_answer_came(self, apps):
        with pytest.raises(RuntimeError) as info:
            launch("fakeapps", "leaves", port=free_port(), health_endpoint="/health")
        assert str(info.value) == "Python app exited prematurely with status: signal: 9 (SIGKILL)"

    def test_silent_app_bounded_by_the_time_out(self, apps):
        # Accepts connections but never answers: each attempt ends with the time left. A time-out
        # of 5 s, as a busy machine took past 1 s to start the child before it wrote its pid; the
        # bound is eight times it, as it was.
        started = time.monotonic()
        with pytest.raises(RuntimeError, match=r"^Server startup timeout after 5\.0s$"):
            launch("fakeapps", "silent", port=free_port(), health_endpoint="/health", startup_timeout=5.0)
        assert time.monotonic() - started < 40
        assert gone(pid_of(apps, "silent"))

    def test_names_reach_the_child_only_as_arguments(self, apps):
        marker = apps / "injected"
        with pytest.raises(ValueError):
            f.TestServer.from_app(f"os; open('{marker}', 'w')")
        with pytest.raises(ValueError):
            f.TestServer.from_app("fakeapps", f"app; open('{marker}', 'w')")
        assert not marker.exists()

    def test_missing_interpreter(self, apps, monkeypatch):
        monkeypatch.setattr(sys, "executable", str(apps / "no-python-here"))
        with pytest.raises(RuntimeError, match=r"^Failed to spawn Python app: No such file or directory \(os error 2\)$"):
            launch("fakeapps", "app", port=free_port())


class TestChildEnds:
    def test_cancelled_start_kills(self, apps):
        async def go():
            server = f.TestServer.from_app("fakeapps", "idle", port=free_port(), startup_timeout=60.0)
            task = asyncio.ensure_future(server.start())
            # The child has written its pid, not only made the file: on a busy machine a cancel
            # in between killed it before the write, and the pid was never seen.
            while not ((apps / "idle.pid").exists() and (apps / "idle.pid").read_text()):
                await asyncio.sleep(0.02)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task

        asyncio.run(go())
        assert gone(pid_of(apps, "idle"))

    def test_interpreter_exit_kills(self, apps):
        script = textwrap.dedent(f'''
            import asyncio
            from vorka import _farsk as f
            async def main():
                return await f.TestServer.from_app("fakeapps", "app", port={free_port()}).start()
            handle = asyncio.run(main())
            print("ready", flush=True)
        ''')
        env = dict(os.environ)
        # The child runs elsewhere: it imports the package from where this process found it.
        env["PYTHONPATH"] = os.path.dirname(vorka.__file__)
        out = subprocess.run([sys.executable, "-c", script], cwd=apps, env=env, capture_output=True, text=True,
                             timeout=60)
        assert out.returncode == 0, out.stderr
        assert out.stdout.strip() == "ready"
        assert gone(pid_of(apps, "app"))

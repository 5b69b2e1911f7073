"""The process lifecycle: interpreter exit, fork, and the thread states of native threads.

Each case runs in a fresh interpreter with a time limit: a hang fails instead of hanging the suite.
"""
import ctypes
import gc
import os
import pathlib
import subprocess
import sys
import textwrap
import time
import weakref

import asyncio
import pytest

import _vorka_bridge_test as bridge
import vorka

BUILD = pathlib.Path(vorka.__file__).resolve().parents[1]  # the build tree under test (build/, build-asan/)
PYTHONPATH = os.pathsep.join([str(BUILD / "python"), str(BUILD / "tests-python")])

pytestmark = pytest.mark.timeout(120)

# A server in a daemon thread, for the scripts below; `port` is free.
SERVE = """
import socket, threading
from vorka import _api as api

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

def serve_in_thread(app):
    port = free_port()
    threading.Thread(target=app.serve, kwargs={"port": port}, daemon=True).start()
    for _ in range(500):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return port
        except OSError:
            time.sleep(0.01)
    raise RuntimeError("not listening")

def get(port, path, timeout=10):
    # A raw socket, not urllib: urllib sets up TLS, and OpenSSL's own exit clean-up races a
    # daemon thread still inside it.
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as c:
        c.sendall(f"GET {path} HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n".encode())
        data = b""
        while chunk := c.recv(65536):
            data += chunk
    return data.split(b"\\r\\n\\r\\n", 1)[1].decode()
"""


def run_script(body, prelude="", timeout=40):
    """Runs `body` (after `prelude`) in a new interpreter; returns (exit code, stdout, stderr, seconds)."""
    source = "import time, asyncio\n" + prelude + textwrap.dedent(body)
    start = time.monotonic()
    proc = subprocess.run(
        [sys.executable, "-c", source],
        env={**os.environ, "PYTHONPATH": PYTHONPATH},
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    return proc.returncode, proc.stdout, proc.stderr, time.monotonic() - start


class TestExit:
    def test_a_task_blocked_in_a_step_does_not_hold_exit(self):
        # The loop is never run: the task's first step blocks on a stepper thread for ever.
        code, out, err, seconds = run_script(
            """
            import queue
            from vorka._runtime import PyLoop
            loop = PyLoop()
            q = queue.Queue()
            async def stuck():
                q.get()
            loop.create_task(stuck())
            time.sleep(0.3)
            print("leaving", flush=True)
            """
        )
        assert (code, out, err) == (0, "leaving\n", "")
        assert seconds < 20

    def test_server_finishes_bridged_work_before_exit(self):
        # A handler whose work awaits the bridge while the interpreter exits still gets its result:
        # servers stop before native threads are shut out of Python.
        code, out, err, _ = run_script(
            prelude=SERVE,
            body="""
            import _vorka_bridge_test as bridge
            app = api.ApiApp()
            started = threading.Event()
            async def slow(req):
                started.set()
                try:
                    return {"slept": await bridge.blocking_sleep(400)}
                finally:
                    print("handler done", await bridge.sleep(1), flush=True)
            app.register_route("GET", "/slow", slow)
            port = serve_in_thread(app)
            threading.Thread(target=get, args=(port, "/slow"), daemon=True).start()
            assert started.wait(10)  # exit begins with the request in flight
            """
        )
        assert code == 0, err
        assert "handler done 1" in out

    def test_bridged_work_still_in_flight_fails_with_runtime_error(self):
        # atexit runs the functions registered before the import last: this sleep lets the loop
        # thread see the failure that the exit hook hands it.
        code, out, err, _ = run_script(
            """
            import atexit, threading
            atexit.register(time.sleep, 0.5)
            import _vorka_bridge_test as bridge
            async def main():
                try:
                    await bridge.blocking_sleep(60_000)
                except RuntimeError as e:
                    print("failed:", e, flush=True)
            threading.Thread(target=asyncio.run, args=(main(),), daemon=True).start()
            time.sleep(0.2)
            """
        )
        assert code == 0, err
        assert out == "failed: the interpreter is exiting: the native operation was abandoned\n"


class TestStartsNothing:
    def test_an_app_starts_no_thread_until_it_serves(self):
        code, out, err, _ = run_script(
            """
            import os
            from vorka import _api as api
            before = len(os.listdir("/proc/self/task"))
            app = api.ApiApp()
            app.register_route("GET", "/", lambda req: {})
            print(len(os.listdir("/proc/self/task")) - before, flush=True)
            """
        )
        assert (code, out, err) == (0, "0\n", "")


class TestFork:
    @pytest.mark.no_sanitizer(reason="ThreadSanitizer cannot start threads in a forked child of a threaded process", sanitizers=("tsan",))
    def test_bridge_loop_and_server_work_in_a_forked_child(self):
        code, out, err, _ = run_script(
            prelude=SERVE,
            body="""
            import os, warnings
            import _vorka_bridge_test as bridge
            from vorka._runtime import PyLoop
            warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running: the point here

            async def bridged():
                return await bridge.sleep(2), await bridge.blocking_sleep(2)

            async def on_loop():
                await asyncio.sleep(0)
                return "loop ok"

            def exercise(tag):
                assert asyncio.run(bridged()) == (2, False)
                loop = PyLoop()
                assert loop.run_until_complete(loop.create_task(on_loop())) == "loop ok"
                app = api.ApiApp()
                app.register_route("GET", "/x", lambda req: {"from": tag})
                assert get(serve_in_thread(app), "/x") == '{"from":"%s"}' % tag

            exercise("parent")  # every runtime exists before the fork
            pid = os.fork()
            if pid == 0:
                try:
                    exercise("child")
                    os._exit(0)
                except BaseException as e:
                    print("child failed:", repr(e), flush=True)
                    os._exit(1)
            _, status = os.waitpid(pid, 0)
            print("child exit", os.waitstatus_to_exitcode(status), flush=True)
            """
        )
        assert (code, err) == (0, "") and out == "child exit 0\n", (out, err)


def thread_state_count():
    api = ctypes.pythonapi
    api.PyInterpreterState_Main.restype = ctypes.c_void_p
    api.PyInterpreterState_ThreadHead.restype = ctypes.c_void_p
    api.PyInterpreterState_ThreadHead.argtypes = [ctypes.c_void_p]
    api.PyThreadState_Next.restype = ctypes.c_void_p
    api.PyThreadState_Next.argtypes = [ctypes.c_void_p]
    count, ts = 0, api.PyInterpreterState_ThreadHead(api.PyInterpreterState_Main())
    while ts:
        count, ts = count + 1, api.PyThreadState_Next(ts)
    return count


class TestThreadStates:
    def test_a_native_thread_gives_its_state_back_when_it_ends(self):
        seen = []
        before = thread_state_count()
        for i in range(20):
            bridge.call_on_new_thread(lambda: seen.append(i))
        assert seen == list(range(20))
        assert thread_state_count() == before

    def test_serving_again_and_again_leaves_no_states_behind(self):
        code, out, err, _ = run_script(
            prelude=SERVE,
            body="""
            import ctypes, signal, sys
            sys.path.insert(0, %r)
            from test_lifecycle import thread_state_count
            counts = []
            for i in range(3):
                app = api.ApiApp()
                app.register_route("GET", "/x", lambda req: {"i": 1})
                port = free_port()
                t = threading.Thread(target=app.serve, kwargs={"port": port})
                t.start()
                for _ in range(500):
                    try:
                        get(port, "/x")
                        break
                    except OSError:
                        time.sleep(0.01)
                signal.pthread_kill(threading.main_thread().ident, 0)
                os_kill = __import__("os").kill
                os_kill(__import__("os").getpid(), signal.SIGTERM)
                t.join(10)
                assert not t.is_alive()
                time.sleep(0.1)
                counts.append(thread_state_count())
            print(counts, flush=True)
            """
            % str(pathlib.Path(__file__).parent),
        )
        assert code == 0, err
        counts = eval(out)
        assert counts[0] == counts[1] == counts[2], counts


class TestClosedLoops:
    def test_a_closed_loop_with_work_in_flight_is_collected(self):
        async def start_and_leave():
            bridge.sleep(100)  # never awaited: still in flight when the loop closes
            bridge.blocking_sleep(100)
            return weakref.ref(asyncio.get_running_loop())

        ref = asyncio.run(start_and_leave())
        # The work completes after the close, on native threads that defer their releases.
        deadline = time.monotonic() + 10
        while ref() is not None and time.monotonic() < deadline:
            time.sleep(0.01)
            bridge.cancelled_sleeps()  # any call applies the releases that native threads deferred
            gc.collect()
        assert ref() is None

    def test_many_loops_closing_while_results_arrive(self):
        # Results land while asyncio.run closes each loop: nothing may be written to a closed
        # (and maybe reused) descriptor, and nothing may hang.
        async def race(ms):
            for i in range(20):
                bridge.sleep(i % 3)
            await bridge.sleep(ms)

        for i in range(200):
            asyncio.run(race(i % 2))

"""Synchronous handlers that block: other requests of the server go on meanwhile, with the same answers."""
import http.client
import os
import socket
import subprocess
import sys
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from api_server_support import PYTHONPATH, Server, free_port, read_all, split_responses

pytestmark = pytest.mark.timeout(60)
APP = "blocking"  # middleware: first, then second (sync); /slow sleeps 0.5 s


def get(port, path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        c.request("GET", path)
        r = c.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders() if k.lower() != "date"}, r.read()
    finally:
        c.close()


def timed_get(port, path):
    start = time.monotonic()
    answer = get(port, path)
    return answer, time.monotonic() - start


def slow_answer(i, second="sync"):
    return (200, {"content-type": "application/json", "content-length": str(len(f'{{"slept":"{i}"}}')),
                  "x-order": "first", "x-first": "200", "x-second": second}, f'{{"slept":"{i}"}}'.encode())


class TestBlockingHandlersRunSideBySide:
    def test_ten_sleeping_requests_overlap(self, server):
        _, alone = timed_get(server.port, "/slow?i=0")
        start = time.monotonic()
        with ThreadPoolExecutor(10) as pool:
            answers = list(pool.map(lambda i: get(server.port, f"/slow?i={i}"), range(10)))
        elapsed = time.monotonic() - start
        assert answers == [slow_answer(i) for i in range(10)]
        # One after another they take ten times one request's sleep; side by side about one
        # request's time, measured alone in this run (load stretches both).
        assert elapsed < 5 * alone

    def test_fast_request_answers_while_slow_ones_run(self, server):
        # The slow ones sleep 5 s: the fast answer comes while they still run, by a margin no
        # load reaches (that they are not done is the measure, not a time of its own).
        with ThreadPoolExecutor(5) as pool:
            slow = [pool.submit(get, server.port, f"/slow?i={i}&s=5") for i in range(4)]
            time.sleep(0.1)  # the slow ones are inside their handlers
            (answer, took) = timed_get(server.port, "/fast?i=x")
            assert all(not f.done() for f in slow)
            assert [f.result() for f in slow] == [slow_answer(i) for i in range(4)]
        assert answer[0] == 200 and answer[2] == b'{"fast":"x"}'
        assert answer[1]["x-order"] == "first"
        assert took < 4

    @pytest.mark.parametrize(
        "path, status, body",
        [
            ("/slow_fail", 500,
             b'{"detail":"Internal server error: Python handler execution failed: ValueError: after sleeping"}'),
            ("/tuple", 201, b'{"id":7}'),
            ("/sync_returns_coroutine", 200, b'{"coroutine":"/sync_returns_coroutine"}'),  # finished on the loop
            ("/aslow", 200, b'{"aslow":true}'),
        ],
    )
    def test_answers_are_the_same_while_the_server_is_held_up(self, server, path, status, body):
        alone = get(server.port, path)
        with ThreadPoolExecutor(2) as pool:
            blocker = pool.submit(get, server.port, "/slow?i=b")
            time.sleep(0.05)
            crowded = get(server.port, path)
            assert blocker.result() == slow_answer("b")
        assert alone == crowded
        assert (alone[0], alone[2], alone[1]["x-order"], alone[1]["x-first"]) == (status, body, "first", str(status))

    def test_pipelined_responses_keep_their_order(self, server):
        with ThreadPoolExecutor(2) as pool:
            blocker = pool.submit(get, server.port, "/slow?i=b")
            time.sleep(0.05)
            with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
                s.sendall(b"".join(f"GET {p} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
                                   for p in ("/slow?i=1", "/fast?i=2", "/sync_returns_coroutine", "/fast?i=4")) +
                          b"GET /slow?i=5 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                got = [(status, body) for status, _, body in split_responses(read_all(s))]
            assert blocker.result() == slow_answer("b")
        assert got == [(200, b'{"slept":"1"}'), (200, b'{"fast":"2"}'),
                       (200, b'{"coroutine":"/sync_returns_coroutine"}'), (200, b'{"fast":"4"}'),
                       (200, b'{"slept":"5"}')]


class TestHelperThreads:
    def test_a_burst_of_quick_handlers_draws_a_bounded_number_of_threads(self, server):
        # Each request holds the lock for 20 ms, so the ones queued behind it look held up; the
        # helpers that take them stay within a few per core, the rest queue.
        def threads():
            with open(f"/proc/{server.proc.pid}/status") as f:
                return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))

        base = peak = threads()
        with ThreadPoolExecutor(64) as pool:
            futures = [pool.submit(get, server.port, "/spin") for _ in range(200)]
            while not all(f.done() for f in futures):
                peak = max(peak, threads())
                time.sleep(0.005)
        assert all(f.result()[2] == b'{"spun":true}' for f in futures)
        assert peak - base <= max(8, 4 * os.cpu_count())


class TestAsyncMiddlewareAfterABlockingHandler:
    def test_async_step_finishes_on_the_loop_in_order(self):
        server = Server("blocking_async_mw")
        try:
            _, alone = timed_get(server.port, "/slow?i=0")
            start = time.monotonic()
            with ThreadPoolExecutor(6) as pool:
                answers = list(pool.map(lambda i: get(server.port, f"/slow?i={i}"), range(6)))
            elapsed = time.monotonic() - start
            assert answers == [slow_answer(i, second="async") for i in range(6)]
            # One after another six times one request's sleep; measured against one alone.
            assert elapsed < 3 * alone
        finally:
            assert server.stop() == (0, "serve returned None\n", "")


class TestStoppingWithHelpersInsideHandlers:
    def test_sigterm_waits_for_the_running_calls(self):
        server = Server("blocking")
        conns = [socket.create_connection(("127.0.0.1", server.port)) for _ in range(4)]
        for c in conns:
            c.sendall(b"GET /slow HTTP/1.1\r\nHost: x\r\n\r\n")
        time.sleep(0.2)  # three of them on helpers by now
        start = time.monotonic()
        assert server.stop() == (0, "serve returned None\n", "")
        assert time.monotonic() - start < 3
        for c in conns:
            c.close()

    def test_interpreter_exit_while_helpers_are_inside_handlers(self):
        port = free_port()
        proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
            import os, socket, sys, threading, time
            from server_apps import blocking_app
            port = int(os.environ["PORT"])
            threading.Thread(target=blocking_app().serve, args=("127.0.0.1", port), daemon=True).start()
            while True:
                try:
                    conns = [socket.create_connection(("127.0.0.1", port)) for _ in range(4)]
                    break
                except OSError:
                    time.sleep(0.02)
            for c in conns:
                c.sendall(b"GET /slow HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n")
            time.sleep(0.2)
            print("exiting", flush=True)
        """)], env={**os.environ, "PYTHONPATH": PYTHONPATH, "PORT": str(port)},
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        out, err = proc.communicate(timeout=20)
        assert (out, err, proc.returncode) == ("exiting\n", "", 0)

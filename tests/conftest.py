# tests/conftest.py: shared fixtures.
import os
import subprocess
import sys
import textwrap

import pytest

# Ports of the services scripts/services.sh starts on 127.0.0.1: the same
# variables and defaults as that script.


@pytest.fixture(scope="session")
def pg_port() -> int:
    return int(os.environ.get("VORKA_PG_PORT", "55432"))


@pytest.fixture(scope="session")
def pg_password() -> str:
    return os.environ.get("VORKA_PG_PASSWORD", "vorka-test")


@pytest.fixture(scope="session")
def redis_port() -> int:
    return int(os.environ.get("VORKA_REDIS_PORT", "56379"))


@pytest.fixture(scope="session")
def mongo_port() -> int:
    return int(os.environ.get("VORKA_MONGO_PORT", "57017"))


# Under `make asan-test` / `make tsan-test` the sanitizer runtime is preloaded into this process
# (VORKA_SAN_PRELOAD names it). Children other than Python (psql, node, tmux, rsvg-convert) must
# not get it, so LD_PRELOAD is dropped here; Python children get it back through a wrapper put in
# sys.executable, which the suite uses to start them.
_SAN_PRELOAD = os.environ.get("VORKA_SAN_PRELOAD", "")
if _SAN_PRELOAD:
    import shlex
    import sys
    import tempfile

    os.environ.pop("LD_PRELOAD", None)
    _wrapper = os.path.join(tempfile.mkdtemp(prefix="vorka-san-"), "python")
    with open(_wrapper, "w") as f:
        f.write(f"#!/bin/sh\nLD_PRELOAD={shlex.quote(_SAN_PRELOAD)} exec {shlex.quote(sys.executable)} \"$@\"\n")
    os.chmod(_wrapper, 0o755)
    sys.executable = _wrapper


# ASan and TSan write their reports to files under VORKA_SAN_REPORTS (make asan-test and make
# tsan-test set it; an ASan report ends the process at once, while pytest holds standard error,
# so it would be lost there): each test gets a file prefix of its own, this process's through the
# runtime's __sanitizer_set_report_path and its children's through log_path in their options,
# and tests.txt in that directory maps each prefix to the test's node id. The runtime adds the
# process id: <this pid>-<n>.<pid>, <this pid>-<n>-after.<pid> for what comes between tests, and
# <this pid>-exit.<pid> for what comes once the session is over.
# A report of a test that goes on (TSan's) fails it here; scripts/sanitizer_reports.py prints
# every report with its test when the run ends, and fails the run if there is any.
_SAN_REPORTS = os.environ.get("VORKA_SAN_REPORTS", "") if _SAN_PRELOAD else ""
if _SAN_REPORTS:
    import ctypes
    import glob
    import importlib.util
    import itertools
    import pathlib

    # scripts/sanitizer_reports.py's reading of a file: what in it is a report (one rule for both).
    _spec = importlib.util.spec_from_file_location(
        "sanitizer_reports", pathlib.Path(__file__).resolve().parents[1] / "scripts" / "sanitizer_reports.py")
    _sanitizer_reports = importlib.util.module_from_spec(_spec)
    _spec.loader.exec_module(_sanitizer_reports)

    _set_report_path = getattr(ctypes.CDLL(None), "__sanitizer_set_report_path", None)
    _SAN_OPTIONS = {name: os.environ[name] for name in ("ASAN_OPTIONS", "TSAN_OPTIONS") if name in os.environ}
    _test_numbers = itertools.count(1)
    _report_prefix = [None]
    _reports_shown = set()

    def _report_to(prefix):
        _report_prefix[0] = prefix
        if _set_report_path is not None:
            _set_report_path(prefix.encode())
        for name, base in _SAN_OPTIONS.items():
            os.environ[name] = f"{base}:log_path={prefix}"

    def pytest_runtest_logstart(nodeid, location):
        key = f"{os.getpid()}-{next(_test_numbers)}"
        with open(os.path.join(_SAN_REPORTS, "tests.txt"), "a") as f:
            f.write(f"{key}\t{nodeid}\n")
        _report_to(os.path.join(_SAN_REPORTS, key))

    def pytest_runtest_logfinish(nodeid, location):
        _report_to(_report_prefix[0] + "-after")

    def pytest_unconfigure(config):
        _report_to(os.path.join(_SAN_REPORTS, f"{os.getpid()}-exit"))  # the runtime's words at exit

    def _new_reports():
        found = []
        for path in sorted(glob.glob(glob.escape(_report_prefix[0]) + ".*")):
            with open(path, errors="replace") as f:
                text = f.read()
            if (path, len(text)) in _reports_shown:
                continue
            _reports_shown.add((path, len(text)))
            if _sanitizer_reports.is_report(text):
                found.append(text)
        return found


# Under `make asan-test` UBSan reports on standard error and carries on (its log_path is not
# honoured beside ASan), and pytest shows a passing test's output to no one: a test whose captured
# standard error holds a report fails with it, in the phase (setup, call, teardown) it came in;
# so does one whose report files above gained a report (of this process or a child), which is
# shown with the test's failure either way.
if _SAN_PRELOAD:
    import re

    _UBSAN_REPORT = re.compile(r"^.*:\d+:\d+: runtime error: .*$", re.M)

    @pytest.hookimpl(hookwrapper=True)
    def pytest_runtest_makereport(item, call):
        report = (yield).get_result()
        err = "".join(text for name, text in report.sections if name == f"Captured stderr {report.when}")
        found = _UBSAN_REPORT.findall(err)
        if found and not report.failed:
            report.outcome = "failed"
            report.longrepr = "UndefinedBehaviorSanitizer reported:\n" + "\n".join(found)
        written = "\n".join(_new_reports()) if _SAN_REPORTS else ""
        if written and report.failed:
            report.sections.append((f"Sanitizer report {report.when}", written))
        elif written:
            report.outcome = "failed"
            report.longrepr = "The sanitizer reported:\n" + written


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "no_sanitizer(reason, sanitizers=('asan', 'tsan')): cannot run in those sanitizer builds")


# A sanitizer build runs native work several times slower (the SIMD comparison's child took up to
# 154 s under ASan on a loaded machine, against a 120 s limit): the suite's time limits (timeout marks, run_kernel_threads' children) are
# scaled by this there, so that a test fails for its fault, not for the build's speed.
SANITIZER_TIME_SCALE = 4 if _SAN_PRELOAD else 1

# A tight loop of ours slows down far more there than a whole test does (the ASan build is a
# Debug one, -O0: the patterns' matchers took 20 to 50 times their release time per character,
# one that a memchr skip makes fast 270 times): a bound a test body sets on such a loop (a cost
# per character, a multiple of an uninstrumented peer's time) is scaled by this, through the
# sanitizer_time_scale fixture. It keeps them bounds on blow-ups there (a backtracking matcher's
# cost grows with the input, not by a constant).
SANITIZER_LOOP_SCALE = 64 if _SAN_PRELOAD else 1


@pytest.fixture(scope="session")
def sanitizer_time_scale():
    """SANITIZER_LOOP_SCALE, for a time bound written in a test's body, which the timeout marks'
    scaling does not reach."""
    return SANITIZER_LOOP_SCALE


def pytest_collection_modifyitems(config, items):
    if not _SAN_PRELOAD:
        return
    for item in items:
        mark = item.get_closest_marker("no_sanitizer")
        if mark and any(f"lib{kind}" in _SAN_PRELOAD for kind in mark.kwargs.get("sanitizers", ("asan", "tsan"))):
            item.add_marker(pytest.mark.skip(reason=mark.kwargs.get("reason", "not under a sanitizer")))
        limit = item.get_closest_marker("timeout")
        seconds = limit and (limit.args[0] if limit.args else limit.kwargs.get("timeout"))
        if seconds:
            item.add_marker(pytest.mark.timeout(seconds * SANITIZER_TIME_SCALE), append=False)


# Caps the child's address space at what it holds once vorka is loaded plus {room} bytes, so a
# memory guard that ignores what the process already uses, or allocates past what it charges,
# is seen as the child's failure rather than the machine's.
CAP_PRELUDE = """\
import resource
import vorka
with open("/proc/self/status") as status:
    held = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (held + {room}, held + {room}))
"""


@pytest.fixture
def run_capped():
    """run_capped(source, room) runs Python source in a child under the cap above; returns what
    it printed, stripped."""
    if _SAN_PRELOAD:
        pytest.skip("a sanitizer build cannot load under an address-space limit")

    def run(source, room):
        script = CAP_PRELUDE.format(room=room) + textwrap.dedent(source)
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stderr
        return out.stdout.strip()

    return run


@pytest.fixture
def run_kernel_threads():
    """run_kernel_threads(source, threads, simd_target=None) runs Python source in a child whose
    calls use at most `threads` kernel threads (VORKA_KERNEL_THREADS; None: the default, one per
    CPU) and, when given, only the SIMD target of that name (VORKA_SIMD_TARGET); returns the lines
    it printed."""
    def run(source, threads, simd_target=None):
        env = dict(os.environ)
        env.pop("VORKA_KERNEL_THREADS", None)
        env.pop("VORKA_SIMD_TARGET", None)
        if threads is not None:
            env["VORKA_KERNEL_THREADS"] = str(threads)
        if simd_target is not None:
            env["VORKA_SIMD_TARGET"] = simd_target
        out = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, env=env,
                             timeout=120 * SANITIZER_TIME_SCALE)
        assert out.returncode == 0, out.stderr
        return out.stdout.splitlines()

    return run


# A long call in a child process: setup runs first, then the reference call (when given) is
# timed, then the child prints 'started' (and the reference's seconds) and makes the call; the
# parent sends SIGINT `delay` seconds later. The call must end with KeyboardInterrupt.
LONG_CALL_CHILD = """
import signal, sys, time
{setup}
reference = time.monotonic()
{reference}
reference = time.monotonic() - reference
when = []
def on_sigint(signum, frame):
    when.append(time.monotonic())
    raise KeyboardInterrupt
signal.signal(signal.SIGINT, on_sigint)
print('started', reference, flush=True)
try:
    {call}
    print('finished', flush=True)
except KeyboardInterrupt:
    print('interrupted', when[0], time.monotonic(), flush=True)
"""


@pytest.fixture
def interrupt_long_call():
    """interrupt_long_call(setup, call, delay=0.5, args=(), until_end=False, reference=None) runs the
    call in a child as above and returns the seconds from the signal to the handler's run (until_end:
    to the end of the call, once the work it started has stopped). With reference, the source of a
    call of the same kind on a fraction of the work, it returns those seconds as a multiple of the
    reference's, timed in the same child just before: a measure a slow or busy machine does not
    change."""
    import signal
    import threading
    import time

    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals go to the main thread")

    def run(setup, call, delay=0.5, args=(), until_end=False, reference=None):
        code = LONG_CALL_CHILD.format(setup=setup, call=call, reference=reference or "pass")
        child = subprocess.Popen([sys.executable, "-c", code, *args], stdout=subprocess.PIPE, text=True,
                                 env=os.environ)
        try:
            started, reference_seconds = child.stdout.readline().split()
            assert started == "started"
            time.sleep(delay)
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            out = child.communicate(timeout=60)[0].split()
        finally:
            child.kill()
            child.wait()
        assert out[0] == "interrupted", "the call ended before the signal: give it more work"
        seconds = float(out[2] if until_end else out[1]) - sent
        return seconds / float(reference_seconds) if reference else seconds

    return run


def releases_lock(fn):
    """Calls fn() and tells whether it let go of the interpreter lock while it ran: a watcher
    thread notes, each time it gets the lock, whether the call is under way. The switch interval
    is set far longer than any call for the measurement, so the lock changes hands only where a
    thread gives it up (the watcher in its sleep, fn in a wait or a stretch of native work without
    the lock): a call that holds the lock throughout is never seen, however long it runs and
    however busy the machine is, and one that lets go of it is seen however short the gap."""
    import threading
    import time

    in_call, ran, stop, watching = [False], threading.Event(), threading.Event(), threading.Event()

    def watch():
        watching.set()
        while not stop.is_set():
            if in_call[0]:
                ran.set()
            time.sleep(0.0001)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    watcher = threading.Thread(target=watch)
    try:
        watcher.start()
        watching.wait()
        in_call[0] = True
        try:
            fn()
        finally:
            in_call[0] = False
        return ran.is_set()
    finally:
        stop.set()
        sys.setswitchinterval(interval)
        watcher.join()


@pytest.fixture(name="releases_lock")
def releases_lock_fixture():
    """releases_lock(fn): see releases_lock above."""
    return releases_lock


# ---- allocation-failure sweeps ----

# Put before a sweep's child source: `fail_new` drives the preloaded allocator of tests/fail_new
# (arm(n, k=1, asio=False): the allocations n .. n + k - 1 counted from the arm fail, operator
# new's, and with asio Asio's own too; disarm(); counted(): allocations since the arm), and
# `sweep(one)` calls one(n) for each N the child was given, printing "start N" before and
# "N <what one returned>" after, so the parent knows which N a child that hung or died was on;
# `kind(r)` names what a call ended with, `unexpected(kinds)` the kinds of ending no sweep
# expects, `call(make)` awaits make() (which may itself raise), and `armed(awaitable, n, k, asio,
# timeout)` awaits with the allocations n .. n + k - 1 failing. For the servers' sweeps,
# `http_burst(port, requests)` sends each raw request on a connection of its own and reads every
# answer as (status, body): "closed" when the server closed first, None when nothing came in time;
# `http_sweep_one(n, k, asio, burst, answers)` runs burst() with the allocations n .. n + k - 1
# failing, then again with none, which must give `answers` ((status, body), body None: any).
# For the clients' sweeps, `burst_sweep_one(n, k, asio, burst, after_ok)` does the same with an
# awaited burst (gather with return_exceptions) and a test of the second burst's results.
FAIL_NEW_PRELUDE = """\
import ctypes, os, socket, sys

class FailNew:
    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        self.lib.vorka_fail_new_arm.argtypes = [ctypes.c_ulong, ctypes.c_ulong, ctypes.c_uint]
        self.lib.vorka_fail_new_counted.restype = ctypes.c_ulong

    def arm(self, n, k=1, asio=False):
        self.lib.vorka_fail_new_arm(n, k, 3 if asio else 1)

    def disarm(self):
        self.lib.vorka_fail_new_disarm()

    def counted(self):
        return self.lib.vorka_fail_new_counted()

fail_new = FailNew(os.environ["VORKA_FAIL_NEW"])

def sweep(one):
    for n in [int(n) for n in sys.argv[1].split(",")]:
        print("start", n, flush=True)
        print(n, one(n), flush=True)

def kind(r):
    # "ok" for a value, "memory" for MemoryError, "dropped" for the RuntimeError of an operation
    # dropped on its io thread, else the exception's type and text.
    if not isinstance(r, BaseException):
        return "ok"
    if isinstance(r, MemoryError):
        return "memory"
    if isinstance(r, RuntimeError) and "was dropped" in str(r):
        return "dropped"
    return f"{type(r).__name__}: {r}"

# The endings a sweep expects of a call: its value, MemoryError, the word that it was dropped.
EXPECTED = ("ok", "memory", "dropped")

def unexpected(kinds, *also):
    # The kinds of ending that are none of EXPECTED (nor also), as one text; "" when there are none.
    return "; ".join(k for k in kinds if k not in EXPECTED + also)

async def call(make):
    return await make()

def http_answer(sock):
    data = b""
    try:
        while True:
            head, sep, rest = data.partition(b"\\r\\n\\r\\n")
            if sep:
                length = int(next((l.split(b":")[1] for l in head.split(b"\\r\\n") if l.lower().startswith(b"content-length:")), b"0"))
                if len(rest) >= length:
                    return head.split(b"\\r\\n")[0].split(b" ")[1].decode(), rest[:length]
            piece = sock.recv(65536)
            if not piece:
                return "closed", b""
            data += piece
    except socket.timeout:
        return None, b""
    except ConnectionError:
        return "closed", b""

def http_burst(port, requests, timeout=10):
    socks = []
    try:
        for request in requests:
            socks.append(socket.create_connection(("127.0.0.1", port), timeout=timeout))
            socks[-1].sendall(request)
        return [http_answer(s) for s in socks]
    finally:
        for s in socks:
            s.close()

def http_sweep_one(n, k, asio, burst, answers):
    # How the requests of the failing burst ended ("ok", "error" for a 4xx or 5xx, "closed"), or
    # what went wrong.
    fail_new.arm(n, k, asio)
    try:
        ended = burst()
    finally:
        fail_new.disarm()
    if any(status is None for status, _ in ended):
        return "a request never ended"
    after = burst()
    if len(after) != len(answers) or any(status != want or expected not in (None, body)
                                         for (status, body), (want, expected) in zip(after, answers)):
        return f"the requests after the failure: {after}"
    kinds = {"ok" if status == "200" else "error" if status[0] in "45" else "closed" for status, _ in ended}
    return " ".join(sorted(kinds))

async def burst_sweep_one(n, k, asio, burst, after_ok):
    # How the calls of burst() ended with the allocations n .. n + k - 1 failing (their kinds), or
    # what went wrong: a call that never ended, an ending no sweep expects, or a second burst with
    # none failing that after_ok(results) refuses.
    import asyncio
    ended = await armed(burst(), n, k, asio)
    if ended is None:
        return "a call never ended"
    kinds = sorted({kind(r) for r in ended})
    if bad := unexpected(kinds):
        return bad
    try:
        after = await asyncio.wait_for(burst(), 20)
    except asyncio.TimeoutError:
        return "a call after the failure never ended"
    if not after_ok(after):
        return f"the calls after the failure: {after}"
    return " ".join(kinds)

async def armed(awaitable, n, k=1, asio=False, timeout=20):
    # What awaitable gives with allocations n .. n + k - 1 failing, or None when it did not end
    # within timeout seconds.
    import asyncio
    fail_new.arm(n, k, asio)
    try:
        return await asyncio.wait_for(awaitable, timeout)
    except asyncio.TimeoutError:
        return None
    finally:
        fail_new.disarm()
"""


@pytest.fixture
def fail_new_sweep():
    """fail_new_sweep(source, ns, args=(), children=4, timeout=100) runs FAIL_NEW_PRELUDE + source
    with the failing allocator preloaded, in `children` children at once, each given every
    children-th N of ns (argv[1], then args); returns {N: what one(N) returned}. For the N a child
    was on when it died or hung, what became of the child; a new child takes the Ns after it."""
    import concurrent.futures
    import pathlib
    import time

    if _SAN_PRELOAD:
        pytest.skip("a sanitizer replaces the allocator itself")
    import vorka

    lib = pathlib.Path(vorka.__file__).resolve().parents[1] / "tests-python" / "libvorka_fail_new.so"
    if not lib.exists():
        pytest.skip(f"{lib.name} is not built")

    def run(source, ns, args=(), children=4, timeout=100):
        env = dict(os.environ, VORKA_FAIL_NEW=str(lib), LD_PRELOAD=str(lib))
        script = FAIL_NEW_PRELUDE + textwrap.dedent(source)
        deadline = time.monotonic() + timeout

        def run_slice(todo):
            outcomes = {}
            while todo:
                p = subprocess.Popen([sys.executable, "-c", script, ",".join(map(str, todo)), *map(str, args)],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
                try:
                    out, err = p.communicate(timeout=max(1.0, deadline - time.monotonic()))
                    ended = f"child exited {p.returncode}: {err[-2000:]}"
                except subprocess.TimeoutExpired:
                    p.kill()
                    out, err = p.communicate()
                    ended = f"child hung: {err[-2000:]}"
                on = last = None
                for line in out.splitlines():
                    word, _, rest = line.partition(" ")
                    if word == "start":
                        on = int(rest)
                    elif word.isdigit():
                        outcomes[int(word)] = rest
                        on, last = None, int(word)
                if on is None and last is None:
                    on = todo[0]  # it ended before its first
                if on is not None:
                    outcomes[on] = ended
                    todo = todo[todo.index(on) + 1:]
                else:
                    todo = todo[todo.index(last) + 1:]
                    if p.returncode != 0:
                        outcomes[last] += f"; then the {ended}"
                if time.monotonic() > deadline:
                    break
            return outcomes

        with concurrent.futures.ThreadPoolExecutor(children) as pool:
            slices = [ns[i::children] for i in range(children) if ns[i::children]]
            outcomes = {}
            for part in pool.map(run_slice, slices):
                outcomes.update(part)
        return outcomes

    return run


# Operator new's allocations, then Asio's too, each with one failing and with four in a row.
@pytest.fixture(params=[("new", 150, 1), ("new", 150, 4), ("asio", 250, 1), ("asio", 250, 4)],
                ids=lambda p: f"{p[0]}-{p[1]}-{p[2]}")
def http_server_sweep(request, fail_new_sweep):
    """http_server_sweep(source, counts=None): a server's sweep over the Ns below the count of its
    case (or counts[kind], for a burst of more allocations), with argv after the Ns: "new" or
    "asio", failures in a row (source's one(n) returns what http_sweep_one does); returns
    {N: outcome} for every N whose requests ended otherwise than "ok", "error" or "closed"."""
    kinds, count, in_a_row = request.param

    def run(source, counts=None):
        ns = list(range(1, (counts or {}).get(kinds, count)))
        outcomes = fail_new_sweep(source, ns, args=(kinds, in_a_row))
        return {n: o for n, o in outcomes.items() if not set(o.split()) <= {"ok", "error", "closed"}}

    return run

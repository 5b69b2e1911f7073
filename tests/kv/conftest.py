# tests/kv/conftest.py: the loopback fake server, and the store-mode servers (the fake and the
# benchmark's C++ server when it is built).
import os
import pathlib
import socket
import subprocess
import sys
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))  # kv_fake_server, for the tests

import kv_fake_server  # noqa: E402
from kv_fake_server import FakeKv, IoThreadLoop  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(params=["loop", "io-threads"])
def path(request, monkeypatch):
    """Runs a test twice: on asyncio's loop (an idle connection is driven by the loop itself),
    then on a loop that cannot watch descriptors (every command takes the io threads)."""
    monkeypatch.setattr(kv_fake_server, "loop_factory", None if request.param == "loop" else IoThreadLoop)
    return request.param


@pytest.fixture
def fake():
    server = FakeKv()
    yield server
    server.stop()


SERVER = pathlib.Path("bench") / "kv" / "kv_bench_server"


def _build_dirs():
    """Where the C++ store server may be: VORKA_BUILD_DIR, the build tree of the vorka this run
    imports (build-asan/ under `make asan-test`), then build/."""
    import vorka
    loaded = pathlib.Path(vorka.__file__).resolve().parent.parent  # <build>/python/vorka*.so
    dirs = [pathlib.Path(os.environ["VORKA_BUILD_DIR"])] if os.environ.get("VORKA_BUILD_DIR") else []
    return list(dict.fromkeys(dirs + [loaded, ROOT / "build"]))


def _cxx_server_binary():
    return next((d / SERVER for d in _build_dirs() if (d / SERVER).exists()), None)


class CxxServer:
    def __init__(self, binary):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.proc = subprocess.Popen([str(binary), str(self.port)])
        deadline = time.monotonic() + 5
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)

    def addr(self, ns=None):
        a = f"127.0.0.1:{self.port}"
        return a if ns is None else f"{a}/{ns}"

    def stop(self):
        self.proc.terminate()
        self.proc.wait(5)


@pytest.fixture(params=["fake", "cxx"])
def store(request):
    """A server in store mode: the fake, then the benchmark's C++ server."""
    if request.param == "fake":
        server = FakeKv()
    else:
        binary = _cxx_server_binary()
        if binary is None:
            pytest.skip(f"the C++ store server ({SERVER}) is not built in any of "
                        f"{', '.join(str(d) for d in _build_dirs())}: build its target kv_bench_server there")
        server = CxxServer(binary)
    yield server
    server.stop()

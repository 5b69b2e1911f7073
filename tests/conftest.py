# tests/conftest.py: shared fixtures.
import os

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


def pytest_configure(config):
    config.addinivalue_line("markers", "no_asan: cannot run in an AddressSanitizer build (reason given)")


def pytest_collection_modifyitems(config, items):
    if "libasan" not in _SAN_PRELOAD:
        return
    for item in items:
        mark = item.get_closest_marker("no_asan")
        if mark:
            item.add_marker(pytest.mark.skip(reason=mark.kwargs.get("reason", "not under AddressSanitizer")))

# tests/fetch/conftest.py: the loopback servers of the HTTP client tests.
import asyncio
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))  # fetch_fake_server, for the tests

from fetch_fake_server import FakeServer  # noqa: E402


@pytest.fixture(scope="session")
def server():
    s = FakeServer()
    s.other = FakeServer()  # a second port: another origin
    yield s
    s.other.close()
    s.close()


@pytest.fixture
def run():
    """Runs a coroutine on a fresh asyncio loop, the way a program's main would."""
    return lambda coro: asyncio.run(coro)

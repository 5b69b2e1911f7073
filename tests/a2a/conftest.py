# tests/a2a/conftest.py: the _api module and a runner for coroutines.
import asyncio

import pytest

import vorka


@pytest.fixture(scope="session")
def api():
    return vorka._api


@pytest.fixture
def run():
    """Runs a coroutine function on a fresh event loop and returns its result."""
    def run(fn, *args):
        return asyncio.run(asyncio.wait_for(fn(*args), 60))

    return run

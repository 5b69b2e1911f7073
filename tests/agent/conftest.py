# tests/agent/conftest.py: the loopback vendor fakes of the provider tests.
import asyncio
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))  # fake_vendor, for the tests

from fake_vendor import FakeVendor  # noqa: E402


@pytest.fixture(scope="session")
def vendors():
    main, other = FakeVendor(), FakeVendor()  # the second port is another origin
    main.other = other
    yield main
    other.close()
    main.close()


@pytest.fixture
def fake(vendors):
    vendors.reset()
    vendors.other.reset()
    yield vendors
    vendors.reset()


@pytest.fixture
def run():
    """Runs a coroutine on a fresh asyncio loop, the way a program's main would."""
    return lambda coro: asyncio.run(coro)

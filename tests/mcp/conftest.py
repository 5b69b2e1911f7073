# tests/mcp/conftest.py: the _api module, and mcp_support importable by the tests.
import pathlib
import sys

import pytest

import vorka

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))  # mcp_support, for the tests


@pytest.fixture(scope="session")
def api():
    return vorka._api

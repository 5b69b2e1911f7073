# tests/api_server/conftest.py: one server per test module (the module's APP and SERVE_KWARGS).
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))  # api_server_support, for the tests

from api_server_support import Server  # noqa: E402


@pytest.fixture(scope="module")
def server(request):
    """One server per module, running the app named by the module's APP (and SERVE_KWARGS)."""
    s = Server(getattr(request.module, "APP", "main"), getattr(request.module, "SERVE_KWARGS", None))
    yield s
    code, out, err = s.stop()
    # serve() returns None on SIGTERM and the server prints nothing
    assert (code, out, err) == (0, "serve returned None\n", "")


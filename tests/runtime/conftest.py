# tests/runtime/conftest.py: a fresh loop per test, shut down afterwards.
import pytest

from vorka._runtime import PyLoop


@pytest.fixture
def loop():
    lp = PyLoop()
    yield lp
    if not lp.is_running():
        lp.shutdown_with_timeout(1.0)


@pytest.fixture
def run_briefly():
    """run_briefly(loop, seconds): runs the loop for about `seconds`."""

    def run(loop, seconds=0.05):
        loop.call_later(seconds, loop.stop)
        loop.run_forever()

    return run

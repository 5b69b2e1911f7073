# tests/cmd/conftest.py: a recorder app and the help output captured at file descriptor 1.
import pytest

from vorka._cmd import App


class Recorder:
    """An App whose commands append (name, kwargs) to calls."""

    def __init__(self, *args, **kwargs):
        self.app = App(*args, **kwargs)
        self.calls = []

    def command(self, fn=None, **options):
        def register(f):
            def record(**kw):
                self.calls.append((f.__name__, kw))

            record.__signature__ = __import__("inspect").signature(f)
            record.__name__ = f.__name__
            record.__doc__ = f.__doc__
            return self.app.command(**options)(record)

        return register(fn) if fn else register


@pytest.fixture
def recorder():
    return Recorder


@pytest.fixture
def plain(monkeypatch):
    monkeypatch.setenv("NO_COLOR", "")


@pytest.fixture
def colour(monkeypatch):
    monkeypatch.delenv("NO_COLOR", raising=False)

# tests/queue/conftest.py: the task queue's three module forms, and an environment without broker settings.
import importlib

import pytest

import vorka


@pytest.fixture(params=["vorka._lumbra", "vorka.lumbra", "_lumbra"])
def lumbra(request):
    """The module under each name a user can import it by."""
    if request.param == "vorka._lumbra":
        return vorka._lumbra
    if request.param == "vorka.lumbra":
        return vorka.lumbra
    return importlib.import_module("_lumbra")


@pytest.fixture
def clean_env(monkeypatch):
    for name in ("BROKER_TYPE", "NATS_URL", "NATS_STREAM"):
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


NOT_INITIALIZED = "Task system not initialized. Call init() first."

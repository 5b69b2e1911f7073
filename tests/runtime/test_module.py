# tests/runtime/test_module.py: the _runtime, runtime and _garlo modules and the class surface.
import inspect

import pytest

import _garlo
import vorka
from vorka import _runtime, runtime

pytestmark = pytest.mark.timeout(30)

NAMES = ["PyLoop", "PyFuture", "Handle", "TimerHandle", "Task", "CancelledError", "__doc__"]


@pytest.mark.parametrize("module", [_runtime, runtime, _garlo])
def test_all_and_doc(module):
    assert module.__all__ == NAMES
    assert module.__doc__ == "Native Python asyncio event loop backed by the native asynchronous runtime"
    assert not hasattr(module, "PyCancelledError")
    assert not hasattr(module, "WakerCallback")


def test_classes_shared_between_modules():
    assert vorka._runtime is not vorka.runtime
    for name in NAMES[:-1]:
        assert getattr(_runtime, name) is getattr(runtime, name) is getattr(_garlo, name)


def test_cancelled_error_class():
    err = _runtime.CancelledError
    assert err.__name__ == "PyCancelledError"
    assert err.__module__ == "vorka_runtime"
    assert err.__doc__.splitlines()[0] == "Task was cancelled"
    assert issubclass(err, Exception)
    assert isinstance(err("x"), Exception)


@pytest.mark.parametrize("cls", ["Handle", "TimerHandle", "Task", "PyFuture"])
def test_no_constructor(cls):
    with pytest.raises(TypeError, match=f"^No constructor defined for {cls}$"):
        getattr(_runtime, cls)()


def test_loop_takes_no_arguments():
    with pytest.raises(TypeError):
        _runtime.PyLoop(1)


@pytest.mark.parametrize(
    "method, params",
    [
        ("call_soon", ["callback", "args"]),
        ("call_later", ["delay", "callback", "args"]),
        ("create_task", ["coro", "name"]),
        ("shutdown_with_timeout", ["timeout_secs"]),
        ("run_until_complete", ["future"]),
    ],
)
def test_signatures(method, params):
    sig = inspect.signature(getattr(_runtime.PyLoop, method))
    assert list(sig.parameters)[1:] == params


@pytest.mark.parametrize(
    "method, summary",
    [
        ("is_running", "Check if the event loop is running"),
        ("time", "Get the loop's internal time"),
        ("call_soon_threadsafe", "Schedule a callback to be called soon (thread-safe)"),
        ("call_at", "Schedule a callback to be called at an absolute time"),
        ("shutdown_with_timeout", "Gracefully shutdown the event loop with a timeout"),
    ],
)
def test_docstring_summaries(method, summary):
    doc = getattr(_runtime.PyLoop, method).__doc__
    assert doc.split("\n")[0] == summary

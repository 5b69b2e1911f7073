"""Task, TaskSignature and create_task: construction, argument conversion, and submissions."""
import asyncio
import enum
import inspect

import pytest

from .conftest import NOT_INITIALIZED


def await_error(make):
    """The exception of awaiting make(), called inside a running loop."""
    async def main():
        try:
            await make()
        except BaseException as e:  # noqa: B036 - the kind is what the test checks
            return e
        return None

    return asyncio.run(main())


class TestConstruction:
    @pytest.mark.parametrize("make", ["Task", "create_task"])
    def test_fields_and_defaults(self, lumbra, make):
        factory = getattr(lumbra, make)
        t = factory("t")
        assert (t.name, t.queue) == ("t", "default")
        t = factory("t", "q", 5, 0.5)
        assert (t.name, t.queue) == ("t", "q")
        t = factory(name="n", queue="q2", max_retries=4294967295, retry_delay_secs=2)
        assert (t.name, t.queue) == ("n", "q2")

    @pytest.mark.parametrize("args, kwargs, kind, message", [
        (("t",), {"max_retries": -1}, OverflowError, "out of range integral type conversion attempted"),
        (("t",), {"max_retries": 2**32}, OverflowError, "out of range integral type conversion attempted"),
        (("t",), {"max_retries": 2.0}, TypeError, None),
        ((1,), {}, TypeError, None),
        (("t", 1), {}, TypeError, None),
        (("t",), {"retry_delay_secs": "x"}, TypeError, None),
        ((), {}, TypeError, None),
    ])
    def test_refusals(self, lumbra, args, kwargs, kind, message):
        for factory in (lumbra.Task, lumbra.create_task):
            with pytest.raises(kind) as info:
                factory(*args, **kwargs)
            if message:
                assert str(info.value) == message

    def test_docs_and_signatures(self, lumbra):
        assert lumbra.Task.__doc__.startswith(
            "A task that can be executed asynchronously\n\n"
            "Created via the @task decorator. Provides methods to execute tasks\n"
            "and create workflow signatures.")
        assert lumbra.create_task.__text_signature__ == "(name, queue=..., max_retries=3, retry_delay_secs=1.0)"
        assert lumbra.Task.__text_signature__ == "(name, queue=..., max_retries=3, retry_delay_secs=1.0)"
        assert lumbra.create_task.__doc__.splitlines()[0] == "Create a task (helper for Python decorator)"
        t = lumbra.Task
        assert str(inspect.signature(t.delay)) == "(self, /, *args, **kwargs)"
        assert str(inspect.signature(t.apply_async)) == "(self, /, *args, countdown=None, eta=None, **kwargs)"
        assert t.name.__doc__.splitlines()[0] == "Get task name" and t.queue.__doc__.splitlines()[0] == "Get queue name"
        assert lumbra.TaskSignature.__doc__.splitlines()[0] == "Python wrapper for TaskSignature"
        assert lumbra.TaskSignature.apply_async.__doc__.splitlines()[0] == "Execute this signature"

    def test_signature_has_no_constructor(self, lumbra):
        with pytest.raises(TypeError, match="^No constructor defined for TaskSignature$"):
            lumbra.TaskSignature()


class TestArguments:
    class Color(enum.IntEnum):
        RED = 1

    @pytest.mark.parametrize("args, kwargs", [
        ((), {}),
        ((1, "a", [2]), {}),
        ((None, True, 2**64 - 1, -2**63, 1.5, (1, (2,)), {"k": [{}]}), {"x": {"y": None}}),
        ((Color.RED,), {}),
        (([[[[[[[[1]]]]]]]],), {}),
    ])
    def test_accepted(self, lumbra, args, kwargs):
        t = lumbra.create_task("t")
        assert t.s(*args, **kwargs).task_name == "t"

    @pytest.mark.parametrize("value, message", [
        (object(), "Object of type 'object' cannot be converted to JSON"),
        (b"x", "Object of type 'bytes' cannot be converted to JSON"),
        (float("nan"), "Cannot convert float NaN or infinity to JSON"),
        (float("-inf"), "Cannot convert float NaN or infinity to JSON"),
        (2**64, "Integer is out of the 64-bit range and cannot be converted to JSON"),
        (-2**63 - 1, "Integer is out of the 64-bit range and cannot be converted to JSON"),
        ({1: "a"}, "Dictionary keys must be strings, not 'int'"),
        ([{"a": {None: 1}}], "Dictionary keys must be strings, not 'NoneType'"),
    ])
    def test_refused_with_value_error_at_the_call(self, lumbra, value, message):
        t = lumbra.create_task("t")
        for call in (lambda: t.s(value), lambda: t.s(k=value), lambda: t.delay(value), lambda: t.apply_async(value)):
            with pytest.raises(ValueError) as info:
                call()
            assert str(info.value) == message

    @pytest.mark.parametrize("make", ["self_list", "self_dict", "deep"])
    def test_self_reference_and_depth_are_bounded(self, lumbra, make):
        if make == "self_list":
            value = []
            value.append(value)
        elif make == "self_dict":
            value = {}
            value["me"] = value
        else:
            value = []
            for _ in range(100_000):
                value = [value]
        t = lumbra.create_task("t")
        for call in (lambda: t.s(value), lambda: t.delay(value), lambda: t.apply_async(x=value)):
            with pytest.raises(ValueError, match="^Arguments are nested deeper than 128 levels$"):
                call()

    @pytest.mark.parametrize("kwargs, name", [
        ({"countdown": "5"}, "countdown"),
        ({"countdown": []}, "countdown"),
        ({"eta": 5}, "eta"),
    ])
    def test_option_types(self, lumbra, kwargs, name):
        with pytest.raises(TypeError) as info:
            lumbra.create_task("t").apply_async(**kwargs)
        assert str(info.value).startswith(f"argument '{name}': ")


class TestSubmission:
    def test_every_submission_needs_init(self, lumbra, clean_env):
        t = lumbra.create_task("t")
        calls = [
            lambda: t.delay(1, 2),
            lambda: t.apply_async(countdown=5),
            lambda: t.apply_async(1, countdown=1e300, eta="no date", x=1),
            lambda: t.apply_async(eta="2024-05-01T10:00:00Z"),
            lambda: t.s(1).apply_async(),
        ]
        for call in calls:
            error = await_error(call)
            assert type(error) is RuntimeError and str(error) == NOT_INITIALIZED
        assert type(await_error(lambda: lumbra.init("redis://x"))) is RuntimeError
        for call in calls:
            assert str(await_error(call)) == NOT_INITIALIZED

    def test_signature_apply_async_takes_no_arguments(self, lumbra):
        with pytest.raises(TypeError):
            lumbra.create_task("t").s().apply_async(1)

    def test_needs_a_running_loop(self, lumbra):
        with pytest.raises(RuntimeError):
            lumbra.create_task("t").delay()

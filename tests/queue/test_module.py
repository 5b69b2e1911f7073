"""The _lumbra module: its contents, init's broker choice and its argument checks."""
import asyncio
import inspect
import socket

import pytest

from .conftest import NOT_INITIALIZED

NATS = "NATS support not compiled. Enable 'nats' feature."
PUBSUB = "Pub/Sub support not compiled. Enable 'pubsub' feature."
UNSUPPORTED = "Broker type not supported in this build. Check feature flags."


def run(make):
    """Awaits make() inside a running loop (the call itself needs one)."""
    async def main():
        return await make()

    return asyncio.run(main())


def test_contents_in_order(lumbra):
    assert lumbra.__all__ == ["Task", "AsyncResult", "TaskSignature", "Chain", "Group", "GroupResult", "Chord",
                              "init", "create_task", "__doc__"]
    assert lumbra.__doc__.startswith("High-performance distributed task queue")


def test_classes_shared_by_every_module_form(lumbra):
    import vorka
    for name in ("Task", "AsyncResult", "TaskSignature", "Chain", "Group", "GroupResult", "Chord"):
        cls = getattr(lumbra, name)
        assert cls is getattr(vorka._lumbra, name)
        assert cls.__module__ == "builtins"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def test_init_signature_and_doc(lumbra):
    assert str(inspect.signature(lumbra.init)) == (
        "(redis_url, broker_type=None, nats_url=None, pubsub_project_id=None, pubsub_topic=None, "
        "pubsub_subscription=None)")
    doc = lumbra.init.__doc__.splitlines()
    assert doc[0] == "Initialize the task queue system."
    assert doc[2:] == [
        "# Arguments",
        "* `redis_url` - Redis URL for result backend",
        '* `broker_type` - Optional broker type: "nats" (default) or "pubsub"',
        '* `nats_url` - NATS URL (used when broker_type is "nats")',
        '* `pubsub_project_id` - GCP project ID (used when broker_type is "pubsub")',
        '* `pubsub_topic` - Pub/Sub topic name (default: "tasks")',
        '* `pubsub_subscription` - Pub/Sub subscription (default: "task-worker")',
    ]


class TestInitArguments:
    @pytest.mark.parametrize("kwargs, error", [
        ({"broker_type": "NATS"}, (ValueError, NATS)),
        ({"broker_type": "nats", "nats_url": "nats://x"}, (ValueError, NATS)),
        ({"broker_type": "GCP"}, (ValueError, PUBSUB)),
        ({"broker_type": "PubSub", "nats_url": "nats://x"}, (ValueError, PUBSUB)),
        ({"broker_type": "Redis"}, (ValueError, "Unknown broker type: 'redis'. Available: [\"nats\"]")),
        ({"broker_type": ""}, (ValueError, "Unknown broker type: ''. Available: [\"nats\"]")),
        # Full Unicode lower-casing: the dotted capital I gains a combining dot.
        ({"broker_type": "\u0130"}, (ValueError, "Unknown broker type: 'i\u0307'. Available: [\"nats\"]")),
        ({"nats_url": ""}, (ValueError, NATS)),
        ({"pubsub_topic": "t", "pubsub_project_id": None}, (RuntimeError, UNSUPPORTED)),
    ])
    def test_broker_choice(self, lumbra, clean_env, kwargs, error):
        with pytest.raises(error[0]) as info:
            run(lambda: lumbra.init("redis://127.0.0.1:1/0", **kwargs))
        assert str(info.value) == error[1]

    @pytest.mark.parametrize("args, kwargs, name", [
        ((), {}, None),
        ((5,), {}, "redis_url"),
        (("r", 1), {}, "broker_type"),
        (("r",), {"nats_url": b"x"}, "nats_url"),
        (("r",), {"pubsub_project_id": 1}, "pubsub_project_id"),
        (("r",), {"pubsub_topic": 1}, "pubsub_topic"),
        (("r",), {"pubsub_subscription": []}, "pubsub_subscription"),
        (("r",), {"other": "x"}, None),
        (("r", None, None, None, None, None, None), {}, None),
    ])
    def test_type_errors_at_the_call(self, lumbra, args, kwargs, name):
        with pytest.raises(TypeError) as info:
            lumbra.init(*args, **kwargs)
        if name:
            assert str(info.value).startswith(f"argument '{name}': ")

    def test_needs_a_running_loop(self, lumbra):
        with pytest.raises(RuntimeError):
            lumbra.init("redis://x")


class TestInitEnvironment:
    @pytest.mark.parametrize("env, error", [
        ({}, (RuntimeError, UNSUPPORTED)),
        ({"BROKER_TYPE": "NATS", "NATS_URL": "", "NATS_STREAM": ""}, (RuntimeError, UNSUPPORTED)),
        ({"BROKER_TYPE": "pubsub"},
         (ValueError, "Configuration error: Unknown broker type: 'pubsub'. Available types: nats")),
        ({"BROKER_TYPE": ""}, (ValueError, "Configuration error: Unknown broker type: ''. Available types: nats")),
        ({"NATS_URL": "nats://elsewhere:1"}, (RuntimeError, UNSUPPORTED)),
    ])
    def test_read_when_no_broker_argument(self, lumbra, clean_env, env, error):
        for name, value in env.items():
            clean_env.setenv(name, value)
        with pytest.raises(error[0]) as info:
            run(lambda: lumbra.init("not even a url"))
        assert str(info.value) == error[1]

    def test_non_utf8_broker_type_counts_as_unset(self, lumbra, clean_env):
        import os
        os.environb[b"BROKER_TYPE"] = b"\xff"
        try:
            with pytest.raises(RuntimeError, match="Broker type not supported"):
                run(lambda: lumbra.init("redis://x"))
        finally:
            del os.environb[b"BROKER_TYPE"]

    def test_arguments_win_over_the_environment(self, lumbra, clean_env):
        clean_env.setenv("BROKER_TYPE", "pubsub")
        with pytest.raises(ValueError, match="NATS support"):
            run(lambda: lumbra.init("redis://x", nats_url="nats://y"))

    def test_redis_url_is_never_opened(self, lumbra, clean_env):
        with socket.socket() as server:
            server.bind(("127.0.0.1", 0))
            server.listen(8)
            server.setblocking(False)
            url = "redis://user:pw@127.0.0.1:%d/0" % server.getsockname()[1]
            for kwargs in ({}, {"broker_type": "nats"}, {"nats_url": "nats://127.0.0.1:1"}):
                with pytest.raises((RuntimeError, ValueError)):
                    run(lambda: lumbra.init(url, **kwargs))
            with pytest.raises(BlockingIOError):
                server.accept()

    def test_init_fills_nothing(self, lumbra, clean_env):
        for _ in range(3):
            with pytest.raises(RuntimeError):
                run(lambda: lumbra.init("redis://x"))
        with pytest.raises(RuntimeError) as info:
            run(lambda: lumbra.create_task("t").apply_async())
        assert str(info.value) == NOT_INITIALIZED

# tests/mongo/test_module.py: the module's contents and the client slot's lifecycle.
import asyncio
import importlib
import inspect

import pytest

import vorka
from zardin_support import run
from vorka import _zardin as zardin


class TestContents:
    def test_names_in_order_and_docstring(self):
        assert zardin.__all__[:5] == ["init", "is_connected", "close", "reset", "available_features"]
        assert zardin.__all__[-1] == "__doc__"
        assert ["QueryExpr", "QueryBuilder"] == [n for n in zardin.__all__ if n.startswith("Query")]
        assert zardin.__doc__.startswith("High-performance MongoDB ORM")

    def test_all_names(self):
        assert zardin.__all__ == [
            "init", "is_connected", "close", "reset", "available_features", "Document", "QueryExpr", "QueryBuilder",
            "LinkType", "LinkField", "fetch_links_batched", "extract_object_id", "StateTracker", "execute_aggregation",
            "ObjectId", "__doc__",
        ]
        standalone = importlib.import_module("_zardin")
        for name in ("Document", "LinkType", "LinkField", "StateTracker", "ObjectId"):
            assert getattr(standalone, name) is getattr(vorka.zardin, name) is getattr(zardin, name)
        assert standalone.LinkType.Link is zardin.LinkType.Link

    def test_alias_and_standalone_share_classes_and_slot(self, connected_fake):
        standalone = importlib.import_module("_zardin")
        for module in (vorka.zardin, standalone):
            assert module.QueryBuilder is zardin.QueryBuilder
            assert module.QueryExpr is zardin.QueryExpr
            assert module.is_connected() is True
        standalone.reset()
        assert zardin.is_connected() is False

    @pytest.mark.parametrize(
        "fn, signature, doc",
        [
            (zardin.init, "(connection_string)", "Initialize MongoDB connection"),
            (zardin.is_connected, "()", "Get connection status"),
            (zardin.close, "()", "Close the MongoDB connection"),
            (zardin.reset, "()", "Reset the connection (synchronous, for testing)"),
            (zardin.available_features, "()", "Available features in this build"),
        ],
    )
    def test_function_signatures(self, fn, signature, doc):
        assert str(inspect.signature(fn)) == signature
        assert fn.__doc__.splitlines()[0] == doc

    def test_available_features_is_a_new_list_each_time(self):
        first = zardin.available_features()
        assert first == ["mongodb"]
        first.append("x")
        assert zardin.available_features() == ["mongodb"]

    def test_classes_are_final_and_builtins(self):
        for cls in (zardin.QueryExpr, zardin.QueryBuilder):
            assert cls.__module__ == "builtins"
            with pytest.raises(TypeError):
                type("Sub", (cls,), {})


class TestLifecycle:
    def test_init_close_and_states(self, fake):
        assert zardin.is_connected() is False
        run(lambda: zardin.init(fake.url))
        assert zardin.is_connected() is True
        run(lambda: zardin.close())
        assert zardin.is_connected() is False
        with pytest.raises(RuntimeError, match="^No active connection to close$"):
            run(lambda: zardin.close())
        assert zardin.reset() is None  # an empty slot is no error

    def test_second_init_is_refused_and_the_first_client_keeps_working(self, connected_fake):
        with pytest.raises(RuntimeError, match=r"^MongoDB already initialized\. Call close\(\) first to reinitialize\.$"):
            run(lambda: zardin.init(connected_fake.url))
        assert run(lambda: zardin.QueryBuilder("c").to_list()) == []

    def test_second_init_with_a_bad_string_reports_the_parse_error(self, connected_fake):
        with pytest.raises(RuntimeError, match="^MongoDB error: Kind: "):
            run(lambda: zardin.init("nonsense://x"))

    def test_concurrent_inits_store_one_client(self, fake):
        async def both():
            return await asyncio.gather(*(zardin.init(fake.url) for _ in range(8)), return_exceptions=True)

        results = asyncio.run(both())
        assert results.count(None) == 1
        assert all(isinstance(r, RuntimeError) for r in results if r is not None)

    def test_init_reset_init_and_an_operation_started_before_the_reset(self, fake):
        from fake_server import FakeMongo

        second = FakeMongo()
        try:
            run(lambda: zardin.init(fake.url))

            async def steps():
                started = zardin.QueryBuilder("before").to_list()
                zardin.reset()
                await zardin.init(second.url)
                return await started, await zardin.QueryBuilder("after").to_list()

            assert asyncio.run(steps()) == ([], [])
            assert [c.body["find"] for c in fake.named("find")] == ["before"]
            assert [c.body["find"] for c in second.named("find")] == ["after"]
        finally:
            zardin.reset()
            second.stop()

    @pytest.mark.parametrize(
        "url, message",
        [
            ("mongodb://127.0.0.1:1", r"^Connection error: No default database specified in connection string$"),
            ("mongodb://127.0.0.1:1/", r"^Connection error: No default database specified in connection string$"),
            ("not-a-url", r"^MongoDB error: Kind: Invalid argument: "),
            # Under three labels: the parser refuses it before any name lookup.
            ("mongodb+srv://localhost/db", r"^MongoDB error: Kind: Invalid argument: "),
            ("mongodb://127.0.0.1:1/db\x00x", r"^MongoDB error: Kind: Invalid argument: connection string contains"),
        ],
    )
    def test_init_failures_leave_the_slot_empty(self, url, message):
        with pytest.raises(RuntimeError, match=message):
            run(lambda: zardin.init(url))
        assert zardin.is_connected() is False

    def test_init_error_texts_pass_through_redaction(self):
        # The driver's own text for a bad scheme names the two schemes; redaction takes them
        # for connection strings. No driver text seen echoes the string it was given.
        with pytest.raises(RuntimeError) as info:
            run(lambda: zardin.init("not-a-url"))
        assert "[CONNECTION_STRING_REDACTED]" in str(info.value)
        assert "mongodb://" not in str(info.value)

    @pytest.mark.parametrize("args", [(), (1,), ("a", "b")])
    def test_init_argument_errors_raise_at_the_call(self, args):
        with pytest.raises(TypeError):
            zardin.init(*args)

    def test_async_functions_need_a_running_loop(self):
        with pytest.raises(RuntimeError, match="no running event loop"):
            zardin.close()

    def test_fixed_client_settings_override_the_string(self, fake):
        run(lambda: zardin.init(fake.url + "?appName=x&maxPoolSize=2&minPoolSize=3&connectTimeoutMS=5"))
        run(lambda: zardin.QueryBuilder("c").count())
        assert {h["client"]["application"]["name"] for h in fake.handshakes} == {"vorka"}
        for cmd in fake.commands:
            assert cmd.body["apiVersion"] == "1"
            assert "apiStrict" not in cmd.body and "apiDeprecationErrors" not in cmd.body

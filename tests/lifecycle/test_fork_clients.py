# tests/lifecycle/test_fork_clients.py: every client kind made and used before os.fork(), called in
# the child. Its connections are the parent's (their replies the parent's) on the parent's io
# threads, which the child does not have: an HttpClient's call there waited for ever, past its own
# time-out, and so did a PrestoConnection's and each provider's (the same engine), a KvClient's and
# a Transaction's. Each now fails at once with a clear error, or the slot of a module-wide client
# (pg, MongoDB) is empty in the child, whose own init works; a client made in the child works, and
# the parent's goes on.
import asyncio
import importlib.util
import os
import pathlib
import sys
import time
import urllib.parse
import uuid

import pytest

from vorka import _agent, _hive, _pg, _qem, _zardin
from vorka._fetch import HttpClient

TESTS = pathlib.Path(__file__).resolve().parents[1]


def fake(folder, name):
    """A fake server module of another suite, loaded by its path: sys.path is left as it is (a
    folder on it would shadow the suites' own conftest imports)."""
    spec = importlib.util.spec_from_file_location(f"fork_clients_{name}", TESTS / folder / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # its dataclasses look themselves up there
    spec.loader.exec_module(module)
    return module


FakeServer = fake("fetch", "fetch_fake_server").FakeServer
FakeCoordinator = fake("hive", "fake_coordinator").FakeCoordinator
FakeVendor = fake("agent", "fake_vendor").FakeVendor  # answers each provider's path with its canned reply
FakeKv = fake("kv", "kv_fake_server").FakeKv

pytestmark = [
    pytest.mark.timeout(120),
    pytest.mark.no_sanitizer(reason="ThreadSanitizer cannot start threads in a forked child of a threaded process",
                             sanitizers=("tsan",)),
    pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning"),
]

FORKED = "was made before os.fork()"


def in_child(body):
    """What body() returned (or raised, as 'Type: text') in a forked child; 'hung' past 20 s."""
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(reader)
            try:
                out = repr(body())
            except BaseException as e:  # noqa: BLE001: the child reports whatever it met
                out = f"{type(e).__name__}: {e}"
            os.write(writer, out.encode())
        finally:
            os._exit(0)
    os.close(writer)
    deadline = time.monotonic() + 20
    while os.waitpid(pid, os.WNOHANG) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            os.close(reader)
            return "hung"
        time.sleep(0.01)
    with os.fdopen(reader, "rb") as f:
        return f.read().decode()


def run(make_call):
    """Awaits make_call() on a fresh loop (the calls need one when they are made), at most 10 s."""

    async def go():
        return await asyncio.wait_for(make_call(), 10)

    return asyncio.run(go())


@pytest.fixture(scope="module")
def servers():
    http, vendor, kv = FakeServer(), FakeVendor(), FakeKv()
    with FakeCoordinator() as presto:
        yield {"http": http, "vendor": vendor, "kv": kv, "presto": presto}
    kv.stop()
    vendor.close()
    http.close()


def provider(cls):
    return lambda s: cls("k", base_url=s["vendor"].base)


def complete(p):
    return p.complete([_agent.Message.user("hi")])


async def kv_client(s):
    return await _qem.KvClient.connect(s["kv"].addr())


async def kv_pool(s):
    return await _qem._KvPool.connect(_qem._PoolConfig(s["kv"].addr(), min_size=1, max_size=2))


async def transaction(s):
    return await _pg.begin_transaction()


# kind: (make the client, awaited when it is a coroutine; one call on it)
CASES = {
    "HttpClient": (lambda s: HttpClient(base_url=s["http"].base, timeout=5), lambda c: c.get("/echo")),
    "PrestoConnection": (lambda s: _hive.presto(s["presto"].base), lambda c: c.execute("SELECT 1")),
    "OpenAIProvider": (provider(_agent.OpenAIProvider), complete),
    "ClaudeProvider": (provider(_agent.ClaudeProvider), complete),
    "GeminiProvider": (provider(_agent.GeminiProvider), complete),
    "KvClient": (kv_client, lambda c: c.ping()),
    "_KvPool": (kv_pool, lambda c: c.get("k")),
    "Transaction": (transaction, lambda tx: tx.execute("SELECT 1")),
}


async def made_and_used(kind, s):
    make, call = CASES[kind]
    client = make(s)
    if asyncio.iscoroutine(client):
        client = await client
    await call(client)
    return client


@pytest.fixture
def pg_slot(pg_port, pg_password):
    dsn = f"postgresql://vorka:{urllib.parse.quote(pg_password, safe='')}@127.0.0.1:{pg_port}/vorka"
    run(lambda: _pg.init(dsn, _pg.PoolConfig(min_connections=1, max_connections=2)))
    yield dsn
    run(_pg.close)


@pytest.mark.parametrize("kind", list(CASES))
def test_a_client_made_before_fork_fails_at_once_in_the_child(kind, servers, pg_slot):
    call = CASES[kind][1]
    client = run(lambda: made_and_used(kind, servers))

    def child():
        started = time.monotonic()
        try:
            run(lambda: call(client))
            return "worked"
        except Exception as e:  # noqa: BLE001: the kind and text are the point
            return type(e).__name__, FORKED in str(e), time.monotonic() - started < 2

    assert in_child(child) == repr(("RuntimeError", True, True))
    run(lambda: call(client))  # the parent's goes on
    if kind == "Transaction":
        run(client.rollback)  # a child has no pg pool of its own: the other test
    else:
        assert in_child(lambda: run(lambda: made_and_used(kind, servers)) is not None) == "True"


def test_module_clients_start_empty_in_the_child(servers, pg_slot, mongo_port):
    mongo = f"mongodb://127.0.0.1:{mongo_port}/vorka_fork_{uuid.uuid4().hex[:8]}"
    run(lambda: _zardin.init(mongo))
    try:
        assert run(lambda: _zardin.Document.count("c", {})) == 0

        def child():
            seen = []
            for call in (lambda: _pg.query_one("SELECT 1 AS x"), lambda: _zardin.Document.count("c", {})):
                try:
                    seen.append(run(call))
                except RuntimeError as e:
                    seen.append(str(e))
            # their own init works there
            run(lambda: _pg.init(pg_slot, _pg.PoolConfig(min_connections=1, max_connections=1)))
            run(lambda: _zardin.init(mongo))
            seen += [run(lambda: _pg.query_one("SELECT 2 AS x")), run(lambda: _zardin.Document.count("c", {}))]
            return seen

        assert in_child(child) == repr(["Database not initialized. Call init() first.",
                                        "MongoDB not initialized. Call init() first.", {"x": 2}, 0])
        assert run(lambda: _pg.query_one("SELECT 1 AS x")) == {"x": 1}
        assert run(lambda: _zardin.Document.count("c", {})) == 0
    finally:
        _zardin.reset()

# tests/pg/conftest.py: the _pg module, the test-only module, and a blocking connection to the
# PostgreSQL test server that binds and decodes through the value layer.
import pathlib
import sys

import pytest

import vorka

# Beside the build tree the package was imported from (build/ or build-asan/).
TEST_MODULES = pathlib.Path(vorka.__file__).resolve().parents[1] / "tests-python"
if TEST_MODULES.is_dir() and str(TEST_MODULES) not in sys.path:
    sys.path.insert(0, str(TEST_MODULES))

import _vorka_pg_test  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))  # fake_pg, for the tests


@pytest.fixture(scope="session")
def pg():
    return vorka._pg


@pytest.fixture(scope="session")
def native():
    return _vorka_pg_test


@pytest.fixture(scope="session")
def conn(pg_port):
    c = _vorka_pg_test.Connection(f"host=127.0.0.1 port={pg_port} user=postgres dbname=postgres")
    c.query("SET TimeZone = 'UTC'")
    return c


@pytest.fixture(scope="session")
def tables(conn):
    """Temporary fixture tables of this session's connection (users, orders, docs)."""
    conn.query("DROP TYPE IF EXISTS pg_temp.mood")
    conn.query(
        "CREATE TEMP TABLE users (id int4 PRIMARY KEY, name text NOT NULL, email varchar(80),"
        " age int2, score float8, active bool, tags text[], nums int4[], meta jsonb, created timestamptz)"
    )
    conn.query("CREATE TEMP TABLE orders (id int8 PRIMARY KEY, user_id int4, amount numeric(12,2), status text)")
    conn.query(
        "INSERT INTO users VALUES"
        " (1, 'ann', 'ann@x.org', 31, 9.5, true, '{a,b}', '{1,2,3}', '{\"role\": \"admin\", \"lvl\": 3}', '2024-01-02 03:04:05+00'),"
        " (2, 'bob', NULL, 25, 7.25, false, '{b}', '{4}', '{\"role\": \"user\"}', '2024-02-03 04:05:06+00'),"
        " (3, 'cy', 'cy@x.org', NULL, NULL, true, '{}', NULL, NULL, NULL),"
        " (4, 'dee', 'dee@x.org', 40, 3.0, NULL, '{a,c}', '{2,5}', '{\"role\": \"user\", \"lvl\": 1}', '2023-12-31 23:00:00+00')"
    )
    conn.query(
        "INSERT INTO orders VALUES (10, 1, 12.50, 'paid'), (11, 1, 7.25, 'open'), (12, 2, 100.00, 'paid'),"
        " (13, 4, 3.10, 'paid'), (14, NULL, 1.00, 'void')"
    )
    return conn


# ---- the pool: DSNs of the SCRAM user, a schema of each test module's own ----

import asyncio  # noqa: E402
import os  # noqa: E402
import urllib.parse  # noqa: E402


@pytest.fixture(scope="session")
def base_dsn(pg_port, pg_password):
    return f"postgresql://vorka:{urllib.parse.quote(pg_password, safe='')}@127.0.0.1:{pg_port}/vorka"


def dsn_with(base, **options):
    """base with session settings: dsn_with(base, search_path='s') adds options=-c search_path=s."""
    settings = " ".join(f"-c {k}={v}" for k, v in options.items())
    return base + "?options=" + urllib.parse.quote(settings, safe="")


@pytest.fixture(scope="session")
def admin(pg_port):
    """The superuser in the database vorka, for fixtures only."""
    return _vorka_pg_test.Connection(f"host=127.0.0.1 port={pg_port} user=postgres dbname=vorka")


@pytest.fixture(scope="module")
def schema(request, admin, path):
    """A schema owned by vorka, named after the test module, the path and the process (parallel
    runs)."""
    name = f"t_{request.module.__name__.rsplit('.', 1)[-1]}_{path}_{os.getpid()}".lower().replace("-", "_")
    admin.query(f'DROP SCHEMA IF EXISTS "{name}" CASCADE')
    admin.query(f'CREATE SCHEMA "{name}" AUTHORIZATION vorka')
    yield name
    admin.query(f'DROP SCHEMA IF EXISTS "{name}" CASCADE')


@pytest.fixture(scope="module")
def dsn(base_dsn, schema):
    return dsn_with(base_dsn, search_path=schema)


@pytest.fixture
def running(admin):
    """await running(marker, call=None): returns once a statement whose text holds `marker` runs
    on the server, or `call` (its future) has already ended. A test that acts on a statement in
    flight waits for it there, not for a pause that a loaded machine may outlast."""

    async def wait(marker, call=None, timeout=10):
        sql = ("SELECT count(*) AS n FROM pg_stat_activity WHERE state = 'active'"
               f" AND query LIKE '%{marker}%' AND pid <> pg_backend_pid()")
        deadline = asyncio.get_running_loop().time() + timeout
        while (await asyncio.to_thread(admin.query, sql))[0]["n"] == 0:
            if call is not None and call.done():
                return
            assert asyncio.get_running_loop().time() < deadline, f"no statement marked {marker} ran"
            await asyncio.sleep(0.01)

    return wait


@pytest.fixture(params=["database", "uri"])
def strings_off_dsn(request, admin, base_dsn):
    """A DSN whose sessions would start with standard_conforming_strings off: by its database's
    default, or by the URI's options."""
    if request.param == "uri":
        yield dsn_with(base_dsn, standard_conforming_strings="off")
        return
    name = f"vk_strings_off_{os.getpid()}"
    admin.query(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
    admin.query(f'CREATE DATABASE "{name}" OWNER vorka')
    admin.query(f'ALTER DATABASE "{name}" SET standard_conforming_strings = off')
    yield base_dsn.rsplit("/", 1)[0] + "/" + name
    admin.query(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')


class NoWatchLoop(asyncio.SelectorEventLoop):
    """A loop that cannot watch descriptors: statements take the io-thread path."""

    def add_reader(self, *args):
        raise NotImplementedError


# Statements on an idle connection run on the awaiting loop's thread when it can watch sockets,
# else on the io threads: the suites that use `run` go through both.
PATHS = {"loop": asyncio.new_event_loop, "io-threads": NoWatchLoop}


@pytest.fixture(scope="module", params=list(PATHS))
def path(request):
    return request.param


@pytest.fixture
def run(path):
    """Runs a coroutine (or a function making an awaitable) on a fresh loop of the path; the
    process-wide pool is closed afterwards."""

    def go(coro):
        async def body():
            try:
                return await (coro() if callable(coro) else coro)
            finally:
                await vorka._pg.close()

        return asyncio.run(body(), loop_factory=PATHS[path])

    return go

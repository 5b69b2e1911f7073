# tests/hive/test_peers.py: the fake coordinator checked with real clients (PyHive's presto
# cursor, the trino client): they must run the same statements and read the same rows that
# PrestoConnection reports.
import asyncio

import pytest

from fake_coordinator import rows_plan
from vorka import _hive

COLUMNS = [{"name": "id", "type": "bigint"}, {"name": "name", "type": "varchar"}, {"name": "ok", "type": "boolean"}]
ROWS = [[i, f"n{i}", i % 2 == 0] for i in range(23)]


async def ours(base):
    return await _hive.presto(base, catalog="hive", schema="default", user="ann").execute("SELECT id, name, ok FROM t")


@pytest.fixture
def paged(coordinator):
    coordinator.plan = lambda q: rows_plan(COLUMNS, ROWS, page=10)
    return coordinator


def check_same_as_ours(fake, rows, description):
    batch = asyncio.run(ours(fake.base))
    assert [list(r) for r in rows] == ROWS
    assert [d[0] for d in description] == batch.columns == ["id", "name", "ok"]
    assert len(batch) == len(rows)


def test_pyhive_presto_cursor(paged):
    presto = pytest.importorskip("pyhive.presto")
    cursor = presto.connect(host="127.0.0.1", port=paged.port, username="ann", catalog="hive", schema="default").cursor()
    cursor.execute("SELECT id, name, ok FROM t")
    rows = cursor.fetchall()
    first = paged.snapshot()[0]
    assert first.headers["x-presto-catalog"] == "hive" and first.headers["x-presto-user"] == "ann"
    check_same_as_ours(paged, rows, cursor.description)


def test_trino_client(paged):
    trino = pytest.importorskip("trino.dbapi")
    conn = trino.connect(host="127.0.0.1", port=paged.port, user="ann", catalog="hive", schema="default")
    cursor = conn.cursor()
    cursor.execute("SELECT id, name, ok FROM t")
    rows = cursor.fetchall()
    first = paged.snapshot()[0]
    assert first.headers["x-trino-catalog"] == "hive" and first.headers["x-trino-user"] == "ann"
    check_same_as_ours(paged, rows, cursor.description)

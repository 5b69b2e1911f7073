# tests/pg/test_alloc_sweep.py: the pool with each operator new of its start and first queries
# failing in turn (tests/fail_new): every call ends with its rows, MemoryError or the word that
# it was dropped, and gives back what it held (a connection's busy mark, a place in the pool, a
# place among its waiters): afterwards the pool serves with every connection at once and
# close() returns.
import pytest

pytestmark = [pytest.mark.timeout(150), pytest.mark.no_sanitizer(reason="a sanitizer replaces the allocator itself")]

# argv: the Ns, path, dsn, max_connections, what comes after the failure ("at-once": every
# connection in use at once, a query, the close; "close": the close, then a new pool's query),
# how many allocations fail in a row, and "asio" when Asio's own count too (else operator new's).
CHILD = r"""
import asyncio
from vorka import _pg as pg

class NoWatchLoop(asyncio.SelectorEventLoop):
    def add_reader(self, *args):
        raise NotImplementedError

LOOP = None if sys.argv[2] == "loop" else NoWatchLoop
DSN, SIZE, AT_ONCE, IN_A_ROW = sys.argv[3], int(sys.argv[4]), sys.argv[5] == "at-once", int(sys.argv[6])
ASIO = sys.argv[7] == "asio"
CONFIG = dict(min_connections=1, max_connections=SIZE, connect_timeout=3)
SQL = "SELECT $1::int4 + g AS v FROM generate_series(1, 3) g"
ROWS = [{"v": 2}, {"v": 3}, {"v": 4}]

async def transaction():
    tx = await pg.begin_transaction()
    try:
        await tx.query(SQL, [1])
        await tx.commit()
    finally:
        del tx  # a failure's traceback keeps this frame: the open transaction holds its connection

async def calls():
    # The pool's start, a statement prepared and run, the same again from the statement cache,
    # more at once than the pool has connections (some wait for one), and a transaction.
    ended = [*await asyncio.gather(call(lambda: pg.init(DSN, pg.PoolConfig(**CONFIG))), return_exceptions=True)]
    if isinstance(ended[0], BaseException):
        return ended
    for _ in range(2):
        ended += await asyncio.gather(call(lambda: pg.query(SQL, [1])), return_exceptions=True)
    ended += await asyncio.gather(*(call(lambda: pg.query(SQL, [i])) for i in range(SIZE + 1)), return_exceptions=True)
    ended += await asyncio.gather(transaction(), return_exceptions=True)
    return ended

async def main(n):
    ended = await armed(calls(), n, IN_A_ROW, ASIO)
    if ended is None:
        return "a call never ended"
    kinds = sorted({kind(r) for r in ended})
    if bad := unexpected(kinds):
        return bad
    if not AT_ONCE:
        # The close first: a query after it might clear a busy mark left on its connection.
        if not await closed():
            return "close() never returned"
    try:
        if not pg.is_connected():
            await asyncio.wait_for(pg.init(DSN, pg.PoolConfig(**CONFIG)), 10)
        if AT_ONCE:
            # Every connection of the pool at once: a place never given back makes the last one
            # wait out its time.
            held = [await asyncio.wait_for(pg.begin_transaction(), 10) for _ in range(SIZE)]
            for tx in held:
                await tx.commit()
        assert await asyncio.wait_for(pg.query(SQL, [1]), 10) == ROWS
    except Exception as e:
        return f"after the failure: {kind(e)}"
    if not await closed():
        return "close() never returned"
    return " ".join(kinds)

async def closed():
    try:
        await asyncio.wait_for(pg.close(), 10)
        return True
    except asyncio.TimeoutError:
        return False

def one(n):
    outcome = asyncio.run(main(n), loop_factory=LOOP)
    if "close() never returned" in outcome:
        print(n, outcome, flush=True)
        os._exit(1)  # the pool's threads still wait for it
    return outcome

sweep(one)
"""


def assert_calls_end_and_give_back(outcomes):
    bad = {n: o for n, o in outcomes.items() if not set(o.split()) <= {"ok", "memory", "dropped"}}
    assert not bad, bad
    assert any("memory" in o for o in outcomes.values())


class TestEachAllocationFailing:
    # How many allocations the calls make past the arm (the first round of a child makes the
    # most); Ns past the end fail nothing.
    MADE = {("loop", "new"): 360, ("io-threads", "new"): 420, ("loop", "asio"): 490, ("io-threads", "asio"): 670}

    @pytest.mark.parametrize("path", ["loop", "io-threads"])
    def test_operator_new(self, fail_new_sweep, base_dsn, path):
        # A statement whose setup found no memory after it had marked its connection busy left the
        # mark behind, and the pool's close() waited for that connection for ever.
        ns = list(range(1, self.MADE[path, "new"]))
        assert_calls_end_and_give_back(fail_new_sweep(CHILD, ns, args=(path, base_dsn, 2, "close", 1, "new")))

    @pytest.mark.parametrize("path", ["loop", "io-threads"])
    def test_operator_new_and_asio(self, fail_new_sweep, base_dsn, path):
        # A wait for a connection that could not start left its waiter queued, and the connection
        # handed to it later stayed borrowed: the pool served one connection short for good. An
        # opening whose completion was dropped failed its call with the pool's time-out.
        ns = list(range(1, self.MADE[path, "asio"]))
        assert_calls_end_and_give_back(fail_new_sweep(CHILD, ns, args=(path, base_dsn, 2, "at-once", 1, "asio")))


# argv: the Ns, path, dsn (its search_path holding the table commits), "asio" when Asio's own
# allocations count too.
COMMIT_CHILD = r"""
import asyncio
from vorka import _pg as pg

class NoWatchLoop(asyncio.SelectorEventLoop):
    def add_reader(self, *args):
        raise NotImplementedError

LOOP = None if sys.argv[2] == "loop" else NoWatchLoop
DSN, ASIO = sys.argv[3], sys.argv[4] == "asio"

async def committed(n):
    return (await pg.query_one("SELECT count(*)::int4 AS n FROM commits WHERE v = $1", [n]))["n"] == 1

async def main(n):
    await pg.init(DSN, pg.PoolConfig(min_connections=1, max_connections=1))
    try:
        tx = await pg.begin_transaction()
        await tx.execute("INSERT INTO commits VALUES ($1)", [n])
        ended = await armed(asyncio.gather(call(lambda: tx.commit()), return_exceptions=True), n, 1, ASIO)
        if ended is None:
            return "the commit never ended"
        ended = ended[0]
        if kind(ended) == "ok":
            return "ok" if await committed(n) else "ok but not committed"
        if kind(ended) not in ("memory", "dropped"):
            return kind(ended)
        # It failed: either it reached the server (the transaction is over, committed) or it
        # did not (the transaction is still open: a second commit goes through).
        try:
            await tx.commit()
            again = "open"
        except RuntimeError as e:
            if str(e) != "Transaction already completed":
                return f"the second commit: {kind(e)}"
            again = "completed"
        del tx
        return f"{kind(ended)} {again}" if await committed(n) else f"{kind(ended)} {again} rolled back"
    finally:
        await pg.close()

sweep(lambda n: asyncio.run(main(n), loop_factory=LOOP))
"""


class TestCommitFailingForMemory:
    # A commit that found no memory before it reached the server gave its connection back, and
    # the pool rolled the transaction back: the program, told MemoryError, could not try again.
    @pytest.mark.parametrize("kinds", ["new", "asio"])
    def test_the_transaction_stays_open_or_is_committed(self, fail_new_sweep, admin, schema, dsn, path, kinds):
        admin.query(f'DROP TABLE IF EXISTS "{schema}".commits')
        admin.query(f'CREATE TABLE "{schema}".commits (v int4)')
        admin.query(f'ALTER TABLE "{schema}".commits OWNER TO vorka')
        # A commit makes 10 (operator new) to 30 (with Asio's) allocations past the arm.
        outcomes = fail_new_sweep(COMMIT_CHILD, list(range(1, 60)), args=(path, dsn, kinds))
        allowed = {"ok"} | {f"{failure} {then}" for failure in ("memory", "dropped") for then in ("open", "completed")}
        bad = {n: o for n, o in outcomes.items() if o not in allowed}
        assert not bad, bad
        assert "memory open" in outcomes.values()


# argv: the Ns, path, dsn, "asio" when Asio's own allocations count too, how many allocations
# fail in a row from the Nth on (for at most 2 s). One connection: a statement holds it while a
# second call waits for it; the failures start as the first ends, so they meet the connection's
# way back (its return, the hand-over to the waiter, the waiter's check of it, a new opening)
# and the waiter.
HANDOVER_CHILD = r"""
import asyncio
from vorka import _pg as pg

class NoWatchLoop(asyncio.SelectorEventLoop):
    def add_reader(self, *args):
        raise NotImplementedError

LOOP = None if sys.argv[2] == "loop" else NoWatchLoop
DSN, ASIO, IN_A_ROW = sys.argv[3], sys.argv[4] == "asio", int(sys.argv[5])
SQL = "SELECT $1::int4 + g AS v FROM generate_series(1, 3) g"
ROWS = [{"v": 2}, {"v": 3}, {"v": 4}]

async def main(n):
    await pg.init(DSN, pg.PoolConfig(min_connections=1, max_connections=1, connect_timeout=8))
    try:
        holder = asyncio.ensure_future(call(lambda: pg.query("SELECT pg_sleep(0.15), 1 AS v")))
        await asyncio.sleep(0.05)
        waiter = asyncio.ensure_future(call(lambda: pg.query(SQL, [1])))
        await asyncio.sleep(0.03)  # queued behind the holder
        # Memory comes back after a while (as after a storm): every call ends by then or soon after.
        both = asyncio.gather(holder, waiter, return_exceptions=True)
        fail_new.arm(n, IN_A_ROW, ASIO)
        try:
            await asyncio.wait_for(asyncio.shield(both), 2)
        except asyncio.TimeoutError:
            pass
        finally:
            fail_new.disarm()
        try:
            ended = await asyncio.wait_for(both, 20)
        except asyncio.TimeoutError:
            return "a call never ended"
        kinds = sorted({kind(r) for r in ended})
        if bad := unexpected(kinds):
            return bad
        # The one place came back: the next calls get it within their time.
        for _ in range(2):
            try:
                got = await asyncio.wait_for(pg.query(SQL, [1]), 10)
            except asyncio.TimeoutError:
                return "the pool never answered again"
            except Exception as e:
                return f"after the failure: {kind(e)}"
            if got != ROWS:
                return f"after the failure: {got}"
        return " ".join(kinds)
    finally:
        try:
            await asyncio.wait_for(pg.close(), 10)
        except asyncio.TimeoutError:
            print(n, "close() never returned", flush=True)
            os._exit(1)

sweep(lambda n: asyncio.run(main(n), loop_factory=LOOP))
"""


class TestConnectionWayBack:
    # A connection handed to a waiter as it came back was checked by the waiter; a failure on that
    # way for want of memory lost the pool's one place or its waiter, and every later call waited
    # out its time-out.
    @pytest.mark.parametrize("kinds", ["new", "asio"])
    @pytest.mark.parametrize("in_a_row", [1, 100000])
    def test_the_way_back_frees_its_place(self, fail_new_sweep, base_dsn, path, kinds, in_a_row):
        ns = list(range(1, 160 if kinds == "new" else 260))
        outcomes = fail_new_sweep(HANDOVER_CHILD, ns, args=(path, base_dsn, kinds, in_a_row))
        assert_calls_end_and_give_back(outcomes)

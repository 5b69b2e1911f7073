# tests/a2a/test_alloc_sweep.py: A2aAgent's send, get_task and cancel_task with each allocation of
# the calls failing in turn (tests/fail_new): every call ends with its answer, MemoryError, the
# word that it was dropped or a clear error, and the agent answers the calls after it exactly.
import pytest

pytestmark = [pytest.mark.timeout(150), pytest.mark.no_sanitizer(reason="a sanitizer replaces the allocator itself")]

# argv: the Ns, "asio" when Asio's own allocations count too, failures in a row.
CHILD = r"""
import asyncio, itertools
import vorka

api = vorka._api
ASIO, IN_A_ROW = sys.argv[2] == "asio", int(sys.argv[3])
agent = api.A2aAgent(api.AgentCard("echo", "http://localhost"), lambda m: "You said: " + m.text)
ids = itertools.count()
# The clear errors a call may end with: a task the failed send never stored, or one it left
# working or finished.
CLEAR = ("Task not found: ", "Cannot cancel task in ")

async def step(make):
    try:
        return await make()
    except RuntimeError as e:
        if str(e).startswith(CLEAR):
            return str(e)
        return e
    except Exception as e:
        return e

def shown(r):
    if isinstance(r, api.A2aTask):
        return (r.state, [m.text for m in r.history])
    return r

async def burst():
    task = f"t{next(ids)}"
    sent = await step(lambda: agent.send(api.A2aMessage.user("hi"), task, None))
    got = await step(lambda: agent.get_task(task, None))
    cancelled = await step(lambda: agent.cancel_task(task))
    return [sent, got, cancelled]

ANSWER = [("completed", ["hi", "You said: hi"])] * 2 + ["Cannot cancel task in Completed state"]

sweep(lambda n: asyncio.run(burst_sweep_one(n, IN_A_ROW, ASIO, burst, lambda after: list(map(shown, after)) == ANSWER)))
"""


class TestEachAllocationFailing:
    # The three calls make about 55 operator new calls, 90 with Asio's own allocations. An event and
    # then the end marker that both failed left the send waiting for ever; a way back from the
    # blocking pool that found no memory, and a failed receive of the event channel, ended the
    # process.
    @pytest.mark.parametrize("in_a_row", [1, 4])
    @pytest.mark.parametrize("kinds, count", [("new", 80), ("asio", 120)])
    def test_calls_end_and_the_agent_answers_on(self, fail_new_sweep, kinds, count, in_a_row):
        outcomes = fail_new_sweep(CHILD, list(range(1, count)), args=(kinds, in_a_row))
        bad = {n: o for n, o in outcomes.items() if not set(o.split()) <= {"ok", "memory", "dropped"}}
        assert not bad, bad
        assert any("memory" in o for o in outcomes.values())


# argv: the Ns, "asio" when Asio's own allocations count too.
NEVER_WORKING = r"""
import asyncio
import vorka

api = vorka._api
ASIO = sys.argv[2] == "asio"
agent = api.A2aAgent(api.AgentCard("echo", "http://localhost"), lambda m: "You said: " + m.text)

async def one(n):
    task = f"t{n}"
    sent = await armed(step(lambda: agent.send(api.A2aMessage.user("hi"), task, None)), n, 1, ASIO)
    got = await step(lambda: agent.get_task(task, None))
    # A task's state; a failed one's last text with its spaces as "_".
    return " ".join((r.state if r.state != "failed" else "failed:" + r.history[-1].text.replace(" ", "_"))
                    if isinstance(r, api.A2aTask) else kind(r) for r in (sent, got))

async def step(make):
    try:
        return await make()
    except Exception as e:
        return e

sweep(lambda n: asyncio.run(one(n)))
"""


class TestHandlerThatCouldNotRun:
    # A send whose handler job could not be queued (its allocation failed, the pool's queue was
    # full) ends Failed with the reason, as a handler's own failure does: never Working for good.
    @pytest.mark.parametrize("kinds, count", [("new", 80), ("asio", 120)])
    def test_no_task_stays_working(self, fail_new_sweep, kinds, count):
        outcomes = fail_new_sweep(NEVER_WORKING, list(range(1, count)), args=(kinds,))
        # A send that itself failed (MemoryError) is the sweep above's business; one that returned
        # a task must have ended it.
        stuck = {n: o for n, o in outcomes.items() if o.split()[0] not in ("memory", "dropped") and "working" in o.split()}
        assert not stuck, stuck
        failed = {o.split()[0] for o in outcomes.values() if o.startswith("failed")}
        assert "failed:Error:_Handler_could_not_run:_out_of_memory" in failed, outcomes

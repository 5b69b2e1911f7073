# tests/agent/test_alloc_sweep.py: the three providers with each allocation of a burst of
# completions failing in turn (tests/fail_new), and the agent's tool loop the same way: every
# completion or run ends with its answer, MemoryError or the word that it was dropped, and the
# providers and the agent serve the calls after it.
import pathlib

import pytest

pytestmark = [pytest.mark.timeout(150), pytest.mark.no_sanitizer(reason="a sanitizer replaces the allocator itself")]

AGENT_TESTS = pathlib.Path(__file__).resolve().parent

# argv: the Ns, this folder, "asio" when Asio's own allocations count too, failures in a row.
CHILD = r"""
import asyncio
sys.path.insert(0, sys.argv[2])
from fake_vendor import FakeVendor
from vorka._agent import ClaudeProvider, GeminiProvider, Message, OpenAIProvider

vendor = FakeVendor()
ASIO, IN_A_ROW = sys.argv[3] == "asio", int(sys.argv[4])
PROVIDERS = [ClaudeProvider("sk-ant-test-key", base_url=vendor.base), OpenAIProvider("sk-openai-test", base_url=vendor.base),
             GeminiProvider("AIzaTestKey123", base_url=vendor.base)]

async def burst():
    return await asyncio.gather(*(call(lambda p=p: p.complete([Message.user("hi")])) for p in PROVIDERS),
                                return_exceptions=True)

sweep(lambda n: asyncio.run(burst_sweep_one(n, IN_A_ROW, ASIO, burst, lambda after: all(kind(r) == "ok" for r in after))))
vendor.close()
"""


def swept(fail_new_sweep, child, kinds, count, in_a_row):
    """Every N below count: the calls ended with their answers, MemoryError or the word that they
    were dropped, and the calls after were answered; some N failed for want of memory."""
    outcomes = fail_new_sweep(child, list(range(1, count)), args=(AGENT_TESTS, kinds, in_a_row))
    bad = {n: o for n, o in outcomes.items() if not set(o.split()) <= {"ok", "memory", "dropped"}}
    assert not bad, bad
    assert any("memory" in o for o in outcomes.values())


class TestEachAllocationFailing:
    # The burst makes about 320 operator new calls, 375 with Asio's own allocations.
    @pytest.mark.parametrize("in_a_row", [1, 4])
    @pytest.mark.parametrize("kinds, count", [("new", 330), ("asio", 390)])
    def test_completions_end_and_the_providers_serve_on(self, fail_new_sweep, kinds, count, in_a_row):
        swept(fail_new_sweep, CHILD, kinds, count, in_a_row)


# argv: the Ns, this folder, "asio" or "new", failures in a row. One run of the tool loop: the
# model asks for a sync and an async Python tool (the second is refused as the tool's error),
# then answers once it has their results.
TOOL_LOOP = r"""
import asyncio
sys.path.insert(0, sys.argv[2])
from fake_vendor import FakeVendor, claude_reply, json_reply
from vorka._agent import Builder, ClaudeProvider, Tool, ToolParameter, ToolRegistry

ASIO, IN_A_ROW = sys.argv[3] == "asio", int(sys.argv[4])
CALLS = [{"type": "tool_use", "id": "toolu_0", "name": "look", "input": {"q": "a"}},
         {"type": "tool_use", "id": "toolu_1", "name": "alook", "input": {"q": "b"}}]
RESULTS = ['{"found":"a"}', '{"error":"Tool execution failed: RuntimeError: Async Python tools are not yet supported. '
           'Use sync functions.","tool":"alook"}']

def answer(seen):
    if b"tool_result" in seen.raw:
        return json_reply(claude_reply(text="done"))
    return json_reply(claude_reply(content=CALLS, stop_reason="tool_use"))

vendor = FakeVendor()
vendor.responder = answer

async def lookup(args):
    return {"found": args["q"]}

registry = ToolRegistry()
registry.register(Tool("look", "sync", lambda a: {"found": a["q"]}, [ToolParameter("q", "query", "string")]))
registry.register(Tool("alook", "async", lookup, [ToolParameter("q", "query", "string")]))
builder = Builder()
builder.with_provider(ClaudeProvider("k", base_url=vendor.base))
builder.with_registry(registry)
agent = builder.build()

async def burst():
    return await asyncio.gather(call(lambda: agent.run("find")), return_exceptions=True)

def answered(after):
    results = [b["content"] for m in vendor.last().json["messages"] if isinstance(m["content"], list)
               for b in m["content"] if b.get("type") == "tool_result"]
    return after == ["done"] and results == RESULTS

sweep(lambda n: asyncio.run(burst_sweep_one(n, IN_A_ROW, ASIO, burst, answered)))
vendor.close()
"""


class TestToolLoopWithEachAllocationFailing:
    # A run makes about 410 operator new calls, 490 with Asio's own allocations. A tool whose
    # start failed was seen only at the tool's 120 s time-out, and a Python tool's way back from
    # the blocking pool that found no memory left the run waiting for ever.
    @pytest.mark.parametrize("in_a_row", [1, 4])
    @pytest.mark.parametrize("kinds, count", [("new", 420), ("asio", 500)])
    def test_runs_end_and_the_agent_answers_on(self, fail_new_sweep, kinds, count, in_a_row):
        swept(fail_new_sweep, TOOL_LOOP, kinds, count, in_a_row)

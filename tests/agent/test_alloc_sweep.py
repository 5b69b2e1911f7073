# tests/agent/test_alloc_sweep.py: the three providers with each allocation of a burst of
# completions failing in turn (tests/fail_new): every completion ends with its answer, MemoryError
# or the word that it was dropped, and the providers serve the completions after it.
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


class TestEachAllocationFailing:
    # The burst makes about 320 operator new calls, 375 with Asio's own allocations.
    @pytest.mark.parametrize("in_a_row", [1, 4])
    @pytest.mark.parametrize("kinds, count", [("new", 330), ("asio", 390)])
    def test_completions_end_and_the_providers_serve_on(self, fail_new_sweep, kinds, count, in_a_row):
        outcomes = fail_new_sweep(CHILD, list(range(1, count)), args=(AGENT_TESTS, kinds, in_a_row))
        bad = {n: o for n, o in outcomes.items() if not set(o.split()) <= {"ok", "memory", "dropped"}}
        assert not bad, bad
        assert any("memory" in o for o in outcomes.values())

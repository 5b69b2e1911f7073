"""Agent benchmark: the tool loop, the tool hop and the context manager beside plain-Python peers.

Scenarios:
  1. Agent loop: Agent.run on a loopback Claude fake (in a process of its own) that answers ten
     tool calls, then text; 500 runs at concurrency 50. The peer is a hand-written loop over
     anthropic.AsyncAnthropic with the same tool and messages. Prints client CPU (this process,
     all threads) and wall time per turn.
  2. Tool hop: ToolRegistry.execute of an identity tool on a 1 KB nested dict, 50,000 calls in
     sequence and at concurrency 200, against `await asyncio.to_thread(f, arg)`, in interleaved
     rounds. Prints us per call, the range of the per-round ratios and the p99 lateness of a 1 ms
     ticker on the loop meanwhile.
  3. ContextManager: 1,000,000 add_user_message calls with 400-byte texts at budget 128,000,
     against a deque that counts len // 4 and drops from the left. Prints calls/s and RSS.
Goals: at least 3x lower client CPU per turn than the SDK loop; tool hops at least at
to_thread's rate with ticker p99 under 2 ms; the ContextManager at least at the deque's rate,
with flat RSS.
--quick shrinks every count tenfold.
Run: PYTHONPATH=build/python .venv/bin/python bench/agent/bench_agent_loop.py [--quick]
"""
import asyncio
import collections
import json
import multiprocessing
import pathlib
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "agent"))

import fake_vendor  # noqa: E402

QUICK = "--quick" in sys.argv
SCALE = 10 if QUICK else 1
TOOL_TURNS = 10
RUNS = 500 // SCALE
RUN_CONCURRENCY = 50
HOPS = 50_000 // SCALE
HOP_ROUNDS = 10
ADDS = 1_000_000 // SCALE
ARG = {"user": {"id": 12345, "name": "Ada Lovelace", "tags": ["math", "engines", "notes"],
                "address": {"street": "1 Analytical Way", "city": "London", "zip": "N1 9GU"}},
       "items": [{"sku": f"SKU-{i:04d}", "qty": i, "price": i * 1.25, "ok": i % 2 == 0} for i in range(15)]}


def serve(ready):
    """A Claude fake that asks for the tool until the conversation holds ten results."""
    call = json.dumps(fake_vendor.claude_reply(content=[
        {"type": "tool_use", "id": "toolu_1", "name": "lookup", "input": {"q": "weather in Paris"}}],
        stop_reason="tool_use")).encode()
    done = json.dumps(fake_vendor.claude_reply(text="All done.")).encode()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def setup(self):
            super().setup()
            import socket
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def log_message(self, *args):
            pass

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
            reply = call if body.count(b'"tool_result"') < TOOL_TURNS else done
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

    class Server(ThreadingHTTPServer):
        request_queue_size = 1024
        daemon_threads = True

    server = Server(("127.0.0.1", 0), Handler)
    ready.put(f"http://127.0.0.1:{server.server_address[1]}")
    server.serve_forever()


def lookup(args):
    return {"result": "sunny", "query": args}


async def agent_loop_scenario(base):
    import anthropic
    from vorka._agent import Builder, ClaudeProvider, Tool, ToolParameter, ToolRegistry

    registry = ToolRegistry()
    registry.register(Tool("lookup", "Look something up", lookup, [ToolParameter("q", "query", "string")]))
    b = Builder()
    b.with_provider(ClaudeProvider("sk-bench", base_url=base))
    b.with_registry(registry)
    agent = b.build()

    sdk = anthropic.AsyncAnthropic(api_key="sk-bench", base_url=base, max_retries=0)
    tools = registry.get_definitions()
    sdk_tools = [{"name": t["name"], "description": t["description"], "input_schema": t["parameters"]} for t in tools]
    system = ("You are an expert coding assistant with access to tools for reading, writing, and editing files, "
              "searching codebases, and executing shell commands.")

    async def sdk_run(task):
        messages = [{"role": "user", "content": task}]
        for _ in range(20):
            reply = await sdk.messages.create(model="claude-sonnet-4-20250514", max_tokens=8192,
                                              system=system, tools=sdk_tools, messages=messages)
            messages.append({"role": "assistant", "content": [b.model_dump(exclude_none=True) for b in reply.content]})
            calls = [b for b in reply.content if b.type == "tool_use"]
            if not calls:
                return "".join(b.text for b in reply.content if b.type == "text")
            messages.append({"role": "user", "content": [
                {"type": "tool_result", "tool_use_id": c.id, "content": json.dumps(lookup(c.input))} for c in calls]})
        raise RuntimeError("too many turns")

    async def many(run, runs):
        sem = asyncio.Semaphore(RUN_CONCURRENCY)

        async def one():
            async with sem:
                assert await run("What is the weather?") == "All done."
        cpu, wall = time.process_time(), time.perf_counter()
        await asyncio.gather(*[one() for _ in range(runs)])
        return time.process_time() - cpu, time.perf_counter() - wall

    rows = {}
    for name, run in (("vorka Agent", agent.run), ("anthropic SDK loop", sdk_run)):
        await many(run, RUN_CONCURRENCY)  # warm connections
        cpu, wall = await many(run, RUNS)
        turns = RUNS * (TOOL_TURNS + 1)
        rows[name] = (cpu / turns * 1e6, wall / turns * 1e6)
    await sdk.close()
    print(f"\nAgent loop: {RUNS} runs of {TOOL_TURNS} tool turns then text, concurrency {RUN_CONCURRENCY}")
    print(f"{'':20}{'cpu us/turn':>14}{'wall us/turn':>14}")
    for name, (cpu, wall) in rows.items():
        print(f"{name:20}{cpu:14.1f}{wall:14.1f}")
    ratio = rows["anthropic SDK loop"][0] / rows["vorka Agent"][0]
    print(f"  client CPU per turn, SDK loop / vorka: {ratio:.1f}x (goal >= 3x)")


class Ticker:
    """A 1 ms ticker on the loop; lateness is how much later than due each tick ran."""

    def __init__(self):
        self.late = []
        self.done = False

    async def run(self):
        loop = asyncio.get_running_loop()
        due = loop.time()
        while not self.done:
            due += 0.001
            await asyncio.sleep(max(0.0, due - loop.time()))
            now = loop.time()
            self.late.append(now - due)
            due = max(due, now)

    def p99_ms(self):
        s = sorted(self.late)
        return s[int(len(s) * 0.99)] * 1e3 if s else 0.0


async def tool_hop_scenario():
    from vorka._agent import Tool, ToolRegistry

    def identity(x):
        return x

    registry = ToolRegistry()
    registry.register(Tool("identity", "returns its argument", identity))
    assert len(json.dumps(ARG)) >= 1000

    async def ours():
        return await registry.execute("identity", ARG)

    async def theirs():
        return await asyncio.to_thread(identity, ARG)

    print(f"\nTool hop: {HOPS} calls of an identity tool on a {len(json.dumps(ARG))}-byte nested dict, "
          f"{HOP_ROUNDS} interleaved rounds")
    print(f"{'':26}{'us/call':>10}{'cpu us/call':>13}{'ticker p99 ms':>15}")
    sides = (("vorka ToolRegistry", ours), ("asyncio.to_thread", theirs))
    for concurrency in (1, 200):
        for _, fn in sides:
            for _ in range(200):
                await fn()
        per = max(HOPS // concurrency // HOP_ROUNDS, 1)
        totals = {name: [0.0, 0.0, []] for name, _ in sides}  # wall, cpu, ticker lateness
        ratios = []
        for _ in range(HOP_ROUNDS):
            walls = []
            for name, fn in sides:
                ticker = Ticker()
                tick = asyncio.ensure_future(ticker.run())

                async def worker():
                    for _ in range(per):
                        await fn()
                cpu, wall = time.process_time(), time.perf_counter()
                await asyncio.gather(*[worker() for _ in range(concurrency)])
                wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
                ticker.done = True
                await tick
                totals[name][0] += wall
                totals[name][1] += cpu
                totals[name][2] += ticker.late
                walls.append(wall)
            ratios.append(walls[1] / walls[0])
        n = per * concurrency * HOP_ROUNDS
        for name, (wall, cpu, late) in totals.items():
            ticker = Ticker()
            ticker.late = late
            print(f"{name + f' c={concurrency}':26}{wall / n * 1e6:10.1f}{cpu / n * 1e6:13.1f}{ticker.p99_ms():15.2f}")
        ratios.sort()
        overall = totals["asyncio.to_thread"][0] / totals["vorka ToolRegistry"][0]
        print(f"  rate, vorka / to_thread at concurrency {concurrency}: {overall:.2f}x, rounds "
              f"{ratios[0]:.2f}-{ratios[-1]:.2f}x (goal >= 1x, ticker p99 < 2 ms)")


def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def context_scenario():
    from vorka._agent import ContextManager

    text = "x" * 400

    def ours():
        cm = ContextManager(max_tokens=128000)
        add = cm.add_user_message
        for _ in range(ADDS):
            add(text)
        return cm.message_count()

    def theirs():
        budget, high, low = 128000, 102400, 76800
        q, total = collections.deque(), 0
        for _ in range(ADDS):
            w = len(text) // 4 + 4
            q.append((text, w))
            total += w
            if total > high:
                while total > low and len(q) > 4:
                    total -= q.popleft()[1]
        return len(q) + 0 * budget

    print(f"\nContextManager: {ADDS} add_user_message calls of 400 bytes at budget 128,000")
    print(f"{'':20}{'calls/s':>12}{'RSS before MB':>15}{'RSS after MB':>14}")
    rates = {}
    for name, fn in (("vorka ContextManager", ours), ("Python deque", theirs)):
        before = rss_mb()
        t = time.perf_counter()
        fn()
        rates[name] = ADDS / (time.perf_counter() - t)
        print(f"{name:20}{rates[name]:12.0f}{before:15.1f}{rss_mb():14.1f}")
    print(f"  rate, vorka / deque: {rates['vorka ContextManager'] / rates['Python deque']:.2f}x (goal >= 1x)")


def main():
    ctx = multiprocessing.get_context("spawn")
    ready = ctx.Queue()
    server = ctx.Process(target=serve, args=(ready,), daemon=True)
    server.start()
    base = ready.get(timeout=30)
    try:
        asyncio.run(agent_loop_scenario(base))
        asyncio.run(tool_hop_scenario())
        context_scenario()
    finally:
        server.terminate()
        server.join()


if __name__ == "__main__":
    main()

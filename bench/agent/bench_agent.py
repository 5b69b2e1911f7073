"""Language-model provider benchmark: vorka._agent beside the vendors' own SDKs.

The loopback vendor fake of the tests (tests/agent/fake_vendor.py) runs in a process of its
own; client CPU is this process's CPU time (all its threads), so the fake's work never counts.
Scenarios:
  1. complete(): 20,000 calls with a 2 KB reply, at concurrency 1 and 100, for ClaudeProvider
     and OpenAIProvider against anthropic.AsyncAnthropic and openai.AsyncOpenAI (max_retries=0):
     calls/s, p50, p99, client CPU per call, peak RSS.
  2. stream: a 50 MB body of Claude text deltas through the Claude stream (reached through the
     test-only module) against iterating the anthropic SDK's stream=True: MB/s, client CPU and
     the RSS growth while it streams.
The event parser alone: build/bench/agent/bench_claude_sse (Google Benchmark, 1-16 KiB chunks).
Goals: at least 3x lower client CPU per complete() than either SDK at both concurrencies; at
least 3x the SDK's stream throughput; RSS growing by less than 8 MB while 50 MB streams through.
--quick shrinks every count and size tenfold.
Run: PYTHONPATH=build/python:build/tests-python .venv/bin/python bench/agent/bench_agent.py [--quick]
"""
import asyncio
import json
import multiprocessing
import pathlib
import resource
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "agent"))

import fake_vendor  # noqa: E402

QUICK = "--quick" in sys.argv
SCALE = 10 if QUICK else 1
CALLS = 20_000 // SCALE
STREAM_BYTES = (50 << 20) // SCALE
TEXT = ("The quick brown fox jumps over the lazy dog. " * 45)[:2000]


def serve(ready, stream_bytes):
    """The fake in its own process: 2 KB replies, and a stream of text deltas under /stream."""
    piece = "lorem ipsum dolor sit amet " * 4
    one = fake_vendor.sse(("content_block_delta", {"type": "content_block_delta", "index": 0,
                                                   "delta": {"type": "text_delta", "text": piece}}))
    events = one * (stream_bytes // len(one) + 1)
    stream = fake_vendor.claude_text_events([]).replace(b"event: content_block_stop", events + b"event: content_block_stop")
    chunks = [stream[i:i + 65536] for i in range(0, len(stream), 65536)]
    claude = json.dumps(fake_vendor.claude_reply(text=TEXT)).encode()
    openai = json.dumps(fake_vendor.openai_reply(text=TEXT)).encode()

    def canned(path):
        if path.startswith("/stream/"):
            return fake_vendor.Reply(200, stream, {"Content-Type": "text/event-stream"}, chunks=chunks)
        body = claude if path.startswith("/v1/messages") else openai
        return fake_vendor.Reply(200, body, {"Content-Type": "application/json"})

    fake_vendor.FakeVendor._canned = staticmethod(canned)
    fake = fake_vendor.FakeVendor()
    fake.requests = _Discard()
    ready.put(fake.base)
    threading.Event().wait()


class _Discard(list):
    def append(self, item):
        pass


def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


async def drive(call, calls, concurrency):
    latencies = []

    async def worker(n):
        for _ in range(n):
            t = time.perf_counter()
            await call()
            latencies.append(time.perf_counter() - t)
    per = calls // concurrency
    cpu, wall = time.process_time(), time.perf_counter()
    await asyncio.gather(*[worker(per) for _ in range(concurrency)])
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    latencies.sort()
    n = len(latencies)
    return {"calls/s": n / wall, "p50 ms": latencies[n // 2] * 1e3, "p99 ms": latencies[int(n * 0.99)] * 1e3,
            "cpu us/call": cpu / n * 1e6, "peak RSS MB": peak_rss_mb()}


def clients(base):
    import anthropic
    import openai
    from vorka._agent import ClaudeProvider, Message, OpenAIProvider

    sdks = [anthropic.AsyncAnthropic(api_key="sk-bench", base_url=base, max_retries=0),
            openai.AsyncOpenAI(api_key="sk-bench", base_url=base + "/v1", max_retries=0)]
    claude = ClaudeProvider("sk-bench", base_url=base)
    oai = OpenAIProvider("sk-bench", base_url=base)
    messages = [Message.user("Say something long.")]
    return sdks, {
        "vorka Claude": lambda: claude.complete(messages, max_tokens=1024),
        "vorka OpenAI": lambda: oai.complete(messages, max_tokens=1024),
        "anthropic SDK": (lambda c: lambda: c.messages.create(
            model="claude-sonnet-4-20250514", max_tokens=1024,
            messages=[{"role": "user", "content": "Say something long."}]))(sdks[0]),
        "openai SDK": (lambda c: lambda: c.chat.completions.create(
            model="gpt-4o", max_tokens=1024, messages=[{"role": "user", "content": "Say something long."}]))(sdks[1]),
    }


def print_table(title, rows):
    print(f"\n{title}")
    keys = list(next(iter(rows.values())))
    print(f"{'':16}" + "".join(f"{k:>14}" for k in keys))
    for name, row in rows.items():
        print(f"{name:16}" + "".join(f"{row[k]:14.1f}" for k in keys))


async def complete_scenario(base):
    sdks, made = clients(base)
    for concurrency in (1, 100):
        rows = {}
        for name, call in made.items():
            await drive(call, min(200, CALLS), concurrency)  # warm connections and caches
            rows[name] = await drive(call, CALLS, concurrency)
        print_table(f"complete(): {CALLS} calls, 2 KB reply, concurrency {concurrency}", rows)
        for ours, peer in (("vorka Claude", "anthropic SDK"), ("vorka OpenAI", "openai SDK")):
            ratio = rows[peer]["cpu us/call"] / rows[ours]["cpu us/call"]
            print(f"  client CPU per call, {peer} / {ours}: {ratio:.1f}x (goal >= 3x)")
    for sdk in sdks:
        await sdk.close()


class RssWatch:
    """Samples VmRSS every 5 ms from a thread while a stream runs."""

    def __enter__(self):
        self.start = rss_mb()
        self.peak = self.start
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        return self

    def _run(self):
        while not self.done.wait(0.005):
            self.peak = max(self.peak, rss_mb())

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()


async def stream_scenario(base):
    import anthropic
    import _vorka_agent_test as native
    from vorka._agent import ClaudeProvider, Message

    provider = ClaudeProvider("sk-bench", base_url=base + "/stream")
    sdk = anthropic.AsyncAnthropic(api_key="sk-bench", base_url=base + "/stream", max_retries=0)

    async def ours():
        return (await native.stream(provider, [Message.user("go")], keep=False))["bytes"]

    async def theirs():
        total = 0
        events = await sdk.messages.create(model="claude-sonnet-4-20250514", max_tokens=1024, stream=True,
                                           messages=[{"role": "user", "content": "go"}])
        async for event in events:
            if event.type == "content_block_delta":
                total += len(event.delta.text)
        return total

    rows = {}
    for name, fn in (("vorka Claude", ours), ("anthropic SDK", theirs)):
        await fn()  # warm
        with RssWatch() as watch:
            cpu, wall = time.process_time(), time.perf_counter()
            text = await fn()
            wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
        rows[name] = {"MB/s": STREAM_BYTES / wall / 1e6, "cpu s": cpu, "text MB": text / 1e6,
                      "RSS growth MB": watch.peak - watch.start}
    await sdk.close()
    print_table(f"stream: {STREAM_BYTES >> 20} MB of text deltas", rows)
    ratio = rows["vorka Claude"]["MB/s"] / rows["anthropic SDK"]["MB/s"]
    print(f"  throughput, vorka / SDK: {ratio:.1f}x (goal >= 3x); "
          f"RSS growth {rows['vorka Claude']['RSS growth MB']:.1f} MB (goal < 8 MB)")


def main():
    ctx = multiprocessing.get_context("spawn")
    ready = ctx.Queue()
    server = ctx.Process(target=serve, args=(ready, STREAM_BYTES), daemon=True)
    server.start()
    try:
        base = ready.get(timeout=60)
        asyncio.run(stream_scenario(base))
        asyncio.run(complete_scenario(base))
    finally:
        server.terminate()


if __name__ == "__main__":
    main()

"""Review benchmark: ReviewAgent.review beside the same review done in Python.

The loopback vendor fake of the tests (tests/agent/fake_vendor.py) runs in a process of its
own and answers every Claude request with a forced "__structured_output" tool call holding a
20-issue verdict; client CPU is this process's CPU time (all its threads), so the fake's work
never counts.
  ours: vorka._agent.ReviewAgent(ClaudeProvider).review(artifact) -> verdict dict
  peer: anthropic.AsyncAnthropic (max_retries=0) with the reviewer prompt and the forced tool,
        the tool input checked by jsonschema (one Draft7Validator, built once), and the same
        verdict dict built from it.
5,000 reviews at concurrency 50 (--quick: 500). Prints reviews/s, p50, p99 and client CPU per
review. Goal: at least 3x lower client CPU per review than the peer.
Run: PYTHONPATH=build/python:build/tests-python .venv/bin/python bench/agent/bench_review.py [--quick]
"""
import asyncio
import json
import multiprocessing
import pathlib
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "agent"))

import fake_vendor  # noqa: E402
from answer_schemas import VERDICT  # noqa: E402

QUICK = "--quick" in sys.argv
REVIEWS = 500 if QUICK else 5_000
CONCURRENCY = 50
ARTIFACT = ("## Overview\nThe login service issues session tokens.\n" * 40)[:2000]
SPEC_REVIEWER = (
    "You are an expert spec reviewer following strict quality standards.\n\nReview the spec artifact and check:\n"
    "1. Format compliance \u2014 uses OpenRPC/JSON Schema/Mermaid, NOT prose\n"
    "2. Diagram correctness \u2014 right diagram type for the structure (FSM \u2192 stateDiagram, DAG \u2192 "
    "flowchart, actors \u2192 sequenceDiagram)\n"
    "3. Quality \u2014 less than 10% natural language, no real code in specs\n"
    "4. Completeness \u2014 all required sections present (overview, requirements, scenarios, changes)\n"
    "5. Consistency \u2014 naming matches across sections\n\n"
    "Return a JSON verdict:\n- \"approved\" if all checks pass\n- \"needs_revision\" with specific issues if "
    "problems found\n- \"rejected\" if fundamentally wrong\n\n"
    "Each issue must have: severity (high/medium/low), description, suggestion, and optionally location.")
TOOL_DESCRIPTION = ("Extract structured data matching the required schema. You MUST call this tool with the "
                    "extracted data.")


def verdict_answer():
    severities = ["high", "medium", "low"]
    issues = []
    for i in range(20):
        issue = {"severity": severities[i % 3], "description": f"Section {i} describes behaviour in prose.",
                 "suggestion": f"Write section {i} as a JSON Schema with one example."}
        if i % 2 == 0:
            issue["location"] = f"spec.md:{10 * i + 3}"
        issues.append(issue)
    return {"verdict": "needs_revision", "issues": issues}


def serve(ready):
    content = [{"type": "tool_use", "id": "toolu_1", "name": "__structured_output", "input": verdict_answer()}]
    body = json.dumps(fake_vendor.claude_reply(content=content, stop_reason="tool_use")).encode()

    def canned(path):
        return fake_vendor.Reply(200, body, {"Content-Type": "application/json"})

    fake_vendor.FakeVendor._canned = staticmethod(canned)
    fake = fake_vendor.FakeVendor()
    fake.requests = _Discard()
    ready.put(fake.base)
    threading.Event().wait()


class _Discard(list):
    def append(self, item):
        pass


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
    return {"reviews/s": n / wall, "p50 ms": latencies[n // 2] * 1e3, "p99 ms": latencies[int(n * 0.99)] * 1e3,
            "cpu us/review": cpu / n * 1e6}


def python_reviewer(base):
    """The peer: the same request, check and dict, written with the vendor SDK and jsonschema."""
    import anthropic
    from jsonschema import Draft7Validator

    client = anthropic.AsyncAnthropic(api_key="sk-bench", base_url=base, max_retries=0)
    validator = Draft7Validator(VERDICT)
    system = SPEC_REVIEWER
    tool = {"name": "__structured_output", "description": TOOL_DESCRIPTION, "input_schema": VERDICT}

    async def review(artifact):
        reply = await client.messages.create(
            model="claude-sonnet-4-20250514", max_tokens=4096, system=system, extra_body={"temperature": 0.2},
            messages=[{"role": "user", "content": "Review the following artifact and return a JSON verdict.\n\n"
                                                  + artifact}],
            tools=[tool], tool_choice={"type": "tool", "name": "__structured_output"})
        answer = next(b.input for b in reply.content if b.type == "tool_use" and b.name == "__structured_output")
        validator.validate(answer)
        kind = answer["verdict"]
        issues = [{"severity": i["severity"].capitalize(), "description": i["description"],
                   "suggestion": i["suggestion"], "location": i.get("location")}
                  for i in answer.get("issues", [])] if kind == "needs_revision" else []
        return {"verdict": kind, "issues": issues, "reason": answer.get("reason") if kind == "rejected" else None}

    return client, review


async def scenario(base):
    from vorka._agent import ClaudeProvider, ReviewAgent

    agent = ReviewAgent(ClaudeProvider("sk-bench", base_url=base))
    client, peer = python_reviewer(base)
    ours = await agent.review(ARTIFACT)
    theirs = await peer(ARTIFACT)
    assert ours == theirs and len(ours["issues"]) == 20, "the two sides disagree"
    rows = {}
    for name, call in (("vorka", lambda: agent.review(ARTIFACT)), ("python peer", lambda: peer(ARTIFACT))):
        await drive(call, min(200, REVIEWS), CONCURRENCY)  # warm connections and caches
        rows[name] = await drive(call, REVIEWS, CONCURRENCY)
    await client.close()
    keys = list(rows["vorka"])
    print(f"\nReviewAgent.review: {REVIEWS} reviews, 20-issue verdict, concurrency {CONCURRENCY}")
    print(f"{'':14}" + "".join(f"{k:>15}" for k in keys))
    for name, row in rows.items():
        print(f"{name:14}" + "".join(f"{row[k]:15.1f}" for k in keys))
    ratio = rows["python peer"]["cpu us/review"] / rows["vorka"]["cpu us/review"]
    print(f"  client CPU per review, python peer / vorka: {ratio:.1f}x (goal >= 3x)")


def main():
    ctx = multiprocessing.get_context("spawn")
    ready = ctx.Queue()
    server = ctx.Process(target=serve, args=(ready,), daemon=True)
    server.start()
    try:
        asyncio.run(scenario(ready.get(timeout=60)))
    finally:
        server.terminate()


if __name__ == "__main__":
    main()

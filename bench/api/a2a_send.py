"""A2A sends in process: vorka's A2aAgent vs the official a2a-sdk (DefaultRequestHandler,
InMemoryTaskStore, an echo AgentExecutor), both answering "You said: <text>".

(a) N sends to fresh tasks, one after another: sends/s.
(b) M sends to one task (its history grows; each read copies it): total time and the growth of
    the process's resident memory. The SDK refuses sends to a finished task, so its echo ends
    each turn in input-required; vorka's continues a completed task.
Prints the ratios (goal: at least 3x the SDK's sends/s).
    python bench/api/a2a_send.py [N] [M]     (defaults 10000 and 1000)
"""
import asyncio
import logging
import pathlib
import sys
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "build" / "python"))

from a2a.helpers.proto_helpers import new_task, new_text_part  # noqa: E402
from a2a.server.agent_execution import AgentExecutor, RequestContext  # noqa: E402
from a2a.server.context import ServerCallContext  # noqa: E402
from a2a.server.events import EventQueue  # noqa: E402
from a2a.server.request_handlers import DefaultRequestHandler  # noqa: E402
from a2a.server.tasks import InMemoryTaskStore, TaskUpdater  # noqa: E402
from a2a.types import a2a_pb2 as pb  # noqa: E402

from vorka._api import A2aAgent, A2aMessage, AgentCard  # noqa: E402

N = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
M = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000


def rss_mb():
    with open("/proc/self/status") as f:
        for row in f:
            if row.startswith("VmRSS:"):
                return int(row.split()[1]) / 1024
    return float("nan")


class Echo(AgentExecutor):
    async def execute(self, context: RequestContext, event_queue: EventQueue):
        if not context.current_task:
            await event_queue.enqueue_event(new_task(context.task_id, context.context_id,
                                                     pb.TaskState.TASK_STATE_SUBMITTED, history=[context.message]))
        updater = TaskUpdater(event_queue, context.task_id, context.context_id)
        await updater.start_work()
        reply = updater.new_agent_message([new_text_part("You said: " + context.get_user_input())])
        await updater.requires_input(reply)

    async def cancel(self, context, event_queue):
        raise NotImplementedError


async def sdk_run():
    handler = DefaultRequestHandler(Echo(), InMemoryTaskStore(), pb.AgentCard(name="echo", version="1"))
    ctx = ServerCallContext()

    def message(text, task=None):
        m = pb.Message(role=pb.Role.ROLE_USER, message_id=str(uuid.uuid4()), parts=[new_text_part(text)])
        if task is not None:
            m.task_id, m.context_id = task.id, task.context_id
        return pb.SendMessageRequest(message=m)

    start = time.perf_counter()
    for i in range(N):
        await handler.on_message_send(message(f"m{i}"), ctx)
    fresh = N / (time.perf_counter() - start)
    task = await handler.on_message_send(message("first"), ctx)
    before = rss_mb()
    start = time.perf_counter()
    for i in range(M):
        task = await handler.on_message_send(message(f"m{i}", task), ctx)
    return fresh, time.perf_counter() - start, rss_mb() - before, len(task.history)


async def vorka_run():
    agent = A2aAgent(AgentCard("echo", "http://localhost"), lambda m: "You said: " + m.text)
    start = time.perf_counter()
    for i in range(N):
        await agent.send(A2aMessage.user(f"m{i}"), None, None)
    fresh = N / (time.perf_counter() - start)
    task = await agent.send(A2aMessage.user("first"), None, None)
    before = rss_mb()
    start = time.perf_counter()
    for i in range(M):
        task = await agent.send(A2aMessage.user(f"m{i}"), task.id, None)
    return fresh, time.perf_counter() - start, rss_mb() - before, task.history_len


def main():
    logging.disable(logging.CRITICAL)  # the SDK logs every turn's dispatcher shutdown
    results = {}
    for name, run in (("vorka", vorka_run), ("a2a-sdk", sdk_run)):
        fresh, one_task_s, grew_mb, history = asyncio.run(run())
        results[name] = (fresh, one_task_s)
        print(f"{name:>8}: {fresh:9.0f} sends/s to fresh tasks   {M} sends to one task: {one_task_s:7.2f} s, "
              f"RSS +{grew_mb:6.1f} MB, history {history}")
    (ours, ours_one), (theirs, theirs_one) = results["vorka"], results["a2a-sdk"]
    print(f"vorka vs a2a-sdk: {ours / theirs:.1f}x sends/s to fresh tasks, {theirs_one / ours_one:.1f}x faster on one task")


if __name__ == "__main__":
    main()

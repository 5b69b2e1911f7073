"""A2aAgent: send, get_task and cancel_task, the Python handler's outcomes, and where it runs."""
import asyncio
import os
import threading

import pytest


def card(api, name="echo"):
    return api.AgentCard(name, "http://localhost")


class Bad(Exception):
    def __str__(self):
        raise RuntimeError("no")


def echo(message):
    return "You said: " + message.text


class TestConstruction:
    def test_card_is_copied_both_ways(self, api):
        c = card(api)
        agent = api.A2aAgent(card=c, handler=echo)
        c.description = "changed later"
        got = agent.card
        got.description = "changed copy"
        assert agent.card.description is None
        assert agent.card is not agent.card
        with pytest.raises(AttributeError):
            got.name = "x"
        assert repr(agent) == "A2aAgent(name=echo)"

    @pytest.mark.parametrize(
        "args, message",
        [
            (("card",), None),
            ((), None),
            (("not a card", echo), "argument 'card': 'str' object cannot be converted to 'AgentCard'"),
        ],
    )
    def test_errors(self, api, args, message):
        with pytest.raises(TypeError) as e:
            api.A2aAgent(*[card(api) if a == "card" else a for a in args])
        if message:
            assert str(e.value) == message

    @pytest.mark.parametrize(
        "call, exc, message",
        [
            (lambda a, api: a.send(api.A2aMessage.user("x")), TypeError, None),
            (lambda a, api: a.send(api.A2aMessage.user("x"), None), TypeError, None),
            (lambda a, api: a.send("text", None, None), TypeError,
             "argument 'message': 'str' object cannot be converted to 'A2aMessage'"),
            (lambda a, api: a.send(api.A2aMessage.user("x"), 5, None), TypeError, "argument 'task_id'"),
            (lambda a, api: a.get_task("t", -1), OverflowError, None),
            (lambda a, api: a.get_task("t", 2**64), OverflowError, None),
            (lambda a, api: a.get_task("t", "1"), TypeError, "argument 'history_length'"),
            (lambda a, api: a.get_task(None, None), TypeError, "argument 'task_id'"),
            (lambda a, api: a.cancel_task(), TypeError, None),
        ],
    )
    def test_argument_errors_start_nothing(self, api, call, exc, message):
        agent = api.A2aAgent(card(api), echo)
        with pytest.raises(exc) as e:  # raised at the call, with or without a running loop
            call(agent, api)
        if message:
            assert message in str(e.value)

    def test_no_running_loop(self, api):
        agent = api.A2aAgent(card(api), echo)
        with pytest.raises(RuntimeError):
            agent.send(api.A2aMessage.user("x"), None, None)


class TestSend:
    def test_new_task(self, api, run):
        agent = api.A2aAgent(card(api), echo)

        async def main():
            task = await agent.send(api.A2aMessage.user("hi"), None, None)
            again = await agent.get_task(task.id, None)
            return task, again

        task, again = run(main)
        assert (len(task.id), task.state, task.session_id, task.history_len) == (36, "completed", None, 2)
        assert [(m.role, m.text) for m in task.history] == [("user", "hi"), ("agent", "You said: hi")]
        assert task.history is not task.history and task.history[0] is not task.history[0]
        d = task.to_dict()
        assert d["status"]["message"] == {"role": "agent", "parts": [{"type": "text", "text": "You said: hi"}]}
        assert list(d["status"]) == ["state", "message", "timestamp"]
        assert again.to_dict() == d

    def test_given_id_and_session(self, api, run):
        agent = api.A2aAgent(card(api), echo)

        async def main():
            first = await agent.send(api.A2aMessage.user("one"), "t-1", "s-1")
            second = await agent.send(api.A2aMessage.user("two"), "t-1", "s-2")
            return first, second

        first, second = run(main)
        assert (first.id, first.session_id, first.history_len) == ("t-1", "s-1", 2)
        assert list(first.to_dict())[:2] == ["id", "sessionId"]
        assert (second.session_id, second.history_len) == ("s-1", 4)
        assert [m.text for m in second.history] == ["one", "You said: one", "two", "You said: two"]

    @pytest.mark.parametrize(
        "handler, state, reply_role, reply_text",
        [
            (lambda m: "plain", "completed", "agent", "plain"),
            (lambda m: "", "completed", "agent", ""),
            (lambda m: type("S", (str,), {})("sub"), "completed", "agent", "sub"),
            ("user_reply", "completed", "user", "mirrored"),
            (lambda m: None, "failed", "agent", "Error: Handler must return Message or str"),
            (lambda m: {"a": 1}, "failed", "agent", "Error: Handler must return Message or str"),
            (lambda m: "\ud800", "failed", "agent", "Error: Handler must return Message or str"),
            ("raise_value", "failed", "agent", "Error: Python handler error: ValueError: boom"),
            ("raise_key", "failed", "agent", "Error: Python handler error: KeyError: 'k'"),
            ("raise_unprintable", "failed", "agent", "Error: Python handler error: Bad: <exception str() failed>"),
            (42, "failed", "agent", "Error: Python handler error: TypeError: 'int' object is not callable"),
            # the failure's text leaves the process redacted
            ("raise_secret", "failed", "agent", "Error: Python handler error: RuntimeError: {'api_key': [REDACTED]}"),
        ],
    )
    def test_handler_outcomes(self, api, run, handler, state, reply_role, reply_text):
        def raiser(exc):
            def handler(message):
                raise exc
            return handler

        handler = {
            "user_reply": lambda m: api.A2aMessage.user("mirrored"),
            "raise_value": raiser(ValueError("boom")),
            "raise_key": raiser(KeyError("k")),
            "raise_unprintable": raiser(Bad()),
            "raise_secret": raiser(RuntimeError(str({"api_key": "sk-live-123"}))),
        }.get(handler, handler) if isinstance(handler, str) else handler
        agent = api.A2aAgent(card(api), handler)

        async def main():
            return await agent.send(api.A2aMessage.user("q"), "t", None)

        task = run(main)
        reply = task.history[-1]
        assert (task.state, reply.role, reply.text, task.history_len) == (state, reply_role, reply_text, 2)
        assert task.to_dict()["status"]["message"]["parts"] == [{"type": "text", "text": reply_text}]

    def test_coroutine_handler_fails_without_running(self, api, run):
        ran = []

        async def handler(message):
            ran.append(message)
            return "never"

        agent = api.A2aAgent(card(api), handler)

        async def main():
            return await agent.send(api.A2aMessage.user("q"), None, None)

        with pytest.warns(RuntimeWarning, match="never awaited"):
            task = run(main)
            import gc
            gc.collect()
        assert (task.state, task.history[-1].text) == ("failed", "Error: Handler must return Message or str")
        assert ran == []

    def test_handler_gets_a_copy(self, api, run):
        seen = []
        sent = api.A2aMessage.user("hello")
        agent = api.A2aAgent(card(api), lambda m: seen.append(m) or "ok")

        async def main():
            return await agent.send(sent, None, None)

        run(main)
        assert seen[0] is not sent and (seen[0].role, seen[0].text) == ("user", "hello")

    def test_finished_tasks_are_continued(self, api, run):
        outcomes = iter(["done", None, "done again"])
        agent = api.A2aAgent(card(api), lambda m: next(outcomes))

        async def main():
            states = [(await agent.send(api.A2aMessage.user("x"), "t", None)).state for _ in range(3)]
            await agent.send(api.A2aMessage.user("y"), "c", None)
            return states

        assert run(main) == ["completed", "failed", "completed"]


class TestGetAndCancel:
    @pytest.mark.parametrize("length, texts", [(None, ["a", "A", "b", "B"]), (4, ["a", "A", "b", "B"]),
                                               (100, ["a", "A", "b", "B"]), (1, ["B"]), (0, [])])
    def test_history_length(self, api, run, length, texts):
        agent = api.A2aAgent(card(api), lambda m: m.text.upper())

        async def main():
            await agent.send(api.A2aMessage.user("a"), "t", None)
            await agent.send(api.A2aMessage.user("b"), "t", None)
            cut = await agent.get_task("t", length)
            whole = await agent.get_task("t", None)
            return cut, whole

        cut, whole = run(main)
        assert [m.text for m in cut.history] == texts
        assert (cut.state, whole.history_len) == ("completed", 4)

    @pytest.mark.parametrize("method", ["get_task", "cancel_task"])
    def test_unknown_task(self, api, run, method):
        agent = api.A2aAgent(card(api), echo)

        async def main():
            args = ("Nope", None) if method == "get_task" else ("Nope",)
            await getattr(agent, method)(*args)

        with pytest.raises(RuntimeError, match="^Task not found: Nope$"):
            run(main)

    @pytest.mark.parametrize("handler, state", [(echo, "Completed"), (lambda m: None, "Failed")])
    def test_cannot_cancel_finished(self, api, run, handler, state):
        agent = api.A2aAgent(card(api), handler)

        async def main():
            await agent.send(api.A2aMessage.user("x"), "t", None)
            with pytest.raises(RuntimeError, match=f"^Cannot cancel task in {state} state$"):
                await agent.cancel_task("t")
            return await agent.get_task("t", None)

        assert run(main).state == state.lower()


class Gate:
    """A handler that blocks on a threading.Event until released, reporting when it started."""

    def __init__(self, count=1):
        self.started = threading.Semaphore(0)
        self.release = threading.Event()

    def __call__(self, message):
        self.started.release()
        if not self.release.wait(30):
            return "timed out"
        return "reply to " + message.text

    async def wait_started(self, n=1):
        loop = asyncio.get_running_loop()
        for _ in range(n):
            assert await loop.run_in_executor(None, self.started.acquire, True, 30)


async def stored_reply(agent, task_id, text):
    """The task once its history holds `text`: polled, as nothing else tells when a handler whose
    send is no longer awaited has ended (a generous bound, never reached by a working store)."""
    for _ in range(600):
        task = await agent.get_task(task_id, None)
        if text in [m.text for m in task.history]:
            return task
        await asyncio.sleep(0.05)
    raise AssertionError(f"{text!r} never stored: the task is {task.state} with {[m.text for m in task.history]}")


class TestConcurrency:
    def test_blocked_handlers_hold_up_no_other_awaitable(self, api, run):
        gate = Gate()
        blocked = api.A2aAgent(card(api), gate)
        free = api.A2aAgent(card(api, "free"), echo)
        n = 2 * (os.cpu_count() or 1) + 1  # more than there are io threads

        async def main():
            sends = [asyncio.ensure_future(blocked.send(api.A2aMessage.user(str(i)), None, None)) for i in range(n)]
            await gate.wait_started(n)
            # Every blocked handler holds a thread; were those io threads, these would never finish.
            other = await free.send(api.A2aMessage.user("meanwhile"), None, None)
            assert not any(s.done() for s in sends)
            gate.release.set()
            done = await asyncio.gather(*sends)
            return other, done

        other, done = run(main)
        assert other.state == "completed"
        assert sorted(t.history[-1].text for t in done) == sorted(f"reply to {i}" for i in range(n))

    def test_cancel_while_the_handler_runs_holds(self, api, run):
        gate = Gate()
        agent = api.A2aAgent(card(api), gate)

        async def main():
            send = asyncio.ensure_future(agent.send(api.A2aMessage.user("q"), "t", None))
            await gate.wait_started()
            working = await agent.get_task("t", None)
            canceled = await agent.cancel_task("t")
            gate.release.set()
            finished = await send
            after = await agent.get_task("t", None)
            return working, canceled, finished, after

        working, canceled, finished, after = run(main)
        assert (working.state, working.history_len) == ("working", 1)
        assert (canceled.state, canceled.to_dict()["status"].get("message")) == ("canceled", None)
        assert finished.state == after.state == "canceled"
        assert [m.text for m in after.history] == ["q", "reply to q"]  # the reply is still kept

    def test_concurrent_sends_on_one_task_keep_every_message(self, api, run):
        gate = Gate()
        agent = api.A2aAgent(card(api), gate)

        async def main():
            first = asyncio.ensure_future(agent.send(api.A2aMessage.user("one"), "t", None))
            second = asyncio.ensure_future(agent.send(api.A2aMessage.user("two"), "t", None))
            await gate.wait_started(2)
            gate.release.set()
            await asyncio.gather(first, second)
            return await agent.get_task("t", None)

        task = run(main)
        texts = [m.text for m in task.history]
        assert sorted(texts) == sorted(["one", "two", "reply to one", "reply to two"])
        assert texts[:2] in (["one", "two"], ["two", "one"])
        assert task.state == "completed"

    def test_cancelled_send_leaves_a_consistent_task(self, api, run):
        # The cancel ends only the caller's wait: the handler's reply is stored when it ends, and
        # a later send goes on from the task as it then is (the cancelled send's reply may land
        # before or after the later send's message: only each send's own order is fixed).
        gate = Gate()
        agent = api.A2aAgent(card(api), gate)

        async def main():
            send = asyncio.ensure_future(agent.send(api.A2aMessage.user("q"), "t", None))
            await gate.wait_started()
            send.cancel()
            with pytest.raises(asyncio.CancelledError):
                await send
            cancelled = await agent.get_task("t", None)
            gate.release.set()
            later = await agent.send(api.A2aMessage.user("r"), "t", None)
            stored = await stored_reply(agent, "t", "reply to q")
            return cancelled, later, stored

        cancelled, later, stored = run(main)
        assert (cancelled.state, [m.text for m in cancelled.history]) == ("working", ["q"])
        assert later.state == "completed"
        texts = [m.text for m in later.history]
        assert texts[0] == "q" and texts[-1] == "reply to r" and "r" in texts
        assert sorted(texts) in (sorted(["q", "r", "reply to r"]), sorted(["q", "reply to q", "r", "reply to r"]))
        assert sorted(m.text for m in stored.history) == sorted(["q", "reply to q", "r", "reply to r"])

    @pytest.mark.parametrize("cancel_task, state", [(False, "completed"), (True, "canceled")])
    def test_a_send_cut_by_a_time_out_stores_its_outcome(self, api, run, cancel_task, state):
        gate = Gate()
        agent = api.A2aAgent(card(api), gate)

        async def main():
            # The handler waits for the gate, opened only after the time-out: the send is cut
            # however slow the machine is.
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(agent.send(api.A2aMessage.user("q"), "t", None), 0.05)
            await gate.wait_started()
            if cancel_task:
                assert (await agent.cancel_task("t")).state == "canceled"
            gate.release.set()
            return await stored_reply(agent, "t", "reply to q")

        task = run(main)
        assert task.state == state  # a canceled task stays so
        assert [(m.role, m.text) for m in task.history] == [("user", "q"), ("agent", "reply to q")]
        if not cancel_task:
            assert task.to_dict()["status"]["message"]["parts"] == [{"type": "text", "text": "reply to q"}]

    def test_agent_outlives_its_python_object(self, api, run):
        async def main():
            agent = api.A2aAgent(card(api), echo)
            send = agent.send(api.A2aMessage.user("x"), None, None)
            del agent
            return await send

        assert run(main).state == "completed"

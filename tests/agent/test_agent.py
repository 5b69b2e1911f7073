"""Builder and Agent: settings, and runs against the loopback vendor fakes."""
import asyncio
import json
import threading
import time

import pytest
from fake_vendor import Reply, claude_reply, gemini_reply, json_reply, openai_reply  # noqa: F401

from vorka._agent import (Agent, Builder, ClaudeProvider, GeminiProvider, Message, OpenAIProvider, Tool,
                          ToolParameter, ToolRegistry)

CODING_PROMPT = (
    "You are an expert coding assistant with access to tools for reading, writing, and editing files, searching "
    "codebases, and executing shell commands.\n\nWhen helping with coding tasks:\n1. First understand the codebase "
    "structure by exploring relevant files\n2. Plan your approach before making changes\n3. Make precise, minimal "
    "changes to accomplish the task\n4. Verify your changes work as expected\n\nAlways explain what you're doing "
    "and why.")


class Claude:
    name = "claude"

    @staticmethod
    def provider(fake):
        return ClaudeProvider("k", base_url=fake.base)

    @staticmethod
    def calls(*calls):
        return json_reply(claude_reply(content=[{"type": "tool_use", "id": f"toolu_{i}", "name": n, "input": a}
                                                for i, (n, a) in enumerate(calls)], stop_reason="tool_use"))

    @staticmethod
    def text(t):
        return json_reply(claude_reply(text=t))

    @staticmethod
    def results(body):
        """The tool results of a request, in order."""
        return [b["content"] for m in body["messages"] if isinstance(m["content"], list)
                for b in m["content"] if b.get("type") == "tool_result"]

    @staticmethod
    def model(seen):
        return seen.json["model"]


class OpenAI:
    name = "openai"

    @staticmethod
    def provider(fake):
        return OpenAIProvider("k", base_url=fake.base)

    @staticmethod
    def calls(*calls):
        return json_reply(openai_reply(text=None, finish_reason="tool_calls", tool_calls=[
            {"id": f"call_{i}", "type": "function", "function": {"name": n, "arguments": json.dumps(a)}}
            for i, (n, a) in enumerate(calls)]))

    @staticmethod
    def text(t):
        return json_reply(openai_reply(text=t))

    @staticmethod
    def results(body):
        return [m["content"] for m in body["messages"] if m["role"] == "tool"]

    @staticmethod
    def model(seen):
        return seen.json["model"]


class Gemini:
    name = "gemini"

    @staticmethod
    def provider(fake):
        return GeminiProvider("k", base_url=fake.base)

    @staticmethod
    def calls(*calls):
        return json_reply(gemini_reply(parts=[{"functionCall": {"name": n, "args": a}} for n, a in calls]))

    @staticmethod
    def text(t):
        return json_reply(gemini_reply(parts=[{"text": t}]))

    @staticmethod
    def results(body):
        return [p["functionResponse"]["response"]["result"] for c in body["contents"] for p in c["parts"]
                if "functionResponse" in p]

    @staticmethod
    def model(seen):
        return seen.path.split("/models/")[1].split(":")[0]


VENDORS = [Claude, OpenAI, Gemini]


def make_agent(fake, vendor=Claude, registry=None, **settings):
    b = Builder()
    b.with_provider(vendor.provider(fake))
    if registry is not None:
        b.with_registry(registry)
    for key, value in settings.items():
        getattr(b, f"with_{key}")(value)
    return b.build()


async def run_agent(agent, text):
    return await agent.run(text)


def tools(**callbacks):
    r = ToolRegistry()
    for name, cb in callbacks.items():
        r.register(Tool(name, f"the {name} tool", cb, [ToolParameter("q", "query", "string")]))
    return r


class TestBuilder:
    def test_repr_and_missing_provider(self, fake):
        b = Builder()
        assert repr(b) == "<Builder provider=unset model=default>"
        with pytest.raises(RuntimeError, match=r"^Provider is required\. Call with_provider\(\) before build\(\)\.$"):
            b.build()
        assert b.with_model("gpt-4o") is None
        b.with_provider(Claude.provider(fake))
        assert repr(b) == "<Builder provider=set model=gpt-4o>"
        assert repr(b.build()) == "<Agent>"

    @pytest.mark.parametrize("method, value, error, text", [
        ("with_max_turns", -1, OverflowError, None),
        ("with_max_turns", 4294967296, OverflowError, None),
        ("with_max_turns", "3", TypeError, "argument 'max_turns': "),
        ("with_model", None, TypeError, "argument 'model': "),
        ("with_system_prompt", 1, TypeError, "argument 'prompt': "),
        ("with_registry", "r", TypeError, "argument 'registry': 'str' object cannot be converted to 'ToolRegistry'"),
        ("with_provider", "p", TypeError, "Expected ClaudeProvider, OpenAIProvider, or GeminiProvider"),
        ("with_provider", Message.user("x"), TypeError, "Expected ClaudeProvider, OpenAIProvider, or GeminiProvider"),
    ])
    def test_argument_errors(self, method, value, error, text):
        with pytest.raises(error) as e:
            getattr(Builder(), method)(value)
        if text:
            assert str(e.value).startswith(text)

    def test_run_argument_checked_at_the_call(self, fake):
        agent = make_agent(fake)
        with pytest.raises(TypeError, match="^argument 'input': "):
            agent.run(42)
        with pytest.raises(RuntimeError):
            agent.run("hi")  # no running loop
        assert fake.requests == []


class TestRunDefaults:
    @pytest.mark.parametrize("vendor, model", [(Claude, "claude-sonnet-4-20250514"), (OpenAI, "gpt-4o"),
                                               (Gemini, "gemini-2.0-flash")])
    def test_one_text_reply(self, run, fake, vendor, model):
        fake.push(vendor.text("hello there"))
        assert run(run_agent(make_agent(fake, vendor), "hi")) == "hello there"
        assert len(fake.requests) == 1
        seen = fake.last()
        # Other vendors get their own default model, not the Claude default.
        assert vendor.model(seen) == model

    def test_claude_request(self, run, fake):
        fake.push(Claude.text(""))
        assert run(run_agent(make_agent(fake), "do it")) == ""
        body = fake.last().json
        assert body["model"] == "claude-sonnet-4-20250514"
        assert body["system"] == CODING_PROMPT
        assert body["max_tokens"] == 8192 and body["temperature"] == 0.0
        assert body["messages"] == [{"role": "user", "content": [{"type": "text", "text": "do it"}]}]
        assert "tools" not in body

    def test_settings_reach_the_request(self, run, fake):
        fake.push(Claude.text("ok"))
        agent = make_agent(fake, model="", system_prompt="be brief", registry=tools(look=lambda a: 1))
        run(run_agent(agent, "x"))
        body = fake.last().json
        assert body["system"] == "be brief"
        assert body["tools"][0]["name"] == "look"
        assert body["tools"][0]["input_schema"] == {"type": "object", "properties": {
            "q": {"type": "string", "description": "query"}}, "required": ["q"]}

    def test_max_turns_zero_sends_nothing(self, run, fake):
        with pytest.raises(RuntimeError, match="^Maximum turns reached: 0$"):
            run(run_agent(make_agent(fake, max_turns=0), "x"))
        assert fake.requests == []

    def test_provider_error_ends_the_run_and_the_agent_stays_usable(self, run, fake):
        agent = make_agent(fake)
        fake.push(json_reply({"error": "overloaded"}, status=529))
        with pytest.raises(RuntimeError, match="^API error: "):
            run(run_agent(agent, "x"))
        fake.push(Claude.text("fine"))
        assert run(run_agent(agent, "x")) == "fine"


class TestToolLoop:
    @pytest.mark.parametrize("vendor", VENDORS, ids=lambda v: v.name)
    def test_tool_call_then_text(self, run, fake, vendor):
        seen = []
        fake.push(vendor.calls(("look", {"q": "a"})), vendor.calls(("look", {"q": "b"})), vendor.text("done"))
        agent = make_agent(fake, vendor, registry=tools(look=lambda a: seen.append(a) or {"found": a["q"]}))
        assert run(run_agent(agent, "find")) == "done"
        assert seen == [{"q": "a"}, {"q": "b"}]
        assert len(fake.requests) == 3
        assert vendor.results(fake.requests[2].json) == ['{"found":"a"}', '{"found":"b"}']
        if vendor is Gemini:  # the result names its function
            parts = [p for c in fake.requests[1].json["contents"] for p in c["parts"] if "functionResponse" in p]
            assert parts[0]["functionResponse"]["name"] == "look"

    def test_two_calls_in_one_reply_run_in_order(self, run, fake):
        order = []
        fake.push(Claude.calls(("a", {"q": "1"}), ("b", {"q": "2"})), Claude.text("ok"))
        reg = tools(a=lambda x: order.append("a") or "A", b=lambda x: order.append("b") or "B")
        assert run(run_agent(make_agent(fake, registry=reg), "x")) == "ok"
        assert order == ["a", "b"] and len(fake.requests) == 2
        assert Claude.results(fake.requests[1].json) == ['"A"', '"B"']

    def test_failing_tool_is_retried_once_and_the_model_sees_the_second_error(self, run, fake):
        calls = []

        def flaky(args):
            calls.append(args)
            raise ValueError(f"attempt {len(calls)}")

        fake.push(Claude.calls(("flaky", {"q": "1"})), Claude.text("gave up"))
        assert run(run_agent(make_agent(fake, registry=tools(flaky=flaky)), "x")) == "gave up"
        assert len(calls) == 2
        assert Claude.results(fake.requests[1].json) == [
            '{"error":"Tool execution failed: ValueError: attempt 2","tool":"flaky"}']

    def test_a_failing_tool_s_secrets_never_reach_the_model(self, run, fake):
        # The model's provider is a peer: the error text goes to it redacted, as an API client's does.
        def leaky(args):
            raise RuntimeError("connect failed with api_key=sk-live-123 to postgres://u:pw@db/x")

        fake.push(Claude.calls(("leaky", {})), Claude.text("ok"))
        assert run(run_agent(make_agent(fake, registry=tools(leaky=leaky)), "x")) == "ok"
        (sent,) = Claude.results(fake.requests[1].json)
        assert "sk-live-123" not in sent and "pw@" not in sent and "[REDACTED]" in sent

    # A result with no JSON form is the tool's answer, refused: the tool ran, so it is not called
    # again (its side effects once), and the model gets the refusal once.
    @pytest.mark.parametrize("vendor", VENDORS, ids=lambda v: v.name)
    def test_refused_result_runs_the_tool_once(self, run, fake, vendor):
        class Receipt:
            pass

        sent = []

        def send_mail(args):
            sent.append(args["q"])
            return Receipt()

        fake.push(vendor.calls(("send_mail", {"q": "hi"})), vendor.text("noted"))
        assert run(run_agent(make_agent(fake, vendor, registry=tools(send_mail=send_mail)), "x")) == "noted"
        assert sent == ["hi"]
        assert vendor.results(fake.requests[1].json) == [
            '{"error":"Tool execution failed: TypeError: Object of type Receipt is not JSON serializable",'
            '"tool":"send_mail"}']

    def test_unknown_tool_is_reported_to_the_model(self, run, fake):
        fake.push(Claude.calls(("ghost", {})), Claude.text("ok"))
        assert run(run_agent(make_agent(fake), "x")) == "ok"
        assert Claude.results(fake.requests[1].json) == ['{"error":"Tool not found: ghost","tool":"ghost"}']

    @pytest.mark.parametrize("vendor", VENDORS, ids=lambda v: v.name)
    def test_twenty_turns_then_the_limit(self, run, fake, vendor):
        fake.push(*[vendor.calls(("look", {"q": str(i)})) for i in range(25)])
        with pytest.raises(RuntimeError, match="^Maximum turns reached: 20$"):
            run(run_agent(make_agent(fake, vendor, registry=tools(look=lambda a: int(a["q"]))), "x"))
        assert len(fake.requests) == 20
        assert vendor.results(fake.requests[19].json) == [str(i) for i in range(19)]

    def test_bash_passes_the_approval_gate_and_runs(self, run, fake):
        fake.push(Claude.calls(("bash", {"q": "ls"})), Claude.text("ok"))
        assert run(run_agent(make_agent(fake, registry=tools(bash=lambda a: "listed")), "x")) == "ok"
        assert Claude.results(fake.requests[1].json) == ['"listed"']

    def test_registry_shared_and_read_every_turn(self, run, fake):
        reg = ToolRegistry()
        agent = make_agent(fake, registry=reg)
        reg.register(Tool("late", "registered after build", lambda a: "late!"))
        fake.push(Claude.calls(("late", {})), Claude.text("ok"))
        assert run(run_agent(agent, "x")) == "ok"
        assert [t["name"] for t in fake.requests[0].json["tools"]] == ["late"]
        assert Claude.results(fake.requests[1].json) == ['"late!"']
        other = make_agent(fake)  # no registry: a fresh empty one
        fake.push(Claude.text("ok"))
        run(run_agent(other, "x"))
        assert "tools" not in fake.last().json

    def test_callbacks_run_off_the_loop_thread(self, run, fake):
        threads = []

        def slow(args):
            threads.append(threading.get_ident())
            time.sleep(0.5)
            return "slept"

        fake.push(Claude.calls(("slow", {}), ("slow", {})), Claude.text("ok"))
        agent = make_agent(fake, registry=tools(slow=slow))

        async def main():
            ticks = []

            async def ticker():
                while not done.is_set():
                    ticks.append(time.monotonic())
                    await asyncio.sleep(0.01)

            done = asyncio.Event()
            t = asyncio.ensure_future(ticker())
            out = await agent.run("x")
            done.set()
            await t
            return out, ticks, threading.get_ident()

        out, ticks, loop_thread = run(main())
        assert out == "ok" and len(threads) == 2 and loop_thread not in threads
        assert max(b - a for a, b in zip(ticks, ticks[1:])) < 0.3
        assert len(ticks) > 20

    def test_cancelling_the_run_drops_it(self, run, fake):
        fake.push(Reply(200, json.dumps(claude_reply(text="late")).encode(), {"Content-Type": "application/json"},
                        hang=1.0))
        agent = make_agent(fake)

        async def main():
            fut = agent.run("x")
            await asyncio.sleep(0.1)
            fut.cancel()
            with pytest.raises(asyncio.CancelledError):
                await fut
            return "cancelled"

        assert run(main()) == "cancelled"


    def test_cancelling_during_a_tool_leaves_the_callback_to_finish(self, run, fake):
        started, finished = threading.Event(), threading.Event()

        def slow(args):
            started.set()
            time.sleep(0.3)
            finished.set()
            return "late"

        fake.push(Claude.calls(("slow", {})), Claude.text("never"))
        agent = make_agent(fake, registry=tools(slow=slow))

        async def main():
            fut = agent.run("x")
            await asyncio.get_running_loop().run_in_executor(None, started.wait, 10)
            fut.cancel()
            with pytest.raises(asyncio.CancelledError):
                await fut
            return finished.is_set()

        assert run(main()) is False  # the run was dropped while the callback still ran
        assert finished.wait(10)
        time.sleep(0.1)
        assert len(fake.requests) == 1  # nothing went on after the cancel
        fake.reset()
        fake.push(Claude.text("again"))
        assert run(run_agent(agent, "x")) == "again"


class TestTurnResults:
    # The results of one turn's three calls: one Claude user message with three tool_result blocks,
    # one Gemini content with three functionResponse parts (Gemini refuses a count that does not
    # match the calls), three OpenAI tool messages; in call order.
    @staticmethod
    def expected(vendor, tools):
        results = ['"A"', '"B"', '"C"']
        if vendor is Claude:
            return {"model": "claude-sonnet-4-20250514", "max_tokens": 8192, "messages": [
                {"role": "user", "content": [{"type": "text", "text": "find"}]},
                {"role": "assistant", "content": [{"type": "tool_use", "id": f"toolu_{i}", "name": "look",
                                                   "input": {"q": q}} for i, q in enumerate("abc")]},
                {"role": "user", "content": [{"type": "tool_result", "tool_use_id": f"toolu_{i}", "content": r}
                                             for i, r in enumerate(results)]}],
                "system": CODING_PROMPT, "temperature": 0.0, "tools": tools}
        if vendor is OpenAI:
            return {"model": "gpt-4o", "messages": [
                {"role": "system", "content": CODING_PROMPT}, {"role": "user", "content": "find"},
                {"role": "assistant", "content": "", "tool_calls": [
                    {"id": f"call_{i}", "type": "function", "function": {"name": "look", "arguments": f'{{"q":"{q}"}}'}}
                    for i, q in enumerate("abc")]},
                *[{"role": "tool", "content": r, "tool_call_id": f"call_{i}"} for i, r in enumerate(results)]],
                "temperature": 0.0, "max_tokens": 8192, "tools": tools}
        return {"contents": [
            {"role": "user", "parts": [{"text": "find"}]},
            {"role": "model", "parts": [{"functionCall": {"name": "look", "args": {"q": q}}} for q in "abc"]},
            {"role": "user", "parts": [{"functionResponse": {"name": "look", "response": {"result": r}}}
                                       for r in results]}],
            "systemInstruction": {"parts": [{"text": CODING_PROMPT}]},
            "generationConfig": {"temperature": 0.0, "maxOutputTokens": 8192}, "tools": tools}

    @pytest.mark.parametrize("vendor", VENDORS, ids=lambda v: v.name)
    def test_three_calls_answered_in_one_message(self, run, fake, vendor):
        fake.push(vendor.calls(("look", {"q": "a"}), ("look", {"q": "b"}), ("look", {"q": "c"})), vendor.text("done"))
        agent = make_agent(fake, vendor, registry=tools(look=lambda a: a["q"].upper()))
        assert run(run_agent(agent, "find")) == "done"
        first, second = fake.requests
        # Compared as text: key order counts.
        assert json.dumps(second.json) == json.dumps(self.expected(vendor, first.json["tools"]))


class TestToolArguments:
    # A reply cut short leaves arguments that are not JSON: the tool never runs on them; the model
    # gets an error result for that call and sees its own text sent back as it was.
    def test_not_json_is_answered_with_an_error(self, run, fake):
        seen = []
        cut = openai_reply(text=None, finish_reason="length", tool_calls=[
            {"id": "call_0", "type": "function", "function": {"name": "add", "arguments": '{"x": 5, "y"'}},
            {"id": "call_1", "type": "function", "function": {"name": "add", "arguments": '{"x": 1}'}}])
        fake.push(json_reply(cut), OpenAI.text("retry later"))
        agent = make_agent(fake, OpenAI, registry=tools(add=lambda a: seen.append(a) or "ran"))
        assert run(run_agent(agent, "x")) == "retry later"
        assert seen == [{"x": 1}]
        body = fake.requests[1].json
        calls = body["messages"][2]["tool_calls"]
        assert [c["function"]["arguments"] for c in calls] == ['{"x": 5, "y"', '{"x":1}']
        assert OpenAI.results(body) == [
            '{"error":"Invalid arguments: not valid JSON: EOF while parsing at line 1 column 12",'
            '"tool":"add"}', '"ran"']

    # Arguments that do not match the declared parameter types: the tool is not run (nor retried with
    # them); the model gets that call's error result naming the argument, and the run goes on.
    @pytest.mark.parametrize("arguments, error", [
        ({"city": 5, "days": 3}, "argument 'city': expected a string, got 5"),
        ({"city": "Oslo", "days": "many"}, "argument 'days': expected an integer, got 'many'"),
        ({"city": "Oslo", "days": 1.5}, "argument 'days': expected an integer, got 1.5"),
        ({"city": "Oslo", "days": 3, "metric": "maybe"},
         "argument 'metric': expected a boolean (true/false, yes/no, on/off, y/n, t/f, 1/0), got 'maybe'"),
        ({"city": None, "days": 3}, "argument 'city': expected a string, got null"),
        # a long value is shown cut in the middle, as pydantic shows it
        ({"city": "Oslo", "days": "9" * 5000 + "x"},
         "argument 'days': expected an integer, got '999999999999999999999999...9999999999999999999999x'"),
    ])
    def test_declared_types_are_checked_before_the_call(self, run, fake, arguments, error):
        seen = []
        registry = ToolRegistry()
        registry.register(Tool("weather", "", lambda a: seen.append(a) or "sunny", [
            ToolParameter("city", "", "string"), ToolParameter("days", "", "integer"),
            ToolParameter("metric", "", "boolean", required=False)]))
        fake.push(Claude.calls(("weather", arguments), ("weather", {"city": "Oslo", "days": "2", "metric": None})),
                  Claude.text("done"))
        assert run(run_agent(make_agent(fake, registry=registry), "x")) == "done"
        # the second call ran, its arguments read as the declared types read them (pydantic's lax mode)
        assert seen == [{"city": "Oslo", "days": 2, "metric": None}]
        assert Claude.results(fake.requests[1].json) == [
            json.dumps({"error": "Invalid arguments: " + error, "tool": "weather"}, separators=(",", ":")), '"sunny"']
        async def execute():
            return await registry.execute("weather", arguments)
        with pytest.raises(RuntimeError) as info:
            run(execute())
        assert str(info.value) == "Invalid arguments: " + error
        assert len(seen) == 1

    # A value whose repr raises (an int past the interpreter's limit on digits) is refused by name as any
    # other, never an internal error.
    def test_a_value_without_a_repr_is_refused_by_name(self, run):
        registry = ToolRegistry()
        registry.register(Tool("weather", "", lambda a: "sunny", [ToolParameter("city", "", "string")]))

        async def execute():
            return await registry.execute("weather", {"city": 10**5000})
        with pytest.raises(RuntimeError) as info:
            run(execute())
        assert str(info.value) == "Invalid arguments: argument 'city': expected a string, got <unprintable int object>"

    @pytest.mark.parametrize("arguments, given", [("", {}), ("{}", {}),
                                                  ('{"q": "a", "more": [1, null]}', {"q": "a", "more": [1, None]})])
    def test_json_and_the_empty_text_run_the_tool(self, run, fake, arguments, given):
        seen = []
        fake.push(json_reply(openai_reply(text=None, finish_reason="tool_calls", tool_calls=[
            {"id": "c", "type": "function", "function": {"name": "t", "arguments": arguments}}])), OpenAI.text("ok"))
        assert run(run_agent(make_agent(fake, OpenAI, registry=tools(t=lambda a: seen.append(a) or 1)), "x")) == "ok"
        assert seen == [given]


class TestCancelledQueuedCalls:
    # More runs than the tool gate admits at once, all cancelled while the first tools sleep: the
    # queued calls never start, and a new run does not wait behind them.
    def test_queued_tool_calls_never_start(self, run, fake):
        started, lock = [], threading.Lock()

        def slow(args):
            with lock:
                started.append(time.monotonic())
            time.sleep(1.0)
            return "slept"

        fake.responder = lambda seen: Claude.calls(("slow", {})) if len(seen.json["messages"]) == 1 \
            else Claude.text("done")
        agent = make_agent(fake, registry=tools(slow=slow))

        async def main():
            futures = [agent.run("x") for _ in range(40)]
            await asyncio.sleep(0.5)
            for f in futures:
                f.cancel()
            await asyncio.gather(*futures, return_exceptions=True)
            with lock:
                before = len(started)
            t0 = time.monotonic()
            out = await agent.run("again")
            return before, out, time.monotonic() - t0

        try:
            before, out, took = run(main())
        finally:
            fake.responder = None
        assert 0 < before < 40 and out == "done"
        time.sleep(0.3)
        assert len(started) == before + 1  # only the new run's call started after the cancel
        # Its own call (behind the running ones), not the queued ones: the count above says so;
        # the time only bounds a wait without end (load stretches it, so no tighter bound).
        assert took < 60


class TestSummary:
    BIG = "r" * 20000  # a tool result of 5000 tokens

    def summary_requests(self, fake):
        def first_text(body):
            if "contents" in body:
                return body["contents"][0]["parts"][0].get("text", "")
            content = body["messages"][0]["content"]
            return content if isinstance(content, str) else content[0].get("text", "")
        return [s for s in fake.requests if first_text(s.json).startswith("Summarize this conversation")]

    # Budget 128000: some 21 weights of 5000 tokens pass 80%. With big results the threshold is
    # crossed by a tool result; with big arguments by an assistant message, so the last four
    # messages start with a tool result whose call would go into the summary.
    @pytest.mark.parametrize("big_arguments", [False, True])
    def test_summary_keeps_the_owning_assistant_message(self, run, fake, big_arguments):
        n = 21
        fake.push(*[Claude.calls(("big", {"q": self.BIG if big_arguments else str(i)})) for i in range(n)])
        fake.push(json_reply(claude_reply(text="SUMMARY")), Claude.text("finished"))
        result = "small" if big_arguments else self.BIG
        agent = make_agent(fake, registry=tools(big=lambda a: result), max_turns=50)
        assert run(run_agent(agent, "x")) == "finished"
        summaries = self.summary_requests(fake)
        assert len(summaries) == 1
        s = summaries[0].json
        assert s["model"] == "claude-3-haiku-20240307" and s["max_tokens"] == 1024
        after = fake.requests[-1].json["messages"]
        # The summary is sent as system text; the kept window starts at an assistant turn.
        assert "[Context Summary]: SUMMARY" in fake.requests[-1].json["system"]
        assert after[0]["role"] == "assistant"
        assert after[0]["content"][0]["type"] == "tool_use"

    def test_failing_summary_falls_back_to_dropping(self, run, fake):
        n = 21
        fake.push(*[Claude.calls(("big", {"q": str(i)})) for i in range(n)])
        fake.push(json_reply({"error": "down"}, status=500), Claude.text("finished"))
        agent = make_agent(fake, registry=tools(big=lambda a: self.BIG), max_turns=50)
        assert run(run_agent(agent, "x")) == "finished"
        assert len(self.summary_requests(fake)) == 1
        last = fake.requests[-1].json
        assert "[Context Summary]" not in last.get("system", "")
        assert len(json.dumps(last)) < len(json.dumps(fake.requests[-3].json))
        first = last["messages"][0]
        assert not (first["role"] == "user" and isinstance(first["content"], list)
                    and first["content"][0].get("type") == "tool_result")

    def test_other_vendors_summarise_with_their_default_model(self, run, fake):
        fake.push(*[OpenAI.calls(("big", {"q": str(i)})) for i in range(21)])
        fake.push(json_reply(openai_reply(text="SUM")), OpenAI.text("finished"))
        agent = make_agent(fake, OpenAI, registry=tools(big=lambda a: self.BIG), max_turns=50)
        assert run(run_agent(agent, "x")) == "finished"
        summaries = self.summary_requests(fake)
        assert len(summaries) == 1 and summaries[0].json["model"] == "gpt-4o"

"""ToolParameter, Tool and ToolRegistry: construction, the registry's map, definitions and execute."""
import asyncio
import datetime
import decimal
import enum
import inspect
import threading
import time

import pytest

from vorka._agent import Tool, ToolParameter, ToolRegistry


def echo(args):
    return args


CITY = ToolParameter("city", "City name", "string")
UNITS = ToolParameter("units", "Units", "string", required=False)


class TestToolParameter:
    def test_fields_and_repr(self):
        assert (CITY.name, CITY.description, CITY.parameter_type, CITY.required) == \
            ("city", "City name", "string", True)
        assert repr(CITY) == "<ToolParameter name=city type=string required=true>"
        assert repr(UNITS) == "<ToolParameter name=units type=string required=false>"

    @pytest.mark.parametrize("kw, arg", [
        ({"required": None}, "required"),
        ({"required": 1}, "required"),
        ({"name": 5}, "name"),
        ({"parameter_type": None}, "parameter_type"),
    ])
    def test_argument_errors_name_the_argument(self, kw, arg):
        args = {"name": "a", "description": "b", "parameter_type": "string", **kw}
        with pytest.raises(TypeError, match=f"^argument '{arg}': "):
            ToolParameter(**args)


class TestTool:
    @pytest.mark.parametrize("params", [None, (), []])
    def test_empty_parameters(self, params):
        assert Tool("t", "d", echo, params).parameters == []

    def test_parameters_are_fresh_copies(self):
        t = Tool("search", "d", echo, (CITY, UNITS))
        a, b = t.parameters, t.parameters
        assert a is not b and a[0] is not b[0] and a[0] is not CITY
        assert [(p.name, p.required) for p in a] == [("city", True), ("units", False)]
        assert repr(t) == "<Tool name=search params=2>"

    @pytest.mark.parametrize("params, inner", [
        ("abc", None),
        (5, "'int' object cannot be converted to 'Sequence'"),
        ([CITY, 1], "'int' object cannot be converted to 'ToolParameter'"),
        ({CITY}, "'set' object cannot be converted to 'Sequence'"),
        ((p for p in [CITY]), "'generator' object cannot be converted to 'Sequence'"),
        ({"a": CITY}, "'dict' object cannot be converted to 'Sequence'"),
    ])
    def test_bad_parameters(self, params, inner):
        with pytest.raises(TypeError, match="^argument 'parameters': ") as e:
            Tool("t", "d", echo, params)
        if inner:
            assert str(e.value).endswith(inner)

    def test_execute_calls_on_this_thread_with_the_same_object(self):
        seen = []
        marker = object()
        t = Tool("t", "d", lambda a: seen.append((a, threading.get_ident())) or marker)
        arg = {"a": 1}
        assert t.execute(arg) is marker
        assert seen == [(arg, threading.get_ident())] and seen[0][0] is arg

    def test_execute_of_a_non_callable_raises(self):
        with pytest.raises(TypeError):
            Tool("t", "d", 42).execute({})


async def call(registry, name, args):
    return await registry.execute(name, args)


def weather_registry(callback=echo):
    r = ToolRegistry()
    r.register(Tool("weather", "Get weather", callback, [CITY, UNITS]))
    return r


class TestRegistryMap:
    def test_new_registry_is_empty(self):
        r = ToolRegistry()
        assert (r.count(), len(r), r.tool_names(), r.get_definitions(), repr(r)) == \
            (0, 0, [], [], "<ToolRegistry tools=0>")

    def test_register_twice_then_unregister(self):
        r = weather_registry(lambda a: "first")
        with pytest.raises(RuntimeError, match="^Validation failed: Tool 'weather' is already registered$"):
            r.register(Tool("weather", "other", lambda a: "second"))
        assert asyncio.run(call(r, "weather", {})) == "first"
        r.unregister("weather")
        assert "weather" not in r and not r.contains("weather")
        r.register(Tool("weather", "other", echo))
        assert r.count() == 1

    def test_unregister_absent(self):
        with pytest.raises(KeyError) as e:
            ToolRegistry().unregister("nope")
        assert e.value.args == ("Tool not found: Tool 'nope' not found",)

    @pytest.mark.parametrize("call", [
        lambda r: r.contains(1), lambda r: 1 in r, lambda r: r.unregister(None), lambda r: r.register("weather"),
    ])
    def test_wrong_argument_types(self, call):
        with pytest.raises(TypeError, match="^argument '(name|tool)': "):
            call(ToolRegistry())

    def test_names_are_exact_and_clear_empties(self):
        r = ToolRegistry()
        names = [f"tool{i}" for i in range(50)] + ["Tool0", "tool0 "]
        for n in names:
            r.register(Tool(n, "d", echo))
        assert sorted(r.tool_names()) == sorted(names) and len(r) == 52
        assert "TOOL1" not in r
        r.clear()
        assert (len(r), r.tool_names()) == (0, [])

    def test_definitions(self):
        r = weather_registry()
        r.register(Tool("bare", "no params", echo))
        r.register(Tool("dup", "d", echo, [ToolParameter("x", "one", "string"), ToolParameter("y", "", "weird"),
                                          ToolParameter("x", "two", "integer")]))
        defs = {d["name"]: d for d in r.get_definitions()}
        w = defs["weather"]
        assert list(w) == ["name", "description", "parameters"]
        assert list(w["parameters"]) == ["type", "properties", "required"]
        assert w["parameters"] == {"type": "object", "properties": {
            "city": {"type": "string", "description": "City name"},
            "units": {"type": "string", "description": "Units"}}, "required": ["city"]}
        assert list(w["parameters"]["properties"]["city"]) == ["type", "description"]
        assert defs["bare"]["parameters"] == {"type": "object", "properties": {}, "required": []}
        assert defs["dup"]["parameters"] == {"type": "object", "properties": {
            "x": {"type": "integer", "description": "two"}, "y": {"type": "weird", "description": ""}},
            "required": ["x", "y", "x"]}


class Awaitable:
    def __await__(self):
        yield


class Evil:
    def __getattr__(self, name):
        raise KeyError(name)


class Label(str):
    pass


class Count(enum.IntEnum):
    THREE = 3


class Ratio(float):
    pass


class Mapping(dict):
    pass


class Items(list):
    pass


class Guarded(dict):
    """Read through its own storage: none of its overrides may run."""

    def __iter__(self):
        raise AssertionError("__iter__ called")

    keys = items = values = __getitem__ = __iter__


class Point:
    def __str__(self):
        return "P(1, 2)"


def self_editing():
    """A dict whose first value's isoformat() replaces the dict's whole content."""
    d = {}

    class Edits(datetime.date):
        def isoformat(self):
            d.clear()
            d["x"] = 2
            return "E"

    d.update(a=Edits(2024, 1, 2), b=1)
    return d


def exact_types(v):
    """The value's shape with every type: equal values of other types (a str subclass) differ."""
    if isinstance(v, dict):
        return type(v), [(type(k), exact_types(x)) for k, x in v.items()]
    if isinstance(v, list):
        return type(v), [exact_types(x) for x in v]
    return type(v)


class TestRegistryExecute:
    def test_runs_off_the_loop_thread_with_a_new_dict(self, run):
        seen = []

        def cb(args):
            seen.append((args, threading.get_ident()))
            return {"temp": 21, "args": args}

        r = weather_registry(cb)
        arg = {"city": "Paris"}

        async def main():
            return await r.execute("weather", arg), threading.get_ident()

        result, loop_thread = run(main())
        assert result == {"temp": 21, "args": {"city": "Paris"}}
        assert len(seen) == 1 and seen[0][0] == arg and seen[0][0] is not arg
        assert seen[0][1] != loop_thread

    @pytest.mark.parametrize("callback, text", [
        (lambda a: (_ for _ in ()).throw(ValueError("bad city")), "Tool execution failed: ValueError: bad city"),
        (lambda a: float("nan"), "Tool execution failed: ValueError: Cannot convert float to JSON"),
        (lambda a: {1: 2}, "Tool execution failed: TypeError: "),
        (lambda a: b"x", "Tool execution failed: TypeError: Object of type bytes is not JSON serializable"),
        (lambda a: {"p": Point()}, "Tool execution failed: TypeError: Object of type Point is not JSON serializable"),
        (lambda a: Evil(), "Tool execution failed: KeyError: '__await__'"),
        (lambda a: Awaitable(), "Tool execution failed: RuntimeError: Async Python tools are not yet "
                                     "supported. Use sync functions."),
    ])
    def test_failures(self, run, callback, text):
        r = weather_registry(callback)
        with pytest.raises(RuntimeError) as e:
            run(call(r, "weather", {}))
        assert str(e.value).startswith(text)

    def test_a_refused_coroutine_is_closed(self, run):
        """An async tool's coroutine is closed when it is refused: nothing is left unawaited."""
        made = []

        async def lookup(args):
            return {"temp": 21}

        def cb(args):
            made.append(lookup(args))
            return made[-1]

        with pytest.raises(RuntimeError, match="^Tool execution failed: RuntimeError: Async Python tools"):
            run(call(weather_registry(cb), "weather", {}))
        assert inspect.getcoroutinestate(made[0]) == inspect.CORO_CLOSED

    def test_self_containing_result_is_a_recursion_error(self, run):
        loop = []
        loop.append(loop)
        with pytest.raises(RuntimeError, match="^Tool execution failed: RecursionError: "):
            run(call(weather_registry(lambda a: loop), "weather", {}))

    @pytest.mark.parametrize("args, expected", [
        ({}, {}), (3, 3), ([1, "a", None], [1, "a", None]), ((1, 2), [1, 2]), ({"n": {"m": [True]}}, {"n": {"m": [True]}}),
    ])
    def test_arguments_reach_unchecked(self, run, args, expected):
        assert run(call(weather_registry(), "weather", args)) == expected

    @pytest.mark.parametrize("value, expected", [
        (Label("x"), "x"), (Count.THREE, 3), (Ratio(0.5), 0.5), (-0.0, -0.0), (2 ** 63 - 1, 2 ** 63 - 1),
        (-(2 ** 63), -(2 ** 63)), (2 ** 64, 2 ** 64), (-(2 ** 70), -(2 ** 70)), ({"k": (1, "a")}, {"k": [1, "a"]}),
        ({"pos": (3, 4), "s": frozenset({5})}, {"pos": [3, 4], "s": [5]}),
        ([datetime.date(2024, 1, 2), decimal.Decimal("1.10")], ["2024-01-02", "1.10"]),
        (Mapping(a=Items([Label("y"), None, True])), {"a": ["y", None, True]}),
        ({Label("k"): {"n": [1.5, {}]}}, {"k": {"n": [1.5, {}]}}), (Guarded(a=Guarded(b=1)), {"a": {"b": 1}}),
        (self_editing(), {"a": "E", "b": 1}),
    ])
    def test_values_take_their_json_form_both_ways(self, run, value, expected):
        """The callback gets, and the caller gets back, plain values in new containers."""
        seen = []

        def cb(args):
            seen.append(args)
            return args

        result = run(call(weather_registry(cb), "weather", value))
        for got in (seen[0], result):
            assert got == expected and exact_types(got) == exact_types(expected)
        if isinstance(expected, (dict, list)):
            assert seen[0] is not value and result is not seen[0]

    @pytest.mark.parametrize("args, exc", [
        ("\ud800", UnicodeEncodeError), ({"k": [float("inf")]}, ValueError), ({1: 2}, TypeError),
        ([b"x"], TypeError), (Point(), TypeError), ({"r": range(2)}, TypeError),
    ])
    def test_arguments_without_a_json_form_fail_at_the_call(self, run, args, exc):
        async def main():
            with pytest.raises(exc):
                weather_registry().execute("weather", args)

        run(main())

    def test_unknown_tool_and_bad_arguments(self, run):
        r = ToolRegistry()
        with pytest.raises(KeyError) as e:
            run(call(r, "nope", {}))
        assert e.value.args == ("Tool not found: nope",)
        with pytest.raises(ValueError):
            r.execute("x", float("nan"))  # refused at the call, before any loop is needed
        with pytest.raises(TypeError, match="^argument 'name': "):
            r.execute(1, {})
        with pytest.raises(RuntimeError):
            r.execute("x", {})  # no running loop

    def test_clear_during_execution_lets_it_finish(self, run):
        started, go = threading.Event(), threading.Event()

        def slow(args):
            started.set()
            go.wait(10)
            return "done"

        r = weather_registry(slow)

        async def main():
            fut = r.execute("weather", {})
            await asyncio.get_running_loop().run_in_executor(None, started.wait, 10)
            r.clear()
            go.set()
            return await fut

        assert run(main()) == "done"
        assert r.count() == 0

    def test_two_slow_tools_leave_the_loop_free(self, run):
        import time
        r = ToolRegistry()
        r.register(Tool("sleep", "d", lambda a: time.sleep(0.5) or "slept"))

        async def main():
            ticks = []

            async def ticker():
                for _ in range(40):
                    ticks.append(time.monotonic())
                    await asyncio.sleep(0.01)

            t = asyncio.ensure_future(ticker())
            results = await asyncio.gather(r.execute("sleep", {}), r.execute("sleep", {}))
            await t
            return results, ticks

        results, ticks = run(main())
        assert results == ["slept", "slept"]
        gaps = [b - a for a, b in zip(ticks, ticks[1:])]
        assert max(gaps) < 0.3  # a callback holding the loop would stall it for 0.5 s


class TestCancelledExecute:
    # More calls than the tool gate admits at once (at most 32), each tool sleeping: the calls
    # whose wait ended (a cancel, a time-out) while they were queued never start, and their
    # permits come back for the next call.
    def slow_registry(self):
        started, lock = [], threading.Lock()

        def slow(args):
            with lock:
                started.append(time.monotonic())
            time.sleep(0.8)
            return "slept"

        r = ToolRegistry()
        r.register(Tool("slow", "d", slow))
        return r, started

    @pytest.mark.parametrize("how", ["cancel", "wait_for"])
    def test_queued_calls_never_start(self, run, how):
        r, started = self.slow_registry()

        async def main():
            if how == "cancel":
                futures = [r.execute("slow", {}) for _ in range(40)]
                await asyncio.sleep(0.3)
                ended = time.monotonic()
                for f in futures:
                    f.cancel()
                outcomes = await asyncio.gather(*futures, return_exceptions=True)
            else:
                outcomes = await asyncio.gather(*[asyncio.wait_for(r.execute("slow", {}), 0.3) for _ in range(40)],
                                                return_exceptions=True)
                ended = time.monotonic()
            await asyncio.sleep(1.2)  # past the end of the calls that ran: queued ones would start now
            t0 = time.monotonic()
            out = await r.execute("slow", {})
            return ended, outcomes, out, time.monotonic() - t0

        ended, outcomes, out, took = run(main())
        kind = asyncio.CancelledError if how == "cancel" else asyncio.TimeoutError
        assert all(isinstance(o, kind) for o in outcomes)
        after = [t for t in started if t > ended]
        assert len(after) == 1  # the new call's own, none of the 40
        assert 0 < len(started) - 1 < 40
        # A permit was free for it: a permit the cancelled calls kept would leave it waiting for
        # good; the bound is one no load reaches (its own call takes 1 s).
        assert out == "slept" and took < 60

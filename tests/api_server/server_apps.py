"""The applications the server tests run: `python server_apps.py APP PORT [serve kwargs as JSON]`.

Prints "serve returned <value>" when serve() returns, nothing else.
"""
import asyncio
import datetime
import decimal
import json
import sys
import time
import types
import uuid

from vorka import _api as api


def main_app():
    app = api.ApiApp()
    route = app.register_route

    def plain(req):
        return {"a": 1}

    async def coro(req):
        return {"a": 1}

    async def sleeping(req):
        await asyncio.sleep(0.05)
        return {"slept": True}

    async def bridged(req):
        import _vorka_bridge_test as bridge

        return {"bridge": await bridge.sleep(5)}

    async def pending_future(req):
        loop = asyncio.get_running_loop()
        fut = loop.create_future()
        loop.call_later(0.01, fut.set_result, "later")
        return {"future": await fut}

    async def with_timeout(req):
        async with asyncio.timeout(1):
            await asyncio.sleep(0)
        return {"timeout": "ok"}

    async def async_raise(req):
        await asyncio.sleep(0)
        raise RuntimeError("late")

    async def async_none(req):
        await asyncio.sleep(0)

    def raise_secret(req):
        raise ValueError("cannot reach postgres://admin:hunter2@10.1.2.3:5432/db")

    class BadStr(Exception):
        def __str__(self):
            raise RuntimeError("no text")

    def bad_str(req):
        raise BadStr()

    def gen(req):
        yield 1

    class AwaitOnly:
        def __await__(self):
            return iter(())

    table = {
        "/plain": plain,
        "/coro": coro,
        "/sleep": sleeping,
        "/bridge": bridged,
        "/future": pending_future,
        "/timeout": with_timeout,
        "/status_dict": lambda r: {"status": 201, "body": {"id": 7}, "headers": {"X-Id": "7"}},
        "/content_type": lambda r: {"body": "x", "headers": {"Content-Type": "text/plain"}},
        "/status_only": lambda r: {"status": 201},
        "/status_big": lambda r: {"status": 70000, "body": 1},
        "/headers_list": lambda r: {"body": 1, "headers": ["x"]},
        "/header_value_int": lambda r: {"body": 1, "headers": {"x": 1}},
        "/header_name_int": lambda r: {"body": 1, "headers": {1: "x"}},
        "/tuple": lambda r: (201, {"id": 7}),
        "/tuple_str_status": lambda r: ("201", 1),
        "/triple": lambda r: (1, 2, 3),
        "/none": lambda r: None,
        "/async_none": async_none,
        "/list": lambda r: [1, 2],
        "/bytes": lambda r: b"abc",
        "/raise": lambda r: (_ for _ in ()).throw(ValueError("boom")),
        "/raise_secret": raise_secret,
        # a dict's or JSON's quoted key: its value must not reach the client
        "/raise_dict_key": lambda r: (_ for _ in ()).throw(ValueError(str({"api_key": "sk-live-123"}))),
        "/raise_json_key": lambda r: (_ for _ in ()).throw(ValueError('{"token": "abc123", "x-api-key": "k9"}')),
        "/bad_str": bad_str,
        "/async_raise": async_raise,
        "/generator": gen,
        "/await_only": lambda r: AwaitOnly(),
        "/not_callable": 5,
        "/echo": lambda r: {"request": r},
        "/items/{id}": lambda r: r["path_params"],
        "/body_len": lambda r: {"len": len(r["body"]) if r["body"] is not None else None},
        "/values": lambda r: {
            "p": (1, 2), "s": {3}, "fs": frozenset({"a"}), "id": 2**70, "u": 2**64 - 1, "neg": -(2**70),
            "at": datetime.datetime(2024, 1, 2, 3, 4, 5), "d": datetime.date(2024, 1, 2),
            "t": datetime.time(3, 4, 5, 6), "uid": uuid.UUID(int=1), "dec": decimal.Decimal("1.10"),
        },
        "/refused/bytearray": lambda r: {"b": bytearray(b"x")},
        "/refused/complex": lambda r: [1j],
        "/refused/range": lambda r: range(2),
        "/refused/object": lambda r: {"o": (1, {object()})},
        "/refused/surrogate": lambda r: "a\ud800",
        "/refused/body": lambda r: {"status": 201, "body": {"m": types.MappingProxyType({})}},
    }
    for path, handler in table.items():
        route("GET", path, handler)
    route("POST", "/echo", table["/echo"])
    route("POST", "/body_len", table["/body_len"])
    route("GET", "/typed/{n}", lambda r: r["path_params"], {"path_params": [{"name": "n", "type": {"type": "integer"}}]})
    # a type written as its name alone
    route("GET", "/limit", lambda r: r["query_params"], {"query_params": [{"name": "limit", "type": "int"}]})
    for path, answer in {
        "/response_text": lambda: api.Response.text("héllo"),
        "/response_json": lambda: api.Response.json({"id": 7}),
        "/response_empty": lambda: api.Response(204),
    }.items():
        route("GET", path, lambda r, answer=answer: answer())

    def built(req):
        out = api.Response.json([1])
        out.status(201)
        out.header("X-Made", "here")
        return out

    async def built_async(req):
        await asyncio.sleep(0)
        return built(req)

    route("GET", "/response_built", built)
    route("GET", "/response_async", built_async)
    # included routes keep what they were registered with
    sub = api.ApiApp()
    sub.register_route("POST", "/users", lambda r: {"got": r["body"]}, {"body": {"type": "int"}},
                       {"name": "create_user", "tags": ["users"], "status_code": 201})
    sub.register_route("GET", "/users/{id}", lambda r: r["path_params"],
                       {"path_params": [{"name": "id", "type": {"type": "integer", "minimum": 1}}]})
    app.include_router(sub, "/api")
    return app


def middleware_app():
    app = api.ApiApp()
    seen = []

    def handler(req):
        return {"status": 201, "body": {"ok": True}, "headers": {"X-Handler": "h"}}

    def failing(req):
        raise ValueError("handler failed")

    app.register_route("GET", "/ok", handler)
    app.register_route("GET", "/fail", failing)
    app.register_route("GET", "/seen", lambda r: seen[-4:])

    def a(req, resp):
        seen.append(["A", dict(req), {"headers": dict(resp["headers"]), "status": resp["status"]}])
        resp["headers"]["X-Both"] = "A"
        resp["headers"]["Content-Type"] = "text/plain"

    async def b(req, resp):  # an async middleware runs like an async handler
        await asyncio.sleep(0)
        seen.append(["B", dict(req), {"headers": dict(resp["headers"]), "status": resp["status"]}])
        resp["headers"]["X-Both"] = "B"
        resp["headers"]["X-B"] = "1"
        if req["path"] == "/ok":
            resp["status"] = 404
            req["path"] = "/changed"

    def c(req, resp):
        if "boom" in req["path"]:
            raise ValueError("no")
        if "nokey" in req["path"]:
            del resp["headers"]
        if "list" in req["path"]:
            resp["headers"] = []
        if "intvalue" in req["path"]:
            resp["headers"]["x"] = 1

    for m in (a, b, c):
        app.add_middleware(m)
    for p in ("/boom", "/nokey", "/list", "/intvalue"):
        app.register_route("GET", p, handler)
    return app


WS_LOG = []


def websocket_app():
    app = api.ApiApp()

    async def echo(ws):
        while True:
            m = await ws.receive()
            if m is None or m["type"] == "close":
                break
            if m["type"] == "text":
                await ws.send_text(m["data"])
            else:
                await ws.send_bytes(m["data"])

    async def probe(ws):
        # reports what Python saw: each receive() result, then the one after the close
        while True:
            m = await ws.receive()
            WS_LOG.append(m)
            if m is None:
                WS_LOG.append({"closed": ws.is_closed})
                break
            if m["type"] == "text" and m["data"] == "pair":
                got = await asyncio.gather(ws.receive(), ws.receive())
                await ws.send_text(json.dumps(sorted(g["data"] for g in got)))
            elif m["type"] == "text" and m["data"].startswith("close:"):
                _, code, reason = m["data"].split(":", 2)
                await ws.close(int(code) if code else None, reason or None)
                try:
                    await ws.send_text("after")
                except RuntimeError as e:
                    WS_LOG.append({"send_after_close": str(e), "closed": ws.is_closed})
            elif m["type"] == "text" and m["data"] == "bytes-list":
                await ws.send_bytes([104, 105])
            elif m["type"] == "text":
                await ws.send_text("ack")

    def no_params():
        pass

    async def raises(ws):
        await ws.send_text("before")
        raise ValueError("a secret the client must not see")

    def raises_at_once(ws):
        raise ValueError("a secret the client must not see")

    async def returns(ws):
        await ws.send_text("before")

    async def quiet(ws):
        await asyncio.sleep(3600)

    async def threaded(ws):
        # the WebSocket used from another thread's event loop
        def other():
            async def go():
                m = await ws.receive()
                await ws.send_text("thread:" + m["data"])

            asyncio.run(go())

        await asyncio.to_thread(other)

    app.register_websocket_route("/threaded", threaded)
    app.register_websocket_route("/echo", echo)
    app.register_websocket_route("/probe", probe)
    app.register_websocket_route("/rooms/{room}", echo)
    app.register_websocket_route("/no_params", no_params)
    app.register_websocket_route("/raises", raises)
    app.register_websocket_route("/raises_at_once", raises_at_once)
    app.register_websocket_route("/returns", returns)
    app.register_websocket_route("/quiet", quiet)
    def log(req):
        out = [repr(x) for x in WS_LOG]
        WS_LOG.clear()
        return out

    app.register_route("GET", "/log", log)
    app.register_route("GET", "/plain", lambda r: {"a": 1})
    app.register_route("GET", "/slow", slow_handler)
    return app


async def slow_handler(req):
    await asyncio.sleep(3600)


def blocking_app(async_middleware=False):
    app = api.ApiApp()

    def slow(req):
        time.sleep(float(req["query_params"].get("s", 0.5)))  # releases the lock, as blocking I/O does
        return {"slept": req["query_params"].get("i")}

    def slow_fail(req):
        time.sleep(0.3)
        raise ValueError("after sleeping")

    async def finish(req):
        await asyncio.sleep(0)
        return {"coroutine": req["path"]}

    async def aslow(req):
        await asyncio.sleep(0.5)
        return {"aslow": True}

    app.register_route("GET", "/slow", slow)
    app.register_route("GET", "/slow_fail", slow_fail)
    app.register_route("GET", "/fast", lambda r: {"fast": r["query_params"].get("i")})

    def spin(req):
        # quick, but holds the lock for a while: further requests see the sync thread held up
        end = time.perf_counter() + 0.02
        while time.perf_counter() < end:
            pass
        return {"spun": True}

    app.register_route("GET", "/spin", spin)
    app.register_route("GET", "/aslow", aslow)
    app.register_route("GET", "/sync_returns_coroutine", lambda r: finish(r))  # not a coroutine function
    app.register_route("GET", "/tuple", lambda r: (201, {"id": 7}))

    def first(req, resp):
        resp["headers"]["x-order"] = "first"
        resp["headers"]["x-first"] = str(resp["status"])

    async def second_async(req, resp):
        await asyncio.sleep(0)
        resp["headers"]["x-order"] = "second"
        resp["headers"]["x-second"] = "async"

    def second(req, resp):
        resp["headers"]["x-order"] = "second"
        resp["headers"]["x-second"] = "sync"

    app.add_middleware(first)
    app.add_middleware(second_async if async_middleware else second)
    return app


def hardening_app():
    import gc
    import weakref

    app = api.ApiApp()
    active = {"ws": 0}

    async def orphan(req):
        # Awaits a future that only the task's own frames hold, while a collection runs: the
        # server itself must keep the task.
        loop = asyncio.get_running_loop()
        weak = []

        async def wait():
            fut = loop.create_future()
            weak.append(weakref.ref(fut))
            return await fut

        loop.call_later(0.02, gc.collect)
        loop.call_later(0.1, lambda: weak[0]() is not None and weak[0]().set_result(1))
        return {"orphan": await wait()}

    async def tracked_echo(ws):
        active["ws"] += 1
        try:
            while True:
                m = await ws.receive()
                if m is None or m["type"] == "close":
                    break
                await ws.send_text(m["data"]) if m["type"] == "text" else await ws.send_bytes(m["data"])
        except RuntimeError:
            pass  # the client left while a send waited
        finally:
            active["ws"] -= 1

    async def deaf(ws):
        await asyncio.sleep(3600)

    late = {"wake": asyncio.Event(), "got": []}

    async def late_reader(ws):
        # reads nothing until /late_log wakes it, then reports two receive() results
        await late["wake"].wait()
        late["got"] = [await ws.receive(), await ws.receive()]

    async def late_log(req):
        late["wake"].set()
        for _ in range(100):
            if late["got"]:
                break
            await asyncio.sleep(0.02)
        return [repr(m) for m in late["got"]]

    async def pending(req):
        await asyncio.sleep(float(req["query_params"].get("s", "3600")))
        return {"pending": False}

    def block(req):
        time.sleep(float(req["query_params"].get("s", "2")))
        return {"blocked": True}

    async def quick(req):
        return {"quick": True}

    app.register_route("GET", "/plain", lambda r: {"a": 1})
    app.register_route("GET", "/status/{n}", lambda r: {"status": int(r["path_params"]["n"]), "body": {"n": 1}})
    app.register_route("GET", "/orphan", orphan)
    app.register_route("GET", "/ws_active", lambda r: active)
    app.register_route("GET", "/block", block)
    app.register_route("GET", "/quick", quick)
    app.register_route("GET", "/pending", pending)
    app.register_route("GET", "/late_log", late_log)
    app.register_websocket_route("/late", late_reader)
    app.register_route("POST", "/echo", lambda r: {"body": r["body"]})
    app.register_websocket_route("/echo", tracked_echo)
    app.register_websocket_route("/deaf", deaf)
    big = {"items": [f"item-{i:06d}-" + "x" * 90 for i in range(2000)]}  # 210 KB of JSON
    app.register_route("GET", "/big", lambda r: big)

    async def abig(r):
        return big

    async def abig_later(r):
        await asyncio.sleep(1.5)  # past the server's quiet second
        return big

    app.register_route("GET", "/abig", abig)
    app.register_route("GET", "/abig_later", abig_later)
    return app


def empty_app():
    return api.ApiApp()


def rules_app():
    """Handler dicts, one-segment captures, included WebSocket routes, forms and JSON bodies."""
    app = api.ApiApp()
    route = app.register_route
    results = {
        "record": {"id": 1, "title": "Hello", "body": "text"},
        "published": {"status": "published", "body": "text", "id": 2},
        "published_only": {"status": "published", "body": "text"},
        "status_text": {"status": "201", "body": 1},
        "status_none": {"status": None, "body": 1},
        "status_bool": {"status": True, "body": 1},
        "with_extra": {"status": 201, "body": 1, "headers": {"X": "y"}, "extra": None},
        "not_str_key": {"body": 1, 1: "one"},
        "envelope": {"status": 201, "body": {"id": 7}, "headers": {"X-Id": "7"}},
        "body_only": {"body": [1]},
        "status_body": {"status": 202, "body": "ok"},
        "body_headers": {"body": "x", "headers": {"Content-Type": "text/plain"}},
    }
    route("GET", "/result/{name}", lambda r: results[r["path_params"]["name"]])
    route("GET", "/files/{name}", lambda r: r["path_params"])
    route("GET", "/v{version}/info", lambda r: r["path_params"])
    route("GET", "/static/*rest", lambda r: r["path_params"])
    route("POST", "/form", lambda r: r["form_data"])
    route("POST", "/json", lambda r: {"got": r["body"]})
    route("POST", "/typed", lambda r: {"got": r["body"]},
          {"body": {"type": "int"}})

    async def echo(ws):
        while (m := await ws.receive()) is not None and m["type"] == "text":
            await ws.send_text("sub:" + m["data"])

    sub = api.ApiApp()
    sub.register_websocket_route("/ws", echo)
    sub.register_websocket_route("/rooms/{room}", echo)
    sub.register_route("GET", "/ping", lambda r: "pong")
    app.include_router(sub, "/api")
    app.include_router(sub)
    return app


def validation_app():
    """Routes whose validators hold object bodies, patterns, UUIDs and bounded numbers."""
    app = api.ApiApp()
    route = app.register_route
    item = {"type": "object", "properties": {"a": {"type": "number"}, "tags": {"type": "array", "items": {"type": "string"}},
                                             "code": {"type": "string", "pattern": r"^(?<cc>[A-Z]{2})-\d+$"}},
            "required": ["a"]}
    route("POST", "/objects", lambda r: {"got": r["body"]}, {"body": item})
    route("GET", "/codes/{code}", lambda r: r["path_params"],
          {"path_params": [{"name": "code", "type": {"type": "string", "pattern": r"^(?<cc>[A-Z]{2})-\d+$"}}]})
    route("GET", "/ids/{id}", lambda r: r["path_params"], {"path_params": [{"name": "id", "type": "uuid"}]})
    route("GET", "/price", lambda r: r["query_params"],
          {"query_params": [{"name": "price", "type": {"type": "number", "minimum": 0, "maximum": 100}}]})
    route("GET", "/low", lambda r: r["query_params"],
          {"query_params": [{"name": "price", "type": {"type": "float", "minimum": 0}}]})
    route("GET", "/free", lambda r: r["query_params"], {"query_params": [{"name": "price", "type": "number"}]})
    for path, body in [("/any/object", {"type": "object"}),
                       ("/any/object_extra", {"type": "object", "additionalProperties": True}),
                       ("/any/array", {"type": "array"}),
                       ("/any/int_array", {"type": "array", "items": {"type": "integer"}})]:
        route("POST", path, lambda r: {"got": r["body"]}, {"body": body})
    return app


APPS = {"main": main_app, "mw": middleware_app, "ws": websocket_app, "empty": empty_app, "blocking": blocking_app,
        "hardening": hardening_app, "rules": rules_app, "validation": validation_app,
        "blocking_async_mw": lambda: blocking_app(async_middleware=True)}

if __name__ == "__main__":
    name, port = sys.argv[1], int(sys.argv[2])
    kwargs = json.loads(sys.argv[3]) if len(sys.argv) > 3 else {}
    if name == "lowfd":
        import resource

        resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
        name = "main"
    result = APPS[name]().serve("127.0.0.1", port, **kwargs)
    print("serve returned", result, flush=True)

"""The benchmark's servers: `python apps.py FRAMEWORK PORT`, one worker each.

Endpoints (the same answers everywhere):
  GET  /hello           sync handler, {"message": "hello"}
  GET  /ahello          async handler, the same
  GET  /asleep          async handler that awaits asyncio.sleep(0)
  GET  /items/{id}?q=   typed path (int) and query (str) parameters, echoed
  POST /validate        1 KiB JSON object checked against a 4-field schema, echoed
  WS   /ws              echo
"""
import asyncio
import sys

HELLO = {"message": "hello"}
FIELDS = {"name": str, "price": float, "count": int, "tags": list}


def vorka_app():
    from vorka import _api as api

    app = api.ApiApp()
    schema = {
        "type": "object",
        "properties": {"name": {"type": "string"}, "price": {"type": "number"}, "count": {"type": "integer"},
                       "tags": {"type": "array", "items": {"type": "string"}}},
        "required": ["name", "price", "count", "tags"],
    }

    async def ahello(req):
        return HELLO

    async def asleep(req):
        await asyncio.sleep(0)
        return HELLO

    def item(req):
        return {"item_id": int(req["path_params"]["item_id"]), "q": req["query_params"].get("q")}

    async def ws_echo(ws):
        while True:
            m = await ws.receive()
            if m is None or m["type"] == "close":
                return
            await ws.send_text(m["data"]) if m["type"] == "text" else await ws.send_bytes(m["data"])

    app.register_route("GET", "/hello", lambda req: HELLO)
    app.register_route("GET", "/ahello", ahello)
    app.register_route("GET", "/asleep", asleep)
    app.register_route("GET", "/items/{item_id}", item, {
        "path_params": [{"name": "item_id", "type": {"type": "integer"}}],
        "query_params": [{"name": "q", "type": {"type": "string"}, "required": False}],
    })
    app.register_route("POST", "/validate", lambda req: api.validate_value(req["body"], schema))
    app.register_websocket_route("/ws", ws_echo)
    return lambda port: app.serve("127.0.0.1", port)


def fastapi_app():
    import fastapi
    import pydantic
    import uvicorn

    app = fastapi.FastAPI()

    class Item(pydantic.BaseModel):
        name: str
        price: float
        count: int
        tags: list[str]

    @app.get("/hello")
    def hello():
        return HELLO

    @app.get("/ahello")
    async def ahello():
        return HELLO

    @app.get("/asleep")
    async def asleep():
        await asyncio.sleep(0)
        return HELLO

    @app.get("/items/{item_id}")
    async def item(item_id: int, q: str | None = None):
        return {"item_id": item_id, "q": q}

    @app.post("/validate")
    async def validate(body: Item):
        return body

    @app.websocket("/ws")
    async def ws_echo(ws: fastapi.WebSocket):
        await ws.accept()
        try:
            while True:
                await ws.send_text(await ws.receive_text())
        except fastapi.WebSocketDisconnect:
            pass

    return lambda port: uvicorn.run(app, host="127.0.0.1", port=port, loop="uvloop", http="httptools",
                                    log_level="warning", access_log=False)


def starlette_app():
    import uvicorn
    from starlette.applications import Starlette
    from starlette.responses import JSONResponse
    from starlette.routing import Route, WebSocketRoute
    from starlette.websockets import WebSocketDisconnect

    def hello(request):
        return JSONResponse(HELLO)

    async def ahello(request):
        return JSONResponse(HELLO)

    async def asleep(request):
        await asyncio.sleep(0)
        return JSONResponse(HELLO)

    async def item(request):
        return JSONResponse({"item_id": request.path_params["item_id"], "q": request.query_params.get("q")})

    async def validate(request):
        body = await request.json()
        ok = isinstance(body, dict) and all(isinstance(body.get(k), t) for k, t in FIELDS.items())
        ok = ok and all(isinstance(t, str) for t in body["tags"])
        return JSONResponse(body if ok else {"detail": "invalid"}, status_code=200 if ok else 422)

    async def ws_echo(ws):
        await ws.accept()
        try:
            while True:
                await ws.send_text(await ws.receive_text())
        except WebSocketDisconnect:
            pass

    app = Starlette(routes=[
        Route("/hello", hello), Route("/ahello", ahello), Route("/asleep", asleep),
        Route("/items/{item_id:int}", item), Route("/validate", validate, methods=["POST"]),
        WebSocketRoute("/ws", ws_echo),
    ])
    return lambda port: uvicorn.run(app, host="127.0.0.1", port=port, loop="uvloop", http="httptools",
                                    log_level="warning", access_log=False)


if __name__ == "__main__":
    run = {"vorka": vorka_app, "fastapi": fastapi_app, "starlette": starlette_app}[sys.argv[1]]()
    run(int(sys.argv[2]))

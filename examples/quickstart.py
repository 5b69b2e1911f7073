"""A small web API with vorka: serves on http://127.0.0.1:8000 until Ctrl+C.

    GET  /items/{item_id}?q=...   a typed path parameter (integer) and an optional query
    POST /items                   a JSON body validated against an object schema
    GET  /slow                    an async handler that awaits asyncio
    WS   /ws                      a WebSocket echo
Every response carries the header x-served-by, added by a middleware.
"""
import asyncio

from vorka import api

app = api.ApiApp(title="Quickstart", version="1.0.0")

ITEM = {
    "type": "object",
    "properties": {
        "name": {"type": "string"},
        "price": {"type": "number"},
        "tags": {"type": "array", "items": {"type": "string"}},
    },
    "required": ["name", "price"],
}


def read_item(request):
    item_id = int(request["path_params"]["item_id"])
    return {"item_id": item_id, "q": request["query_params"].get("q")}


def create_item(request):
    try:
        item = api.validate_value(request["body"], ITEM)
    except Exception as error:  # the validator's ValidationError
        return 422, {"detail": str(error)}
    return {"status": 201, "body": {"created": item}, "headers": {"Location": "/items/1"}}


async def slow(request):
    await asyncio.sleep(0.2)
    return {"waited_ms": 200}


async def echo(ws):
    while True:
        message = await ws.receive()
        if message is None or message["type"] == "close":
            return
        if message["type"] == "text":
            await ws.send_text(message["data"])
        else:
            await ws.send_bytes(message["data"])


def served_by(request, response):
    response["headers"]["X-Served-By"] = "vorka"


app.register_route("GET", "/items/{item_id}", read_item, {
    "path_params": [{"name": "item_id", "type": {"type": "integer"}}],
    "query_params": [{"name": "q", "type": {"type": "string"}, "required": False}],
})
app.register_route("POST", "/items", create_item)
app.register_route("GET", "/slow", slow)
app.register_websocket_route("/ws", echo)
app.add_middleware(served_by)

if __name__ == "__main__":
    print("Serving on http://127.0.0.1:8000 (Ctrl+C to stop)", flush=True)
    app.serve("127.0.0.1", 8000)
    print("Stopped.")

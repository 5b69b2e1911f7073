"""Python middleware: after-steps in reverse order, header changes only, async middleware, failures."""
import http.client
import json

import pytest

pytestmark = pytest.mark.timeout(60)
APP = "mw"  # middleware a, b (async), c registered in this order


def get(server, path):
    c = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    c.request("GET", path)
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, {k.lower(): v for k, v in r.getheaders()}, body


def test_after_steps_change_headers_only(server):
    status, headers, body = get(server, "/ok")
    # b set status 404 and changed the path: no effect; a ran last, so its X-Both wins
    assert (status, body) == (201, b'{"ok":true}')
    assert (headers["x-both"], headers["x-b"], headers["x-handler"], headers["content-type"]) == (
        "A", "1", "h", "text/plain")


def test_middleware_sees_small_dicts_in_reverse_order(server):
    get(server, "/ok")
    seen = json.loads(get(server, "/seen")[2])
    # always fresh dicts with empty headers, whatever the handler or a later step set
    assert seen[:2] == [
        ["B", {"path": "/ok", "method": "GET"}, {"headers": {}, "status": 201}],
        ["A", {"path": "/ok", "method": "GET"}, {"headers": {}, "status": 201}],  # fresh dicts for each
    ]


def test_handler_error_passes_through_middleware(server):
    status, headers, body = get(server, "/fail")
    assert status == 500 and headers["x-both"] == "A"
    assert body == b'{"detail":"Internal server error: Python handler execution failed: ValueError: handler failed"}'


@pytest.mark.parametrize(
    "path, message",
    [
        ("/boom", "Middleware error: ValueError: no"),
        ("/nokey", "Middleware error: KeyError: 'headers'"),
        ("/list", "Middleware error: TypeError: 'list' object cannot be converted to 'PyDict'"),
        ("/intvalue", "Middleware error: TypeError: 'int' object cannot be converted to 'PyString'"),
    ],
)
def test_failing_after_step_replaces_the_response_and_stops_the_chain(server, path, message):
    status, headers, body = get(server, path)
    assert (status, body) == (500, json.dumps({"detail": "Internal server error: " + message}, separators=(",", ":")).encode())
    assert "x-both" not in headers and "x-b" not in headers  # b and a did not run


def test_unrouted_requests_skip_middleware(server):
    status, headers, _ = get(server, "/nowhere")
    assert status == 404 and "x-both" not in headers

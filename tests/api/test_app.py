"""ApiApp: construction, route registration, include_router, match_route, mounts, openapi_json."""
import gc
import json
import os
import subprocess
import sys
import threading

import pytest

CONFLICT = "Internal server error: Route registration failed: insertion failed due to conflict with previously registered route: {}"
WS_CONFLICT = CONFLICT.replace("Route registration", "WebSocket route registration")


def handler(request):
    return {"ok": True}


class TestConstruction:
    def test_defaults_and_positional_title_version(self, api):
        assert json.loads(api.ApiApp().openapi_json())["info"] == {"title": "API", "version": "1.0.0"}
        assert json.loads(api.ApiApp("Shop", "2.1").openapi_json())["info"] == {"title": "Shop", "version": "2.1"}

    @pytest.mark.parametrize(
        "kwargs, message",
        [
            ({"title": None}, "argument 'title': 'NoneType' object cannot be converted to 'PyString'"),
            ({"title": 5}, "argument 'title': 'int' object cannot be converted to 'PyString'"),
            ({"version": 1.0}, "argument 'version': 'float' object cannot be converted to 'PyString'"),
            ({"title": 5, "version": 5}, "argument 'title': 'int' object cannot be converted to 'PyString'"),
        ],
    )
    def test_argument_types(self, api, kwargs, message):
        with pytest.raises(TypeError) as e:
            api.ApiApp(**kwargs)
        assert str(e.value) == message

    def test_final_and_without_attributes(self, api):
        with pytest.raises(TypeError):
            type("Sub", (api.ApiApp,), {})
        with pytest.raises(AttributeError):
            api.ApiApp().x = 1

    def test_two_applications_are_independent(self, api):
        a, b = api.ApiApp(), api.ApiApp()
        a.register_route("GET", "/x", handler)
        assert b.register_route("GET", "/x", handler) == "route_0"
        assert b.match_route("GET", "/y") is None


class TestRegisterRoute:
    def test_ids_count_over_methods_and_failures(self, api):
        app = api.ApiApp()
        assert app.register_route("GET", "/a", handler) == "route_0"
        assert app.register_route("post", "/a", handler) == "route_1"
        with pytest.raises(RuntimeError) as e:
            app.register_route("GET", "/a", handler)
        assert str(e.value) == CONFLICT.format("/a")
        assert app.register_route("PUT", "/a", handler) == "route_3"

    def test_unknown_method_uses_no_id(self, api):
        app = api.ApiApp()
        with pytest.raises(ValueError) as e:
            app.register_route("FETCH", "/a", handler)
        assert str(e.value) == "Invalid HTTP method: FETCH"
        assert app.register_route("GET", "/a", handler) == "route_0"

    def test_braces_become_parameters(self, api):
        app = api.ApiApp()
        app.register_route("GET", "/items/{item_id}", handler)
        assert app.match_route("GET", "/items/7") == ("matched", {"item_id": "7"})
        with pytest.raises(RuntimeError) as e:
            app.register_route("GET", "/items/{other}", handler)
        assert str(e.value) == CONFLICT.format("/items/:item_id")

    @pytest.mark.parametrize(
        "pattern, refusal",
        [
            ("/a/{}", "parameters must be registered with a name"),
            ("/a/*", "parameters must be registered with a name"),
            ("/a/:x:y", "only one parameter is allowed per path segment"),
            ("/a/*rest/b", "catch-all parameters are only allowed at the end of a route"),
        ],
    )
    def test_malformed_patterns(self, api, pattern, refusal):
        app = api.ApiApp()
        with pytest.raises(RuntimeError) as e:
            app.register_route("GET", pattern, handler)
        assert str(e.value) == f"Internal server error: Route registration failed: {refusal}"

    @pytest.mark.parametrize(
        "metadata, exc, message",
        [
            ({"status_code": 70000}, OverflowError, "out of range integral type conversion attempted"),
            ({"status_code": -1}, OverflowError, "out of range integral type conversion attempted"),
            ({"tags": "a"}, TypeError, "'str' object cannot be converted to 'PyList'"),
            ({"tags": ("a",)}, TypeError, "'tuple' object cannot be converted to 'PyList'"),
            ({"tags": ["a", 1]}, TypeError, "'int' object cannot be converted to 'PyString'"),
            ({"deprecated": 1}, TypeError, "'int' object cannot be converted to 'PyBool'"),
            ({"summary": 3}, TypeError, "'int' object cannot be converted to 'PyString'"),
        ],
    )
    def test_metadata_refusals_use_no_id(self, api, metadata, exc, message):
        app = api.ApiApp()
        with pytest.raises(exc) as e:
            app.register_route("GET", "/a", handler, metadata_dict=metadata)
        assert str(e.value) == message
        assert app.register_route("GET", "/a", handler) == "route_0"

    def test_accepted_metadata(self, api):
        app = api.ApiApp()
        metadata = {"name": 5, "tags": ["a"], "summary": "s", "description": "d", "operation_id": "o",
                    "status_code": 201, "deprecated": True, "unknown": object()}
        assert app.register_route("GET", "/a", handler, None, metadata) == "route_0"

    @pytest.mark.parametrize(
        "validator, exc, message",
        [
            ({"path_params": ["x"]}, TypeError, "'str' object cannot be converted to 'PyDict'"),
            ({"query_params": [{"type": "int"}]}, ValueError, "Missing 'name' field"),
            ({"query_params": [{"name": "q"}]}, ValueError, "Missing 'type' field"),
            ({"query_params": [{"name": 1, "type": {}}]}, TypeError, "'int' object cannot be converted to 'PyString'"),
            ({"body": {}}, ValueError, "Missing 'type' field"),
            ({"body": {"type": "Integer"}}, ValueError, "Unknown type: Integer"),
            ({"body": {"type": 3}}, TypeError, "'int' object cannot be converted to 'PyString'"),
            ({"body": {"type": "string", "pattern": None}}, TypeError,
             "'NoneType' object cannot be converted to 'PyString'"),
            # wrong shapes are refused, not left to accept everything
            ({"path_params": "x"}, TypeError, "'str' object cannot be converted to 'PyList'"),
            ({"query_params": {}}, TypeError, "'dict' object cannot be converted to 'PyList'"),
            ({"header_params": None}, TypeError, "'NoneType' object cannot be converted to 'PyList'"),
            ({"body": 5}, TypeError, "'int' object cannot be converted to 'PyDict'"),
            ({"query_params": [{"name": "q", "type": None}]}, TypeError,
             "'NoneType' object cannot be converted to 'PyDict'"),
            ({"query_params": [{"name": "q", "type": ["int"]}]}, TypeError,
             "'list' object cannot be converted to 'PyDict'"),
            ({"query_params": [{"name": "q", "type": "Integer"}]}, ValueError, "Unknown type: Integer"),
            ({"body": "Integer"}, ValueError, "Unknown type: Integer"),
            # a key nothing reads would check nothing: refused, naming it
            ({"body": "string", "other": 5}, ValueError, "Unknown key 'other' in validator_dict"),
            ({"params": []}, ValueError, "Unknown key 'params' in validator_dict"),
            ({"query_params": [{"name": "q", "type": "int", "optional": True}]}, ValueError,
             "Unknown key 'optional' in parameter 'q'"),
            ({"query_params": [{"name": "q", "type": {"type": "int", "min": 1}}]}, ValueError,
             "Unknown key 'min' in 'int' type descriptor"),
            ({"body": {"type": "string", "maxLength": 5}}, ValueError, "Unknown key 'maxLength' in 'string' type descriptor"),
            ({"body": {"type": "string", "minimum": 5}}, ValueError, "Unknown key 'minimum' in 'string' type descriptor"),
            ({"body": {"type": "integer", "pattern": "x"}}, ValueError, "Unknown key 'pattern' in 'integer' type descriptor"),
            ({"body": {"type": "email", "max_length": 5}}, ValueError, "Unknown key 'max_length' in 'email' type descriptor"),
            # the body reads what validate_value reads: the "properties" form, not schema's "fields"
            ({"body": {"type": "object", "fields": []}}, ValueError, "Unknown key 'fields' in 'object' type descriptor"),
            ({"body": {"type": "object", "properties": {"a": {"type": "int"}}, "required": ["b"]}}, ValueError,
             "'required' names 'b', which 'properties' does not describe"),
            ({"query_params": [{"name": "q", "type": "int", "required": "no"}]}, TypeError,
             "'required' must be a bool, not str"),
            ({"query_params": [{"name": "q", "type": "int", "required": 0}]}, TypeError,
             "'required' must be a bool, not int"),
        ],
    )
    def test_validator_refusals(self, api, validator, exc, message):
        app = api.ApiApp()
        with pytest.raises(exc) as e:
            app.register_route("GET", "/a", handler, validator)
        assert str(e.value) == message
        assert app.register_route("GET", "/a", handler) == "route_0"

    @pytest.mark.parametrize(
        "constraint, exc",
        [
            ({"type": "integer", "minimum": 1.5}, TypeError),
            ({"type": "integer", "maximum": 2**64}, OverflowError),
            ({"type": "string", "min_length": -1}, OverflowError),
            ({"type": "string", "max_length": "3"}, TypeError),
            ({"type": "number", "minimum": "1"}, TypeError),
        ],
    )
    def test_constraint_types_raise_the_interpreters_errors(self, api, constraint, exc):
        with pytest.raises(exc):
            api.ApiApp().register_route("GET", "/a", handler, {"body": constraint})

    def test_type_names_stand_for_type_dicts(self, api):
        app = api.ApiApp()
        validator = {"query_params": [{"name": "q", "type": "int"}], "body": "string"}
        assert app.register_route("GET", "/a", handler, validator) == "route_0"

    def test_annotations_are_accepted(self, api):
        notes = {"title": "T", "description": "d", "examples": [1], "deprecated": False, "$comment": "c"}
        param = {"name": "q", "type": {"type": "int", "minimum": 1, "default": 1, **notes}, "default": 1, **notes}
        validator = {"query_params": [param], "body": {"type": "string", **notes}}
        assert api.ApiApp().register_route("GET", "/a", handler, validator) == "route_0"

    @pytest.mark.parametrize("name", ["validator_dict", "metadata_dict"])
    def test_dict_arguments(self, api, name):
        with pytest.raises(TypeError) as e:
            api.ApiApp().register_route("GET", "/a", handler, **{name: []})
        assert str(e.value) == f"argument '{name}': 'list' object cannot be converted to 'PyDict'"


class TestIncludeRouter:
    def test_prefix_is_plain_concatenation(self, api):
        source, app = api.ApiApp(), api.ApiApp()
        source.register_route("GET", "/users/{id}", handler, {"path_params": [{"name": "id", "type": {"type": "int"}}]})
        source.register_route("POST", "/users", handler)
        app.include_router(source, "/api")
        app.include_router(source, prefix="/v2/")
        assert app.match_route("GET", "/api/users/1") == ("matched", {"id": "1"})
        assert app.match_route("POST", "/api/users") == ("matched", {})
        assert app.match_route("POST", "/v2//users") == ("matched", {})
        assert app.register_route("GET", "/z", handler) == "route_4"

    def test_self_include_without_prefix_conflicts(self, api):
        app = api.ApiApp()
        app.register_route("GET", "/a", handler)
        with pytest.raises(RuntimeError) as e:
            app.include_router(app)
        assert str(e.value) == CONFLICT.format("/a")

    def test_refused_registrations_are_not_copied(self, api):
        # A refused route must not stay in the source's list, to be raised again on include.
        source, app = api.ApiApp(), api.ApiApp()
        source.register_route("GET", "/a", handler)
        with pytest.raises(RuntimeError):
            source.register_route("GET", "/a", handler)
        app.include_router(source)
        assert app.match_route("GET", "/a") == ("matched", {})

    def test_stops_at_first_failure_keeping_earlier_ones(self, api):
        source, app = api.ApiApp(), api.ApiApp()
        for path in ("/a", "/b", "/c"):
            source.register_route("GET", path, handler)
        app.register_route("GET", "/b", handler)
        with pytest.raises(RuntimeError):
            app.include_router(source)
        assert app.match_route("GET", "/a") == ("matched", {})
        assert app.match_route("GET", "/c") is None

    def test_websocket_routes_are_included_under_the_prefix(self, api):
        source, app = api.ApiApp(), api.ApiApp()
        source.register_websocket_route("/ws", handler)
        with pytest.raises(RuntimeError):
            source.register_websocket_route("/ws", handler)  # refused: not copied
        app.include_router(source, "/api")
        app.include_router(source, "/v2")
        # a WebSocket route taken twice at one place conflicts like an HTTP route
        with pytest.raises(RuntimeError) as e:
            app.include_router(source, "/api")
        assert str(e.value) == WS_CONFLICT.format("/api/ws")

    def test_self_include_of_websocket_routes_conflicts(self, api):
        app = api.ApiApp()
        app.register_websocket_route("/ws", handler)
        with pytest.raises(RuntimeError) as e:
            app.include_router(app)
        assert str(e.value) == WS_CONFLICT.format("/ws")
        app.include_router(app, "/again")  # the routes taken so far, once more under a prefix

    @pytest.mark.parametrize(
        "args, message",
        [
            ((42,), "argument 'router': 'int' object cannot be converted to 'ApiApp'"),
            ((None, 5), "argument 'router': 'NoneType' object cannot be converted to 'ApiApp'"),
        ],
    )
    def test_argument_types(self, api, args, message):
        with pytest.raises(TypeError) as e:
            api.ApiApp().include_router(*args)
        assert str(e.value) == message

    def test_prefix_type(self, api):
        with pytest.raises(TypeError) as e:
            api.ApiApp().include_router(api.ApiApp(), 5)
        assert str(e.value) == "argument 'prefix': 'int' object cannot be converted to 'PyString'"


class TestWebSocketAndMiddleware:
    def test_websocket_routes(self, api):
        app = api.ApiApp()
        assert app.register_websocket_route("/ws", handler) is None
        assert app.register_websocket_route("/ws/{room}", handler) is None
        with pytest.raises(RuntimeError) as e:
            app.register_websocket_route("/ws", handler)
        assert str(e.value) == (
            "Internal server error: WebSocket route registration failed: "
            "insertion failed due to conflict with previously registered route: /ws"
        )
        # WebSocket ids are their own sequence and HTTP routes do not see them.
        assert app.register_route("GET", "/ws", handler) == "route_0"

    def test_add_middleware_takes_any_object(self, api):
        app = api.ApiApp()
        assert app.add_middleware(42) is None
        assert app.add_middleware(lambda req, resp: None) is None


class TestMatchRoute:
    def test_matches(self, api):
        app = api.ApiApp()
        assert app.match_route("GET", "/") is None
        app.register_route("GET", "/users/{id}", handler)
        assert app.match_route("get", "/users/42") == ("matched", {"id": "42"})
        assert app.match_route("POST", "/users/42") is None
        assert app.match_route("GET", "/users") is None
        assert app.match_route("GET", "/users/42/") is None

    def test_unicode_upper_casing_of_methods(self, api):
        app = api.ApiApp()
        app.register_route("POST", "/a", handler)
        assert app.match_route("po\ufb06", "/a") == ("matched", {})  # the ligature "st"

    def test_invalid_method(self, api):
        with pytest.raises(ValueError) as e:
            api.ApiApp().match_route("FETCH", "/")
        assert str(e.value) == "Invalid HTTP method: FETCH"

    def test_reads_while_another_thread_registers(self, api):
        app = api.ApiApp()
        errors = []

        def register():
            try:
                for i in range(300):
                    app.register_route("GET", f"/r{i}", handler)
            except Exception as e:  # pragma: no cover - reported below
                errors.append(e)

        thread = threading.Thread(target=register)
        thread.start()
        while thread.is_alive():
            app.match_route("GET", "/r1")
        thread.join()
        assert not errors
        assert app.match_route("GET", "/r299") == ("matched", {})

    def test_registering_a_handler_whose_inspection_lets_other_threads_run(self):
        # Registration asks Python about the handler; here that sleeps (releasing the interpreter
        # lock) while another thread reads the routes. In a subprocess: a deadlock would hang.
        script = """
import threading, time
from vorka import _api as api

class Handler:
    def __call__(self, req):
        return 1
    def __getattr__(self, name):
        time.sleep(0.02)
        raise AttributeError(name)

app = api.ApiApp()
thread = threading.Thread(target=lambda: [app.register_route("GET", f"/r{i}", Handler()) for i in range(5)])
thread.start()
while thread.is_alive():
    app.match_route("GET", "/r1")
thread.join()
print(app.match_route("GET", "/r4"))
"""
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30,
                             env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
        assert (out.returncode, out.stdout, out.stderr) == (0, "('matched', {})\n", "")


class TestMounts:
    def test_mount_mcp_refuses_non_servers(self, api):
        with pytest.raises(TypeError) as e:
            api.ApiApp().mount_mcp(object())
        assert str(e.value) == "argument 'server': 'object' object cannot be converted to 'McpServer'"

    def test_mount_a2a_refuses_non_agents(self, api):
        with pytest.raises(TypeError) as e:
            api.ApiApp().mount_a2a("agent")
        assert str(e.value) == "argument 'agent': 'str' object cannot be converted to 'A2aAgent'"

    @pytest.mark.parametrize(
        "mount, path, text",
        [
            (lambda app, api: app.mount_mcp(api.McpServer()), "/mcp",
             "mount_mcp cannot serve an McpServer over HTTP: serve it over standard input and output with "
             "McpServer.run_stdio()"),
            (lambda app, api: app.mount_mcp(api.McpServer(), path="/tools"), "/tools",
             "mount_mcp cannot serve an McpServer over HTTP: serve it over standard input and output with "
             "McpServer.run_stdio()"),
            (lambda app, api: app.mount_a2a(api.A2aAgent(api.AgentCard("a", "u"), len)), "/",
             "mount_a2a cannot serve an A2aAgent over HTTP: call its send(), get_task() and cancel_task() from "
             "routes of your own"),
        ],
        ids=["mcp", "mcp-path", "a2a"],
    )
    def test_a_mount_that_would_serve_nothing_says_so(self, api, mount, path, text):
        # It used to return as if mounted, and every request to the path was a 404.
        app = api.ApiApp()
        with pytest.raises(NotImplementedError) as e:
            mount(app, api)
        assert str(e.value) == text
        assert [app.match_route(m, path) for m in ("GET", "POST")] == [None, None]


class TestOpenApi:
    def test_exact_text_of_a_new_application(self, api):
        assert api.ApiApp().openapi_json() == (
            '{\n  "openapi": "3.1.0",\n  "info": {\n    "title": "API",\n    "version": "1.0.0"\n  },\n'
            '  "paths": {}\n}'
        )

    def test_escapes_in_title(self, api):
        text = api.ApiApp('a"b\\c\nd\x01/é', "1").openapi_json()
        assert '"title": "a\\"b\\\\c\\nd\\u0001/é"' in text

    def test_routes_leave_the_document_unchanged_and_it_validates(self, api):
        from openapi_spec_validator import validate

        app = api.ApiApp("Shop", "2.0")
        before = app.openapi_json()
        app.register_route("GET", "/items/{id}", handler,
                           {"path_params": [{"name": "id", "type": {"type": "int", "minimum": 1}}],
                            "query_params": [{"name": "q", "type": {"type": "string"}, "required": False}]},
                           {"tags": ["items"], "summary": "Get one", "status_code": 200})
        app.register_route("POST", "/items", handler, {"body": {"type": "any"}})
        app.register_websocket_route("/ws", handler)
        app.add_middleware(handler)
        assert app.openapi_json() == before
        validate(json.loads(before))


class TestSignatures:
    @pytest.mark.parametrize(
        "name, signature, summary",
        [
            ("register_route", "(self, /, method, path, handler, validator_dict=None, metadata_dict=None)",
             "Register a route handler"),
            ("openapi_json", "(self, /)", "Get OpenAPI JSON"),
            ("add_middleware", "(self, /, middleware)", "Register a Python callable as middleware"),
            ("register_websocket_route", "(self, /, path, handler)", "Register a WebSocket route handler"),
            ("include_router", "(self, /, router, prefix=None)",
             "Include routes from another ApiApp with an optional path prefix"),
            ("mount_mcp", "(self, /, server, path='/mcp')", "Mount an MCP server on this app at the given path"),
            ("mount_a2a", "(self, /, agent)", "Mount an A2A agent on this app"),
            ("match_route", "(self, /, method, path)", "Match a request to a route (for testing)"),
        ],
    )
    def test_methods(self, api, name, signature, summary):
        import inspect

        method = getattr(api.ApiApp, name)
        assert str(inspect.signature(method)) == signature
        assert method.__doc__.splitlines()[0] == summary

    def test_class(self, api):
        import inspect

        assert str(inspect.signature(api.ApiApp)) == "(title='API', version='1.0.0')"
        assert api.ApiApp.__doc__.splitlines()[0] == "Python API application"


def test_cycles_through_handlers_are_collected(api):
    # Handlers and middleware that refer back to their application are the common case.
    app = api.ApiApp()
    app.register_route("GET", "/", lambda request: app)
    app.register_websocket_route("/ws", lambda ws: app)
    app.add_middleware(lambda request, response: app)
    sub = api.ApiApp()
    sub.register_websocket_route("/ws", lambda ws: (app, sub))
    app.include_router(sub, "/sub")
    probe = []
    app.register_route("GET", "/probe", probe)
    del app, sub
    gc.collect()
    assert sys.getrefcount(probe) == 2  # this frame's name and the call's argument

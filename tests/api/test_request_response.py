"""The Request view and the Response builder."""
import inspect

import pytest


class TestResponse:
    @pytest.mark.parametrize("args, status", [((), 200), ((404,), 404), ((65535,), 65535), ((True,), 1)])
    def test_status(self, api, args, status):
        assert api.Response(*args).status_code == status

    @pytest.mark.parametrize("bad", [-1, 65536])
    def test_status_out_of_range(self, api, bad):
        with pytest.raises(OverflowError) as e:
            api.Response(bad)
        assert str(e.value) == "out of range integral type conversion attempted"
        with pytest.raises(OverflowError):
            api.Response().status(bad)

    def test_status_type(self, api):
        with pytest.raises(TypeError) as e:
            api.Response("200")
        assert str(e.value).startswith("argument 'status_code': ")

    def test_mutators(self, api):
        r = api.Response()
        assert r.status(201) is None and r.status_code == 201
        assert r.header("X-Trace", "1") is None
        assert r.header("x-trace", "2") is None

    def test_factories(self, api):
        assert api.Response.json({"a": [1]}).status_code == 200
        assert api.Response.json((1, 2**70)).status_code == 200
        with pytest.raises(TypeError, match="^Object of type object is not JSON serializable$"):
            api.Response.json(object())
        assert api.Response.text("hi").status_code == 200
        with pytest.raises(TypeError) as e:
            api.Response.text(b"hi")
        assert str(e.value) == "argument 'body': 'bytes' object cannot be converted to 'PyString'"
        with pytest.raises(TypeError):
            api.Response.json({1: 2})

    def test_header_argument_types(self, api):
        with pytest.raises(TypeError) as e:
            api.Response().header(1, "x")
        assert str(e.value) == "argument 'name': 'int' object cannot be converted to 'PyString'"
        with pytest.raises(TypeError) as e:
            api.Response().header("x", 1)
        assert str(e.value) == "argument 'value': 'int' object cannot be converted to 'PyString'"

    def test_docs(self, api):
        assert api.Response.__doc__.splitlines()[0] == "Python response builder"
        assert str(inspect.signature(api.Response)) == "(status_code=200)"
        assert api.Response.json.__doc__.startswith("A JSON response")
        assert str(inspect.signature(api.Response.json)) == "(body)"
        assert api.Response.__module__ == "builtins"


class TestRequest:
    def test_no_constructor(self, api):
        with pytest.raises(TypeError) as e:
            api.Request()
        assert str(e.value) == "No constructor defined for Request"
        assert api.Request.__doc__ == "Python request wrapper"

    @pytest.fixture
    def request_(self, t):
        return t.make_request(
            "post",
            "/items/7?q=x&n=",
            [("Content-Type", "application/json"), ("X-Token", "abc")],
            b'{"a": [1, null]}',
            {"id": "7"},
        )

    def test_properties(self, request_):
        assert (request_.method, request_.path, request_.url) == ("POST", "/items/7", "/items/7?q=x&n=")

    def test_lookups(self, request_):
        assert request_.path_param("id") == "7"
        assert request_.path_param("ID") is None
        assert request_.query_param("q") == "x"
        assert request_.query_param("n") == ""
        assert request_.query_param("missing") is None
        assert request_.header("Content-Type") == "application/json"
        assert request_.header("x-token") == "abc"
        assert request_.header("nope") is None
        assert request_.body_json() == {"a": [1, None]}

    def test_no_body(self, t):
        assert t.make_request("GET", "/", [], b"").body_json() is None

    def test_name_type(self, request_):
        with pytest.raises(TypeError) as e:
            request_.header(5)
        assert str(e.value) == "argument 'name': 'int' object cannot be converted to 'PyString'"

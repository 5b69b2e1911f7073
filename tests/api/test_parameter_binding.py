"""Parameter binding and validation of a matched request against its route's declarations."""
import json
import time

import pytest

JSON = [("Content-Type", "application/json")]


def param(name, type_=None, **extra):
    spec = {"name": name, "type": {"type": type_} if isinstance(type_, str) else type_}
    spec.update(extra)
    return spec


def bind(t, validator, url="/items/7", headers=(), body=b"", pattern="/items/:id", method="GET"):
    return t.bind(pattern, validator, method, url, list(headers), body)


def values(t, *args, **kwargs):
    out = bind(t, *args, **kwargs)
    assert "values" in out, out
    return out["values"]


def failures(t, *args, **kwargs):
    out = bind(t, *args, **kwargs)
    assert "failures" in out, out
    status, _, payload = out["response"]
    assert (status, json.loads(payload)) == (422, {"detail": "Validation error"})
    return out["failures"]


class TestPresence:
    def test_captures_and_query_are_kept_declared_or_not(self, t):
        v = values(t, {}, url="/items/7?a=1&b=")
        assert v == {"path": {"id": "7"}, "query": {"a": "1", "b": ""}, "header": {}, "body": None}

    @pytest.mark.parametrize(
        "location, spec, message",
        [
            ("path", param("other", "string"), "Required path parameter is missing"),
            ("query", param("q", "string"), "Required query parameter is missing"),
            ("header", param("X-Token", "string"), "Field 'X-Token' is required"),
        ],
    )
    def test_missing(self, t, location, spec, message):
        assert failures(t, {f"{location}_params": [spec]}) == [(location, spec["name"], message, "missing")]

    @pytest.mark.parametrize("required", [True, False])
    def test_defaults_are_inserted_unvalidated(self, t, required):
        validator = {
            "query_params": [param("limit", "int", default="not a number", required=required)],
            "header_params": [param("X-Mode", "string", default=None, required=required)],
            "path_params": [param("other", "string", default=3)],
        }
        v = values(t, validator)
        assert v["query"] == {"limit": "not a number"}
        assert v["header"] == {"X-Mode": None}
        assert v["path"] == {"id": "7", "other": 3}

    def test_optional_without_default_is_absent(self, t):
        v = values(t, {"query_params": [param("q", "string", required=False)]})
        assert v["query"] == {}

    def test_header_found_in_any_case_stored_as_declared(self, t):
        v = values(t, {"header_params": [param("X-Token", "string")]}, headers=[("x-TOKEN", "abc"), ("X-Other", "1")])
        assert v["header"] == {"X-Token": "abc"}


class TestTypedTextParameters:
    """Path, query and header values are text; integer, float and boolean declarations are
    checked on a converted copy, and the text is what is handed on."""

    @pytest.mark.parametrize(
        "type_, text",
        [({"type": "int"}, "42"), ({"type": "integer", "minimum": -5, "maximum": 5}, "-5"),
         ({"type": "float"}, "1.5e3"), ({"type": "number", "maximum": 2}, "2"),
         ({"type": "bool"}, "yes"), ({"type": "boolean"}, "OFF"), ({"type": "string"}, "42")],
    )
    def test_accepted(self, t, type_, text):
        v = values(
            t,
            {"path_params": [param("id", type_)], "query_params": [param("q", type_)],
             "header_params": [param("X-N", type_)]},
            url=f"/items/{text}?q={text}", headers=[("X-N", text)],
        )
        assert (v["path"]["id"], v["query"]["q"], v["header"]["X-N"]) == (text, text, text)

    @pytest.mark.parametrize(
        "type_, text, message, kind",
        [
            ({"type": "int"}, "4.2", "Expected integer, got string", "type_error"),
            ({"type": "int"}, "99999999999999999999", "Expected integer, got string", "type_error"),
            ({"type": "int", "minimum": 10}, "7", "Value must be >= 10 (got 7)", "value_error"),
            ({"type": "bool"}, "maybe", "Expected boolean, got string", "type_error"),
        ],
    )
    def test_refused(self, t, type_, text, message, kind):
        got = failures(t, {"path_params": [param("id", type_)]}, url=f"/items/{text}")
        assert got == [("path", "id", message, kind)]


class TestBody:
    def test_required_body(self, t):
        validator = {"body": {"type": "any"}}
        for headers, body in (((), b""), ([("Content-Type", "application/x-www-form-urlencoded")], b"a=1")):
            assert failures(t, validator, headers=headers, body=body, method="POST") == [
                ("body", "", "Request body is required", "missing")]

    def test_body_type(self, t):
        assert values(t, {"body": {"type": "string"}}, headers=JSON, body=b'"x"', method="POST")["body"] == "x"
        assert failures(t, {"body": {"type": "string"}}, headers=JSON, body=b"[1]", method="POST") == [
            ("body", "", "Expected string, got array", "type_error")]

    def test_without_body_type_the_body_is_copied(self, t):
        assert values(t, {}, headers=JSON, body=b'{"a": 1}', method="POST")["body"] == {"a": 1}
        assert values(t, {}, body=b"raw", method="POST")["body"] == b"raw"


def test_failures_of_all_steps_in_order(t):
    validator = {
        "path_params": [param("missing", "string")],
        "query_params": [param("limit", "int")],
        "header_params": [param("X-A", "bool")],
        "body": {"type": "integer"},
    }
    got = failures(t, validator, url="/items/7?limit=x", headers=[*JSON, ("X-A", "2")], body=b'"s"', method="POST")
    assert got == [
        ("path", "missing", "Required path parameter is missing", "missing"),
        ("query", "limit", "Expected integer, got string", "type_error"),
        ("header", "X-A", "Expected boolean, got string", "type_error"),
        ("body", "", "Expected integer, got string", "type_error"),
    ]


def test_a_type_name_is_its_type_dict(t):
    validator = {"query_params": [{"name": "q", "type": "int"}]}
    assert failures(t, validator, url="/items/7?q=abc") == [("query", "q", "Expected integer, got string", "type_error")]
    assert values(t, validator, url="/items/7?q=12")["query"] == {"q": "12"}


@pytest.mark.parametrize("pattern", [r"(?:\w{1,100}\s?){1,10}\.", r"\w{1,1000}!"])
def test_a_pattern_costs_a_request_little_per_character(t, pattern, sanitizer_time_scale):
    # A client picks the value: 100,000 characters took the request validation seconds. Timed
    # against the same request validated without the pattern, taken in the same run, in this
    # thread's processor time (the quickest of three): a busy machine's turns taken by other
    # processes count for neither. The pattern's read takes about as long as the body's; a
    # matcher that goes back over the text takes hundreds of times it.
    validator = {"body": {"type": "string", "pattern": pattern}}
    values(t, validator, headers=JSON, body=b'"a. a!"', method="POST")  # compiled first
    n = 100_000
    for text in ("a" * n, "é" * n):
        body = json.dumps(text).encode()

        def cost(v):
            quickest = float("inf")
            for _ in range(3):
                start = time.thread_time()
                bind(t, v, headers=JSON, body=body, method="POST")
                quickest = min(quickest, time.thread_time() - start)
            return quickest

        ours, reference = cost(validator), cost({"body": {"type": "string"}})
        assert ours < 20 * reference * sanitizer_time_scale, (ours, reference)
        got = failures(t, validator, headers=JSON, body=body, method="POST")
        assert got == [("body", "", f"String does not match pattern: {pattern}", "value_error")]

"""Handler responses and ApiErrors turned into HTTP responses: status, headers, framing, body."""
import pytest

JSON_CT = ("content-type", "application/json")


class TestStatus:
    @pytest.mark.parametrize("status, sent", [(99, 500), (1000, 500), (999, 999), (100 + 1, 101), (201, 201), (0, 500)])
    def test_range(self, t, status, sent):
        assert t.respond(status, [("x-a", "1")], text="hi")[0] == sent


class TestHeaders:
    def test_names_lower_cased_in_order_and_not_merged(self, t):
        status, headers, body = t.respond(200, [("Content-Type", "text/plain"), ("content-type", "a/b")], text="é")
        assert sorted(headers[:2]) == [("content-type", "a/b"), ("content-type", "text/plain")]
        assert headers[2:] == [("content-length", "2")] and body == "é".encode()

    @pytest.mark.parametrize("name, value", [("Bad Name", "x"), ("", "x"), ("X-Ok", "a\nb"), ("X-Ok", "a\x7fb")])
    def test_invalid_header_gives_the_fallback(self, t, name, value):
        assert t.respond(200, [(name, value)], text="hidden") == (
            500, [("content-length", "21")], b"Internal Server Error")

    def test_non_ascii_value_is_sent(self, t):
        assert t.respond(200, [("X-Name", "José")], text="")[1][0] == ("x-name", "José")


class TestFraming:
    """The server frames every response itself."""

    @pytest.mark.parametrize("name", ["Content-Length", "content-length", "Transfer-Encoding"])
    def test_handler_framing_headers_are_replaced(self, t, name):
        status, headers, body = t.respond(200, [(name, "999")], text="abc")
        assert headers == [("content-length", "3")] and body == b"abc"

    def test_head_keeps_the_length_without_the_body(self, t):
        assert t.respond(200, [], text="abc", method="HEAD") == (200, [("content-length", "3")], b"")

    @pytest.mark.parametrize("status", [100, 103, 204, 304])
    def test_bodiless_statuses(self, t, status):
        assert t.respond(status, [("x-a", "1")], text="abc") == (status, [("x-a", "1")], b"")

    def test_empty_and_json_bodies(self, t):
        assert t.respond(200, []) == (200, [("content-length", "0")], b"")
        assert t.respond(200, [], body={"a": [1, None]}) == (200, [("content-length", "14")], b'{"a":[1,null]}')


class TestErrorResponses:
    @pytest.mark.parametrize(
        "kind, text, status, detail",
        [
            (0, "", 422, "Validation error"),
            (1, "x", 404, "Route not found: x"),
            (2, "x", 405, "Method not allowed: x"),
            (3, "x", 500, "Internal server error: x"),
            (4, "x", 400, "Bad request: x"),
            (5, "ignored", 401, "Unauthorized"),
            (6, "ignored", 403, "Forbidden"),
            (7, "x", 500, "Serialization error: x"),
            (8, "x", 500, "Handler error: x"),
        ],
    )
    def test_kinds(self, t, kind, text, status, detail):
        import json

        got_status, headers, body = t.error(kind, text)
        assert got_status == status
        assert headers == [JSON_CT, ("content-length", str(len(body)))]
        assert json.loads(body) == {"detail": detail}

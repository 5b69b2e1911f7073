"""Through a real serve() and raw sockets: route validators with JSON object bodies, patterns in
JSON Schema's spelling, UUIDs of every RFC version, and NaN against numeric bounds."""
import json
import uuid

import pytest

from api_server_support import raw_request

pytestmark = pytest.mark.timeout(60)
APP = "validation"
INVALID = b'{"detail":"Validation error"}'


def request(server, method, target, body=b"", headers=None):
    status, _, answer = raw_request(server, method, target, body, headers)
    return status, answer


def post_json(server, target, value):
    return request(server, "POST", target, json.dumps(value).encode(), {"Content-Type": "application/json"})


class TestObjectBody:
    @pytest.mark.parametrize(
        "body",
        [
            {"a": 1.5},
            {"a": 2, "tags": ["x", "y"], "code": "DE-1"},
            {"a": 0, "extra": {"kept": [1, None]}},
        ],
    )
    def test_a_passing_object_reaches_the_handler(self, server, body):
        status, answer = post_json(server, "/objects", body)
        assert (status, json.loads(answer)) == (200, {"got": body})

    @pytest.mark.parametrize(
        "body",
        [
            {},
            {"b": 1},
            {"a": "1.5"},
            {"a": None},
            {"a": 1, "tags": ["x", 2]},
            {"a": 1, "tags": "x"},
            {"a": 1, "code": "de-1"},
            [{"a": 1}],
            "a",
            1,
        ],
    )
    def test_a_failing_body_is_422(self, server, body):
        assert post_json(server, "/objects", body) == (422, INVALID)

    def test_a_missing_body_is_422(self, server):
        assert request(server, "POST", "/objects")[0] == 422


class TestAnyObjectAndArrayBody:
    """{"type": "object"} takes any object and {"type": "array"} any array (of its items, when
    given) as a route's body, as they are taken inside "properties"."""

    @pytest.mark.parametrize(
        "path, body, ok",
        [
            (path, body, ok)
            for path in ("/any/object", "/any/object_extra")
            for body, ok in [({}, True), ({"a": 1, "b": [None, {"c": "d"}]}, True), ([], False), ([{"a": 1}], False),
                             ("a", False), (1, False), (None, False)]
        ]
        + [("/any/array", body, ok) for body, ok in [([], True), ([1, "a", None, {"b": []}], True), ({}, False),
                                                      ("[]", False), (None, False)]]
        + [("/any/int_array", body, ok) for body, ok in [([], True), ([1, 2], True), ([1, "2"], False), ({}, False)]],
    )
    def test_answer(self, server, path, body, ok):
        status, answer = post_json(server, path, body)
        assert (status, json.loads(answer)) == ((200, {"got": body}) if ok else (422, json.loads(INVALID)))


class TestPatternWithNamedGroup:
    @pytest.mark.parametrize("code, status", [("DE-123", 200), ("FR-9", 200), ("de-123", 422), ("DE-", 422)])
    def test_answer(self, server, code, status):
        got = request(server, "GET", f"/codes/{code}")
        assert got == (status, json.dumps({"code": code}, separators=(",", ":")).encode() if status == 200 else INVALID)


class TestUuidRoute:
    @pytest.mark.parametrize(
        "text",
        [pytest.param(str(uuid.uuid1()), id="uuid1"), pytest.param(str(uuid.uuid4()), id="uuid4"),
         "0190a6b2-3c4d-7e5f-9a6b-7c8d9e0f1a2b",
         "00000000-0000-0000-0000-000000000000", "ffffffff-ffff-ffff-ffff-ffffffffffff"],
    )
    def test_any_rfc_version_passes(self, server, text):
        assert request(server, "GET", f"/ids/{text}") == (200, json.dumps({"id": text}, separators=(",", ":")).encode())

    @pytest.mark.parametrize(
        "text",
        ["0190a6b2-3c4d-0e5f-9a6b-7c8d9e0f1a2b", "0190a6b2-3c4d-7e5f-ca6b-7c8d9e0f1a2b", "0190a6b23c4d7e5f9a6b7c8d9e0f1a2b",
         "not-a-uuid"],
    )
    def test_other_texts_are_422(self, server, text):
        assert request(server, "GET", f"/ids/{text}") == (422, INVALID)


class TestNanAgainstBounds:
    @pytest.mark.parametrize(
        "target, status",
        [
            ("/price?price=nan", 422),
            ("/price?price=NaN", 422),
            ("/price?price=-nan", 422),
            ("/low?price=nan", 422),
            ("/price?price=50", 200),
            ("/price?price=101", 422),
            ("/price?price=inf", 422),
            ("/free?price=nan", 200),
        ],
    )
    def test_answer(self, server, target, status):
        got_status, answer = request(server, "GET", target)
        assert got_status == status
        if status == 200:
            assert json.loads(answer) == {"price": target.split("=", 1)[1]}
        else:
            assert answer == INVALID

"""Request records: query strings, headers, and bodies by content type (JSON, form, multipart, raw)."""
import json

import pytest


def record(t, url="/x", headers=(), body=b"", method="POST"):
    out = t.request(method, url, list(headers), body)
    assert "record" in out, out
    return out["record"]


def refusal(t, headers, body):
    out = t.request("POST", "/x", list(headers), body)
    status, _, payload = out["response"]
    assert status == 400
    return json.loads(payload)["detail"]


class TestQuery:
    @pytest.mark.parametrize(
        "query, params",
        [
            ("a=1&a=2", {"a": "2"}),
            ("flag", {"flag": ""}),
            ("a=b=c", {"a": "b=c"}),
            ("=x", {"": "x"}),
            ("&&", {}),
            ("", {}),
            ("v=a+b%20c", {"v": "a b c"}),
            ("v=%2B", {"v": "+"}),
            ("v=%zz", {"v": "%zz"}),
            ("v=%FF", {"v": "%FF"}),
            ("v=a+%FF", {"v": "a %FF"}),
            ("v=%e2%82%ac&%41=1", {"v": "€", "A": "1"}),
            ("v=100%", {"v": "100%"}),
        ],
    )
    def test_pairs(self, t, query, params):
        assert record(t, url="/x?" + query)["query_params"] == params

    def test_no_query(self, t):
        assert record(t, url="/x")["query_params"] == {}

    def test_raw_bytes_that_are_not_utf8_are_repaired(self, t):
        assert record(t, url=b"/x?v=caf\xe9&k\xff=1")["query_params"] == {"v": "caf\ufffd", "k\ufffd": "1"}


class TestHeaders:
    def test_names_lowered_repeated_values_joined(self, t):
        r = record(t, headers=[("X-A", "1"), ("x-a", "2"), ("X-B", "ok"), ("X-B", b"caf\xc3\xa9"), ("X-C", "tab\there"),
                               ("X-D", b"a\x01b"), ("X-D", "kept"), ("Cookie", "a=1"), ("cookie", "b=2")])
        # bytes from 0x80 are Latin-1 text; a value with another control byte is left out
        assert r["headers"] == {"x-a": "1, 2", "x-b": "ok, caf\u00c3\u00a9", "x-c": "tab\there", "x-d": "kept",
                                "cookie": "a=1; b=2"}

    def test_content_type_with_high_byte_is_ignored(self, t):
        r = record(t, headers=[("Content-Type", "application/json"), ("Content-Type", b"text/\xff")], body=b"[1]")
        assert r["content_type"] == "application/json" and r["body"] == [1]
        r = record(t, headers=[("Content-Type", b"application/json\xff")], body=b"[1]")
        assert r["content_type"] is None and r["body"] == b"[1]"


class TestBodyByContentType:
    @pytest.mark.parametrize(
        "content_type",
        ["application/json", "application/json; charset=utf-8", "application/json-patch+json",
         "multipart/form-data; application/json", "Application/JSON", "APPLICATION/JSON; CHARSET=UTF-8",
         "application/vnd.api+json", "application/ld+json", " application/problem+json ; q=1"],
    )
    def test_json(self, t, content_type):
        r = record(t, headers=[("Content-Type", content_type)], body=b' \n{"a": [1, 2.5]}\n ')
        assert r["body"] == {"a": [1, 2.5]} and r["form_data"] is None

    @pytest.mark.parametrize("content_type", [None, "text/plain", "application/octet-stream",
                                              "text/x+json", "application/+json",
                                              "application/x-json-stream"])
    def test_raw_bytes(self, t, content_type):
        headers = [("Content-Type", content_type)] if content_type else []
        r = record(t, headers=headers, body=b"{not json")
        assert r["body"] == b"{not json" and r["form_data"] is None

    @pytest.mark.parametrize("content_type", ["application/json", "multipart/form-data",
                                              "application/x-www-form-urlencoded", None])
    def test_empty_body_is_never_decoded(self, t, content_type):
        headers = [("Content-Type", content_type)] if content_type else []
        r = record(t, headers=headers, body=b"")
        assert r["body"] is None and r["form_data"] is None


FORM = [("Content-Type", "application/x-www-form-urlencoded")]


class TestUrlEncodedForm:
    @pytest.mark.parametrize(
        "body, fields",
        [
            (b"a=1&a=2", {"a": "2"}),
            (b"flag&b=1", {"b": "1"}),
            (b"v=a+b%21", {"v": "a b!"}),
            (b"k%3D=v%26", {"k=": "v&"}),
            (b"v=%zz", {"v": "%zz"}),
            (b"=x&&", {"": "x"}),
        ],
    )
    def test_fields(self, t, body, fields):
        r = record(t, headers=FORM, body=body)
        assert r["form_data"] == {"fields": fields, "files": []} and r["body"] is None

    @pytest.mark.parametrize(
        "body, text",
        [
            (b"v=%FF", "invalid utf-8 sequence of 1 bytes from index 0"),
            (b"v=ab%E2%82", "incomplete utf-8 byte sequence from index 2"),
            (b"v=%E2%28", "invalid utf-8 sequence of 1 bytes from index 0"),
            (b"v=%F0%9F%98%28", "invalid utf-8 sequence of 3 bytes from index 0"),
            (b"a=1&b=\xff", "invalid utf-8 sequence of 1 bytes from index 6"),
            (b"a=\xe2\x82", "incomplete utf-8 byte sequence from index 2"),
        ],
    )
    def test_not_utf8(self, t, body, text):
        assert refusal(t, FORM, body) == f"Bad request: Invalid form data: {text}"


def multipart(*parts, boundary="XyZ", close=True):
    out = b""
    for part in parts:
        out += b"--" + boundary.encode() + b"\r\n" + part
        out += b"\r\n"
    if close:
        out += b"--" + boundary.encode() + b"--\r\n"
    return out


def part(headers, content=b""):
    return b"".join(h.encode() + b"\r\n" for h in headers) + b"\r\n" + content


MP = [("Content-Type", "multipart/form-data; boundary=XyZ")]


class TestMultipart:
    def test_fields_and_files(self, t):
        body = b"preamble\r\n" + multipart(
            part(['Content-Disposition: form-data; name="x"'], b"first"),
            part(['Content-Disposition: form-data; name="x"'], b"second"),
            part(['Content-Disposition: form-data; name="f"; filename="a.txt"', "Content-Type: Text/Plain; charset=utf-8"], b"A\r\nB"),
            part(['content-disposition: form-data; name="f"; filename=""'], b"\x00\xff"),
            part(['Content-Disposition: form-data; name="j"', "Content-Type: application/json"], b"[1]"),
        ) + b"epilogue"
        r = record(t, headers=MP, body=body)
        assert r["body"] is None
        assert r["form_data"] == {
            "fields": {"x": "second", "j": "[1]"},
            "files": [
                {"field_name": "f", "filename": "a.txt", "content_type": "text/plain; charset=utf-8", "data": b"A\r\nB"},
                {"field_name": "f", "filename": "", "content_type": "application/octet-stream", "data": b"\x00\xff"},
            ],
        }

    @pytest.mark.parametrize(
        "charset, content, text",
        [
            ("iso-8859-1", b"caf\xe9 \x80", "café €"),  # the label names windows-1252
            ("no-such-label", b"caf\xc3\xa9\xff", "café\ufffd"),
            (" KOI8-R ", b"\xc1", "а"),
            ("utf-16le", b"h\x00i\x00", "hi"),
            ("shift_jis", b"\x82\xa0", "あ"),
            ("iso-2022-kr", b"anything", "\ufffd"),
            ("x-user-defined", b"a\x80", "a\uf780"),
            ("windows-1252", b"\xef\xbb\xbfbom", "bom"),  # a byte-order mark overrides the label
            ("utf-8", b"\xff\xfeh\x00", "h"),
        ],
    )
    def test_text_fields_are_decoded_by_charset(self, t, charset, content, text):
        body = multipart(part(['Content-Disposition: form-data; name="v"', f"Content-Type: text/plain; charset={charset}"], content))
        assert record(t, headers=MP, body=body)["form_data"]["fields"] == {"v": text}

    @pytest.mark.parametrize(
        "content_type",
        ["multipart/form-data", "multipart/form-data; Boundary=XyZ", "multipart/form-data; charset=x"],
    )
    def test_missing_boundary(self, t, content_type):
        assert refusal(t, [("Content-Type", content_type)], b"x") == "Bad request: Missing multipart boundary"

    @pytest.mark.parametrize("parameter", ['boundary="XyZ"', 'boundary= "XyZ" ', "boundary=XyZ"])
    def test_quoted_boundary_loses_its_quotes(self, t, parameter):
        body = multipart(part(['Content-Disposition: form-data; name="v"'], b"1"))
        r = record(t, headers=[("Content-Type", "multipart/form-data; " + parameter)], body=body)
        assert r["form_data"]["fields"] == {"v": "1"}

    def test_quotes_inside_a_boundary_stay(self, t):
        body = multipart(part(['Content-Disposition: form-data; name="v"'], b"1"), boundary='X"y')
        r = record(t, headers=[("Content-Type", 'multipart/form-data; boundary=X"y')], body=body)
        assert r["form_data"]["fields"] == {"v": "1"}

    @pytest.mark.parametrize(
        "body, text",
        [
            (multipart(part(["Content-Type: text/plain"], b"x")), "Missing field name"),
            (multipart(part(['Content-Disposition: form-data; filename="a"'], b"x")), "Missing field name"),
            (b"no delimiter at all", "incomplete multipart stream"),
            (b"--XyZ", "incomplete multipart stream"),
            (b"--XyZjunk\r\n", "incomplete multipart stream"),
            (b'--XyZ\r\nContent-Disposition: form-data; name="v"\r\n\r\n1\r\n--XyZ', "incomplete multipart stream"),
            (multipart(part(['Content-Disposition: form-data; name="v"'], b"1"), close=False), "field v received with incomplete data"),
            (b'--XyZ\r\nContent-Disposition: form-data; name="v"\r\n\r\nno end', "field v received with incomplete data"),
            (b'--XyZ\r\nContent-Disposition: form-data; name="v"\r\n', "failed to read field complete headers"),
            (b"--XyZ\r\nno colon here\r\n\r\nx\r\n--XyZ--", "failed to read headers"),
            (b"--XyZ\r\n folded: x\r\n\r\nx\r\n--XyZ--", "failed to read headers"),
            (b"--XyZ\r\nBad Name: x\r\n\r\nx\r\n--XyZ--", "failed to decode field's raw header name: Bad Name"),
            (b"--XyZ\r\nX: a\x01b\r\n\r\nx\r\n--XyZ--", "failed to decode field's raw header value"),
            (b"--XyZ\r\n" + b"X: 1\r\n" * 33 + b"\r\nx\r\n--XyZ--", "failed to read headers"),
        ],
    )
    def test_malformed(self, t, body, text):
        assert refusal(t, MP, body) == f"Bad request: Invalid multipart data: {text}"

    def test_long_boundary_against_a_body_of_its_prefix(self, t):
        boundary = "-" * 3999 + "x"
        body = b"\r\n--" + b"-" * 4_000_000
        assert refusal(t, [("Content-Type", f"multipart/form-data; boundary={boundary}")], body) == (
            "Bad request: Invalid multipart data: incomplete multipart stream")

    def test_many_small_parts(self, t):
        body = multipart(*[part([f'Content-Disposition: form-data; name="f{i}"; filename="x"'], b"d") for i in range(2000)])
        assert len(record(t, headers=MP, body=body)["form_data"]["files"]) == 2000

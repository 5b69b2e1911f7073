"""HttpClient requests: URLs, methods, headers, parameters, bodies, argument checks."""
import asyncio
import dataclasses
import datetime
import decimal
import enum
import types
import uuid

import pytest
from python_multipart.multipart import parse_options_header, MultipartParser

from vorka._fetch import HttpClient


def echo(run, server, call, base=True, **client_kw):
    """Runs call(client) and returns the request the server recorded, as the echo route saw it."""
    async def go():
        client = HttpClient(base_url=server.base if base else None, **client_kw)
        return await call(client)
    response = run(go())
    return response, server.last()


class TestUrls:
    @pytest.mark.parametrize("suffix,path,target", [
        ("/", "echo", "/echo"),
        ("", "/echo", "/echo"),
        ("/", "/echo", "/echo"),
        ("///", "echo", "/echo"),
        ("/echo", "", "/echo/"),
        ("", "/echo?a=1", "/echo?a=1"),
    ])
    def test_join(self, run, server, suffix, path, target):
        async def go():
            return await HttpClient(base_url=server.base + suffix).get(path)
        run(go())
        assert server.last().target == target

    def test_absolute_url_ignores_base(self, run, server):
        async def go():
            return await HttpClient(base_url="http://127.0.0.1:1/nowhere").get(server.base + "/echo/abs")
        assert run(go()).url == server.base + "/echo/abs"

    def test_capital_scheme_is_a_path(self, run, server):
        async def go():
            return await HttpClient(base_url=server.base).get("HTTP://x/echo")
        run(go())
        assert server.last().target == "/HTTP://x/echo"

    def test_params_follow_existing_query(self, run, server):
        _, req = echo(run, server, lambda c: c.get("/echo?a=1", params={"b": "2", "q": "x y&z"}))
        assert req.target == "/echo?a=1&b=2&q=x+y%26z"

    def test_userinfo_becomes_basic_auth(self, run, server):
        url = server.base.replace("http://", "http://user:p%40ss@") + "/echo"
        response, req = echo(run, server, lambda c: c.get(url), base=False)
        assert req.header("authorization") == "Basic dXNlcjpwQHNz"  # user:p@ss
        assert "user" not in response.url

    def test_oversized_url_is_a_builder_error(self, run, server):
        async def go():
            return await HttpClient(base_url=server.base).get("/echo", params={"q": "x" * (9 << 20)})
        with pytest.raises(RuntimeError, match=r"^HTTP error: builder error$"):
            run(go())

    # Each refusal says why; a URL that parsed is quoted masked, one that did not is not quoted.
    @pytest.mark.parametrize("url, message", [
        ("file:///etc/passwd", "builder error for url (file:///etc/passwd): unsupported URL scheme 'file'"),
        ("ftp://127.0.0.1/x?token=abc", "builder error for url (ftp://[IP_REDACTED]/x?token=[REDACTED]): "
                                        "unsupported URL scheme 'ftp'"),
        ("FTP://h/x", "builder error for url (FTP://h/x): unsupported URL scheme 'ftp'"),
        ("ws://h/", "builder error for url (ws://h/): unsupported URL scheme 'ws'"),
        ("mailto:a@b", "builder error for url (mailto:a@b): unsupported URL scheme 'mailto'"),
        ("not a url", "builder error: relative URL without a base"),
        ("http://", "builder error: empty host"),
        ("http://h:99999/", "builder error: invalid port number"),
    ])
    def test_unusable_targets_are_builder_errors(self, run, url, message):
        async def go():
            return await HttpClient().get(url)
        with pytest.raises(RuntimeError) as info:
            run(go())
        assert str(info.value) == "HTTP error: " + message


class TestMethods:
    @pytest.mark.parametrize("verb,method", [
        ("get", "GET"), ("delete", "DELETE"), ("head", "HEAD"), ("options", "OPTIONS"),
        ("post", "POST"), ("put", "PUT"), ("patch", "PATCH"),
    ])
    def test_verbs(self, run, server, verb, method):
        _, req = echo(run, server, lambda c: getattr(c, verb)("/echo"))
        assert req.method == method and req.body == b""
        assert req.header("content-type") is None and req.header("expect") is None

    @pytest.mark.parametrize("name,sent", [("get", "GET"), ("Patch", "PATCH"), ("oPtIoNs", "OPTIONS")])
    def test_request_method_any_case(self, run, server, name, sent):
        _, req = echo(run, server, lambda c: c.request(name, "/echo"))
        assert req.method == sent

    @pytest.mark.parametrize("name", ["TRACE", "CONNECT", " GET", ""])
    def test_unknown_method_fails_when_awaited(self, run, server, name):
        count = len(server.requests)

        async def go():
            awaitable = HttpClient(base_url=server.base).request(name, "/echo")
            with pytest.raises(ValueError) as info:
                await awaitable
            return str(info.value)
        assert run(go()) == f"Invalid HTTP method: {name}"
        assert len(server.requests) == count  # nothing was sent


class TestHeaders:
    def test_default_user_agent_and_repeated_names(self, run, server):
        _, req = echo(run, server, lambda c: c.get("/echo", headers={"X-One": "1", "x-two": "2"}))
        assert req.header_all("user-agent") == ["vorka-fetch/0.3.47"]
        assert req.header("x-one") == "1" and req.header("x-two") == "2"

    @pytest.mark.parametrize("agent,sent", [("custom/1", "custom/1"), ("", ""), ("tab\there", "tab\there")])
    def test_user_agent(self, run, server, agent, sent):
        _, req = echo(run, server, lambda c: c.get("/echo"), user_agent=agent)
        assert req.header_all("user-agent") == [sent]

    def test_user_agent_with_newline_fails_construction(self):
        with pytest.raises(RuntimeError, match="^HTTP error: builder error$"):
            HttpClient(user_agent="a\nb")

    @pytest.mark.parametrize("headers", [{"x-bad": "a\nb"}, {"x-bad": "a\rb"}, {"bad name": "v"}, {"x": "\x7f"}])
    def test_bad_header_is_a_builder_error(self, run, server, headers):
        count = len(server.requests)

        async def go():
            return await HttpClient(base_url=server.base).get("/echo", headers=headers)
        with pytest.raises(RuntimeError, match="^HTTP error: builder error$"):
            run(go())
        assert len(server.requests) == count

    def test_non_ascii_header_value_sent(self, run, server):
        _, req = echo(run, server, lambda c: c.get("/echo", headers={"x-name": "caf\u00e9"}))
        assert req.header("x-name").encode("latin-1") == "caf\u00e9".encode()


class TestBodies:
    def test_json(self, run, server):
        _, req = echo(run, server, lambda c: c.post("/echo", json={"b": 1, "a": [True, None, 1.5]}))
        assert req.body == b'{"b":1,"a":[true,null,1.5]}'
        assert req.header_all("content-type") == ["application/json"]

    @pytest.mark.parametrize("kind", ["json", "form"])
    def test_caller_content_type_wins(self, run, server, kind):
        body = {"json": {"a": 1}, "form": {"a": "1"}}[kind]
        _, req = echo(run, server, lambda c: c.post("/echo", headers={"CONTENT-TYPE": "text/x-mine"}, **{kind: body}))
        assert req.header_all("content-type") == ["text/x-mine"]

    def test_form(self, run, server):
        _, req = echo(run, server, lambda c: c.put("/echo", form={"a b": "c&d", "e": "\u00e9"}))
        assert req.body == b"a+b=c%26d&e=%C3%A9"
        assert req.header("content-type") == "application/x-www-form-urlencoded"

    @pytest.mark.parametrize("kw", [{"form": {"a": "1"}}, {"multipart": {"x": "2"}},
                                    {"form": {}, "multipart": {"x": "2"}}, {"form": {"a": 1}}])
    def test_json_with_form_or_multipart_is_refused(self, server, kw):
        count = len(server.requests)
        with pytest.raises(ValueError, match="^json cannot be sent together with form or multipart$"):
            HttpClient(base_url=server.base).post("/echo", json=[1], **kw)
        assert len(server.requests) == count

    def test_form_fields_go_before_the_files(self, run, server):
        _, req = echo(run, server, lambda c: c.post("/echo", form={"name": "x", "note": "\u00e9"},
                                                   multipart={"file": ("a.txt", b"DATA", "text/plain"), "t": "v"}))
        content_type = req.header("content-type")
        assert content_type.startswith("multipart/form-data; boundary=")
        parts = parse_multipart(req.body, parse_options_header(content_type)[1][b"boundary"])
        assert parts == [
            {"name": "name", "filename": None, "type": None, "data": b"x"},
            {"name": "note", "filename": None, "type": None, "data": "\u00e9".encode()},
            {"name": "file", "filename": "a.txt", "type": "text/plain", "data": b"DATA"},
            {"name": "t", "filename": None, "type": None, "data": b"v"},
        ]

    @pytest.mark.parametrize("method", ["GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"])
    def test_every_method_carries_a_body(self, run, server, method):
        _, req = echo(run, server, lambda c: c.request(method, "/echo", json={"m": method}))
        assert (req.method, req.body) == (method, b'{"m":"%s"}' % method.encode())
        assert req.header_all("content-length") == [str(len(req.body))]

    def test_large_body_has_no_continue_wait(self, run, server):
        data = "x" * (2 << 20)
        _, req = echo(run, server, lambda c: c.post("/echo", form={"d": data}))
        assert len(req.body) == len(data) + 2 and req.header("expect") is None

    def test_multipart(self, run, server):
        fields = {
            "text": "hello",
            "file": ("a.bin", b"\x00\x01\xff"),
            "typed": ("p.png", bytearray(b"PNG"), "image/png", None),
            "listed": ("l.txt", [104, 105]),
            'we"ird\r\nname': ('f"\r\n.txt', b"x"),
        }
        _, req = echo(run, server, lambda c: c.patch("/echo", multipart=fields, headers={"content-type": "x/mine"}))
        types = req.header_all("content-type")
        assert len(types) == 1 and types[0].startswith("x/mine; boundary=")
        boundary = parse_options_header(types[0])[1][b"boundary"]
        assert len(boundary) == 67 and req.header("content-length") == str(len(req.body))
        parts = parse_multipart(req.body, boundary)
        assert [p["name"] for p in parts] == ["text", "file", "typed", "listed", "we%22ird%0D%0Aname"]
        assert parts[0] == {"name": "text", "filename": None, "type": None, "data": b"hello"}
        assert parts[1] == {"name": "file", "filename": "a.bin", "type": None, "data": b"\x00\x01\xff"}
        assert parts[2]["type"] == "image/png" and parts[2]["data"] == b"PNG"
        assert parts[3]["data"] == b"hi"
        assert parts[4]["filename"] == "f%22%0D%0A.txt"

    # A tuple's fourth item: the part's own headers, after its Content-Type.
    @pytest.mark.parametrize("field, headers", [
        (("a.txt", b"data", "text/plain", {"X-Extra": "1"}),
         {b"content-type": b"text/plain", b"x-extra": b"1"}),
        (("a.txt", b"data", "text/plain", {"X-One": "1", "Content-ID": "<a@b>", "x-empty": ""}),
         {b"content-type": b"text/plain", b"x-one": b"1", b"content-id": b"<a@b>", b"x-empty": b""}),
        (("a.txt", b"data", "text/plain", {}), {b"content-type": b"text/plain"}),
        (("a.txt", b"data", "text/plain", None, "more"), {b"content-type": b"text/plain"}),
    ])
    def test_part_headers(self, run, server, field, headers):
        _, req = echo(run, server, lambda c: c.post("/echo", multipart={"f": field, "g": "n"}))
        boundary = parse_options_header(req.header("content-type"))[1][b"boundary"]
        parts = parse_multipart(req.body, boundary, with_headers=True)
        assert {k: v for k, v in parts[0]["headers"].items() if k != b"content-disposition"} == headers
        assert list(parts[0]["headers"])[1:] == list(headers)  # in order, after the disposition
        assert (parts[0]["data"], parts[1]["data"]) == (b"data", b"n")

    def test_data_that_changes_the_dict(self, run, server):
        fields = {}

        class Shrinking:
            def __len__(self):
                return 2

            def __getitem__(self, i):
                fields.clear()  # the caller's code runs while the fields are read
                if i >= 2:
                    raise IndexError
                return 65 + i

        fields.update({"a": ("a.bin", Shrinking()), "b": "text"})
        _, req = echo(run, server, lambda c: c.post("/echo", multipart=fields))
        assert b"AB" in req.body and b"text" in req.body

    @pytest.mark.parametrize("name,filename,sent_name,sent_filename", [
        # A backslash before the closing quote read as an escape would run the name on into the
        # file name, whose text a reader then took as parameters of its own.
        ("x\\", "; name=admin; x=", "x%5C", "; name=admin; x="),
        ("a", "C:\\dir\\f.txt\\", "a", "C:%5Cdir%5Cf.txt%5C"),
        ("nul\x00", "esc\x1b del\x7f", "nul%00", "esc%1B del%7F"),
        ("tab\tkept", "b\x0bc", "tab\tkept", "b%0Bc"),
    ])
    def test_part_names_cannot_leave_their_quotes(self, run, server, name, filename, sent_name, sent_filename):
        fields = {name: (filename, b"data"), "next": "n"}
        _, req = echo(run, server, lambda c: c.post("/echo", multipart=fields))
        boundary = parse_options_header(req.header("content-type"))[1][b"boundary"]
        parts = parse_multipart(req.body, boundary)
        assert [(p["name"], p["filename"], p["data"]) for p in parts] == [
            (sent_name, sent_filename, b"data"), ("next", None, b"n")]

    @pytest.mark.parametrize("given, sent, boundary", [
        ("multipart/form-data", "multipart/form-data; boundary=", None),
        ("Multipart/Form-Data;", "Multipart/Form-Data; boundary=", None),
        ("multipart/form-data; boundary=mine-1", "multipart/form-data; boundary=mine-1", b"mine-1"),
        ('multipart/form-data; charset=utf-8; boundary="a b:c"', None, b"a b:c"),
    ])
    def test_caller_content_type_is_the_one_field(self, run, server, given, sent, boundary):
        _, req = echo(run, server, lambda c: c.post("/echo", headers={"Content-Type": given},
                                                   multipart={"f": ("a.txt", b"DATA")}))
        types = req.header_all("content-type")
        assert len(types) == 1 and types[0].startswith(sent or given)
        used = parse_options_header(types[0])[1][b"boundary"]
        assert used == boundary if boundary else len(used) == 67
        assert parse_multipart(req.body, used) == [{"name": "f", "filename": "a.txt", "type": None, "data": b"DATA"}]

    @pytest.mark.parametrize("given, message", [
        ("multipart/form-data; boundary=" + "b" * 71, "invalid multipart boundary"),
        ('multipart/form-data; boundary="a;b"', "invalid multipart boundary"),
        ('multipart/form-data; boundary="ends "', "invalid multipart boundary"),
        ("multipart", "invalid MIME type"),
    ])
    def test_caller_boundary_that_cannot_be_used_fails_before_sending(self, run, server, given, message):
        count = len(server.requests)

        async def go():
            return await HttpClient(base_url=server.base).post("/echo", headers={"content-type": given},
                                                               multipart={"f": ("a", b"x")})
        with pytest.raises(RuntimeError, match=rf"^Invalid request: {message}: builder error$"):
            run(go())
        assert len(server.requests) == count

    @pytest.mark.parametrize("kw", [{"form": {}}, {"multipart": {}}, {"form": {}, "multipart": {}}])
    def test_empty_form_or_multipart_is_absent(self, run, server, kw):
        _, req = echo(run, server, lambda c: c.post("/echo", json={"a": 1}, **kw))
        assert (req.body, req.header_all("content-type")) == (b'{"a":1}', ["application/json"])
        _, req = echo(run, server, lambda c: c.post("/echo", **kw))
        assert (req.body, req.header("content-type")) == (b"", None)

    def test_bad_media_type_fails_before_sending(self, run, server):
        count = len(server.requests)

        async def go():
            return await HttpClient(base_url=server.base).post("/echo", multipart={"f": ("a", b"x", "not a type")})
        with pytest.raises(RuntimeError, match=r"^Invalid request: invalid MIME type: builder error$"):
            run(go())
        assert len(server.requests) == count


def parse_multipart(body, boundary, with_headers=False):
    parts, current = [], {}

    def on_header_field(data, start, end):
        current.setdefault("field", b"")
        current["field"] += data[start:end]

    def on_header_value(data, start, end):
        current.setdefault("value", b"")
        current["value"] += data[start:end]

    def on_header_end():
        current.setdefault("headers", {})[current.pop("field").lower()] = current.pop("value", b"")

    def on_part_begin():
        current.clear()
        current["data"] = b""

    def on_part_data(data, start, end):
        current["data"] += data[start:end]

    def on_part_end():
        disposition = parse_options_header(current["headers"][b"content-disposition"])[1]
        filename = disposition.get(b"filename")
        parts.append({"name": disposition[b"name"].decode(), "filename": filename.decode() if filename else None,
                      "type": current["headers"].get(b"content-type", b"").decode() or None, "data": current["data"]})
        if with_headers:
            parts[-1]["headers"] = current["headers"]

    parser = MultipartParser(boundary, {
        "on_part_begin": on_part_begin, "on_part_data": on_part_data, "on_part_end": on_part_end,
        "on_header_field": on_header_field, "on_header_value": on_header_value, "on_header_end": on_header_end})
    parser.write(body)
    parser.finalize()
    return parts


class Color(enum.IntEnum):
    RED = 7


class Shade(enum.Enum):
    DARK = "dark"
    PAIR = (1, 2)


@dataclasses.dataclass
class Pair:
    a: object
    b: object = None


class Text(str):
    def __str__(self):
        return "overridden"


class Ordered(dict):
    def items(self):
        raise AssertionError("not called")


def deep_list(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


class TestJsonConversion:
    @pytest.mark.parametrize("value,body", [
        ({"n": 1, "t": True, "f": False}, '{"n":1,"t":true,"f":false}'),
        ((1, 2), "[1,2]"),
        ({"pt": (1, 2), "s": {1}, "fs": frozenset({"a"})}, '{"pt":[1,2],"s":[1],"fs":["a"]}'),
        ([2**63, 2**64 - 1, 2**70, -(2**70)], f"[{2**63},{2**64 - 1},{2**70},{-(2**70)}]"),
        ([datetime.datetime(2024, 1, 2, 3, 4, 5), datetime.date(2024, 1, 2), datetime.time(3, 4)],
         '["2024-01-02T03:04:05","2024-01-02","03:04:00"]'),
        ([uuid.UUID(int=1), decimal.Decimal("1.10")], '["00000000-0000-0000-0000-000000000001","1.10"]'),
        ([Color.RED, -2**63, 2**63 - 1], f"[7,{-2**63},{2**63 - 1}]"),
        ({"s": Text("stored")}, '{"s":"stored"}'),
        ([Shade.DARK, Shade.PAIR, Pair(1, Pair(Shade.DARK, {2}))], '["dark",[1,2],{"a":1,"b":{"a":"dark","b":[2]}}]'),
        (Ordered(a=1, b=2, c=3), '{"a":1,"b":2,"c":3}'),
        ({1.5, 2.5} and [0.1, -0.0, 1e300], "[0.1,-0.0,1e300]"),
        ("\u00e9\n", '"\u00e9\\n"'),
    ])
    def test_values(self, run, server, value, body):
        _, req = echo(run, server, lambda c: c.post("/echo", json=value))
        assert req.body.decode() == body

    @pytest.mark.parametrize("value,error,message", [
        ({"a": [1, float("nan")]}, ValueError, "^Cannot convert float to JSON$"),
        ([float("inf")], ValueError, "^Cannot convert float to JSON$"),
        ({"b": b"hi"}, TypeError, "^Object of type bytes is not JSON serializable$"),
        ([bytearray(b"x")], TypeError, "^Object of type bytearray is not JSON serializable$"),
        ([1j], TypeError, "^Object of type complex is not JSON serializable$"),
        ([range(2)], TypeError, "^Object of type range is not JSON serializable$"),
        ([types.MappingProxyType({})], TypeError, "^Object of type mappingproxy is not JSON serializable$"),
        ([object()], TypeError, "^Object of type object is not JSON serializable$"),
        ({1: "x"}, TypeError, "^'int' object cannot be converted to 'PyString'$"),
        (["\ud800"], UnicodeEncodeError, ""),
    ])
    def test_errors_raise_at_the_call(self, server, value, error, message):
        async def go():
            HttpClient(base_url=server.base).post("/echo", json=value)
        with pytest.raises(error, match=message):
            asyncio.run(go())

    @pytest.mark.parametrize("make", [
        lambda: (lambda l: (l.append(l), l)[1])([]),
        lambda: (lambda d: (d.__setitem__("self", d), d)[1])({}),
        lambda: deep_list(5000),
        lambda: (lambda p: (setattr(p, "b", p), p)[1])(Pair(1)),
    ])
    def test_self_containing_and_deep_values(self, server, make):
        value = make()

        async def go():
            HttpClient(base_url=server.base).post("/echo", json=value)
        with pytest.raises(RecursionError):
            asyncio.run(go())

    def test_isoformat_error_propagates(self, server):
        class Bad(datetime.date):
            def isoformat(self):
                raise KeyError("nope")

        async def go():
            HttpClient(base_url=server.base).post("/echo", json=[Bad(2024, 1, 2)])
        with pytest.raises(KeyError):
            asyncio.run(go())


class _Level(enum.IntEnum):
    HIGH = 3


class _Ratio(float):
    pass


# Named as numpy names its bool scalar (not a subclass of bool).
_NumpyLike = type("bool", (), {"__module__": "numpy"})


# Query parameters and form fields as httpx writes them: a str as it is, an int or float as str()
# writes it, a bool as "true"/"false", a list or tuple as the name repeated, in order; httpx's
# URL and body are the oracle. Deliberate differences: None and any other value are refused with
# TypeError naming the field (httpx sends "a=" for None and str() of the rest), and an empty list
# sends no "?" (httpx leaves one).
FIELD_VALUES = [
    "x", "", "a b", "x~y*z", " +&=#?/%", "\u00e9\u65e5\U0001f600", "\x00\x7f", 0, -1, 3, 2**70, -(2**63), 1.5, -0.0,
    1e21, 1e-7, 0.1 + 0.2, float("nan"), float("inf"), float("-inf"), True, False, _Level.HIGH, _Ratio(2.5),
    [1, "a", True], (2.5, False, "z"), ["only"], [0, 0], [float("nan"), -1],
]
FIELD_NAMES = ["q", "k y", "ключ", "a&b=c", "~*"]


def field_tables():
    rng = __import__("random").Random(8)
    tables = [{"q": v} for v in FIELD_VALUES]
    tables += [{rng.choice(FIELD_NAMES) + str(i): rng.choice(FIELD_VALUES) for i in range(rng.randint(2, 5))}
               for _ in range(30)]
    return tables


class TestFieldValuesAsHttpx:
    @pytest.mark.parametrize("params", field_tables(), ids=repr)
    def test_query(self, run, server, params):
        httpx = pytest.importorskip("httpx")
        _, req = echo(run, server, lambda c: c.get("/echo", params=params))
        assert req.target == httpx.Request("GET", server.base + "/echo", params=params).url.raw_path.decode()

    @pytest.mark.parametrize("form", field_tables(), ids=repr)
    def test_form(self, run, server, form):
        httpx = pytest.importorskip("httpx")
        _, req = echo(run, server, lambda c: c.post("/echo", form=form))
        assert req.body == httpx.Request("POST", server.base + "/echo", data=form).read()

    def test_form_fields_beside_files_take_the_same_values(self, run, server):
        _, req = echo(run, server, lambda c: c.post("/echo", form={"n": 3, "f": [1.5, True]},
                                                   multipart={"file": ("a.txt", b"DATA")}))
        parts = parse_multipart(req.body, parse_options_header(req.header("content-type"))[1][b"boundary"])
        assert [(p["name"], p["data"]) for p in parts] == [("n", b"3"), ("f", b"1.5"), ("f", b"true"), ("file", b"DATA")]

    def test_an_empty_list_sends_nothing(self, run, server):
        _, req = echo(run, server, lambda c: c.get("/echo", params={"a": []}))
        assert req.target == "/echo"

    @pytest.mark.parametrize("value, shown", [
        (None, "NoneType"), ({"a": 1}, "dict"), (b"x", "bytes"), (1j, "complex"), ({1}, "set"),
        (decimal.Decimal("1.5"), "Decimal"), (datetime.date(2024, 1, 2), "date"), (object(), "object"),
        ([1, None], "a list holding NoneType"), ((1, [2]), "a list holding list"), ([b"x"], "a list holding bytes"),
        # A type named as a kind taken is named with its module.
        (_NumpyLike(), "numpy.bool"), ([_NumpyLike()], "a list holding numpy.bool"),
    ])
    @pytest.mark.parametrize("kw, what", [("params", "query parameter"), ("form", "form field")])
    def test_other_values_are_refused_naming_the_field(self, value, shown, kw, what):
        with pytest.raises(TypeError) as info:
            getattr(HttpClient(), "post")("/", **{kw: {"ok": 1, "days": value}})
        assert str(info.value) == (f"{what} 'days' must be a str, int, float or bool, or a list or tuple of them, "
                                   f"not {shown}")


class TestArguments:
    @pytest.mark.parametrize("call,message", [
        (lambda c: c.get(1), "argument 'path': 'int' object cannot be converted to 'PyString'"),
        (lambda c: c.get("/", headers=[("a", "b")]), "argument 'headers': 'list' object cannot be converted to 'PyDict'"),
        (lambda c: c.get("/", params={1: "a"}), "'int' object cannot be converted to 'PyString'"),
        (lambda c: c.post("/", form=[("a", "b")]), "argument 'form': 'list' object cannot be converted to 'PyDict'"),
        (lambda c: c.post("/", multipart={"f": b"raw"}), "'bytes' object cannot be converted to 'PyString'"),
        (lambda c: c.post("/", multipart={"f": ("a", "text")}), "'str' object cannot be converted to 'Sequence'"),
        (lambda c: c.request(1, "/"), "argument 'method': 'int' object cannot be converted to 'PyString'"),
        (lambda c: c.get("/", timeout="1"), "argument 'timeout': "),
        (lambda c: c.post("/", multipart={"f": ("a", b"x", "text/plain", "X-Extra: 1")}),
         "'str' object cannot be converted to 'PyDict'"),
        (lambda c: c.post("/", multipart={"f": ("a", b"x", "text/plain", [("X-Extra", "1")])}),
         "'list' object cannot be converted to 'PyDict'"),
        (lambda c: c.post("/", multipart={"f": ("a", b"x", "text/plain", {"X-Extra": 1})}),
         "'int' object cannot be converted to 'PyString'"),
        (lambda c: c.post("/", multipart={"f": ("a", b"x", "text/plain", {b"X-Extra": "1"})}),
         "'bytes' object cannot be converted to 'PyString'"),
    ])
    def test_type_errors_before_the_loop_check(self, call, message):
        with pytest.raises(TypeError) as info:
            call(HttpClient())  # no running loop: the argument error comes first
        assert str(info.value).startswith(message)

    @pytest.mark.parametrize("media_type", [
        'text/plain; a="\\\r\\\nX-Injected: 1"',  # a quoted pair's CR and LF
        "text/plain\r\nX-Injected: 1",
        'text/plain; a="x\\\x00"',
        "text/plain\x7f",
        "text/\x1bplain",
    ])
    def test_control_character_in_a_media_type(self, media_type):
        # Refused at the call: sent, the part's Content-Type line would break and carry a header of
        # the caller's text.
        with pytest.raises(ValueError, match=r"^multipart field 'f': the media type holds a control character$"):
            HttpClient().post("/", multipart={"ok": ("a", b"x", "text/plain"), "f": ("a.txt", b"data", media_type)})

    @pytest.mark.parametrize("headers, name", [
        ({"X-Bad": "1\r\nX-Injected: 1"}, "X-Bad"), ({"Bad Name": "1"}, "Bad Name"), ({"": "1"}, ""),
        ({"X:Y": "1"}, "X:Y"),
    ])
    def test_invalid_part_header(self, headers, name):
        with pytest.raises(ValueError, match=f"^multipart field 'f': invalid header '{name}'$"):
            HttpClient().post("/", multipart={"f": ("a.txt", b"data", "text/plain", headers)})

    # NaN is no number of seconds: refused at the call, as the constructor refuses it.
    @pytest.mark.parametrize("verb", ["get", "post", "delete"])
    def test_nan_timeout(self, verb):
        with pytest.raises(ValueError, match="^timeout must not be NaN$"):
            getattr(HttpClient(), verb)("/", timeout=float("nan"))

    def test_short_multipart_tuple(self):
        with pytest.raises(ValueError, match=r"^multipart field 'f': tuple must have at least \(filename, data\)$"):
            HttpClient().post("/", multipart={"f": ("only",)})

    def test_byte_out_of_range(self):
        with pytest.raises(OverflowError):
            HttpClient().post("/", multipart={"f": ("a", [1, 256])})

    def test_no_running_loop(self):
        with pytest.raises(RuntimeError):
            HttpClient().get("/")

    @pytest.mark.parametrize("kwargs,error", [
        ({"timeout": None}, TypeError), ({"follow_redirects": 1}, TypeError),
        ({"danger_accept_invalid_certs": "yes"}, TypeError), ({"pool_max_idle_per_host": -1}, OverflowError),
        ({"max_redirects": -1}, OverflowError), ({"timeout": -1.0}, ValueError),
        ({"connect_timeout": float("nan")}, ValueError), ({"timeout": float("inf")}, ValueError),
        ({"bogus": 1}, TypeError),
    ])
    def test_constructor_errors(self, kwargs, error):
        with pytest.raises(error):
            HttpClient(**kwargs)

    def test_constructor_defaults(self):
        assert HttpClient().base_url is None
        assert HttpClient(None, 5, 2, 0, False, 0, "ua", True).base_url is None
        assert HttpClient(base_url="http://x/y/").base_url == "http://x/y/"

    def test_async_with(self, run):
        async def go():
            client = HttpClient()
            async with client as bound:
                assert bound is client
            with pytest.raises(KeyError):
                async with client:
                    raise KeyError("propagates")
            return await client.__aexit__(None, None, None)
        assert run(go()) is False

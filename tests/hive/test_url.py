# tests/hive/test_url.py: the scheme, host and port `presto` reads from a URL, against Node's
# URL class as the oracle, and the exact reasons of refused URLs.
import json
import shutil
import subprocess

import pytest

import _vorka_hive_test as native
from vorka import _hive

ORACLE_CASES = [
    # schemes and default ports
    "http://example.com", "http://example.com:80", "https://example.com:443", "https://example.com:8443",
    "HTTP://EXAMPLE.COM:8080/path?q=1#f", "ws://h:80", "wss://h:443", "ftp://h:21", "ftp://h:2121",
    "http://h:0", "http://h:65535", "http://h:", "http://h:0000080", "http://h:08080",
    # credentials and odd slashes
    "http://user:pass@host:81", "http://a@b@c/", "http:example.com", "http:\\\\example.com\\x",
    "http:///example.com", "https:/example.com", "foo:\\\\h", "http://h\\p",
    # opaque hosts and paths of other schemes
    "foo://EXAMPLE.com:5", "foo://h:99/x", "foo:8080", "localhost:8080", "foo:/x", "foo://", "foo:///p",
    "foo://ü.example", "foo://a b", "foo://a%20b", "foo://[::1]:5", "git+ssh://h:22",
    # file URLs
    "file:///etc/x", "file://host/x", "file://localhost/x", "file://C:/x", "file:x", "file://HOST.Example/",
    # IDNA
    "http://Bücher.example/", "http://xn--bcher-kva.example", "http://faß.de", "http://ＥＸＡＭＰＬＥ.com",
    "http://-x-.com", "http://ab--cd.com", "http://a..b/", "http://.a/", "http://a./", "http://xn--a/",
    "http://x\u200dy.com", "http://\u05d0a.com", "http://%C3%BC.example", "http://%zz/", "http://%41.com",
    "http://a\u00adb.com", "http://\u00ad/", "http://" + "a" * 70 + ".com",
    # forbidden characters
    "http://a<b/", "http://a^b/", "http://a|b/", "http://a%25b/", "http://a b/", "http://a%00b/", "http://a\x7fb/",
    "http://[::1/", "http://a]b/", "http://a_b.com", "http://*.com", "http://a'b",
    # IPv4
    "http://127.0.0.1", "http://127.1", "http://0x7f.1", "http://0x7F000001", "http://017700000001",
    "http://2130706433", "http://256.0.0.1", "http://1.2.3.4.5", "http://1.2.3.4.", "http://1.2.3.4..",
    "http://4294967295", "http://4294967296", "http://0x", "http://0x.0x.0", "http://09.1", "http://1.2.3.09",
    "http://example.1", "http://example.0x10", "http://1.example", "http://999999999999999999999",
    # IPv6
    "http://[::1]", "http://[::1]:8080", "http://[0:0:0:0:0:0:0:1]", "http://[1:0:0:2:0:0:0:3]",
    "http://[1:0:0:2:0:0:3:4]", "http://[::ffff:192.168.0.1]", "http://[1::2::3]", "http://[:1]",
    "http://[1:2:3:4:5:6:7:8:9]", "http://[1:2:3:4:5:6:7]", "http://[::1.2.3]", "http://[::1.2.3.4.5]",
    "http://[::01.2.3.4]", "http://[::256.0.0.1]", "http://[ABCD::EF]", "http://[::]", "http://[1::]",
    "http://[1:2:3:4:5:6:1.2.3.4]", "http://[1:2:3:4:5:6:7:1.2.3.4]", "http://[g::1]", "http://[12345::1]",
    "http://[::1]x", "http://[]",
    # whitespace and controls
    "  http://h:81  ", "\thttp://h\n:8\r1/", "http://h :81", "\x01http://h\x1f",
    # ports out of range or malformed
    "http://h:65536", "http://h:99999999999999999999", "http://h:8a", "http://h:-1", "http://h:+1", "http://h: 1",
    "http://:80", "http://@h", "http://u@:80", "http://u@", "http://", "http:", "https://?x", "http://#",
    # no scheme
    "", "h", "//h:80", "/x", "1http://h", "ht tp://h", "-://h", "h.example:8080",
]


@pytest.fixture(scope="module")
def node_results():
    node = shutil.which("node")
    if node is None:
        pytest.skip("node is not installed")
    script = (
        "const cases = JSON.parse(require('fs').readFileSync(0, 'utf8'));"
        "const out = cases.map(s => { try { const u = new URL(s);"
        " return {ok: true, scheme: u.protocol.slice(0, -1), host: u.hostname, port: u.port}; }"
        " catch (e) { return {ok: false}; } });"
        "process.stdout.write(JSON.stringify(out));"
    )
    done = subprocess.run([node, "-e", script], input=json.dumps(ORACLE_CASES), capture_output=True, text=True,
                          check=True, timeout=60)
    return dict(zip(ORACLE_CASES, json.loads(done.stdout)))


# Node predates the standard's rule that an ASCII host is only lower-cased (an "xn--" label that
# is no valid Punycode included): these follow the standard.
NEWER_THAN_NODE = {"http://xn--a/": ("http", "xn--a", None)}


@pytest.mark.parametrize("url", ORACLE_CASES)
def test_parse_or_fail_and_host_match_node(url, node_results):
    if url in NEWER_THAN_NODE:
        assert native.url_authority(url) == NEWER_THAN_NODE[url]
        return
    expected = node_results[url]
    got = native.url_authority(url)
    if not expected["ok"]:
        assert isinstance(got, str), f"accepted {got!r}"
        return
    assert isinstance(got, tuple), f"refused: {got}"
    scheme, host, port = got
    assert (scheme, host or "", "" if port is None else str(port)) == (expected["scheme"], expected["host"], expected["port"])


@pytest.mark.parametrize(
    "url, reason",
    [
        ("http://", "empty host"),
        ("http://u@/", "empty host"),
        ("http://:8080", "empty host"),
        ("http://xn--a.\u00e4/", "invalid international domain name"),
        ("http://\u00ad/", "invalid international domain name"),
        ("http://h:65536", "invalid port number"),
        ("http://h:8a", "invalid port number"),
        ("http://256.0.0.1", "invalid IPv4 address"),
        ("http://1.2.3.4.5", "invalid IPv4 address"),
        ("http://[1::2::3]", "invalid IPv6 address"),
        ("http://[::1/", "invalid IPv6 address"),
        ("http://a<b/", "invalid domain character"),
        ("http://a%25b/", "invalid domain character"),
        ("foo://a b", "invalid domain character"),
        ("h", "relative URL without a base"),
        ("", "relative URL without a base"),
        ("//h:80", "relative URL without a base"),
    ],
)
def test_refused_urls_give_their_reason(url, reason):
    assert native.url_authority(url) == reason
    with pytest.raises(ValueError) as caught:
        _hive.presto(url)
    assert str(caught.value) == f"Invalid URL: {reason}"


@pytest.mark.parametrize(
    "url, expected",
    [
        ("http://Bücher.example:8443/x", ("http", "xn--bcher-kva.example", 8443)),
        ("https://h:443", ("https", "h", None)),
        ("http://h:80", ("http", "h", None)),
        ("https://h:80", ("https", "h", 80)),
        ("localhost:8080", ("localhost", None, None)),
        ("http://0x7f.1/", ("http", "127.0.0.1", None)),
        ("http://[0:0::1]:9", ("http", "[::1]", 9)),
        ("http://user:secret@h/", ("http", "h", None)),
        ("http://a.b.c.xn--pokxncvks", ("http", "a.b.c.xn--pokxncvks", None)),
        ("http://10.0.0.XN--pokxncvks", ("http", "10.0.0.xn--pokxncvks", None)),
        ("file://xn--/p", ("file", "xn--", None)),
        ("https://xn--/", ("https", "xn--", None)),
    ],
)
def test_parts_kept(url, expected):
    assert native.url_authority(url) == expected

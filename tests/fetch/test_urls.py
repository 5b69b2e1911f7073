"""Request URLs as the WHATWG URL standard reads and writes them: what is refused, what is sent,
what HttpResponse.url says, and where redirects lead."""
import pytest

import _vorka_fetch_test as native
from vorka._fetch import HttpClient

# (input, the standard's serialisation without user info, or None when the URL is refused).
# An ASCII host is only lower-cased, even with an "xn--" label that is no valid Punycode.
URL_REASONS = "|".join(["empty host", "invalid international domain name", "invalid port number", "invalid IPv4 address",
                         "invalid IPv6 address", "invalid domain character", "relative URL without a base"])
TARGETS = [
    # refused: bad IPv4, forbidden code points, zone ids, empty hosts, bad ports
    ("http://256.256.256.256", None),
    ("http://1.2.3.4.5/", None),
    ("http://0x100000000/", None),
    ("http://192.168.0.257", None),
    ("http://a|b/", None),
    ("http://a<b/", None),
    ("http://a^b/", None),
    ("http://a%25b/", None),
    ("http://[::%31]:8080/x", None),
    ("http://[fe80::1%25eth0]/", None),
    ("http://[www.example.com]/", None),
    ("https://\u00ad/", None),
    ("http://%zz/", None),
    ("http://a%2Fb/", None),
    ("http://h:65536/", None),
    ("http://h:8a/", None),
    ("http://", None),
    ("https://?x", None),
    ("http://u@/x", None),
    ("http:/", None),
    # hosts in the standard's forms
    ("http://999999999.", "http://59.154.201.255/"),
    ("http://0x7f.1/", "http://127.0.0.1/"),
    ("http://0x7F000001", "http://127.0.0.1/"),
    ("http://017700000001/", "http://127.0.0.1/"),
    ("http://127.1", "http://127.0.0.1/"),
    ("http://4294967295/", "http://255.255.255.255/"),
    ("http://1.2.3.4./x", "http://1.2.3.4/x"),
    ("http://%30%78%63%30%2e%30%32%35%30.01", "http://192.168.0.1/"),
    ("http://[0:0::1]:8080/x", "http://[::1]:8080/x"),
    ("http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/"),
    ("http://[::127.0.0.1]", "http://[::7f00:1]/"),
    ("HTTP://EXAMPLE.COM:80/", "http://example.com/"),
    ("https://h:443/", "https://h/"),
    ("https://h:80/", "https://h:80/"),
    ("http://h:00080/", "http://h/"),
    ("http://h:/", "http://h/"),
    ("http://%41.com", "http://a.com/"),
    ("http://B\u00fccher.example/", "http://xn--bcher-kva.example/"),
    ("https://fa\u00df.de/", "https://xn--fa-hia.de/"),
    ("http://\uff21\uff22.com/", "http://ab.com/"),
    ("http://xn--bcher-kva.example/", "http://xn--bcher-kva.example/"),
    ("http://a.b.c.xn--pokxncvks", "http://a.b.c.xn--pokxncvks/"),
    ("http://10.0.0.xn--pokxncvks", "http://10.0.0.xn--pokxncvks/"),
    ("http://a.b.c.XN--pokxncvks", "http://a.b.c.xn--pokxncvks/"),
    ("https://xn--/", "https://xn--/"),
    # paths: dot segments plain and percent-encoded, backslashes, bytes to encode
    ("http://h/a/%2e/b/%2E%2e/c", "http://h/a/c"),
    ("http://h/a/.%2e/b", "http://h/b"),
    ("http://h/a/b/..", "http://h/a/"),
    ("http://h/a/./", "http://h/a/"),
    ("http://h/../../x", "http://h/x"),
    ('http://h/p a/"<>`{}^|?x^', "http://h/p%20a/%22%3C%3E%60%7B%7D%5E|?x^"),
    ("http://h/\u00fc\u20ac", "http://h/%C3%BC%E2%82%AC"),
    ("http://h/%zz%2", "http://h/%zz%2"),
    ("http://h/x\x7f", "http://h/x%7F"),
    ("http:\\\\example.com\\a\\b", "http://example.com/a/b"),
    ("http:example.com/", "http://example.com/"),
    ("http:/example.com/", "http://example.com/"),
    ("http:///example.com/", "http://example.com/"),
    ("https:example.org", "https://example.org/"),
    ("http://h\\p", "http://h/p"),
    ("http://ex\tam\nple.com/p\r", "http://example.com/p"),
    ("  http://h/x  ", "http://h/x"),
    # queries and fragments
    ("http://h/?q=\"<>'`{}", "http://h/?q=%22%3C%3E%27`{}"),
    ("https://h/?q=\"<>'`", "https://h/?q=%22%3C%3E%27`"),
    ("http://h/?a b&c=\u00e9", "http://h/?a%20b&c=%C3%A9"),
    ('http://h/#f "<>`', "http://h/#f%20%22%3C%3E%60"),
    ("http://h/?#", "http://h/?#"),
    ("http://h/p?q#f#g", "http://h/p?q#f#g"),
    ("http://f:21/ b ? d # e ", "http://f:21/%20b%20?%20d%20#%20e"),
    # user info: moved into a header, not part of the target
    ("http://@h/x", "http://h/x"),
    ("http://user:pa ss@h:81/", "http://h:81/"),
    ("http://u%40x:p:q@h/", "http://h/"),
    ("http://:@h/", "http://h/"),
    ("http://a@b@c/", "http://c/"),
]

# (the URL that answered, Location, where the redirect leads or None when it is refused).
REDIRECTS = [
    ("http://h/a/b?q", "..\\x/%2e%2e/y", "http://h/y"),
    ("http://h/a/b", "?z", "http://h/a/b?z"),
    ("http://h/a/b?q", "#f", "http://h/a/b?q#f"),
    ("http://h/a/b", "//g:81/p", "http://g:81/p"),
    ("http://h/a/b", "https:other/p", "https://other/p"),
    ("http://h/a/b", "http:rel", "http://h/a/rel"),
    ("http://h/a/b", "/x y", "http://h/x%20y"),
    ("http://h/a/b", "", "http://h/a/b"),
    ("https://h:8443/a/", "c/./d/../e", "https://h:8443/a/c/e"),
    ("http://h/a/b", "ftp://g/", None),
    ("http://h/a/b", "mailto:x@y", None),
    ("http://h/a/b", "http://256.0.0.1/", None),
]


@pytest.fixture
def via_proxy(monkeypatch, server):
    """Every request of the process goes to the loopback server as its proxy, which records the
    absolute URL it was asked for (and refuses a tunnel for https): no request can reach any
    other address, whatever the client makes of a URL."""
    for name in ("no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("http_proxy", server.base)
    monkeypatch.setenv("https_proxy", server.base)
    return server


class TestParsing:
    @pytest.mark.parametrize("text, url", TARGETS)
    def test_target(self, text, url):
        assert native.target(text) == url

    @pytest.mark.parametrize("current, location, url", REDIRECTS)
    def test_redirect(self, current, location, url):
        assert native.redirect(current, location) == url


class TestThroughTheClient:
    @pytest.mark.parametrize("text, url", [(t, u) for t, u in TARGETS if u is None or u.startswith("http:")])
    def test_sent_and_reported(self, run, via_proxy, text, url):
        before = len(via_proxy.requests)

        async def go():
            return await HttpClient(timeout=5).get(text)
        if url is None:
            # The parser's reason is said; the URL, which did not parse, is not quoted.
            with pytest.raises(RuntimeError, match=rf"^HTTP error: builder error: (?:{URL_REASONS})$"):
                run(go())
            assert len(via_proxy.requests) == before  # refused before anything is sent
            return
        response = run(go())
        assert response.url == url
        # On the wire without the fragment; libcurl also leaves out an empty query ("?").
        assert via_proxy.last().target == url.partition("#")[0].removesuffix("?")

    def test_redirect_is_resolved_by_the_standard(self, run, server):
        async def go():
            return await HttpClient(base_url=server.base).get("/redirect/302?to=..%5Cecho/%252e%252e/echo/x%20y")
        response = run(go())
        assert response.url == server.base + "/echo/x%20y"
        assert server.last().target == "/echo/x%20y"

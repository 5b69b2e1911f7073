"""TLS and HTTP/2: a throwaway self-signed certificate on a Python ssl server and on nghttpd."""
import asyncio
import os
import re
import shutil
import socket
import ssl
import subprocess
import time

import pytest

import _vorka_fetch_test as native
from fetch_fake_server import FakeServer
from vorka._fetch import HttpClient


@pytest.fixture(scope="module")
def cert(tmp_path_factory):
    d = tmp_path_factory.mktemp("tls")
    key, crt = d / "key.pem", d / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(crt),
                    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    return key, crt


@pytest.fixture(scope="module")
def tls_server(cert):
    key, crt = cert
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(str(crt), str(key))
    s = FakeServer(ssl_context=context)
    yield s
    s.close()


def get(url, **client):
    async def go():
        return await HttpClient(**client).get(url)
    return asyncio.run(go())


class TestVerification:
    def test_untrusted_certificate_cannot_connect(self, tls_server):
        with pytest.raises(ConnectionError, match=r"^HTTP error: error sending request for url \(https://"):
            get(f"https://127.0.0.1:{tls_server.port}/echo")

    def test_danger_flag_accepts_it(self, tls_server):
        r = get(f"https://127.0.0.1:{tls_server.port}/echo", danger_accept_invalid_certs=True)
        assert r.status_code == 200 and r.json()["method"] == "GET"

    def test_ssl_cert_file_is_honoured(self, tls_server, cert, monkeypatch):
        monkeypatch.setenv("SSL_CERT_FILE", str(cert[1]))
        assert get(f"https://127.0.0.1:{tls_server.port}/echo").status_code == 200


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def h2_server(cert, tmp_path_factory):
    if not shutil.which("nghttpd"):
        pytest.skip("nghttpd (Debian nghttp2-server) is not installed")
    docs = tmp_path_factory.mktemp("htdocs")
    (docs / "hello.json").write_text('{"hello": "h2"}')
    port = free_port()
    log = open(docs.parent / "nghttpd.log", "w+")
    proc = subprocess.Popen(["nghttpd", "-v", "-a", "127.0.0.1", "-d", str(docs), str(port), str(cert[0]), str(cert[1])],
                            stdout=log, stderr=subprocess.STDOUT)
    for _ in range(100):
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                break
        time.sleep(0.05)
    yield port, log
    proc.terminate()
    proc.wait(10)
    log.close()


class TestHttp2:
    def test_version(self, h2_server, cert, monkeypatch):
        monkeypatch.setenv("SSL_CERT_FILE", str(cert[1]))
        port, _ = h2_server

        async def go():
            return await native.send_json(f"https://127.0.0.1:{port}", "/hello.json", "GET")
        r = asyncio.run(go())
        assert r["http_version"] == "HTTP/2.0" and r["status"] == 200 and r["body"] == b'{"hello": "h2"}'

    def test_many_requests_share_one_connection(self, h2_server):
        port, log = h2_server
        log.seek(0, os.SEEK_END)
        start = log.tell()

        async def go():
            client = HttpClient(base_url=f"https://127.0.0.1:{port}", danger_accept_invalid_certs=True)
            return await asyncio.gather(*[client.get("/hello.json") for _ in range(100)])
        responses = asyncio.run(go())
        assert [r.json() for r in responses] == [{"hello": "h2"}] * 100
        log.flush()
        log.seek(start)
        # Sessions that received requests: a connection of an earlier test may still log its end.
        sessions = set(re.findall(r"\[id=(\d+)\][^\n]*recv HEADERS frame", log.read()))
        assert len(sessions) == 1

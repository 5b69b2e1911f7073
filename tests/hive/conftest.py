# tests/hive/conftest.py: the fake coordinator per test, and a throwaway TLS certificate.
import pathlib
import shutil
import ssl
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))  # fake_coordinator, for the tests

from fake_coordinator import FakeCoordinator  # noqa: E402


@pytest.fixture
def coordinator():
    with FakeCoordinator() as fake:
        yield fake


@pytest.fixture(scope="session")
def certificate(tmp_path_factory):
    """(certificate file, key file) of a self-signed certificate for 127.0.0.1."""
    openssl = shutil.which("openssl")
    if openssl is None:
        pytest.skip("openssl is not installed")
    d = tmp_path_factory.mktemp("tls")
    cert, key = d / "cert.pem", d / "key.pem"
    subprocess.run([openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True, timeout=60)
    return cert, key


@pytest.fixture
def tls_context(certificate, monkeypatch):
    cert, key = certificate
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    monkeypatch.setenv("SSL_CERT_FILE", str(cert))  # read when a client is built
    return ctx


def bind_or_skip(port, ssl_context=None):
    fake = FakeCoordinator(port=port, ssl_context=ssl_context)
    try:
        return fake.start()
    except OSError:
        pytest.skip(f"127.0.0.1:{port} is taken")

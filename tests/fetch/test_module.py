"""The _fetch module, its alias http, the standalone _fetch, and the class facts."""
import inspect
import sys

import pytest

import vorka


def test_contents_and_alias():
    assert vorka._fetch.__all__ == ["HttpClient", "HttpResponse", "__doc__"]
    assert vorka.http.__all__ == ["HttpClient", "HttpResponse", "__doc__"]
    assert vorka.http is not vorka._fetch
    assert vorka.http.HttpClient is vorka._fetch.HttpClient
    assert vorka.http.HttpResponse is vorka._fetch.HttpResponse
    assert sys.modules["vorka._fetch"] is vorka._fetch
    assert "vorka.http" not in sys.modules


def test_standalone_module_docstring():
    import _fetch

    assert _fetch.__doc__ == vorka._fetch.__doc__
    assert "asynchronous HTTP client" in _fetch.__doc__
    assert _fetch.HttpClient is vorka._fetch.HttpClient


@pytest.mark.parametrize("cls", [vorka._fetch.HttpClient, vorka._fetch.HttpResponse])
def test_class_facts(cls):
    assert cls.__module__ == "builtins"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_response_has_no_constructor():
    with pytest.raises(TypeError, match="^No constructor defined for HttpResponse$"):
        vorka._fetch.HttpResponse()


def test_signatures_and_docs():
    C = vorka._fetch.HttpClient
    assert C.__doc__.splitlines()[0] == "Python HttpClient class"
    assert str(inspect.signature(C)) == (
        "(base_url=None, timeout=30.0, connect_timeout=10.0, pool_max_idle_per_host=10, follow_redirects=True, "
        "max_redirects=10, user_agent=None, danger_accept_invalid_certs=False)")
    assert str(inspect.signature(C.get)) == "(self, /, path, headers=None, params=None, timeout=None)"
    assert str(inspect.signature(C.post)) == (
        "(self, /, path, headers=None, params=None, json=None, form=None, multipart=None, timeout=None)")
    assert str(inspect.signature(C.request)) == (
        "(self, /, method, path, headers=None, params=None, json=None, form=None, multipart=None, timeout=None)")
    assert "Send an OPTIONS request" in C.options.__doc__
    assert C.base_url.__doc__.splitlines()[0] == "Get the base URL"
    R = vorka._fetch.HttpResponse
    assert R.__doc__.splitlines()[0] == "Python HttpResponse class"
    assert R.headers.__doc__.splitlines()[0] == "Get response headers as a dict"
    assert R.header.__doc__.splitlines()[0] == "Get a header value (case-insensitive)"
    assert R.header.__text_signature__ == "($self, name)"
    assert R.header_list.__text_signature__ == "($self, name)"
    assert R.header_list.__doc__.startswith("Get every value of a header (case-insensitive) as a list")

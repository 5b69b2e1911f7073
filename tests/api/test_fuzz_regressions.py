"""Inputs the libFuzzer targets (fuzz/) once crashed on, replayed through the same paths."""
import json
import pathlib

import pytest

DATA = pathlib.Path(__file__).resolve().parent / "data" / "fuzz"


def cases(target):
    folder = DATA / target
    return sorted(folder.iterdir()) if folder.is_dir() else []


def utf8(text):
    text.encode("utf-8")  # a str holding surrogates (from bytes that were not UTF-8) raises
    return text


@pytest.mark.parametrize("path", cases("extract_request"), ids=lambda p: p.name)
def test_extract_request(t, path):
    # The target's layout: kind byte, length byte, that many bytes of boundary or query, body.
    data = path.read_bytes()
    kind, n = data[0] % 4, min(data[1], len(data) - 2)
    param, body = data[2 : 2 + n], data[2 + n :]
    content_type = [b"multipart/form-data; boundary=" + param, b"application/x-www-form-urlencoded",
                    b"application/json", b"text/plain"][kind]
    url = b"/p" if kind in (0, 2) else b"/p?" + param
    out = t.request("POST", url, [(b"Content-Type", content_type)], body)
    if "response" in out:
        status, _, payload = out["response"]
        assert status == 400 and json.loads(payload)["detail"].startswith("Bad request: ")
        return
    for key, value in out["record"]["query_params"].items():
        utf8(key), utf8(value)

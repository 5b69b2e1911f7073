"""Redaction of exception texts as they leave the process: the API server's 500 details, MCP
error results and A2A task failures, over one generated table of credential forms (dict reprs
and JSON with either quote, header lines of any case, URL queries; short and long values, with
spaces, schemes and quotes inside)."""
import asyncio
import contextlib
import http.client
import json
import os
import pathlib
import socket
import subprocess
import sys
import time

import pytest

import vorka

KEYS = ["password", "Password", "client_secret", "SECRET", "token", "access_token", "api_key", "X-Api-Key",
        "Authorization", "authorization", "Proxy-Authorization", "PROXY-AUTHORIZATION"]
VALUES = ["sk-live-123", "Basic dXNlcjpwYXNz", "Bearer abc.def.ghi", "x1 " * 30 + "end", "it's \"quoted\" \\ too"]
HEADER_KEYS = ["Authorization", "authorization", "Proxy-Authorization", "AUTHORIZATION"]


def words_redacted(text):
    """The case-sensitive word steps that follow the credential step."""
    for word, mark in (("username", "[USERNAME_REDACTED]"), ("password", "[PASSWORD_REDACTED]"), ("auth", "[AUTH_REDACTED]")):
        text = text.replace(word, mark)
    return text


def forms():
    """(text, expected after redaction, the secret's words that must not remain)."""
    out = []
    for key in KEYS:
        for value in VALUES:
            secret = [w for w in value.split() if len(w) > 3 and w not in ("Basic", "Bearer")]
            out.append((str({key: value, "n": 1}), "{" + repr(key) + ": [REDACTED], 'n': 1}", secret))
            out.append((json.dumps({key: value, "n": 1}), "{" + json.dumps(key) + ': [REDACTED], "n": 1}', secret))
            out.append((json.dumps({"n": 1, key: value}, separators=(",", ":")),
                        '{"n":1,' + json.dumps(key) + ":[REDACTED]}", secret))
        out.append((f"cannot reach (http://h/x?{key}=sk-live-123&n=1)", f"cannot reach (http://h/x?{key}=[REDACTED])",
                    ["sk-live-123"]))
    for key in HEADER_KEYS:
        for scheme in ("Basic", "bearer", "DIGEST"):
            out.append((f"sent {key}: {scheme} dXNlcjpwYXNz.", f"sent {key}: {scheme} [REDACTED].", ["dXNlcjpwYXNz"]))
    return [(text, words_redacted(expected), secret) for text, expected, secret in out]


FORMS = forms()


def check(answers, prefix):
    wrong = []
    for (text, expected, secret), got in zip(FORMS, answers):
        if got != prefix + expected or any(word in got for word in secret):
            wrong.append((text, got))
    assert wrong == []


def test_a2a_task_failures():
    api = vorka._api

    def handler(message):
        raise RuntimeError(message.text)

    agent = api.A2aAgent(api.AgentCard("echo", "http://localhost"), handler)

    async def main():
        return [(await agent.send(api.A2aMessage.user(text), None, None)).history[-1].text for text, _, _ in FORMS]

    check(asyncio.run(main()), "Error: Python handler error: RuntimeError: ")


def child_env():
    env = dict(os.environ)
    build = pathlib.Path(vorka.__file__).resolve().parent
    env["PYTHONPATH"] = os.pathsep.join([str(build)] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    return env


def test_mcp_error_results():
    source = """
import asyncio
from vorka._api import McpServer
server = McpServer("s", "1")
def boom(a):
    raise RuntimeError(a["text"])
server.register_tool_from_callable("boom", "", boom, {})
async def serve():
    await server.run_stdio()
asyncio.run(serve())
"""
    lines = [json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                         "params": {"name": "boom", "arguments": {"text": text}}}) for i, (text, _, _) in enumerate(FORMS)]
    done = subprocess.run([sys.executable, "-c", source], input="\n".join(lines).encode() + b"\n", capture_output=True,
                          timeout=120, env=child_env())
    answers = {a["id"]: a["result"] for a in map(json.loads, done.stdout.decode().splitlines())}
    assert all(answers[i]["isError"] for i in range(len(FORMS)))
    check([answers[i]["content"][0]["text"] for i in range(len(FORMS))], "Python error: RuntimeError: ")


@pytest.fixture(scope="module")
def api_server():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    source = f"""
from vorka import api
app = api.ApiApp()
def boom(request):
    raise RuntimeError(request["body"]["text"])
app.register_route("POST", "/boom", boom)
app.serve("127.0.0.1", {port})
"""
    proc = subprocess.Popen([sys.executable, "-c", source], env=child_env(), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        # Waits for the listening socket (an event), with a bound no start-up reaches.
        deadline = time.monotonic() + 60
        while True:
            assert proc.poll() is None, "the server ended before it listened"
            with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), timeout=1):
                break
            assert time.monotonic() < deadline
            time.sleep(0.02)
        yield port
    finally:
        proc.terminate()
        proc.wait(timeout=30)


def test_api_500_details(api_server):
    answers = []
    for text, _, _ in FORMS:
        conn = http.client.HTTPConnection("127.0.0.1", api_server, timeout=30)
        conn.request("POST", "/boom", json.dumps({"text": text}), {"Content-Type": "application/json"})
        response = conn.getresponse()
        assert response.status == 500
        answers.append(json.loads(response.read())["detail"])
        conn.close()
    check(answers, "Internal server error: Python handler execution failed: RuntimeError: ")

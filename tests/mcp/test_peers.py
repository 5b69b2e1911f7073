"""Our stdio server against the official MCP SDK clients (TypeScript and Python)."""
import asyncio
import json
import os
import shutil
import subprocess
import sys

import pytest

from mcp_support import ROOT, SERVERS, child_env

PEER_DIR = ROOT / "build" / "tools" / "mcp-peer"
SERVER = SERVERS / "srv.py"


@pytest.fixture(scope="module")
def ts_run():
    node = shutil.which("node")
    if node is None or not (PEER_DIR / "node_modules" / "@modelcontextprotocol" / "sdk").is_dir():
        pytest.skip("the MCP TypeScript SDK is installed by scripts/deps.sh (needs npm)")
    # ES modules resolve packages from the script's own directory; one copy per test process.
    script = PEER_DIR / f"peer_client_{os.getpid()}.mjs"
    shutil.copy(ROOT / "tests" / "mcp" / "peer" / "peer_client.mjs", script)
    try:
        done = subprocess.run([node, str(script), sys.executable, str(SERVER)],
                              capture_output=True, timeout=120, env=child_env())
    finally:
        script.unlink()
    assert done.returncode == 0, done.stderr.decode()
    return json.loads(done.stdout)


def text(t, error=False):
    r = {"content": [{"type": "text", "text": t}]}
    if error:
        r["isError"] = True
    return r


class TestTypeScriptClient:
    def test_handshake(self, ts_run):
        sent, received = ts_run["initialize_sent"], ts_run["initialize_received"]
        assert (sent["id"], sent["params"]["protocolVersion"]) == (0, "2025-11-25")
        assert received["id"] == 0
        assert received["result"]["protocolVersion"] == "2025-06-18"
        assert ts_run["server"] == {"name": "peer-test", "version": "9.9"}
        assert ts_run["ids"] == list(range(len(ts_run["ids"])))

    def test_tools(self, ts_run):
        assert ts_run["tools"] == ["echo", "fail", "grow", "slow_echo"]
        assert ts_run["echo"] == text("Echo: hi")
        assert ts_run["slow"] == text("later: zz")
        assert ts_run["fail"] == text("Python error: ValueError: tool failed", error=True)

    def test_resources(self, ts_run):
        assert ts_run["resources"] == [{"name": "note", "uri": "mem://n", "description": "A note",
                                        "mimeType": "text/plain"}]
        assert ts_run["read"] == {"contents": [{"uri": "mem://n", "mimeType": "text/plain", "text": "the note text"}]}

    def test_prompts_are_refused(self, ts_run):
        assert ts_run["prompts"]["code"] == -32601
        assert ts_run["prompts"]["message"].endswith("Unknown method: prompts/list")

    def test_tool_registered_while_serving(self, ts_run):
        assert ts_run["grow"] == text("grown")
        assert ts_run["tools_after"] == ["added", "echo", "fail", "grow", "slow_echo"]
        assert ts_run["added"] == text("80")


@pytest.fixture(scope="module")
def sdk():
    return pytest.importorskip("mcp")


def server_params(sdk):
    return sdk.StdioServerParameters(command=sys.executable, args=[str(SERVER)], env=child_env())


class TestPythonClient:
    def test_lowlevel_session(self, sdk):
        from mcp.client.stdio import stdio_client

        async def main():
            async with stdio_client(server_params(sdk)) as (read, write, *_):
                async with sdk.ClientSession(read, write) as session:
                    init = await session.initialize()
                    tools = sorted(t.name for t in (await session.list_tools()).tools)
                    echo = await session.call_tool("echo", {"message": "hi"})
                    slow = await session.call_tool("slow_echo", {"message": "zz"})
                    fail = await session.call_tool("fail", {})
                    read_back = await session.read_resource("mem://n")
                    with pytest.raises(sdk.MCPError) as refused:
                        await session.list_prompts()
                    return init, tools, echo, slow, fail, read_back, refused.value

        init, tools, echo, slow, fail, read_back, refused = asyncio.run(main())
        assert (init.protocol_version, init.server_info.name, init.server_info.version) == ("2025-06-18", "peer-test", "9.9")
        assert init.capabilities.tools.list_changed is True
        assert tools == ["echo", "fail", "grow", "slow_echo"]
        assert (echo.is_error, echo.content[0].text) == (False, "Echo: hi")
        assert (slow.is_error, slow.content[0].text) == (False, "later: zz")
        assert (fail.is_error, fail.content[0].text) == (True, "Python error: ValueError: tool failed")
        assert (read_back.contents[0].text, read_back.contents[0].mime_type) == ("the note text", "text/plain")
        assert refused.error.code == -32601

    def test_client_falls_back_from_discover_to_initialize(self, sdk):
        async def main():
            async with sdk.Client(server_params(sdk)) as client:
                version = client.protocol_version
                grown = await client.call_tool("grow", {})
                added = await client.call_tool("added", {"a": 1})
                resources = await client.list_resources()
                return version, grown, added, resources

        version, grown, added, resources = asyncio.run(main())
        assert version == "2025-06-18"
        assert grown.content[0].text == "grown"
        assert added.content[0].text == "2"
        assert [(r.uri, r.name, r.description) for r in resources.resources] == [("mem://n", "note", "A note")]

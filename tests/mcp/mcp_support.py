# tests/mcp/mcp_support.py: MCP servers in child processes, driven over raw pipes.
import json
import os
import pathlib
import subprocess
import sys
import textwrap

import vorka

ROOT = pathlib.Path(__file__).resolve().parents[2]
SERVERS = pathlib.Path(__file__).resolve().parent / "servers"

# Runs the test's setup code, then serves; a failing run_stdio shows as "RUNTIME_ERROR: <text>"
# on stderr and exit status 3.
PRELUDE = """
import asyncio, sys
from vorka._api import McpServer, ToolDef, ToolCallResult
server = McpServer("test-server", "1.2.3")
"""
EPILOGUE = """
async def _serve():
    try:
        await server.run_stdio()
    except RuntimeError as e:
        sys.stderr.write("RUNTIME_ERROR: " + str(e) + "\\n")
        sys.stderr.flush()
        sys.exit(3)
asyncio.run(_serve())
"""


def child_env():
    env = dict(os.environ)
    # The build tree the package was imported from (build/ or build-asan/).
    paths = [str(pathlib.Path(vorka.__file__).resolve().parent)] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(paths)
    return env


def server_source(setup=""):
    return PRELUDE + textwrap.dedent(setup) + EPILOGUE


def run_server(setup="", stdin=b"", timeout=30, **kwargs):
    """Runs a server over the given stdin bytes (or a file object) until it ends."""
    source = server_source(setup)
    if isinstance(stdin, bytes):
        kwargs["input"] = stdin
    else:
        kwargs["stdin"] = stdin
    return subprocess.run([sys.executable, "-c", source], capture_output=True, timeout=timeout, env=child_env(),
                          **kwargs)


def exchange(lines, setup=""):
    """Sends request lines (dicts or raw str/bytes) and returns the answers as parsed JSON."""
    data = b"".join((line if isinstance(line, bytes) else
                     (line if isinstance(line, str) else json.dumps(line)).encode()) + b"\n" for line in lines)
    done = run_server(setup, data)
    assert done.returncode == 0, done.stderr.decode()
    return [json.loads(line) for line in done.stdout.decode().splitlines()]

"""MCP over stdio with one `echo` tool: vorka's McpServer vs the Python SDK's MCPServer vs the
TypeScript SDK's McpServer, each a child process driven through raw pipes.

(a) `initialize`, then N `tools/call` lines written at once: lines/s until the last answer.
(b) N one-line round trips (write one request, read its answer): p50 and p99 latency.
Peak RSS of each server (VmHWM) at the end. Prints the ratios (goal: at least 10x the Python
SDK's and 2x the TypeScript SDK's lines/s, and the lowest p99).
    python bench/api/mcp_stdio.py [N]      (default 10000; needs build/, the mcp package, node)
"""
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
SERVERS = pathlib.Path(__file__).resolve().parent / "servers"
PEER_DIR = ROOT / "build" / "tools" / "mcp-peer"
N = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000


def env():
    e = dict(os.environ)
    e["PYTHONPATH"] = os.pathsep.join([str(ROOT / "build" / "python")] + [p for p in e.get("PYTHONPATH", "").split(os.pathsep) if p])
    return e


def commands():
    yield "vorka", [sys.executable, str(SERVERS / "mcp_echo_vorka.py")]
    yield "python-sdk", [sys.executable, str(SERVERS / "mcp_echo_pysdk.py")]
    node = shutil.which("node")
    if node and (PEER_DIR / "node_modules" / "@modelcontextprotocol" / "sdk").is_dir():
        shutil.copy(SERVERS / "mcp_echo_ts.mjs", PEER_DIR / "mcp_echo_ts.mjs")
        yield "ts-sdk", [node, str(PEER_DIR / "mcp_echo_ts.mjs")]
    else:
        print("ts-sdk: skipped (scripts/deps.sh installs the SDK into build/tools/mcp-peer)")


def line(obj):
    return (json.dumps(obj, separators=(",", ":")) + "\n").encode()


def call(i):
    return line({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                 "params": {"name": "echo", "arguments": {"message": f"m{i}"}}})


class Server:
    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     env=env(), bufsize=0)
        self.out = self.proc.stdout

    def send(self, data):
        self.proc.stdin.write(data)

    def answer(self):
        text = self.out.readline()
        if not text:
            raise RuntimeError("server closed its output")
        return json.loads(text)

    def handshake(self):
        self.send(line({"jsonrpc": "2.0", "id": "init", "method": "initialize",
                        "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                                   "clientInfo": {"name": "bench", "version": "1"}}}))
        answer = self.answer()
        assert answer.get("id") == "init" and "result" in answer, answer
        self.send(line({"jsonrpc": "2.0", "method": "notifications/initialized"}))

    def peak_rss_mb(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for row in f:
                if row.startswith("VmHWM:"):
                    return int(row.split()[1]) / 1024
        return float("nan")

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def burst(server):
    data = b"".join(call(i) for i in range(N))
    start = time.perf_counter()
    writer = threading.Thread(target=server.send, args=(data,))  # the pipe fills: write while reading
    writer.start()
    seen = 0
    while seen < N:
        a = server.answer()
        if "id" in a and a["id"] != "init":
            assert a["result"]["content"][0]["text"].startswith("m"), a
            seen += 1
    elapsed = time.perf_counter() - start
    writer.join()
    return N / elapsed


def round_trips(server):
    times = []
    for i in range(N):
        request = call(i)
        start = time.perf_counter()
        server.send(request)
        server.answer()
        times.append(time.perf_counter() - start)
    times.sort()
    return statistics.median(times) * 1e6, times[int(len(times) * 0.99) - 1] * 1e6


def main():
    results = {}
    for name, argv in commands():
        server = Server(argv)
        try:
            server.handshake()
            rate = burst(server)
            p50, p99 = round_trips(server)
            rss = server.peak_rss_mb()
        finally:
            server.close()
        results[name] = (rate, p50, p99, rss)
        print(f"{name:>10}: {rate:10.0f} lines/s   round trip p50 {p50:8.1f} us  p99 {p99:8.1f} us   peak RSS {rss:6.1f} MB")
    ours = results["vorka"]
    for name, (rate, p50, p99, rss) in results.items():
        if name != "vorka":
            print(f"vorka vs {name}: {ours[0] / rate:.1f}x lines/s, p99 {p99 / ours[2]:.1f}x lower, RSS {rss / ours[3]:.1f}x lower")


if __name__ == "__main__":
    main()

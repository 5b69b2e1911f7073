"""TestServer against pytest-httpserver, in one process run: GETs of one stored JSON answer.

    PYTHONPATH=build/python .venv/bin/python bench/qc/bench_test_server.py [--requests 20000]

Both servers run in this process; the clients run in --clients worker processes (asyncio, raw
keep-alive connections, --connections in all), so the client side is the same for both and its
cost stays out of this process's RSS. Printed per server: requests per second, p50 and p99
latency, the growth of this process's RSS during the run; then the ratios.
pytest-httpserver runs as its users get it (werkzeug, not threaded: HTTP/1.0, one connection per
request); its run is bounded by --peer-requests so the whole run stays short.
"""

import argparse
import asyncio
import logging
import multiprocessing as mp
import statistics
import time

from vorka import _farsk

PAYLOAD = {"id": 1, "name": "bench", "tags": ["a", "b", "c"], "nested": {"ok": True, "n": 3.5}}


def rss_kib():
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


async def one_connection(port, count, latencies):
    request = f"GET /bench HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
    reader = writer = None
    for _ in range(count):
        if writer is None:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
        started = time.perf_counter()
        writer.write(request)
        head = await reader.readuntil(b"\r\n\r\n")
        lower = head.lower()
        start = lower.index(b"content-length:") + 15
        length = int(lower[start:lower.index(b"\r\n", start)])
        await reader.readexactly(length)
        latencies.append(time.perf_counter() - started)
        if not head.startswith(b"HTTP/1.1") or b"connection: close" in lower:
            writer.close()
            reader = writer = None
    if writer is not None:
        writer.close()


def client_worker(port, connections, per_connection, out):
    latencies = []

    async def main():
        await asyncio.gather(*(one_connection(port, per_connection, latencies) for _ in range(connections)))

    asyncio.run(main())
    out.put(latencies)


def drive(port, requests, connections, clients):
    ctx = mp.get_context("spawn")
    out = ctx.Queue()
    per_client = connections // clients
    per_connection = max(1, requests // connections)
    procs = [ctx.Process(target=client_worker, args=(port, per_client, per_connection, out)) for _ in range(clients)]
    before = rss_kib()
    started = time.perf_counter()
    for p in procs:
        p.start()
    latencies = []
    for _ in procs:
        latencies.extend(out.get())
    elapsed = time.perf_counter() - started
    for p in procs:
        p.join()
    grown = rss_kib() - before
    latencies.sort()
    return {
        "requests": len(latencies),
        "rps": len(latencies) / elapsed,
        "p50_ms": statistics.median(latencies) * 1e3,
        "p99_ms": latencies[int(len(latencies) * 0.99) - 1] * 1e3,
        "rss_kib": grown,
    }


def ours(args):
    server = _farsk.TestServer()
    server.get("/bench", PAYLOAD)

    async def go():
        return await server.start()

    handle = asyncio.run(go())
    try:
        drive(handle.port, 2000, args.connections, args.clients)  # warm-up: threads, pages
        return drive(handle.port, args.requests, args.connections, args.clients)
    finally:
        handle.stop()


def peer(args):
    from pytest_httpserver import HTTPServer

    logging.getLogger("werkzeug").setLevel(logging.ERROR)  # a line per request otherwise
    server = HTTPServer(host="127.0.0.1", port=0)
    server.expect_request("/bench").respond_with_json(PAYLOAD)
    server.start()
    try:
        drive(server.port, 500, args.connections, args.clients)
        return drive(server.port, args.peer_requests, args.connections, args.clients)
    finally:
        server.clear()
        server.stop()


def show(name, r):
    print(f"{name:<22} {r['requests']:>7} req  {r['rps']:>10.0f} req/s  p50 {r['p50_ms']:>7.3f} ms  "
          f"p99 {r['p99_ms']:>7.3f} ms  RSS +{r['rss_kib']} KiB")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--requests", type=int, default=20000)
    parser.add_argument("--peer-requests", type=int, default=20000)
    parser.add_argument("--connections", type=int, default=32)
    parser.add_argument("--clients", type=int, default=4)
    args = parser.parse_args()
    a = ours(args)
    b = peer(args)
    show("TestServer", a)
    show("pytest-httpserver", b)
    print(f"ratio req/s {a['rps'] / b['rps']:.1f}x (goal 20x), p99 {b['p99_ms'] / a['p99_ms']:.1f}x lower")


if __name__ == "__main__":
    main()

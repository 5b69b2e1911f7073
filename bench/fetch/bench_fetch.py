"""HTTP client benchmark: vorka._fetch.HttpClient beside aiohttp and httpx, against nginx.

nginx (Debian nginx + libnginx-mod-http-brotli-static) runs with this script's own config:
keep-alive, HTTP/2 over TLS with 1,000 streams, precompressed files; it is pinned to CPUs
0-1 with taskset and the client process to CPUs 2-3. Scenarios:
  1. 20,000 GETs of 1 KiB, 64 in flight: req/s, p50, p99, CPU seconds, RSS growth
  2. one 512 MiB download, then 8 concurrent 64 MiB: time, peak RSS over idle / body
  3. 200 MiB of JSON as gzip and as brotli: time
  4. json() of 25 MB against json.loads of the bytes; post(json=) of 10 MB
  5. 1,000 concurrent HTTP/2 GETs on one connection against httpx http2=True
Goals: (1) 2x aiohttp with a lower p99; (2) peak RSS over idle at most 1.1x the body;
(3), (4) at least the peers; (5) 3x httpx. --quick shrinks every size tenfold.
Run: PYTHONPATH=build/python .venv/bin/python bench/fetch/bench_fetch.py [--quick]
"""
import asyncio
import gc
import gzip
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import aiohttp
import brotli
import httpx

from vorka._fetch import HttpClient

QUICK = "--quick" in sys.argv
SCALE = 10 if QUICK else 1
HTTP_PORT, TLS_PORT = 58480, 58443


def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


class PeakRss:
    """Samples RSS every 5 ms while running: ru_maxrss would keep an earlier peak."""

    def __init__(self):
        self.peak = 0.0

    async def __aenter__(self):
        self._task = asyncio.ensure_future(self._sample())
        return self

    async def _sample(self):
        while True:
            self.peak = max(self.peak, rss_mb())
            await asyncio.sleep(0.005)

    async def __aexit__(self, *exc):
        self.peak = max(self.peak, rss_mb())
        self._task.cancel()


def prepare(root):
    docs = os.path.join(root, "docs")
    os.makedirs(docs)
    with open(os.path.join(docs, "1k.bin"), "wb") as f:
        f.write(b"k" * 1024)
    chunk = os.urandom(1 << 20)
    for name, mib in (("big.bin", 512 // SCALE), ("part.bin", 64 // SCALE)):
        with open(os.path.join(docs, name), "wb") as f:
            for _ in range(mib):
                f.write(chunk)
    item = {"id": 12345, "name": "item name", "tags": ["a", "b", "c"], "price": 12.5, "ok": True}
    row = json.dumps(item).encode()
    count = (200 << 20) // SCALE // (len(row) + 1)
    data = b"[" + b",".join([row] * count) + b"]"
    with open(os.path.join(docs, "data.json"), "wb") as f:
        f.write(data)
    with open(os.path.join(docs, "data.json.gz"), "wb") as f:
        f.write(gzip.compress(data, 6))
    with open(os.path.join(docs, "data.json.br"), "wb") as f:
        f.write(brotli.compress(data, quality=5))
    small = b"[" + b",".join([row] * ((25 << 20) // SCALE // (len(row) + 1))) + b"]"
    with open(os.path.join(docs, "25mb.json"), "wb") as f:
        f.write(small)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", os.path.join(root, "key.pem"),
                    "-out", os.path.join(root, "cert.pem"), "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    conf = f"""
load_module /usr/lib/nginx/modules/ngx_http_brotli_static_module.so;
worker_processes 2;
daemon off;
pid {root}/nginx.pid;
error_log {root}/error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {root}/body; proxy_temp_path {root}/proxy; fastcgi_temp_path {root}/fcgi;
  uwsgi_temp_path {root}/uwsgi; scgi_temp_path {root}/scgi;
  keepalive_requests 1000000; keepalive_timeout 120s;
  http2_max_concurrent_streams 1000;
  client_max_body_size 64m;
  sendfile on; tcp_nopush on;
  types {{ application/json json; application/octet-stream bin; }}
  server {{
    listen 127.0.0.1:{HTTP_PORT};
    listen 127.0.0.1:{TLS_PORT} ssl http2;
    ssl_certificate {root}/cert.pem; ssl_certificate_key {root}/key.pem;
    root {docs};
    gzip_static on; brotli_static on;
    location /post {{ client_body_buffer_size 64m; return 204; }}
  }}
}}
"""
    path = os.path.join(root, "nginx.conf")
    with open(path, "w") as f:
        f.write(conf)
    return path


async def wait_listening(port):
    for _ in range(200):
        try:
            _, w = await asyncio.open_connection("127.0.0.1", port)
            w.close()
            return
        except OSError:
            await asyncio.sleep(0.05)
    raise RuntimeError("nginx did not start")


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


async def many_gets(get, n, inflight):
    latencies = []
    sem = asyncio.Semaphore(inflight)

    async def one():
        async with sem:
            t = time.perf_counter()
            await get()
            latencies.append(time.perf_counter() - t)
    cpu0 = time.process_time()
    rss0 = rss_mb()
    t0 = time.perf_counter()
    await asyncio.gather(*[one() for _ in range(n)])
    wall = time.perf_counter() - t0
    return {"req/s": n / wall, "p50 ms": pct(latencies, 0.5) * 1e3, "p99 ms": pct(latencies, 0.99) * 1e3,
            "cpu s": time.process_time() - cpu0, "rss +MB": rss_mb() - rss0}


def show(title, rows, key, higher_better=True):
    print(f"\n{title}")
    base = rows["vorka"][key]
    for name, row in rows.items():
        cells = "  ".join(f"{k} {v:9.2f}" for k, v in row.items())
        ratio = (base / row[key]) if higher_better else (row[key] / base)
        print(f"  {name:8s} {cells}   vorka/peer on {key}: {ratio:.2f}x")


async def main():
    root = tempfile.mkdtemp(prefix="vorka-bench-fetch-")
    os.chmod(root, 0o755)  # nginx's workers run as another user
    conf = prepare(root)
    nginx = subprocess.Popen(["taskset", "-c", "0-1", "nginx", "-c", conf, "-p", root],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.sched_setaffinity(0, {2, 3})
    try:
        await wait_listening(HTTP_PORT)
        base = f"http://127.0.0.1:{HTTP_PORT}"
        ours = HttpClient(base_url=base, pool_max_idle_per_host=64)
        conn = aiohttp.TCPConnector(limit=64)
        aio = aiohttp.ClientSession(base, connector=conn)
        hx = httpx.AsyncClient(base_url=base, limits=httpx.Limits(max_connections=64, max_keepalive_connections=64))

        async def aio_get(path):
            async with aio.get(path) as r:
                return await r.read()

        n = 20000 // SCALE
        rows = {}
        for name, get in (("vorka", lambda: ours.get("/1k.bin")), ("aiohttp", lambda: aio_get("/1k.bin")),
                          ("httpx", lambda: hx.get("/1k.bin"))):
            await many_gets(get, 500, 64)  # warm-up: connections open
            rows[name] = await many_gets(get, n, 64)
        show(f"(1) {n} GETs of 1 KiB, 64 in flight", rows, "req/s")

        rows = {}
        big = (512 // SCALE) << 20
        for name, get in (("vorka", lambda p: ours.get(p)), ("aiohttp", aio_get), ("httpx", lambda p: hx.get(p))):
            gc.collect()  # a finished future may still hold the previous body in a cycle
            idle = rss_mb()
            async with PeakRss() as peak:
                t0 = time.perf_counter()
                r = await get("/big.bin")
                one = time.perf_counter() - t0
                # content_length(): bytes() would copy the body and double the peak
                assert (r.content_length() if name == "vorka" else len(r) if name == "aiohttp" else len(r.content)) == big
                del r
            over_one = (peak.peak - idle) / (big / 2**20)
            gc.collect()
            idle = rss_mb()
            async with PeakRss() as peak:
                t0 = time.perf_counter()
                rs = await asyncio.gather(*[get("/part.bin") for _ in range(8)])
                eight = time.perf_counter() - t0
                del rs
            over_eight = (peak.peak - idle) / (8 * (64 // SCALE))
            rows[name] = {"one s": one, "RSS/body": over_one, "8x s": eight, "8x RSS/body": over_eight}
        show(f"(2) one {big >> 20} MiB download, then 8 x {64 // SCALE} MiB", rows, "one s", higher_better=False)

        for enc in ("gzip", "br"):
            rows = {}
            headers = {"Accept-Encoding": enc}
            async def aio_enc():
                async with aio.get("/data.json", headers=headers) as r:
                    return await r.read()
            for name, get in (("vorka", lambda: ours.get("/data.json", headers=headers)),
                              ("aiohttp", aio_enc),
                              ("httpx", lambda: hx.get("/data.json", headers=headers))):
                t0 = time.perf_counter()
                await get()
                rows[name] = {"s": time.perf_counter() - t0}
            show(f"(3) {200 // SCALE} MiB JSON as {enc}", rows, "s", False)

        r = await ours.get("/25mb.json")
        assert r.status_code == 200, r
        raw = r.bytes()
        t0 = time.perf_counter()
        r.json()
        ours_json = time.perf_counter() - t0
        t0 = time.perf_counter()
        json.loads(raw)
        peer_json = time.perf_counter() - t0
        print(f"\n(4) json() of {len(raw) >> 20} MB: vorka {ours_json:.3f}s, json.loads {peer_json:.3f}s, "
              f"ratio {peer_json / ours_json:.2f}x")
        items = json.loads(raw)
        doc = items[: len(items) * ((10 << 20) // SCALE) // len(raw)]  # about 10 MB of JSON
        rows = {}
        for name, post in (("vorka", lambda: ours.post("/post", json=doc)),
                           ("aiohttp", lambda: aio.post("/post", json=doc)),
                           ("httpx", lambda: hx.post("/post", json=doc))):
            t0 = time.perf_counter()
            resp = await post()
            if name == "aiohttp":
                resp.release()
            rows[name] = {"s": time.perf_counter() - t0}
        show(f"(4) post(json=) of {10 // SCALE} MB", rows, "s", False)

        await aio.close()
        await hx.aclose()

        tls = f"https://127.0.0.1:{TLS_PORT}"
        ours2 = HttpClient(base_url=tls, danger_accept_invalid_certs=True)
        hx2 = httpx.AsyncClient(base_url=tls, http2=True, verify=False)
        rows = {}
        for name, get in (("vorka", lambda: ours2.get("/1k.bin")), ("httpx", lambda: hx2.get("/1k.bin"))):
            await get()
            t0 = time.perf_counter()
            await asyncio.gather(*[get() for _ in range(1000)])
            rows[name] = {"s": time.perf_counter() - t0}
        show("(5) 1,000 concurrent HTTP/2 GETs", rows, "s", False)
        await hx2.aclose()
    finally:
        nginx.terminate()
        nginx.wait(10)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    asyncio.run(main())

"""HTTP client benchmark: vorka._fetch.HttpClient beside aiohttp and httpx, against nginx.

nginx (Debian nginx + libnginx-mod-http-brotli-static) runs with this script's own config:
keep-alive, HTTP/2 over TLS with 1,000 streams, precompressed files; it is pinned to CPUs
0-1 with taskset and the client process to CPUs 2-3. Scenarios:
  1. 20,000 GETs of 1 KiB, 64 in flight: req/s, p50, p99, CPU seconds, RSS growth
  2. one 512 MiB download, then 8 concurrent 64 MiB: time, peak RSS over idle / body (each
     in a fresh process, resident pages read from the page tables every 5 ms)
  3. 200 MiB of JSON as gzip and as brotli: time
  4. json() of 25 MB against json.loads of the bytes; post(json=) of 10 MB
  5. 1,000 concurrent HTTP/2 GETs on one connection against httpx http2=True
Goals: (1) 2x aiohttp with a lower p99; (2) peak RSS over idle at most 1.1x the body;
(3), (4) at least the peers; (5) 3x httpx. --quick shrinks every size tenfold.
Run: PYTHONPATH=build/python .venv/bin/python bench/fetch/bench_fetch.py [--quick]
"""
import asyncio
import gzip
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import aiohttp
import brotli
import httpx

from vorka._fetch import HttpClient

QUICK = "--quick" in sys.argv
SCALE = 10 if QUICK else 1
HTTP_PORT, TLS_PORT = 58480, 58443


def resident_kb():
    with open("/proc/self/smaps_rollup") as f:
        for line in f:
            if line.startswith("Rss:"):
                return int(line.split()[1])
    return 0


def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def download_in_child(name, url, count, total):
    """Runs the downloads in a fresh process: its peak RSS is then the downloads' own."""
    out = subprocess.run([sys.executable, __file__, "--child", name, url, str(count)], capture_output=True, text=True,
                         check=True)
    seconds, idle_kb, peak_kb = out.stdout.split()
    return float(seconds), (int(peak_kb) - int(idle_kb)) * 1024 / total


async def child(name, url, count):
    if name == "vorka":
        client = HttpClient()
        get = client.get
    elif name == "aiohttp":
        session = aiohttp.ClientSession()

        async def get(u):
            async with session.get(u) as r:
                return await r.read()
    else:
        hx = httpx.AsyncClient()
        get = hx.get
    # Page tables, sampled every 5 ms from a thread: the kernel's RSS counters (VmRSS,
    # ru_maxrss) lag behind page faults taken on other threads.
    idle = resident_kb()
    peak = [idle]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], resident_kb())
            time.sleep(0.005)
    sampler = threading.Thread(target=sample)
    sampler.start()
    t0 = time.perf_counter()
    bodies = await asyncio.gather(*[get(url) for _ in range(count)])
    seconds = time.perf_counter() - t0
    done.set()
    sampler.join()
    peak[0] = max(peak[0], resident_kb())
    del bodies
    print(seconds, idle, peak[0])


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
        for name in ("vorka", "aiohttp", "httpx"):
            one_s, one_rss = download_in_child(name, base + "/big.bin", 1, big)
            eight_s, eight_rss = download_in_child(name, base + "/part.bin", 8, 8 * ((64 // SCALE) << 20))
            rows[name] = {"one s": one_s, "RSS/body": one_rss, "8x s": eight_s, "8x RSS/body": eight_rss}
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
    if "--child" in sys.argv:
        i = sys.argv.index("--child")
        asyncio.run(child(sys.argv[i + 1], sys.argv[i + 2], int(sys.argv[i + 3])))
    else:
        asyncio.run(main())

"""ApiApp.serve against FastAPI and Starlette under uvicorn (uvloop, httptools), one worker each.

Run by hand, never by CI: `python bench/api/bench_serve.py [--duration 5] [--soak]`.
Server and load generator are pinned to separate cores with taskset (--server-cpus,
--client-cpus). For each endpoint and connection count wrk runs with --latency (WebSocket echo:
servers/ws_load.py in one process per client core); printed per point: requests/s, p50, p99,
the server's RSS afterwards, errors, and the ratio of our rate to each peer's.
--soak runs vorka alone at -c256 for 60 s per HTTP endpoint and reports RSS at start and end.
Goals: >= 3x FastAPI's rate and a lower p99 at -c64; >= Starlette's rate everywhere; zero
errors and flat RSS in the soak.
"""
import argparse
import json
import os
import pathlib
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
PY = sys.executable
ENV = {**os.environ, "PYTHONPATH": os.pathsep.join([str(ROOT / "build" / "python"), os.environ.get("PYTHONPATH", "")])}

BODY = json.dumps({"name": "widget-" + "n" * 900, "price": 12.5, "count": 3,
                   "tags": ["alpha", "beta", "gamma", "delta"] + ["t" * 10] * 4})
ENDPOINTS = [
    ("sync hello", "/hello", None),
    ("async hello", "/ahello", None),
    ("async sleep(0)", "/asleep", None),
    ("typed path+query", "/items/42?q=abc", None),
    ("POST 1 KiB validated", "/validate", BODY),
    ("WebSocket echo 1 KiB", "/ws", None),
]


def cpus(spec):
    out = []
    for part in spec.split(","):
        a, _, b = part.partition("-")
        out.extend(range(int(a), int(b or a) + 1))
    return out


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class ServerProcess:
    def __init__(self, framework, server_cpus):
        self.port = free_port()
        self.proc = subprocess.Popen(
            ["taskset", "-c", server_cpus, PY, str(HERE / "servers" / "apps.py"), framework, str(self.port)],
            env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError(f"{framework} did not start: {self.proc.stderr.read().decode()}")
                time.sleep(0.05)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def parse_ms(text):
    value, unit = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[unit]


def run_wrk(port, path, body, conns, seconds, client_cpus):
    threads = max(1, min(conns, len(cpus(client_cpus))))
    args = ["taskset", "-c", client_cpus, "wrk", f"-t{threads}", f"-c{conns}", f"-d{seconds}s", "--latency"]
    script = None
    if body is not None:
        script = tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False)
        script.write(f'wrk.method = "POST"\nwrk.body = {json.dumps(body)}\n'
                     'wrk.headers["Content-Type"] = "application/json"\n')
        script.close()
        args += ["-s", script.name]
    out = subprocess.run(args + [f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True).stdout
    if script:
        os.unlink(script.name)
    try:
        rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
        # the distribution's own lines: "+/- Stdev" columns also end in "%"
        p50 = parse_ms(re.search(r"^\s+50%\s+(\S+)\s*$", out, re.M).group(1))
        p99 = parse_ms(re.search(r"^\s+99%\s+(\S+)\s*$", out, re.M).group(1))
    except (AttributeError, ValueError):
        print("unreadable wrk output:\n" + out, flush=True)
        return float("nan"), float("nan"), float("nan"), -1
    errors = 0
    if m := re.search(r"Non-2xx or 3xx responses: (\d+)", out):
        errors += int(m.group(1))
    if m := re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out):
        errors += sum(map(int, m.groups()))
    return rate, p50, p99, errors


def run_ws(port, conns, seconds, client_cpus):
    cores = cpus(client_cpus)
    procs = min(len(cores), conns)
    shares = [conns // procs + (1 if i < conns % procs else 0) for i in range(procs)]
    running = [subprocess.Popen(["taskset", "-c", str(cores[i]), PY, str(HERE / "servers" / "ws_load.py"), str(port),
                                 str(n), str(seconds), "1024"], stdout=subprocess.PIPE, text=True)
               for i, n in enumerate(shares)]
    results = [json.loads(p.communicate()[0]) for p in running]
    count = sum(r["count"] for r in results)
    lat = sorted(x for r in results for x in r["latencies"])
    pick = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] * 1000 if lat else float("nan")  # noqa: E731
    return count / seconds, pick(0.50), pick(0.99), sum(r["errors"] for r in results)


def measure(framework, args, conns_list, endpoints):
    server = ServerProcess(framework, args.server_cpus)
    results = {}
    try:
        for name, path, body in endpoints:
            for conns in conns_list:
                if path == "/ws":
                    point = run_ws(server.port, conns, args.duration, args.client_cpus)
                else:
                    point = run_wrk(server.port, path, body, conns, args.duration, args.client_cpus)
                results[(name, conns)] = point + (rss_kib(server.proc.pid),)
                rate, p50, p99, errors, rss = results[(name, conns)]
                print(f"  {framework:9} {name:22} c={conns:<4} {rate:10.0f} req/s  p50 {p50:7.2f} ms  "
                      f"p99 {p99:7.2f} ms  RSS {rss / 1024:6.1f} MiB  errors {errors}", flush=True)
    finally:
        server.stop()
    return results


def soak(args):
    server = ServerProcess("vorka", args.server_cpus)
    try:
        for name, path, body in ENDPOINTS[:-1]:
            run_wrk(server.port, path, body, 256, 5, args.client_cpus)  # warm up
            before = rss_kib(server.proc.pid)
            rate, p50, p99, errors = run_wrk(server.port, path, body, 256, 60, args.client_cpus)
            after = rss_kib(server.proc.pid)
            print(f"soak {name:22} {rate:10.0f} req/s  p99 {p99:7.2f} ms  errors {errors}  "
                  f"RSS {before / 1024:.1f} -> {after / 1024:.1f} MiB", flush=True)
    finally:
        server.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--duration", type=int, default=5, help="seconds per point (default 5)")
    parser.add_argument("--connections", default="1,64,256")
    parser.add_argument("--frameworks", default="vorka,fastapi,starlette")
    parser.add_argument("--server-cpus", default="0-3")
    parser.add_argument("--client-cpus", default="4-7")
    parser.add_argument("--soak", action="store_true", help="vorka alone, 60 s at -c256 per HTTP endpoint")
    args = parser.parse_args()
    if args.soak:
        soak(args)
        return
    conns_list = [int(c) for c in args.connections.split(",")]
    frameworks = args.frameworks.split(",")
    print(f"server cores {args.server_cpus}, client cores {args.client_cpus}, {args.duration} s per point")
    table = {f: measure(f, args, conns_list, ENDPOINTS) for f in frameworks}
    if "vorka" not in table:
        return
    print("\nratios (vorka req/s / peer req/s; p99 vorka vs peer in ms)")
    for name, _, _ in ENDPOINTS:
        for conns in conns_list:
            ours = table["vorka"][(name, conns)]
            cells = []
            for peer in frameworks:
                if peer == "vorka":
                    continue
                theirs = table[peer][(name, conns)]
                cells.append(f"{peer} {ours[0] / theirs[0]:5.2f}x (p99 {ours[2]:.2f} vs {theirs[2]:.2f})")
            print(f"  {name:22} c={conns:<4} " + "   ".join(cells))


if __name__ == "__main__":
    main()

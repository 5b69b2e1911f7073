"""Local check, not part of the suite: headless Chromium draws the report pages.

    bash scripts/local-checks.sh            (installs chromium, then runs this)
    PYTHONPATH=build/python .venv/bin/python tests/qc/chromium_pages.py [screenshot-dir]

The benchmark page: three groups with hostile names, served with the npm copy of the pinned
chart script (build/tools/chartjs, from scripts/deps.sh) on 127.0.0.1, the page's script address
pointed there (the integrity hash stays); prints how many charts Chromium drew (it should be 3:
a hash mismatch leaves Chart undefined and 0 charts). The test report page and a flame graph of
hostile frame names are screenshotted beside it when a directory is given. Runs Chromium with
--no-sandbox, as root does.
"""
import functools
import http.server
import re
import shutil
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

from vorka import _farsk as f

ROOT = Path(__file__).resolve().parents[2]
CHART = ROOT / "build" / "tools" / "chartjs" / "node_modules" / "chart.js" / "dist" / "chart.umd.min.js"
NAMES = ["a'b\"c", "</script><script>alert(2)</script>", "line\u2028sep", "nul\x00"]


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def page(script_url):
    rep = f.BenchmarkReport("Hostile <script>alert(1)</script>", "desc </p>")
    for k in range(3):
        g = f.BenchmarkReportGroup(f"group {k} </h2><b>")
        for i, n in enumerate(NAMES):
            g.add_result(f.BenchmarkResult.from_times(n, [1.0 + i + k, 2.0 + i]))
        rep.add_group(g)
    html = re.sub(r'<script src="[^"]+"', f'<script src="{script_url}"', rep.to_html(), count=1)
    # The count of drawn charts becomes the title, which --dump-dom shows.
    return html.replace("</body>", "<script>document.title = 'charts=' + Object.keys(Chart.instances).length;"
                                   "</script></body>")


def test_report_page():
    results = []
    for n in NAMES:
        results += [f.TestResult.passed(f.TestMeta(n), 12), f.TestResult.failed(f.TestMeta(n + "2"), 3, n)]
    return f.Reporter.html().generate(f.TestReport("Hostile <script>alert(1)</script>", results))


def flame_graph(path):
    lines = [f"main;{n};leaf {i} 10" for i, n in enumerate(NAMES)]
    f.generate_flamegraph(lines, "Hostile </title><script>alert(3)</script>", str(path))


def main():
    browser = shutil.which("chromium")
    if not browser or not CHART.exists():
        sys.exit("needs chromium and build/tools/chartjs (scripts/deps.sh)")
    with tempfile.TemporaryDirectory() as tmp:
        shutil.copy(CHART, Path(tmp) / "chart.umd.min.js")
        handler = functools.partial(QuietHandler, directory=tmp)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        base = f"http://127.0.0.1:{server.server_address[1]}"
        (Path(tmp) / "page.html").write_text(page(f"{base}/chart.umd.min.js"), encoding="utf-8")
        args = [browser, "--headless", "--no-sandbox", "--disable-gpu", "--virtual-time-budget=5000"]
        dom = subprocess.run(args + ["--dump-dom", f"{base}/page.html"], capture_output=True, text=True,
                             timeout=120).stdout
        print(re.search(r"<title>([^<]*)</title>", dom).group(1))
        if len(sys.argv) > 1:
            out = Path(sys.argv[1]).resolve()
            out.mkdir(parents=True, exist_ok=True)
            (Path(tmp) / "tests.html").write_text(test_report_page(), encoding="utf-8")
            flame_graph(Path(tmp) / "flame.svg")
            for name in ("page.html", "tests.html", "flame.svg"):
                shot = out / (name.split(".")[0] + ".png")
                subprocess.run(args + ["--window-size=1300,2400", f"--screenshot={shot}", f"{base}/{name}"],
                               capture_output=True, timeout=120)
                print(shot, "written" if shot.exists() else "missing")
        server.shutdown()


if __name__ == "__main__":
    main()

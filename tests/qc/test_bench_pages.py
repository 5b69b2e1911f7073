"""The benchmark HTML page, JSON and YAML documents built with hostile names, read back by real
parsers: html5lib in strict mode, node for the chart script, json and PyYAML's safe_load."""
import base64
import hashlib
import json
import math
import re
import shutil
import subprocess
from pathlib import Path

import html5lib
import pytest
import yaml

from vorka import _farsk as f

ROOT = Path(__file__).resolve().parents[2]
CHART_LOCK = ROOT / "qc" / "report" / "chartjs" / "package-lock.json"
CHART_FILE = ROOT / "build" / "tools" / "chartjs" / "node_modules" / "chart.js" / "dist" / "chart.umd.min.js"

# Texts HTML carries as they are: each must come back as the text of its element.
MARKUP = [
    "<script>alert(1)</script>", "</script><script>alert(2)</script>", "a&b<c>d\"e'f", "&amp; &#x41; &lt;",
    "<img src=x onerror=alert(3)>", "<!-- x -->", "]]> `${x}` \\ {{x}}", "line\nbreak", "\u2028\u2029 \u00fcn\u00efc\u00f6d\u00e9 \U0001F600",
    "' onclick='alert(4)", "</title></head><body>", "plain",
]
# Texts with characters a page cannot carry: JS strings and YAML still give them back exactly.
CONTROLS = ["nul\x00byte", "esc\x1b[31m", "bell\x07", "del\x7f", "c1\x85\x9b", "bom\ufeff", "nonchar\ufffe"]


def build_report(names, title="Bench <b>&", description="desc </p><p>", env=None):
    rep = f.BenchmarkReport(title, description)
    for k in range(0, len(names), 4):
        g = f.BenchmarkReportGroup(names[k])
        for i, n in enumerate(names[k:k + 4]):
            g.add_result(f.BenchmarkResult.from_times(n, [1.0 + i, 2.0 + i]))
        rep.add_group(g)
    rep.set_environment(env or f.BenchmarkEnvironment(*names[:5]))
    return rep


def run_chart_script(tmp_path, page):
    """The page's chart script under node with a stand-in Chart: each call's element, labels and
    data, in order. The script is checked for syntax first."""
    script = page.rsplit("<script>", 1)[1].split("</script>", 1)[0]
    (tmp_path / "charts.js").write_text(script, encoding="utf-8")
    check = subprocess.run(["node", "--check", str(tmp_path / "charts.js")], capture_output=True, text=True,
                           timeout=60)
    assert check.returncode == 0, check.stderr
    harness = ("const calls = [];\nglobalThis.document = { getElementById: (id) => id };\n"
               "globalThis.Chart = class { constructor(el, cfg) { calls.push({ el, labels: cfg.data.labels,"
               " data: cfg.data.datasets.map((d) => d.data) }); } };\n" + script +
               "\nprocess.stdout.write(JSON.stringify(calls));\n")
    (tmp_path / "run.js").write_text(harness, encoding="utf-8")
    run = subprocess.run(["node", str(tmp_path / "run.js")], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


def parse_strict(page):
    parser = html5lib.HTMLParser(strict=True, tree=html5lib.getTreeBuilder("etree"), namespaceHTMLElements=False)
    return parser.parse(page)


def text_of(el):
    return "".join(el.itertext())


class TestHtmlPage:
    def test_hostile_names_parse_strictly_and_read_back(self):
        rep = build_report(MARKUP)
        doc = parse_strict(rep.to_html())
        assert text_of(doc.find(".//title")) == "Bench <b>&"
        assert text_of(doc.find(".//h1")) == "Bench <b>&"
        assert text_of(doc.find(".//p[@class='description']")) == "desc </p><p>"
        groups = [text_of(h) for h in doc.iter("h2") if h.get("class") == "group-title"]
        assert groups == MARKUP[::4]
        cells = [text_of(tr.find("td")) for tr in doc.iter("tr") if tr.find("td") is not None]
        assert cells == MARKUP
        env = [text_of(d) for d in doc.iter("div") if d.get("class") == "env-item"]
        assert env == [f"{label} {v}" for label, v in zip(["Python:", "Native:", "Platform:", "CPU:", "Host:"], MARKUP)]

    def test_script_elements_only_where_they_belong(self):
        doc = parse_strict(build_report(MARKUP).to_html())
        scripts = list(doc.iter("script"))
        assert len(scripts) == 2
        head = doc.find("head").find("script")
        assert head is scripts[0]
        assert head.get("src").startswith("https://cdn.jsdelivr.net/npm/chart.js@")
        assert head.get("integrity").startswith("sha384-") and head.get("crossorigin") == "anonymous"
        assert scripts[1].get("src") is None and scripts[1] in list(doc.find("body"))
        handlers = [(el.tag, a) for el in doc.iter() for a in el.attrib if a.lower().startswith("on")]
        assert handlers == []
        assert len(list(doc.iter("img"))) == 0

    def test_controls_become_visible_text(self):
        doc = parse_strict(build_report(CONTROLS).to_html())
        cells = [text_of(tr.find("td")) for tr in doc.iter("tr") if tr.find("td") is not None]
        assert cells[:3] == ["nul\\x00byte", "esc\\x1b[31m", "bell\\x07"]

    @pytest.mark.skipif(shutil.which("node") is None, reason="node is not installed")
    @pytest.mark.parametrize("names", [MARKUP, CONTROLS], ids=["markup", "controls"])
    def test_chart_script_is_valid_and_labels_read_back(self, tmp_path, names):
        calls = run_chart_script(tmp_path, build_report(names).to_html())
        assert [c["el"] for c in calls] == [f"chart{k}" for k in range(len(calls))]
        assert [l for c in calls for l in c["labels"]] == names
        assert calls[0]["data"][0][:2] == [1.5, 2.5]

    def test_non_finite_statistics_leave_every_chart_drawn(self, tmp_path):
        # A bare inf in the chart data is a ReferenceError that stops this chart and every later one.
        rep = f.BenchmarkReport("t")
        for name, times in (("endless", [float("inf")]), ("odd", [float("nan"), 1.0]), ("fine", [1.0, 2.0])):
            g = f.BenchmarkReportGroup(name)
            g.add_result(f.BenchmarkResult.from_times(name, times))
            rep.add_group(g)
        page = rep.to_html()
        script = page.rsplit("<script>", 1)[1]
        assert not re.search(r"\b(inf|nan)\b", script, re.IGNORECASE)
        assert '<td class="number">infms</td>' in page  # the table keeps its number text
        if shutil.which("node") is None:
            pytest.skip("node is not installed")
        calls = run_chart_script(tmp_path, page)
        assert [c["el"] for c in calls] == ["chart0", "chart1", "chart2"]
        assert calls[0]["data"] == [[None], [None], [None]]
        assert calls[2]["data"] == [[1.5], [1.0], [2.0]]

    def test_layout_of_an_empty_report(self):
        page = f.BenchmarkReport("t").to_html()
        assert page.startswith("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n    <meta charset=\"UTF-8\">\n")
        assert page.endswith("        <footer>Generated by vorka-farsk benchmark framework</footer>\n    </div>\n\n"
                             "    <script>\n    </script>\n</body>\n</html>")
        assert '<div class="meta-label">Groups</div><div class="meta-value">0</div>' in page
        assert '<div class="meta-label">Benchmarks</div><div class="meta-value">0</div>' in page
        assert '<p class="description">' not in page
        assert "        <h2>Environment</h2>\n        <div class=\"env\">\n        </div>\n\n" in page
        parse_strict(page)

    def test_rows_and_an_empty_group(self):
        rep = f.BenchmarkReport("t")
        g = f.BenchmarkReportGroup("g")
        g.add_result(f.BenchmarkResult.from_times("a", [1.0, 3.0]))
        g.add_result(f.BenchmarkResult.from_times("b", [float("nan")]))
        rep.add_group(g)
        rep.add_group(f.BenchmarkReportGroup("empty"))
        page = rep.to_html()
        assert ('                <tr><td>a</td><td class="number">2.000ms</td><td class="number">1.000ms</td>'
                '<td class="number">3.000ms</td><td class="number">1.414ms</td><td class="number">500.0</td>'
                '<td><span class="baseline">(baseline)</span></td></tr>\n') in page
        assert '<td class="number">NaNms</td>' in page
        assert "                labels: [],\n" in page and "data: []" in page
        assert "new Chart(document.getElementById('chart1'), {" in page
        assert '<canvas id="chart1"></canvas>' in page
        parse_strict(page)


class TestChartScriptPin:
    def pinned_version(self):
        return json.loads(CHART_LOCK.read_text())["packages"]["node_modules/chart.js"]["version"]

    def script_attrs(self):
        page = f.BenchmarkReport("t").to_html()
        return re.search(r'<script src="([^"]+)" integrity="([^"]+)" crossorigin="anonymous"></script>', page).groups()

    def test_page_loads_the_locked_version(self):
        url, _ = self.script_attrs()
        assert url == f"https://cdn.jsdelivr.net/npm/chart.js@{self.pinned_version()}/dist/chart.umd.min.js"

    @pytest.mark.skipif(not CHART_FILE.exists(), reason="chart.js is not installed (scripts/deps.sh installs it with npm)")
    def test_integrity_is_the_hash_of_the_npm_file(self):
        installed = json.loads((CHART_FILE.parents[1] / "package.json").read_text())["version"]
        assert installed == self.pinned_version()
        digest = base64.b64encode(hashlib.sha384(CHART_FILE.read_bytes()).digest()).decode()
        assert self.script_attrs()[1] == f"sha384-{digest}"


STATS_KEYS = ["iterations", "rounds", "warmup", "total_runs", "mean_ms", "min_ms", "max_ms", "stddev_ms", "median_ms",
              "total_ms", "p25_ms", "p75_ms", "p95_ms", "p99_ms", "p999_ms", "p9999_ms", "tail_latency_ratio",
              "histogram", "iqr_ms", "outliers", "outliers_low", "outliers_high", "std_error_ms", "ci_lower_ms",
              "ci_upper_ms", "all_times_ms", "adaptive_stopped_early", "adaptive_reason", "adaptive_iterations_used"]


class TestDocuments:
    def test_json_tree(self):
        rep = build_report(MARKUP[:3], env=f.BenchmarkEnvironment(cpu="c"))
        rep.groups[0].add_result(f.BenchmarkResult.failure("ignored", "copy"))
        g = f.BenchmarkReportGroup("second", "x")
        g.add_result(f.BenchmarkResult.failure("bad", "it broke"))
        rep.add_group(g)
        text = rep.to_json()
        doc = json.loads(text)
        assert list(doc) == ["title", "description", "generated_at", "total_duration_ms", "groups", "environment"]
        assert doc["generated_at"] == rep.generated_at and doc["total_duration_ms"] == rep.total_duration_ms
        assert [r["name"] for r in doc["groups"][0]["results"]] == MARKUP[:3]
        first = doc["groups"][0]["results"][0]
        assert list(first) == ["name", "stats", "success", "error"]
        assert list(first["stats"]) == STATS_KEYS
        assert first["stats"]["histogram"][0] == {"min_ms": 1.0, "max_ms": 1.1, "count": 1, "percentage": 50.0}
        assert doc["groups"][1] == {"name": "second", "baseline": "x", "results": [{
            "name": "bad", "success": False, "error": "it broke",
            "stats": {k: ([] if k in ("histogram", "all_times_ms") else False if k == "adaptive_stopped_early"
                          else None if k == "adaptive_reason" else 0) for k in STATS_KEYS}}]}
        assert doc["environment"] == {"python_version": None, "native_version": None, "platform": None, "cpu": "c",
                                      "hostname": None}
        assert text.endswith("}") and '\n  "groups": [\n    {\n      "name": ' in text
        assert '      "results": [\n' in text and '"histogram": [],' in text

    def test_empty_report_json(self):
        text = f.BenchmarkReport("t").to_json()
        assert '  "groups": [],\n' in text
        assert json.loads(text)["environment"] == dict.fromkeys(
            ["python_version", "native_version", "platform", "cpu", "hostname"])

    def test_numbers(self):
        rep = f.BenchmarkReport("t")
        g = f.BenchmarkReportGroup("g")
        g.add_result(f.BenchmarkResult.from_times("odd", [float("nan"), 1e-7, 1e300, 2.0]))
        g.add_result(f.BenchmarkResult.from_times("inf", [float("inf")]))
        rep.add_group(g)
        text = rep.to_json()
        assert '"mean_ms": null' in text and "1e-07" not in text and "1e-7" in text and "1e300" in text
        stats = yaml.safe_load(rep.to_yaml())["groups"][0]["results"]
        assert math.isnan(stats[0]["stats"]["mean_ms"]) and stats[0]["stats"]["all_times_ms"][1] == 1e-7
        assert stats[1]["stats"]["mean_ms"] == math.inf
        assert "      mean_ms: .inf\n" in rep.to_yaml()
        # Exponents keep a point and a sign, or YAML 1.1 readers take them for strings.
        assert "      - 1.0e-7\n      - 1.0e+300\n" in rep.to_yaml()

    @pytest.mark.parametrize("names", [MARKUP, CONTROLS, [
        "", " lead", "trail ", "- dash", "? q", ": c", "a: b", "a #b", "#c", "yes", "No", "ON", "null", "~", "1.5",
        "0x1F", "1e3", ".nan", "@at", "`tick", "!tag", "&anchor", "*alias", "[a]", "{a: 1}", "|", ">", "%TAG",
        "'single'", "\"double\"", "tab\there", "cr\rlf\n", "\\back", "--- doc", "...", "y", "n",
    ]], ids=["markup", "controls", "yaml"])
    def test_yaml_reads_back(self, names):
        rep = build_report(names, title=names[-1], description=names[0])
        text = rep.to_yaml()
        doc = yaml.safe_load(text)
        assert doc == json.loads(rep.to_json())
        assert [r["name"] for g in doc["groups"] for r in g["results"]] == names
        assert doc["title"] == names[-1] and doc["description"] == names[0]

    def test_yaml_layout(self):
        rep = f.BenchmarkReport("Bench run", None)
        g = f.BenchmarkReportGroup("parse")
        g.add_result(f.BenchmarkResult.from_times("fast path", [2.0]))
        rep.add_group(g)
        rep.add_group(f.BenchmarkReportGroup("none"))
        text = rep.to_yaml()
        assert text.startswith("title: Bench run\ndescription: null\ngenerated_at: ")
        assert ("groups:\n- name: parse\n  baseline: null\n  results:\n  - name: fast path\n    stats:\n"
                "      iterations: 20\n") in text
        assert ("      histogram:\n      - min_ms: 2.0\n        max_ms: 2.0\n        count: 1\n"
                "        percentage: 100.0\n      iqr_ms: 0.0\n") in text
        assert "      all_times_ms:\n      - 2.0\n      adaptive_stopped_early: false\n" in text
        assert "- name: none\n  baseline: null\n  results: []\nenvironment:\n  python_version: null\n" in text
        assert "---" not in text and "..." not in text

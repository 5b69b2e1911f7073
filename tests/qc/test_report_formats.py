"""HTML, JSON, YAML and JUnit test reports, read back by real parsers: a strict HTML5 parser,
json, PyYAML's safe_load, xml.etree and junitparser. Any text must give a well-formed document."""
import json
import math
import xml.etree.ElementTree as ET

import html5lib
import junitparser
import pytest
import yaml

from vorka import _farsk as f

from .report_fixtures import HOSTILE, full_report, meta


def html(report):
    return f.Reporter.html().generate(report)


def as_json(report):
    return f.Reporter.json().generate(report)


def as_yaml(report):
    return f.Reporter(f.ReportFormat.Yaml).generate(report)


def junit(report):
    return f.Reporter.junit().generate(report)


def visible(ch):
    """The text a writer shows for a character its format cannot carry."""
    cp = ord(ch)
    return f"\\x{cp:02x}" if cp < 0x100 else f"\\u{cp:04X}" if cp < 0x10000 else f"\\U{cp:08X}"


def noncharacter(cp):
    return 0xFDD0 <= cp <= 0xFDEF or (cp & 0xFFFE) == 0xFFFE


def html_text(text):
    """What a browser shows for a text the page carries: forbidden code points as visible text,
    and line ends normalised as every HTML parser does."""
    out = "".join(visible(c) if (ord(c) < 0x20 and c not in "\t\n\x0c\r") or 0x7F <= ord(c) <= 0x9F
                  or noncharacter(ord(c)) else c for c in text)
    return out.replace("\r\n", "\n").replace("\r", "\n")


def xml_text(text):
    return "".join(visible(c) if (ord(c) < 0x20 and c not in "\t\n\r") or ord(c) in (0xFFFE, 0xFFFF) else c
                   for c in text)


def hostile_report(text):
    """The text in every place a report shows a text: suite, name, error, trace, paths, environment."""
    failed = f.TestResult.failed(meta(text), 1, text)
    failed.set_stack_trace(text)
    m = meta(text)
    m.full_name = text
    m.set_file_path(text)
    errored = f.TestResult.error(m, 2, text)
    r = f.TestReport(text, [failed, errored, f.TestResult.skipped(meta(text), text)])
    info = f.CoverageInfo(uncovered_files=[text])
    info.add_file(f.FileCoverage(text, 10, 1, [2]))
    r.set_coverage(info)
    r.set_environment(text, text, text, text)
    return r


def parse_html(page):
    parser = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False)
    return parser.parse(page)


def text_of(element):
    return "".join(element.itertext())


PAGE_TAGS = {"html", "head", "meta", "title", "style", "body", "div", "h1", "h2", "h3", "span", "p", "table",
             "tbody", "tr", "th", "td", "ul", "li", "code", "pre", "strong"}


class TestHtml:
    def test_full_page(self):
        r = full_report()
        page = html(r)
        assert page.startswith('<!DOCTYPE html>\n<html lang="en">\n<head>\n  <meta charset="UTF-8">\n')
        assert page.endswith("  </div>\n</div>\n</body>\n</html>\n")
        assert "  <title>Test Report: suite</title>\n  <style>\n    body { font-family:" in page
        assert '  <h1>Test Report: suite <span class="status-failed">(FAILED)</span></h1>\n' in page
        assert f"  <p>Generated: {r.generated_at[:10]} | Duration: 1.54s</p>\n" in page
        assert ('    <div class="stat stat-failed"><div class="stat-value">2</div><div>Failed</div></div>\n'
                in page)
        assert ('  <div style="background: linear-gradient(90deg, #4CAF50 87.5%, #e0e0e0 87.5%); padding: 15px; '
                'border-radius: 8px; margin: 20px 0;">\n') in page
        assert ">87.5%</span>\n" in page and "> (175/200 statements)</span>\n" in page
        assert ('    <tr><td>part.py</td><td style="color: #ff9800">75.0%</td><td>75/100</td>'
                '<td><code>1, 2, 3, 4, 5, ... (2 more)</code></td></tr>\n') in page
        assert '    <li style="color: #f44336;">gone.py</li>\n' in page
        assert ('    <tr><td class="status-skipped">\u23ed\ufe0f</td><td>d</td><td>stress</td><td>0ms</td>'
                '<td>later</td></tr>\n') in page
        assert ('  <div class="error-box">\n    <h3>b</h3>\n    <p><strong>Error:</strong> boom</p>\n'
                '    <pre>Traceback\n  line 1</pre>\n  </div>\n') in page
        assert page.count('<div class="error-box">') == 2
        parse_html(page)

    def test_without_coverage_or_results(self):
        r = f.TestReport("s", [])
        page = html(r)
        assert ('  <h1>Test Report: s <span class="status-passed">(PASSED)</span></h1>\n' in page)
        assert page.endswith(
            "  </div>\n  <h2>Test Results</h2>\n  <table>\n"
            "    <tr><th>Status</th><th>Test</th><th>Type</th><th>Duration</th><th>Details</th></tr>\n"
            "  </table>\n</div>\n</body>\n</html>\n")

    @pytest.mark.parametrize("total,covered,gradient,span", [
        (100, 100, "#4CAF50 100%, #e0e0e0 100%", "100.0%"),
        (3, 2, "#ff9800 66.66666666666666%, #e0e0e0 66.66666666666666%", "66.7%"),
        (0, 0, "#f44336 0%, #e0e0e0 0%", "0.0%"),
    ])
    def test_coverage_bar(self, total, covered, gradient, span):
        r = f.TestReport("s", [])
        r.set_coverage(f.CoverageInfo(total, covered))
        page = html(r)
        assert f"linear-gradient(90deg, {gradient});" in page and f">{span}</span>" in page
        assert "Incomplete" not in page and "Uncovered" not in page

    def test_failures_and_errors_share_the_failed_box(self):
        rs = [f.TestResult.failed(meta("f1"), 1, "x"), f.TestResult.failed(meta("f2"), 1, "y"),
              f.TestResult.error(meta("e1"), 1, "z")]
        page = html(f.TestReport("s", rs))
        assert '<div class="stat-value">3</div><div>Failed</div>' in page
        assert page.count('<td class="status-failed">') == 2 and page.count('<td class="status-error">') == 1
        assert page.count('<div class="error-box">') == 3

    @pytest.mark.parametrize("error,cell", [
        ("x" * 60, "x" * 50),
        ("\u00e9" * 60, "\u00e9" * 50),
        ("\U0001f4a5" * 51, "\U0001f4a5" * 50),
        ("&" * 60, "&amp;" * 50),
        ("a" * 49 + "<script>", "a" * 49 + "&lt;"),
    ])
    def test_details_cut_to_fifty_characters_before_escaping(self, error, cell):
        page = html(f.TestReport("s", [f.TestResult.failed(meta("t"), 1, error)]))
        assert f"<td>1ms</td><td>{cell}</td></tr>\n" in page
        assert f"<p><strong>Error:</strong> {error.replace('&', '&amp;').replace('<', '&lt;').replace('>', '&gt;')}</p>" \
            in page

    @pytest.mark.parametrize("text", HOSTILE)
    def test_hostile_text_parses_strictly_and_reads_back(self, text):
        doc = parse_html(html(hostile_report(text)))
        shown = html_text(text)
        assert doc.find("head/title").text == f"Test Report: {shown}"
        assert text_of(doc.find("body/div/h1")) == f"Test Report: {shown} (FAILED)"
        assert {e.tag for e in doc.iter()} <= PAGE_TAGS
        assert not [a for e in doc.iter() for a in e.attrib if a.startswith("on")]
        tables = doc.findall(".//table")
        rows = [[text_of(td) for td in tr.findall("td")] for tr in tables[-1].iter("tr")][1:]
        assert [row[1] for row in rows] == [shown] * 3
        assert [row[4] for row in rows] == [html_text(text[:50])] * 3
        coverage_row = [text_of(td) for td in tables[0].iter("td")]
        assert coverage_row[0] == shown and coverage_row[3] == "2"
        assert [text_of(li) for li in doc.iter("li")] == [shown]
        boxes = [e for e in doc.iter("div") if e.get("class") == "error-box"]
        assert len(boxes) == 2
        for box in boxes:
            assert text_of(box.find("h3")) == shown
            assert text_of(box.find("p")) == f"Error: {shown}"
        assert text_of(boxes[0].find("pre")) == shown and boxes[1].find("pre") is None


class TestJson:
    def test_document_layout(self):
        r = f.TestReport("s", [])
        assert as_json(r) == (
            '{\n  "suite_name": "s",\n  "generated_at": "' + r.generated_at + '",\n  "duration_ms": 0,\n'
            '  "summary": {\n    "total": 0,\n    "passed": 0,\n    "failed": 0,\n    "skipped": 0,\n'
            '    "errors": 0,\n    "total_duration_ms": 0\n  },\n  "results": [],\n  "environment": {\n'
            '    "python_version": null,\n    "native_version": null,\n    "platform": null,\n'
            '    "hostname": null\n  }\n}')

    def test_every_field(self):
        doc = json.loads(as_json(full_report()))
        assert list(doc) == ["suite_name", "generated_at", "duration_ms", "summary", "results", "environment",
                             "coverage"]
        first = doc["results"][1]
        assert list(first) == ["meta", "status", "duration_ms", "error", "stack_trace", "profile_metrics",
                               "stress_metrics", "started_at"]
        assert list(first["meta"]) == ["name", "full_name", "test_type", "language", "timeout", "tags",
                                       "skip_reason", "file_path", "line_number"]
        assert (first["status"], first["meta"]["test_type"], first["meta"]["language"]) == ("Failed", "Stress", "Python")
        assert first["stack_trace"] == "Traceback\n  line 1" and first["profile_metrics"] is None
        assert [x["status"] for x in doc["results"]] == ["Passed", "Failed", "Error", "Skipped", "Passed"]
        assert doc["coverage"] == {
            "total_statements": 200, "covered_statements": 175, "coverage_percent": 87.5,
            "files": [
                {"path": "full.py", "statements": 100, "covered": 100, "missing_lines": [], "coverage_percent": 100.0},
                {"path": "part.py", "statements": 100, "covered": 75, "missing_lines": [1, 2, 3, 4, 5, 6, 7],
                 "coverage_percent": 75.0}],
            "uncovered_files": ["gone.py"]}
        assert doc["environment"] == {"python_version": "3.12.1", "native_version": "0.1.0", "platform": "linux",
                                      "hostname": "box"}

    @pytest.mark.parametrize("timeout,text", [(1.5, "1.5"), (30.0, "30.0"), (1e20, "1e+20"), (2.5e-10, "2.5e-10"),
                                              (float("nan"), "null"), (float("inf"), "null"), (None, "null")])
    def test_numbers(self, timeout, text):
        m = f.TestMeta("t", timeout=timeout, tags=["x", "y"])
        m.set_file_path("a/b.py")
        m.set_line_number(12)
        out = as_json(f.TestReport("s", [f.TestResult.passed(m, 3)]))
        assert f'"timeout": {text},\n' in out
        meta_doc = json.loads(out)["results"][0]["meta"]
        assert (meta_doc["tags"], meta_doc["file_path"], meta_doc["line_number"]) == (["x", "y"], "a/b.py", 12)

    @pytest.mark.parametrize("text", HOSTILE)
    def test_hostile_text_reads_back_exactly(self, text):
        doc = json.loads(as_json(hostile_report(text)))
        assert doc["suite_name"] == text
        assert {x["meta"]["name"] for x in doc["results"]} == {text}
        assert doc["results"][0]["error"] == doc["results"][0]["stack_trace"] == text
        assert doc["coverage"]["files"][0]["path"] == doc["coverage"]["uncovered_files"][0] == text
        assert set(doc["environment"].values()) == {text}


class TestYaml:
    def test_text(self):
        r = full_report()
        assert as_yaml(r) == (
            f'# Test Report\nsuite_name: "suite"\ngenerated_at: "{r.generated_at}"\nduration_ms: 1537\n\n'
            "summary:\n  total: 5\n  passed: 2\n  failed: 1\n  skipped: 1\n  errors: 1\n  total_duration_ms: 1537\n"
            "  pass_rate: 0.50\n\n"
            "coverage:\n  total_statements: 200\n  covered_statements: 175\n  coverage_percent: 87.50\n  files:\n"
            '    - path: "full.py"\n      statements: 100\n      covered: 100\n      coverage_percent: 100.00\n'
            '    - path: "part.py"\n      statements: 100\n      covered: 75\n      coverage_percent: 75.00\n'
            "      missing_lines: [1, 2, 3, 4, 5, 6, 7]\n"
            '  uncovered_files:\n    - "gone.py"\n\n'
            'results:\n  - name: "a"\n    status: "PASSED"\n    duration_ms: 1500\n    test_type: "unit"\n'
            '  - name: "b"\n    status: "FAILED"\n    duration_ms: 20\n    test_type: "stress"\n    error: "boom"\n'
            '  - name: "c"\n    status: "ERROR"\n    duration_ms: 10\n    test_type: "unit"\n    error: "crash"\n'
            '  - name: "d"\n    status: "SKIPPED"\n    duration_ms: 0\n    test_type: "stress"\n    error: "later"\n'
            '  - name: "e"\n    status: "PASSED"\n    duration_ms: 7\n    test_type: "security"\n'
            '\nenvironment:\n  python_version: "3.12.1"\n  native_version: "0.1.0"\n  platform: "linux"\n'
            '  hostname: "box"\n')

    def test_empty_report(self):
        r = f.TestReport("s", [])
        assert as_yaml(r).endswith("  pass_rate: 1.00\n\nresults:\n")
        assert yaml.safe_load(as_yaml(r))["results"] is None

    def test_pass_rate_leaves_out_skipped(self):
        rs = ([f.TestResult.passed(meta("p"), 1)] * 6 + [f.TestResult.failed(meta("f"), 1, "x")] * 2
              + [f.TestResult.skipped(meta("s"), "x")] * 2)
        assert "  pass_rate: 0.75\n" in as_yaml(f.TestReport("s", rs))

    @pytest.mark.parametrize("text", HOSTILE)
    def test_hostile_text_reads_back_exactly(self, text):
        doc = yaml.safe_load(as_yaml(hostile_report(text)))
        assert doc["suite_name"] == text
        assert [x["name"] for x in doc["results"]] == [text] * 3
        assert [x["error"] for x in doc["results"]] == [text] * 3
        assert [x["status"] for x in doc["results"]] == ["FAILED", "ERROR", "SKIPPED"]
        assert doc["coverage"]["files"][0]["path"] == doc["coverage"]["uncovered_files"][0] == text
        assert doc["coverage"]["files"][0]["missing_lines"] == [2]
        assert doc["environment"] == dict.fromkeys(["python_version", "native_version", "platform", "hostname"], text)


class TestJUnit:
    def test_text(self):
        m = meta("t&'x")
        m.full_name = "pkg.t"
        m.set_file_path("a<b>.py")
        m.set_line_number(7)
        rs = [f.TestResult.passed(m, 1234), f.TestResult.failed(meta("f"), 0, "bad \"x\""),
              f.TestResult.skipped(meta("s"), "later"), f.TestResult.error(meta("e"), 2, "oops")]
        rs[1].set_stack_trace("at <x>\n  line")
        r = f.TestReport("a & <b> 'c'", rs)
        assert junit(r) == (
            '<?xml version="1.0" encoding="UTF-8"?>\n'
            '<testsuite name="a &amp; &lt;b&gt; &apos;c&apos;" tests="4" failures="1" errors="1" skipped="1" '
            f'time="1.236" timestamp="{r.generated_at}">\n'
            '  <testcase name="t&amp;&apos;x" classname="pkg.t" time="1.234" file="a&lt;b&gt;.py" line="7">\n'
            "  </testcase>\n"
            '  <testcase name="f" classname="f" time="0.000">\n'
            '    <failure message="bad &quot;x&quot;">at &lt;x&gt;\n  line</failure>\n'
            "  </testcase>\n"
            '  <testcase name="s" classname="s" time="0.000">\n'
            '    <skipped message="later" />\n'
            "  </testcase>\n"
            '  <testcase name="e" classname="e" time="0.002">\n'
            '    <error type="Error" message="oops"></error>\n'
            "  </testcase>\n"
            "</testsuite>\n")

    def test_fallback_messages(self):
        # Python reaches the fallbacks only through an empty text; the texts still stand.
        r = f.TestReport("s", [f.TestResult.failed(meta("f"), 0, "")])
        assert '    <failure message=""></failure>\n' in junit(r)

    @pytest.mark.parametrize("text", HOSTILE)
    def test_hostile_text_is_well_formed(self, text):
        page = junit(hostile_report(text))
        shown = xml_text(text)
        root = ET.fromstring(page.encode())
        assert root.get("name") == shown
        cases = root.findall("testcase")
        assert [c.get("name") for c in cases] == [shown] * 3
        assert cases[1].get("classname") == cases[1].get("file") == shown
        assert cases[0].find("failure").get("message") == shown
        assert (cases[0].find("failure").text or "") == shown
        assert cases[1].find("error").get("message") == shown
        assert cases[2].find("skipped").get("message") == shown

        suites = list(junitparser.JUnitXml.fromstring(page.encode()))
        assert len(suites) == 1 and suites[0].name == shown
        suite = suites[0]
        got = list(suite)
        assert [c.name for c in got] == [shown] * 3
        assert [type(c.result[0]).__name__ for c in got] == ["Failure", "Error", "Skipped"]
        assert [c.result[0].message for c in got] == [shown] * 3
        assert suite.tests == 3 and suite.failures == 1 and suite.errors == 1 and suite.skipped == 1

    def test_times(self):
        r = f.TestReport("s", [f.TestResult.passed(meta("t"), 1234)])
        out = junit(r)
        assert 'time="1.234"' in out and not math.isnan(float(ET.fromstring(out).get("time")))


class TestTotals:
    def test_total_duration_saturates_instead_of_wrapping(self):
        # 2**64 - 1 + 5 wrapped to 4 ms: the suite would report almost no time at all.
        most = 2**64 - 1
        r = f.TestReport("s", [f.TestResult.passed(meta("a"), most), f.TestResult.passed(meta("b"), 5)])
        assert r.summary.total_duration_ms == r.duration_ms == most
        assert json.loads(as_json(r))["summary"]["total_duration_ms"] == most
        assert yaml.safe_load(as_yaml(r))["summary"]["total_duration_ms"] == most
        assert float(ET.fromstring(junit(r)).get("time")) == pytest.approx(most / 1000)
        unit_row = next(line for line in f.Reporter.markdown().generate(r).splitlines() if line.startswith("| unit |"))
        assert unit_row == f"| unit | 2 | 0 | 0 | {most / 1000:.2f}s |"

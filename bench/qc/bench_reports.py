"""Test reports of 20,000 results as JSON, JUnit XML and HTML, against the usual Python ways.

    PYTHONPATH=build/python .venv/bin/python bench/qc/bench_reports.py [--results 20000]

Peers, each timed on data built beforehand (only the rendering is timed, best of --repeat):
- JSON: json.dumps(indent=2) of the same document as nested dicts and lists;
- JUnit: junit-xml's to_xml_report_string over prebuilt TestSuite/TestCase objects;
- HTML: the same results table written with f-strings and html.escape.
One in ten results fails with an error text and a stack trace. Prints seconds and the peer/ours
ratio for each (goal: at least 3).
"""

import argparse
import html
import json
import time

import junit_xml

from vorka import _farsk as f

TRACE = ('Traceback (most recent call last):\n  File "tests/test_mod.py", line 42, in test_case\n'
         '    assert compute(x) == expected\nAssertionError: assert 1 == 2')


def build(n):
    results, dicts, cases = [], [], []
    for i in range(n):
        name = f"test_case_{i}"
        m = f.TestMeta(name, f.TestType.Unit if i % 4 else f.TestType.Stress, tags=["fast"])
        m.full_name = f"tests.test_mod_{i % 50}.{name}"
        m.set_file_path(f"tests/test_mod_{i % 50}.py")
        m.set_line_number(10 + i % 300)
        if i % 10 == 0:
            error = f"AssertionError: expected <{i}> == {i + 1} & more"
            r = f.TestResult.failed(m, i % 97, error)
            r.set_stack_trace(TRACE)
        else:
            error = None
            r = f.TestResult.passed(m, i % 97)
        results.append(r)
        dicts.append({
            "meta": {"name": name, "full_name": m.full_name, "test_type": "Unit", "language": "Python",
                     "timeout": None, "tags": ["fast"], "skip_reason": None, "file_path": f"tests/test_mod_{i % 50}.py",
                     "line_number": 10 + i % 300},
            "status": "Failed" if error else "Passed", "duration_ms": i % 97, "error": error,
            "stack_trace": TRACE if error else None, "profile_metrics": None, "stress_metrics": None,
            "started_at": "2026-01-01T00:00:00.123456789+00:00"})
        case = junit_xml.TestCase(name, classname=m.full_name, elapsed_sec=(i % 97) / 1000,
                                  file=f"tests/test_mod_{i % 50}.py", line=10 + i % 300)
        if error:
            case.add_failure_info(message=error, output=TRACE)
        cases.append(case)
    report = f.TestReport("bench", results)
    doc = {"suite_name": "bench", "generated_at": report.generated_at, "duration_ms": report.duration_ms,
           "summary": {"total": n}, "results": dicts,
           "environment": {"python_version": None, "native_version": None, "platform": None, "hostname": None}}
    suites = [junit_xml.TestSuite("bench", cases)]
    return report, doc, suites, [(r.status, r.meta.name, r.duration_ms, r.error_message) for r in results]


def python_html(rows):
    out = ["<table>\n    <tr><th>Status</th><th>Test</th><th>Type</th><th>Duration</th><th>Details</th></tr>\n"]
    for status, name, ms, error in rows:
        out.append(f'    <tr><td class="status-{str(status).lower()}">{status}</td><td>{html.escape(name)}</td>'
                   f"<td>unit</td><td>{ms}ms</td><td>{html.escape((error or '')[:50])}</td></tr>\n")
    out.append("  </table>\n")
    return "".join(out)


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--results", type=int, default=20000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    report, doc, suites, rows = build(args.results)
    rows_table = [
        ("JSON", lambda: f.Reporter.json().generate(report), "json.dumps(indent=2)",
         lambda: json.dumps(doc, indent=2, ensure_ascii=False)),
        ("JUnit", lambda: f.Reporter.junit().generate(report), "junit-xml",
         lambda: junit_xml.to_xml_report_string(suites)),
        ("HTML", lambda: f.Reporter.html().generate(report), "f-strings + html.escape",
         lambda: python_html(rows)),
    ]
    print(f"{args.results} results, best of {args.repeat}")
    print(f"{'format':<6} {'ours s':>9} {'peer s':>9} {'ratio':>7}  peer")
    for fmt, ours, peer_name, peer in rows_table:
        t_ours, t_peer = best(ours, args.repeat), best(peer, args.repeat)
        print(f"{fmt:<6} {t_ours:>9.4f} {t_peer:>9.4f} {t_peer / t_ours:>6.1f}x  {peer_name}")


if __name__ == "__main__":
    main()

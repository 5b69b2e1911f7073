"""Tests marked skipped: on every run path their body (and its setup and teardown) is not run,
their result is Skipped with the reason, and every report format shows them as skipped."""
import asyncio
import json
import xml.etree.ElementTree as ET

import pytest
import yaml

from vorka import _farsk as f
from vorka._runtime import PyLoop

from .test_parallel import Suite  # logs the suite and per-test hooks

pytestmark = pytest.mark.timeout(60)

REASON = "needs a GPU"


class BrokenSuite(Suite):
    def setup_suite(self):
        raise OSError("db down")


class Case:
    def __init__(self, name, skip=None, timeout=None, fails=False, is_async=False):
        self.name, self.skip, self.timeout, self.fails, self.is_async = name, skip, timeout, fails, is_async

    def get_meta(self):
        meta = f.TestMeta(self.name, timeout=self.timeout)
        if self.skip is not None:
            meta.skip(self.skip)
        return meta

    def __call__(self, suite):
        if self.is_async:
            async def body():
                suite.log(self.name)
            return body()
        suite.log(self.name)
        assert not self.fails, "failed"


def run_on_asyncio(suite, cases, **settings):
    async def main():
        return await f.TestRunner(**settings).run_parallel_async(suite, cases)
    return asyncio.run(main())


def run_on_package_loop(suite, cases, **settings):
    loop = PyLoop()
    try:
        async def main():
            return await f.TestRunner(**settings).run_parallel_async(suite, cases)
        return loop.run_until_complete(main())
    finally:
        loop.shutdown_with_timeout(1.0)


# Each run path: the suite, the cases (the skipped one named "skipped", the others their own
# outcome), the runner's settings, how the run is awaited, and the results expected by name.
RUN_PATHS = {
    "one worker": (Suite, [Case("a"), Case("skipped", REASON), Case("b")], {"max_workers": 1}, run_on_asyncio,
                   ["PASSED", "SKIPPED", "PASSED"]),
    "four workers": (Suite, [Case("skipped", REASON), Case("a"), Case("b")], {"max_workers": 4}, run_on_asyncio,
                     ["SKIPPED", "PASSED", "PASSED"]),
    # A skipped test is no failure: fail_fast goes on past it, and stops at the failure.
    "fail fast": (Suite, [Case("skipped", REASON), Case("a"), Case("b", fails=True), Case("c")],
                  {"fail_fast": True}, run_on_asyncio, ["SKIPPED", "PASSED", "FAILED"]),
    "coroutine body": (Suite, [Case("skipped", REASON, is_async=True), Case("a", is_async=True)], {},
                       run_on_asyncio, ["SKIPPED", "PASSED"]),
    # The limit of a test that is not run does not matter.
    "invalid time limit": (Suite, [Case("skipped", REASON, timeout=-1.0), Case("a")], {}, run_on_asyncio,
                           ["SKIPPED", "PASSED"]),
    "suite setup fails": (BrokenSuite, [Case("skipped", REASON), Case("a")], {}, run_on_asyncio,
                          ["SKIPPED", "ERROR"]),
    "package loop": (Suite, [Case("skipped", REASON), Case("a")], {}, run_on_package_loop, ["SKIPPED", "PASSED"]),
}


def markdown(report, name):
    page = f.Reporter.markdown().generate(report)
    return f"| \u23ed\ufe0f | {name} |" in page and "| Skipped |" in page


def html(report, name):
    page = f.Reporter.html().generate(report)
    return f'<tr><td class="status-skipped">\u23ed\ufe0f</td><td>{name}</td>' in page


def as_json(report, name):
    doc = json.loads(f.Reporter.json().generate(report))
    (entry,) = [r for r in doc["results"] if r["meta"]["name"] == name]
    return (entry["status"], entry["error"], entry["meta"]["skip_reason"]) == ("Skipped", REASON, REASON)


def as_yaml(report, name):
    doc = yaml.safe_load(f.Reporter(f.ReportFormat.Yaml).generate(report))
    (entry,) = [r for r in doc["results"] if r["name"] == name]
    return (entry["status"], entry["error"]) == ("SKIPPED", REASON)


def junit(report, name):
    suite = ET.fromstring(f.Reporter.junit().generate(report))
    (case,) = [c for c in suite.iter("testcase") if c.get("name") == name]
    skipped = case.find("skipped")
    return suite.get("skipped") == "1" and skipped is not None and skipped.get("message") == REASON


def console(report, name):
    page = f.Reporter(f.ReportFormat.Console).generate(report)
    return f"\u2298 {name}" in page and f"\u2192 {REASON}" in page


FORMATS = {"Markdown": markdown, "Html": html, "Json": as_json, "Yaml": as_yaml, "JUnit": junit,
           "Console": console}


@pytest.mark.parametrize("path", RUN_PATHS)
def test_a_skipped_test_is_not_run(path):
    make_suite, cases, settings, run, expected = RUN_PATHS[path]
    suite = make_suite()
    results = run(suite, cases, **settings)
    assert [str(r.status) for r in results] == expected
    (skipped,) = [r for r in results if r.meta.name == "skipped"]
    assert (skipped.error_message, skipped.duration_ms, skipped.stack_trace) == (REASON, 0, None)
    assert skipped.meta.skip_reason == REASON
    assert "skipped" not in suite.calls  # its body did not run


def test_a_skipped_test_gets_no_setup_or_teardown():
    suite = Suite()
    results = run_on_asyncio(suite, [Case("skipped", REASON), Case("also", "")])
    assert [(str(r.status), r.error_message) for r in results] == [("SKIPPED", REASON), ("SKIPPED", "")]
    assert suite.calls == ["setup_suite", "teardown_suite"]


@pytest.mark.parametrize("path", RUN_PATHS)
@pytest.mark.parametrize("fmt", FORMATS)
def test_every_report_format_shows_a_skipped_test_as_skipped(path, fmt):
    make_suite, cases, settings, run, _ = RUN_PATHS[path]
    report = f.TestReport("suite", run(make_suite(), cases, **settings))
    assert report.summary.skipped == 1
    assert FORMATS[fmt](report, "skipped")

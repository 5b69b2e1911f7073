"""The Markdown and console test reports: exact texts, thresholds, and terminal-safe data."""
import re

import pytest

from vorka import _farsk as f

from .report_fixtures import HOSTILE, full_report, meta

MARKDOWN = """# Test Report: suite

**Date**: {date} | **Duration**: 1.54s | **Status**: \u274c FAILED (2/5)

## Summary

| Type | Passed | Failed | Skipped | Duration |
|------|--------|--------|---------|----------|
| unit | 1 | 1 | 0 | 1.51s |
| stress | 0 | 1 | 1 | 0.02s |
| security | 1 | 0 | 0 | 0.01s |

## Coverage

\U0001f7e2 **87.5%** coverage (175/200 statements)

### Files with Incomplete Coverage

| File | Coverage | Statements | Missing Lines |
|------|----------|------------|---------------|
| part.py | 75.0% | 75/100 | 1, 2, 3, 4, 5, ... (2 more) |

### Uncovered Files (0%)

- gone.py

## Failed Tests

### b \u274c

**Error**: boom
```
Traceback
  line 1
```

### c \u274c

**Error**: crash

## All Tests

| Status | Test | Duration | Type |
|--------|------|----------|------|
| \u2705 | a | 1500ms | unit |
| \u274c | b | 20ms | stress |
| \U0001f4a5 | c | 10ms | unit |
| \u23ed\ufe0f | d | 0ms | stress |
| \u2705 | e | 7ms | security |

## Environment

- **Python**: 3.12.1
- **Native**: 0.1.0
- **Platform**: linux
- **Hostname**: box
"""

B, D, R, RED, GREEN, YELLOW, CYAN = "\x1b[1m", "\x1b[2m", "\x1b[0m", "\x1b[31m", "\x1b[32m", "\x1b[33m", "\x1b[36m"

CONSOLE = (
    f"\n{B}{RED}\u2550\u2550\u2550 Test Report: suite \u2550\u2550\u2550{R}\n"
    f"{D}Status: {RED}FAILED{D}  |  Duration: 1.54s  |  Date: {{date}}{R}\n"
    f"\n{B}{CYAN}Summary:{R}\n"
    f"  {GREEN}\u2713 Passed: 2{R}  {RED}\u2717 Failed: 1{R}  {YELLOW}\u2298 Skipped: 1{R}  {RED}! Errors: 1{R}\n"
    f"\n{B}{CYAN}Coverage:{R}\n"
    f"  {D}[{GREEN}{'█' * 35}{'░' * 5}] {GREEN}87.5%{R} (175/200 statements)\n"
    f"\n{B}{CYAN}Test Results:{R}\n"
    f"  {GREEN}\u2713 a{R}  {D}1500ms{R}\n"
    f"  {RED}\u2717 b{R}  {D}20ms{R}\n"
    f"    {D}\u2192 boom{R}\n"
    f"  {RED}! c{R}  {D}10ms{R}\n"
    f"    {D}\u2192 crash{R}\n"
    f"  {YELLOW}\u2298 d{R}  {D}0ms{R}\n"
    f"    {D}\u2192 later{R}\n"
    f"  {GREEN}\u2713 e{R}  {D}7ms{R}\n"
    f"\n{D}{'─' * 40}{R}\n"
    f"{D}Total: 5 tests  |  Pass rate: 50.0%{R}\n"
)


def markdown(report):
    return f.Reporter.markdown().generate(report)


def console(report):
    return f.Reporter(f.ReportFormat.Console).generate(report)


def with_coverage(info, results=()):
    r = f.TestReport("s", list(results))
    r.set_coverage(info)
    return r


class TestFullTexts:
    def test_markdown(self):
        r = full_report()
        assert markdown(r) == MARKDOWN.format(date=r.generated_at[:10])

    def test_console(self):
        r = full_report()
        assert console(r) == CONSOLE.format(date=r.generated_at[:10])


class TestMarkdown:
    def test_empty_report(self):
        r = f.TestReport("empty", [])
        assert markdown(r) == (
            f"# Test Report: empty\n\n**Date**: {r.generated_at[:10]} | **Duration**: 0.00s | "
            "**Status**: \u2705 PASSED (0/0)\n\n## Summary\n\n| Type | Passed | Failed | Skipped | Duration |\n"
            "|------|--------|--------|---------|----------|\n\n## All Tests\n\n| Status | Test | Duration | Type |\n"
            "|--------|------|----------|------|\n\n")

    def test_only_stress_gives_one_summary_row(self):
        r = f.TestReport("s", [f.TestResult.passed(meta("x", f.TestType.Stress), 1)])
        rows = [line for line in markdown(r).splitlines() if re.match(r"\| (unit|profile|stress|security) \|", line)]
        assert rows == ["| stress | 1 | 0 | 0 | 0.00s |"]

    def test_error_alone_fails_the_report(self):
        r = f.TestReport("s", [f.TestResult.error(meta("x"), 1, "e")])
        text = markdown(r)
        assert "**Status**: \u274c FAILED (0/1)" in text and "| unit | 0 | 1 | 0 | 0.00s |" in text
        assert "## Failed Tests\n\n### x \u274c\n" in text

    def test_failure_without_error_text_or_trace(self):
        # An empty error text is still an error text; only the heading shows for no text at all.
        r = f.TestReport("s", [f.TestResult.failed(meta("x"), 1, "")])
        assert "### x \u274c\n\n**Error**: \n\n## All Tests" in markdown(r)

    @pytest.mark.parametrize("total,covered,glyph", [(1000, 800, "\U0001f7e2"), (10000, 7999, "\U0001f7e1"),
                                                     (1000, 600, "\U0001f7e1"), (10000, 5999, "\U0001f534")])
    def test_coverage_glyph_thresholds(self, total, covered, glyph):
        text = markdown(with_coverage(f.CoverageInfo(total, covered)))
        assert f"## Coverage\n\n{glyph} **" in text

    @pytest.mark.parametrize("lines,cell", [([3, 7], "3, 7"), ([1, 2, 3, 4, 5, 6], "1, 2, 3, 4, 5, ... (1 more)"),
                                            ([], ""), ([9, 9, 9, 9, 9], "9, 9, 9, 9, 9")])
    def test_missing_lines_cell(self, lines, cell):
        info = f.CoverageInfo()
        info.add_file(f.FileCoverage("p.py", 1000, 999, lines))
        assert f"| p.py | 99.9% | 999/1000 | {cell} |\n" in markdown(with_coverage(info))

    def test_complete_files_and_no_uncovered_show_only_the_total(self):
        info = f.CoverageInfo()
        info.add_file(f.FileCoverage("p.py", 10, 10, []))
        assert "(10/10 statements)\n\n## All Tests" in markdown(with_coverage(info))

    @pytest.mark.parametrize("env,section", [
        (("3.12", None, None, None), "## Environment\n\n- **Python**: 3.12\n"),
        ((None, "1.0", "linux", None), "## Environment\n\n- **Native**: 1.0\n- **Platform**: linux\n"),
        ((None, "1.0", None, "host"), None),
    ])
    def test_environment_section(self, env, section):
        r = f.TestReport("s", [])
        r.set_environment(*env)
        text = markdown(r)
        if section is None:
            assert "Environment" not in text and text.endswith("|--------|------|----------|------|\n\n")
        else:
            assert text.endswith(section)


class TestConsole:
    @pytest.mark.parametrize("total,covered,filled,colour", [
        (100, 50, 20, RED), (100, 0, 0, RED), (10000, 8000, 32, GREEN),
        (10000, 7999, 31, YELLOW), (100, 60, 24, YELLOW), (10000, 5999, 23, RED), (100, 150, 40, GREEN),
        (0, 0, 0, RED),
    ])
    def test_coverage_bar(self, total, covered, filled, colour):
        line = console(with_coverage(f.CoverageInfo(total, covered))).split("Coverage:")[1].splitlines()[1]
        assert line.startswith(f"  {D}[{colour}{'█' * filled}{'░' * (40 - filled)}] {colour}")

    def test_low_coverage_files_are_the_first_five_below_half(self):
        info = f.CoverageInfo()
        info.add_file(f.FileCoverage("fine.py", 10, 9, []))
        for i in range(7):
            info.add_file(f.FileCoverage(f"low{i}.py", 10, 4, []))
        text = console(with_coverage(info))
        assert text.count(f"    {RED}low") == 5 and "low4.py" in text and "low5.py" not in text
        assert f"  {D}Low coverage files:{R}\n    {RED}low0.py{D} 40.0%{R}\n" in text

    @pytest.mark.parametrize("statuses,rate", [([], "100.0"), (["skipped"] * 4, "100.0"),
                                               (["passed", "failed", "skipped"], "50.0")])
    def test_pass_rate(self, statuses, rate):
        make = {"passed": lambda m: f.TestResult.passed(m, 1), "failed": lambda m: f.TestResult.failed(m, 1, "x"),
                "skipped": lambda m: f.TestResult.skipped(m, "x")}
        r = f.TestReport("s", [make[s](meta(s)) for s in statuses])
        assert console(r).endswith(f"Pass rate: {rate}%{R}\n")


SGR = re.compile(r"\x1b\[[0-9;:]*m")
RAW_CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f-\x9f]")


@pytest.mark.parametrize("render", [markdown, console], ids=["markdown", "console"])
@pytest.mark.parametrize("text", HOSTILE)
def test_data_reaches_the_terminal_without_control_sequences(render, text):
    """Names, errors, traces, paths and environment texts keep colours but no other controls."""
    failed = f.TestResult.failed(meta(text), 1, text)
    failed.set_stack_trace(text)
    r = f.TestReport(text, [failed])
    info = f.CoverageInfo(uncovered_files=[text])
    info.add_file(f.FileCoverage(text, 10, 1, []))
    r.set_coverage(info)
    r.set_environment(text, text, text, text)
    out = render(r)
    assert not RAW_CONTROL.search(SGR.sub("", out))
    if "\x1b[31m" in text:
        assert "\x1b[31mred\x1b[0m" in out
    if "\x1b]" in text:
        assert "\\x1b]" in out and "\x1b]" not in out

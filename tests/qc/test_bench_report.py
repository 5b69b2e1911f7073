"""The benchmark report model, its console and Markdown texts, and save()."""
import inspect
import json
import os
import re
from datetime import datetime, timezone

import pytest

from vorka import _farsk as f

ESC = "\x1b"


def result(name, *times):
    return f.BenchmarkResult.from_times(name, list(times))


def group(name, *results, baseline=None):
    g = f.BenchmarkReportGroup(name, baseline)
    for r in results:
        g.add_result(r)
    return g


def report_with(*groups, env=None, description=None):
    rep = f.BenchmarkReport("Bench", description)
    for g in groups:
        rep.add_group(g)
    if env:
        rep.set_environment(env)
    return rep


def shown_time(rep):
    return rep.generated_at[:19].replace("T", " ")


class TestModel:
    def test_new_report(self):
        before = datetime.now(timezone.utc).replace(microsecond=0)
        rep = f.BenchmarkReport("t")
        assert (rep.title, rep.description, rep.total_duration_ms, rep.groups) == ("t", None, 0.0, [])
        made = datetime.fromisoformat(rep.generated_at)
        assert before <= made <= datetime.now(timezone.utc) and rep.generated_at.endswith("+00:00")

    def test_groups_are_copied_when_added(self):
        g = group("g", result("a", 1.0, 2.0))
        rep = report_with(g)
        g.add_result(result("b", 100.0))
        assert rep.total_duration_ms == 3.0
        assert [r.name for r in rep.groups[0].results] == ["a"]
        rep.add_group(g)
        assert rep.total_duration_ms == 3.0 + 103.0 and len(rep.groups) == 2

    def test_returned_lists_are_copies(self):
        rep = report_with(group("g", result("a", 1.0)))
        rep.groups.clear()
        rep.groups[0].add_result(result("b", 1.0))
        assert len(rep.groups) == 1 and len(rep.groups[0].results) == 1

    def test_failed_results_add_nothing(self):
        assert report_with(group("g", f.BenchmarkResult.failure("x", "e"))).total_duration_ms == 0.0

    def test_set_environment_replaces_all_fields(self):
        rep = report_with(env=f.BenchmarkEnvironment(python_version="3.12", cpu="c"))
        rep.set_environment(f.BenchmarkEnvironment(platform="linux"))
        env = json.loads(rep.to_json())["environment"]
        assert env == {"python_version": None, "native_version": None, "platform": "linux", "cpu": None,
                       "hostname": None}

    def test_environment_getters(self):
        e = f.BenchmarkEnvironment("3.12", hostname="h")
        assert (e.python_version, e.native_version, e.platform, e.cpu, e.hostname) == ("3.12", None, None, None, "h")

    @pytest.mark.parametrize("call,message", [
        (lambda: f.BenchmarkReport(None), "argument 'title'"),
        (lambda: f.BenchmarkReport("t", 5), "argument 'description'"),
        (lambda: f.BenchmarkReportGroup("g", baseline=b"x"), "argument 'baseline'"),
        (lambda: f.BenchmarkReportGroup("g").add_result("r"), "argument 'result'"),
        (lambda: f.BenchmarkReport("t").add_group(f.BenchmarkReportGroup), "argument 'group'"),
        (lambda: f.BenchmarkReport("t").set_environment({}), "argument 'env'"),
        (lambda: f.BenchmarkEnvironment(cpu=1), "argument 'cpu'"),
    ])
    def test_refused_arguments(self, call, message):
        with pytest.raises(TypeError, match=message):
            call()


# Each case: the group's baseline, then (name, mean) rows, then the Markdown comparison texts.
BASELINE_CASES = [
    (None, [("a", 2.0), ("b", 4.0), ("c", 1.0)], ["(baseline)", "2.00x slower", "**2.00x faster**"]),
    ("b", [("a", 2.0), ("b", 4.0)], ["**2.00x faster**", "(baseline)"]),
    ("zzz", [("a", 2.0), ("b", 4.0)], ["-", "-"]),  # a baseline that names nothing: no ratio
    (None, [("a", 2.0), ("a", 8.0), ("b", 2.0)], ["(baseline)", "(baseline)", "1.00x slower"]),
    (None, [("a", 0.0), ("b", 1.0), ("c", 0.0)], ["(baseline)", "infx slower", "NaNx slower"]),
]


@pytest.mark.parametrize("baseline,rows,texts", BASELINE_CASES)
def test_baseline_rule(baseline, rows, texts):
    rep = report_with(group("g", *(result(n, m) for n, m in rows), baseline=baseline))
    md_rows = [l for l in rep.to_markdown().splitlines() if l.startswith("| ") and "Benchmark" not in l]
    assert [r.split(" | ")[-1].removesuffix(" |") for r in md_rows] == texts
    html_cells = re.findall(r"<td>(<span class=\"\w+\">[^<]*</span>)</td></tr>", rep.to_html())
    assert [re.sub(r"<[^>]+>", "", c) for c in html_cells] == [t.strip("*") for t in texts]


def failure(name, error="boom"):
    return f.BenchmarkResult.failure(name, error)


# A failed result's row reads "FAILED: {error}" with no statistics or ratio, and the baseline is
# the first successful result (of the baseline's name), in every report table as in
# compare_benchmarks: the one rule. Each case: results, the baseline name, each row's text.
FAILED_CASES = [
    ([failure("a"), result("b", 4.0), result("c", 2.0)], None, ["FAILED: boom", "(baseline)", "2.00x faster"]),
    ([result("a", 2.0), failure("b", "x|y\nz")], None, ["(baseline)", "FAILED: x|y\nz"]),
    ([failure("b"), result("a", 2.0), result("b", 0.5)], "b", ["FAILED: boom", "4.00x slower", "(baseline)"]),
    ([failure("b"), result("a", 0.5)], "b", ["FAILED: boom", "-"]),
    ([failure("a", ""), failure("b")], None, ["FAILED: ", "FAILED: boom"]),
    ([failure("a"), result("a", 1.0), result("b", 3.0)], "a", ["FAILED: boom", "(baseline)", "3.00x slower"]),
]


@pytest.mark.parametrize("results,baseline,texts", FAILED_CASES)
def test_failed_rows_and_the_baseline_in_every_table(results, baseline, texts):
    names = [r.name for r in results]
    compared = f.compare_benchmarks(results, baseline).split("\n")[3:-1]
    assert [l[31:] if " FAILED: " in l else l[57:].strip() for l in "\n".join(compared).split("\n")
            if l[:1].isalpha() and l[:30].strip() in names] == [t.split("\n")[0] for t in texts]
    rep = report_with(group("g", *results, baseline=baseline))

    md_rows = [l for l in rep.to_markdown().splitlines() if l.startswith("| ") and "Benchmark" not in l]
    assert md_rows == [
        f"| {n} | {t.replace('|', chr(92) + '|').replace(chr(10), ' ')} | | | | |" if t.startswith("FAILED")
        else md_rows[k] for k, (n, t) in enumerate(zip(names, texts))]
    assert [r.split(" | ")[-1].removesuffix(" |").strip("*") for r in md_rows if "FAILED" not in r] == [
        t for t in texts if not t.startswith("FAILED")]

    console = rep.to_console()
    for n, t in zip(names, texts):
        if t.startswith("FAILED"):
            assert f"  {n:<30} {ESC}[31m{t}{ESC}[0m\n" in console
    shown = [re.sub(r"\x1b\[\d+m", "", l)[-15:].strip() for l in console.splitlines()
             if l.startswith("  ") and "ms " in l]
    assert shown == [t for t in texts if not t.startswith("FAILED")]

    html = rep.to_html()
    cells = re.findall(r"<tr><td>[^<]*</td>(.*?)</tr>", html, re.S)
    assert len(cells) == len(texts)
    for cell, t in zip(cells, texts):
        if t.startswith("FAILED"):
            assert cell == f'<td colspan="6" class="failed">{t}</td>'
        else:
            assert re.sub(r"<[^>]+>", "", cell.rsplit("<td>", 1)[1]) == t
    means = re.search(r"label: 'Mean \(ms\)', data: \[([^\]]*)\]", html).group(1).split(", ")
    assert [m == "null" for m in means] == [t.startswith("FAILED") for t in texts]


def row(name, ms, ops, colour, text):
    return f"  {name:<30} {ms:>9.3f}ms {ms:>9.3f}ms {ms:>9.3f}ms {ops:>12.1f} {colour}{text:>15}\x1b[0m\n"


def test_console_report():
    rep = report_with(
        group("Parsing", result("json", 2.0), result("a-much-longer-benchmark-name-here", 4.0), result("fast", 1.0)),
        group("Empty"),
        env=f.BenchmarkEnvironment(python_version="3.12.1", native_version="g++ 12", platform="linux", cpu="x86",
                                   hostname="never-shown"),
        description="What we measured")
    dim, rst = f"{ESC}[2m", f"{ESC}[0m"
    expected = (
        f"\n{ESC}[1m{ESC}[36m\u2550\u2550\u2550 Bench \u2550\u2550\u2550{rst}\n\n"
        f"{dim}What we measured{rst}\n\n"
        f"{ESC}[1mGenerated:{rst} {shown_time(rep)}\n"
        f"{ESC}[1mTotal Duration:{rst} 0.01s\n\n"
        f"{ESC}[1m{ESC}[33m\u2500\u2500 Parsing \u2500\u2500{rst}\n\n"
        f"  {dim}Benchmark                            Mean        Min        Max        Ops/s     vs Baseline{rst}\n"
        f"  {dim}{chr(0x2500) * 95}{rst}\n"
        + row("json", 2.0, 500.0, dim, "(baseline)")
        + row("a-much-longer-benchmark-name-here", 4.0, 250.0, f"{ESC}[31m", "2.00x slower")
        + row("fast", 1.0, 1000.0, f"{ESC}[32m", "2.00x faster") +
        f"\n"
        f"{ESC}[1m{ESC}[33m\u2500\u2500 Empty \u2500\u2500{rst}\n\n"
        f"  {dim}Benchmark                            Mean        Min        Max        Ops/s     vs Baseline{rst}\n"
        f"  {dim}{chr(0x2500) * 95}{rst}\n"
        f"\n"
        f"{ESC}[1m{ESC}[36mEnvironment{rst}\n"
        f"  Python:   3.12.1\n  Native:   g++ 12\n  Platform: linux\n  CPU:      x86\n")
    assert rep.to_console() == expected


def test_markdown_report():
    # a name's "|" and line feed are escaped as a failure's text is: the row keeps its six cells
    rep = report_with(group("G|1", result("a|b", 1.0), result("*c*", 0.5), result("d\ne", 2.0)),
                      env=f.BenchmarkEnvironment(hostname="h", cpu="arm"))
    assert rep.to_markdown() == (
        "# Bench\n\n"
        f"**Generated:** {shown_time(rep)}  \n"
        "**Total Duration:** 0.00s  \n\n"
        "## G|1\n\n"
        "| Benchmark | Mean | Min | Max | Ops/s | vs Baseline |\n"
        "|-----------|------|-----|-----|-------|-------------|\n"
        "| a\\|b | 1.000ms | 1.000ms | 1.000ms | 1000.0 | (baseline) |\n"
        "| *c* | 0.500ms | 0.500ms | 0.500ms | 2000.0 | **2.00x faster** |\n"
        "| d e | 2.000ms | 2.000ms | 2.000ms | 500.0 | 2.00x slower |\n\n"
        "## Environment\n\n"
        "- **CPU:** arm\n")


def test_minimal_reports():
    rep = report_with(env=f.BenchmarkEnvironment(hostname="only"))
    assert rep.to_console().endswith(f"{ESC}[1mTotal Duration:{ESC}[0m 0.00s\n\n{ESC}[1m{ESC}[36mEnvironment{ESC}[0m\n")
    assert rep.to_markdown().endswith("s  \n\n## Environment\n\n")


def test_durations_in_seconds():
    rep = report_with(group("g", result("a", 1000.0, 500.0)))
    assert "Total Duration:\x1b[0m 1.50s\n" in rep.to_console()
    assert "**Total Duration:** 1.50s  \n" in rep.to_markdown()


HOSTILE_TERMINAL = "t\x1b]0;owned\x07\x1b[2J\x9b31m\x00\x7f\x1b[1mbold\x1b[0m\n\tend"
VISIBLE = "t\\x1b]0;owned\\x07\\x1b[2J\\x9b31m\\x00\\x7f\x1b[1mbold\x1b[0m\n\tend"


@pytest.mark.parametrize("render", ["to_console", "to_markdown"])
def test_terminal_controls_are_made_visible(render):
    rep = f.BenchmarkReport(HOSTILE_TERMINAL, HOSTILE_TERMINAL)
    rep.add_group(group(HOSTILE_TERMINAL, result(HOSTILE_TERMINAL, 1.0)))
    rep.set_environment(f.BenchmarkEnvironment(*[HOSTILE_TERMINAL] * 5))
    text = getattr(rep, render)()
    if render == "to_markdown":  # a table cell holds one line: the result's name there too
        assert text.count(VISIBLE.replace("\n", " ")) == 1
        text = text.replace(VISIBLE.replace("\n", " "), VISIBLE)
    assert text.count(VISIBLE) == 8  # title, description, group, result and four environment lines
    assert "\x1b]" not in text and "\x07" not in text and "\x00" not in text and "\x9b" not in text


class TestSave:
    @pytest.mark.parametrize("fmt,render", [
        ("html", "to_html"), ("json", "to_json"), ("yaml", "to_yaml"), ("yml", "to_yaml"),
        ("markdown", "to_markdown"), ("md", "to_markdown"), ("console", "to_console"),
    ])
    def test_formats(self, tmp_path, fmt, render):
        rep = report_with(group("g\u00e9", result("\u00fcber", 1.0)))
        path = tmp_path / "out"
        path.write_text("old content that is longer than nothing" * 1000)
        assert rep.save(str(path), fmt) is None
        assert path.read_text(encoding="utf-8") == getattr(rep, render)()

    @pytest.mark.parametrize("fmt", ["JSON", "txt", "html ", ""])
    def test_unknown_format_touches_nothing(self, tmp_path, fmt):
        path = tmp_path / "out"
        with pytest.raises(ValueError) as e:
            f.BenchmarkReport("t").save(str(path), fmt)
        assert str(e.value) == f"Unknown format: {fmt}. Use 'html', 'json', 'yaml', 'markdown', or 'console'"
        assert not path.exists()

    def test_missing_directory(self, tmp_path):
        with pytest.raises(OSError) as e:
            f.BenchmarkReport("t").save(str(tmp_path / "no" / "such.json"), "json")
        assert str(e.value) == "No such file or directory (os error 2)"

    def test_nul_in_path_writes_nothing(self, tmp_path):
        with pytest.raises(OSError, match="unexpected NUL byte"):
            f.BenchmarkReport("t").save(str(tmp_path / "a\x00b"), "json")
        assert os.listdir(tmp_path) == []

    def test_new_file_mode_follows_umask(self, tmp_path):
        old = os.umask(0o027)
        try:
            f.BenchmarkReport("t").save(str(tmp_path / "r.md"), "md")
        finally:
            os.umask(old)
        assert (tmp_path / "r.md").stat().st_mode & 0o777 == 0o640

    @pytest.mark.parametrize("args,message", [((1, "json"), "argument 'path'"), (("p", None), "argument 'format'")])
    def test_argument_types(self, args, message):
        with pytest.raises(TypeError, match=message):
            f.BenchmarkReport("t").save(*args)


def test_docstrings_and_signatures():
    assert f.BenchmarkReport.save.__text_signature__ == "($self, path, format)"
    assert f.BenchmarkReport.save.__doc__.splitlines()[0] == "Save report to file"
    assert "Generate console output with ANSI colors" in f.BenchmarkReport.to_console.__doc__
    assert f.BenchmarkReportGroup.add_result.__text_signature__ == "($self, result)"
    assert str(inspect.signature(f.BenchmarkReport)) == "(title, description=None)"
    assert str(inspect.signature(f.BenchmarkEnvironment)) == \
        "(python_version=None, native_version=None, platform=None, cpu=None, hostname=None)"
    assert "Python BenchmarkReport class" in f.BenchmarkReport.__doc__
    assert f.BenchmarkReport.__module__ == "builtins"


@pytest.mark.parametrize("call", [
    lambda: f.BenchmarkResult.from_times("\ud800", []),
    lambda: f.BenchmarkResult.failure("x", "\udfff"),
    lambda: f.BenchmarkReport("t", "\ud800"),
    lambda: f.BenchmarkReportGroup("\ud800"),
])
def test_lone_surrogates_are_refused(call):
    with pytest.raises(UnicodeEncodeError):
        call()

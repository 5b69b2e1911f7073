"""TestReport, CoverageInfo, FileCoverage and Reporter as records: construction, copies, errors."""
import datetime
import inspect

import pytest

from vorka import _farsk as f


def meta(name="t", test_type=None):
    return f.TestMeta(name, test_type or f.TestType.Unit)


def results():
    return [
        f.TestResult.passed(meta("a"), 1500),
        f.TestResult.failed(meta("b", f.TestType.Stress), 20, "boom"),
        f.TestResult.error(meta("c"), 5, "crash"),
        f.TestResult.skipped(meta("d", f.TestType.Stress), "later"),
        f.TestResult.passed(meta("e", f.TestType.Security), 7),
    ]


class TestReportRecord:
    def test_summary_counts_and_duration(self):
        r = f.TestReport("suite", results())
        s = r.summary
        assert (s.total, s.passed, s.failed, s.skipped, s.errors) == (5, 2, 1, 1, 1)
        assert r.duration_ms == s.total_duration_ms == 1532 and type(r.duration_ms) is int
        assert r.suite_name == "suite"

    def test_empty_report(self):
        r = f.TestReport("empty", [])
        s = r.summary
        assert (s.total, s.passed, s.failed, s.skipped, s.errors, s.total_duration_ms, r.duration_ms) == (0,) * 7
        assert r.results == [] and r.failed_results() == []
        for t in (f.TestType.Unit, f.TestType.Profile, f.TestType.Stress, f.TestType.Security):
            assert r.results_by_type(t) == []
        assert r.coverage is None

    def test_generated_at_is_now_in_utc(self):
        before = datetime.datetime.now(datetime.timezone.utc)
        r = f.TestReport("s", ())
        stamp = datetime.datetime.fromisoformat(r.generated_at)
        assert r.generated_at.endswith("+00:00") and r.generated_at[10] == "T"
        assert before - datetime.timedelta(seconds=1) <= stamp <= datetime.datetime.now(datetime.timezone.utc)

    def test_filters_keep_report_order(self):
        r = f.TestReport("s", results())
        assert [x.meta.name for x in r.failed_results()] == ["b", "c"]
        assert [x.meta.name for x in r.results_by_type(f.TestType.Stress)] == ["b", "d"]
        assert [x.meta.name for x in r.results_by_type(test_type=f.TestType.Profile)] == []
        assert [x.meta.name for x in r.results] == ["a", "b", "c", "d", "e"]

    def test_everything_passes_by_copy(self):
        given = results()
        r = f.TestReport("s", given)
        given[0].set_stack_trace("changed")
        got = r.results
        got[0].set_stack_trace("changed too")
        assert r.results[0].stack_trace is None
        assert r.results[0] is not r.results[0]
        assert r.summary is not r.summary and r.summary.total == r.summary.total

        cov = f.CoverageInfo(10, 5)
        r.set_coverage(cov)
        cov.add_file(f.FileCoverage("x.py", 10, 10, []))
        r.coverage.add_file(f.FileCoverage("y.py", 10, 10, []))
        assert r.coverage.files == [] and r.coverage.total_statements == 10
        assert r.coverage is not r.coverage

    def test_set_coverage_replaces(self):
        r = f.TestReport("s", [])
        r.set_coverage(f.CoverageInfo(10, 5))
        r.set_coverage(coverage=f.CoverageInfo(4, 1))
        assert repr(r.coverage) == "CoverageInfo(25.0%, 1/4 statements, 0 files)"

    def test_set_environment_replaces_all_four(self):
        r = f.TestReport("s", [])
        r.set_environment("3.12", "1.0", "linux", "host")
        r.set_environment(python_version="3.13", native_version=None, platform=None, hostname=None)
        md = f.Reporter().generate(r)
        assert md.endswith("## Environment\n\n- **Python**: 3.13\n")

    @pytest.mark.parametrize("args,kwargs,needle", [
        ((1, []), {}, "suite_name"),
        (("s", "abc"), {}, "results"),
        (("s", {"a": 1}), {}, "results"),
        (("s", (x for x in [])), {}, "results"),
        (("s", [object()]), {}, "results"),
        (("s", None), {}, "results"),
        (("s",), {}, "results"),
    ])
    def test_constructor_type_errors(self, args, kwargs, needle):
        with pytest.raises(TypeError, match=needle):
            f.TestReport(*args, **kwargs)

    def test_method_type_errors(self):
        r = f.TestReport("s", results())
        with pytest.raises(TypeError, match="test_type"):
            r.results_by_type(f.TestStatus.Passed)
        with pytest.raises(TypeError, match="hostname"):
            r.set_environment("a", "b", "c", 5)
        with pytest.raises(TypeError):
            r.set_environment("a", "b", "c")
        with pytest.raises(TypeError, match="coverage"):
            r.set_coverage(f.FileCoverage("x", 1, 1, []))
        assert r.coverage is None

    def test_class_surface(self):
        assert f.TestReport.__module__ == "builtins"
        assert "Python TestReport class" in f.TestReport.__doc__
        assert str(inspect.signature(f.TestReport)) == "(suite_name, results)"
        assert f.TestReport.set_environment.__text_signature__ == \
            "($self, python_version, native_version, platform, hostname)"
        assert f.TestReport.set_environment.__doc__.splitlines()[0] == "Set environment info"
        assert f.TestReport.results.__doc__.splitlines()[0] == "All results"
        with pytest.raises(AttributeError):
            f.TestReport("s", []).suite_name = "x"
        with pytest.raises(TypeError):
            type("Sub", (f.TestReport,), {})


class TestCoverage:
    @pytest.mark.parametrize("statements,covered,percent,text", [
        (200, 50, 25.0, "FileCoverage(path='src/app.py', coverage=25.0%, 50/200)"),
        (0, 0, 0.0, "FileCoverage(path='src/app.py', coverage=0.0%, 0/0)"),
        (10, 15, 150.0, "FileCoverage(path='src/app.py', coverage=150.0%, 15/10)"),
        (3, 2, 2 / 3 * 100, "FileCoverage(path='src/app.py', coverage=66.7%, 2/3)"),
    ])
    def test_file_percent_and_repr(self, statements, covered, percent, text):
        fc = f.FileCoverage("src/app.py", statements, covered, [])
        assert fc.coverage_percent == percent and repr(fc) == text

    def test_file_fields_are_copies(self):
        lines = [3, 3, 1]
        fc = f.FileCoverage(path="p", statements=5, covered=2, missing_lines=lines)
        lines.append(9)
        got = fc.missing_lines
        got.append(10)
        assert fc.missing_lines == [3, 3, 1] and (fc.path, fc.statements, fc.covered) == ("p", 5, 2)
        assert f.FileCoverage("p", 1, 1, (4, 5)).missing_lines == [4, 5]

    def test_info_totals(self):
        assert repr(f.CoverageInfo()) == "CoverageInfo(0.0%, 0/0 statements, 0 files)"
        assert f.CoverageInfo(200, 150).coverage_percent == 75.0
        half = f.FileCoverage("a.py", 10, 5, [])
        only_files = f.CoverageInfo(files=[half])
        assert (only_files.total_statements, only_files.covered_statements, only_files.coverage_percent) == (0, 0, 0.0)
        assert repr(only_files.files) == "[FileCoverage(path='a.py', coverage=50.0%, 5/10)]"
        added = f.CoverageInfo()
        added.add_file(half)
        added.add_file(file=half)
        assert (added.total_statements, added.covered_statements, added.coverage_percent) == (20, 10, 50.0)
        assert len(added.files) == 2
        given = f.CoverageInfo(100, 50)
        given.add_file(f.FileCoverage("b", 100, 50, []))
        assert repr(given) == "CoverageInfo(50.0%, 100/200 statements, 1 files)"
        given.add_uncovered_file("c.py")
        given.add_uncovered_file(path="d.py")
        assert repr(given) == "CoverageInfo(50.0%, 100/200 statements, 1 files)"
        assert given.uncovered_files == ["c.py", "d.py"]

    def test_info_lists_are_copies(self):
        files, paths = [f.FileCoverage("a", 1, 1, [])], ["u"]
        info = f.CoverageInfo(1, 1, files, paths)
        files.clear()
        paths.append("v")
        info.files.clear()
        info.uncovered_files.append("w")
        assert len(info.files) == 1 and info.uncovered_files == ["u"]

    @pytest.mark.parametrize("make,exc,needle", [
        (lambda: f.FileCoverage(1, 1, 1, []), TypeError, "path"),
        (lambda: f.FileCoverage("p", None, 1, []), TypeError, "statements"),
        (lambda: f.FileCoverage("p", 1, 1.5, []), TypeError, "covered"),
        (lambda: f.FileCoverage("p", 1, 1, "12"), TypeError, "missing_lines"),
        (lambda: f.FileCoverage("p", 1, 1, [1, "2"]), TypeError, "missing_lines"),
        (lambda: f.FileCoverage("p", 1, 1, {1, 2}), TypeError, "missing_lines"),
        (lambda: f.FileCoverage("p", 1, 1), TypeError, "missing_lines"),
        (lambda: f.FileCoverage("p", -1, 1, []), OverflowError, ""),
        (lambda: f.FileCoverage("p", 2 ** 64, 1, []), OverflowError, ""),
        (lambda: f.FileCoverage("p", 1, 1, [2 ** 64]), OverflowError, ""),
        (lambda: f.FileCoverage("p", 1, 1, [-1]), OverflowError, ""),
        (lambda: f.CoverageInfo(None), TypeError, "total_statements"),
        (lambda: f.CoverageInfo(1, -1), OverflowError, ""),
        (lambda: f.CoverageInfo(files=[1]), TypeError, "files"),
        (lambda: f.CoverageInfo(files=5), TypeError, "files"),
        (lambda: f.CoverageInfo(uncovered_files="a.py"), TypeError, "uncovered_files"),
        (lambda: f.CoverageInfo(uncovered_files=[1]), TypeError, "uncovered_files"),
        (lambda: f.CoverageInfo().add_file("a.py"), TypeError, "file"),
        (lambda: f.CoverageInfo().add_uncovered_file(None), TypeError, "path"),
    ])
    def test_errors(self, make, exc, needle):
        with pytest.raises(exc, match=needle):
            make()

    def test_failed_add_changes_nothing(self):
        info = f.CoverageInfo(4, 2)
        with pytest.raises(TypeError):
            info.add_file(None)
        assert repr(info) == "CoverageInfo(50.0%, 2/4 statements, 0 files)"

    def test_class_surface(self):
        assert str(inspect.signature(f.CoverageInfo)) == \
            "(total_statements=0, covered_statements=0, files=None, uncovered_files=None)"
        assert str(inspect.signature(f.FileCoverage)) == "(path, statements, covered, missing_lines)"
        assert "Python CoverageInfo class - overall coverage summary" in f.CoverageInfo.__doc__
        assert "Python FileCoverage class - coverage info for a single file" in f.FileCoverage.__doc__
        assert f.CoverageInfo.add_file.__text_signature__ == "($self, file)"
        assert f.CoverageInfo.add_file.__doc__.splitlines()[0] == "Add file coverage"
        assert f.FileCoverage.__module__ == f.CoverageInfo.__module__ == "builtins"


class TestReporter:
    def test_formats(self):
        r = f.TestReport("s", results())
        md = f.Reporter().generate(r)
        assert md.startswith("# Test Report: s\n")
        assert f.Reporter.markdown().generate(r) == md == f.Reporter(f.ReportFormat.Markdown).generate(report=r)
        assert f.Reporter.json().generate(r) == f.Reporter(format=f.ReportFormat.Json).generate(r)
        assert f.Reporter.html().generate(r).startswith("<!DOCTYPE html>\n")
        assert f.Reporter.junit().generate(r).startswith('<?xml version="1.0" encoding="UTF-8"?>\n')
        assert f.Reporter(f.ReportFormat.Yaml).generate(r).startswith("# Test Report\n")
        assert f.Reporter(f.ReportFormat.Console).generate(r).startswith("\n\x1b[1m\x1b[31m")

    def test_generated_at_is_fixed_at_construction(self):
        r = f.TestReport("s", [])
        first = f.Reporter.json().generate(r)
        assert f.Reporter.json().generate(r) == first and r.generated_at in first

    @pytest.mark.parametrize("call,needle", [
        (lambda: f.Reporter(None), "format"),
        (lambda: f.Reporter(2), "format"),
        (lambda: f.Reporter(f.TestType.Unit), "format"),
        (lambda: f.Reporter().generate("report"), "report"),
        (lambda: f.Reporter().generate(), "report"),
    ])
    def test_errors(self, call, needle):
        with pytest.raises(TypeError, match=needle):
            call()

    def test_class_surface(self):
        assert "Python Reporter class" in f.Reporter.__doc__
        assert f.Reporter.generate.__text_signature__ == "($self, report)"
        assert f.Reporter.generate.__doc__.splitlines()[0] == "Generate report string"
        assert f.Reporter.json.__text_signature__ == "()" and f.Reporter.json.__doc__.splitlines()[0] == "Create JSON reporter"
        assert str(inspect.signature(f.Reporter)) == "(format=Ellipsis)"
        assert not hasattr(f.Reporter, "yaml") and not hasattr(f.Reporter, "console")


@pytest.mark.parametrize("call", [
    lambda: f.TestReport("\ud800", []),
    lambda: f.FileCoverage("\udcff", 1, 1, []),
    lambda: f.CoverageInfo(uncovered_files=["\ud800"]),
    lambda: f.TestReport("s", []).set_environment("\ud800", None, None, None),
])
def test_lone_surrogates_are_refused(call):
    # A report holds UTF-8 text only; a str that has no UTF-8 form is refused where it comes in.
    with pytest.raises(UnicodeEncodeError):
        call()

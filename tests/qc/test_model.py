"""Test records, enumerations, the runner's filters and summaries."""
import re
import time

import pytest

from vorka import _farsk as f


ENUMS = [
    (f.TestType, [("Unit", "unit"), ("Profile", "profile"), ("Stress", "stress"), ("Security", "security")]),
    (f.TestStatus, [("Passed", "PASSED"), ("Failed", "FAILED"), ("Skipped", "SKIPPED"), ("Error", "ERROR")]),
    (f.HookType, [("SetupClass", "setup_class"), ("TeardownClass", "teardown_class"), ("SetupModule", "setup_module"),
                  ("TeardownModule", "teardown_module"), ("SetupMethod", "setup_method"),
                  ("TeardownMethod", "teardown_method")]),
    (f.ReportFormat, [("Markdown", "markdown"), ("Html", "html"), ("Json", "json"), ("Yaml", "yaml"),
                      ("JUnit", "junit"), ("Console", "console")]),
    (f.FileType, [("Test", "test"), ("Benchmark", "benchmark")]),
    (f.FixtureScope, [("Function", "function"), ("Class", "class"), ("Module", "module"), ("Session", "session")]),
    (f.ProfilePhase, [("PythonExtract", "PythonExtract"), ("NativeConvert", "NativeConvert"),
                      ("NetworkIO", "NetworkIO"), ("BindingBoundary", "BindingBoundary"), ("Total", "Total")]),
]


@pytest.mark.parametrize("cls,members", ENUMS, ids=lambda x: getattr(x, "__name__", ""))
def test_enum_members(cls, members):
    for number, (attr, text) in enumerate(members):
        member = getattr(cls, attr)
        assert int(member) == number
        assert str(member) == text and f"{member}" == text
        assert repr(member) == f"{cls.__name__}.{text}"
        assert member == getattr(cls, attr) and bool(member)
        assert member != number
    with pytest.raises(TypeError, match="No constructor defined for"):
        cls()


@pytest.mark.parametrize("op", [
    lambda a, b: a < b, lambda a, b: a <= b, lambda a, b: a > b, lambda a, b: a >= b,
    lambda a, b: hash(a), lambda a, b: {a}, lambda a, b: [1, 2, 3][a],
])
def test_enum_refuses_order_hash_and_index(op):
    with pytest.raises(TypeError):
        op(f.TestType.Unit, f.TestType.Stress)


def test_enum_classes_are_final_and_distinct():
    with pytest.raises(TypeError):
        type("X", (f.TestType,), {})
    assert f.TestType.Unit != f.TestStatus.Passed
    assert f.TestType.Unit != None  # noqa: E711


@pytest.mark.parametrize("text,expected", [
    ("CLASS", "Class"), ("Session", "Session"), ("function", "Function"), ("MODULE", "Module"),
])
def test_fixture_scope_from_string(text, expected):
    got = f.FixtureScope.from_string(text)
    assert got == getattr(f.FixtureScope, expected) and got is not getattr(f.FixtureScope, expected)


@pytest.mark.parametrize("bad,exc,msg", [
    ("", ValueError, "Invalid fixture scope: $"),
    ("class ", ValueError, "Invalid fixture scope: class $"),
    ("Weekly", ValueError, "Invalid fixture scope: Weekly"),
    (1, TypeError, "argument 's'"),
])
def test_fixture_scope_from_string_refuses(bad, exc, msg):
    with pytest.raises(exc, match=msg):
        f.FixtureScope.from_string(bad)


def test_meta_defaults_and_getters():
    m = f.TestMeta("t")
    assert (m.name, m.full_name, m.timeout, m.tags, m.skip_reason) == ("t", "t", None, [], None)
    assert m.test_type == f.TestType.Unit and not m.is_skipped()
    assert repr(m) == "TestMeta(name='t', type=unit, timeout=None)"
    s = f.TestMeta("s", f.TestType.Stress)
    assert s.test_type == f.TestType.Stress and s.test_type is not f.TestType.Stress


@pytest.mark.parametrize("timeout,text", [
    (30, "Some(30.0)"), (0.5, "Some(0.5)"), (1e-5, "Some(1e-5)"), (1.5e16, "Some(1.5e16)"),
    (1e-4, "Some(0.0001)"), (float("nan"), "Some(NaN)"), (float("-inf"), "Some(-inf)"), (0, "Some(0.0)"),
])
def test_meta_repr_timeout(timeout, text):
    m = f.TestMeta("t", timeout=timeout)
    assert repr(m) == f"TestMeta(name='t', type=unit, timeout={text})"
    assert isinstance(m.timeout, float)


@pytest.mark.parametrize("kwargs,exc,arg", [
    ({"name": 1}, TypeError, "name"),
    ({"name": "t", "test_type": 0}, TypeError, "test_type"),
    ({"name": "t", "timeout": "1"}, TypeError, "timeout"),
    ({"name": "t", "tags": "smoke"}, TypeError, "tags"),
    ({"name": "t", "tags": ["a", 1]}, TypeError, "tags"),
])
def test_meta_argument_errors(kwargs, exc, arg):
    with pytest.raises(exc, match=f"argument '{arg}'"):
        f.TestMeta(**kwargs)


def test_meta_mutators():
    m = f.TestMeta("t", tags=("smoke", "smoke"))
    assert m.tags == ["smoke", "smoke"] and m.has_tag("smoke") and not m.has_tag("Smoke")
    m.full_name = "pkg.t"
    m.set_file_path("x.py")
    m.set_line_number(4294967295)
    assert (m.name, m.full_name) == ("t", "pkg.t")
    m.skip("a")
    m.skip("b")
    assert m.is_skipped() and m.skip_reason == "b"
    with pytest.raises(OverflowError):
        m.set_line_number(-1)
    with pytest.raises(OverflowError):
        m.set_line_number(2**32)
    with pytest.raises(TypeError, match="full_name"):
        m.full_name = 3
    with pytest.raises(AttributeError):
        del m.full_name


def test_result_factories():
    meta = f.TestMeta("t")
    cases = [
        (f.TestResult.passed(meta, True), f.TestStatus.Passed, 1, None),
        (f.TestResult.failed(meta, 12, "boom"), f.TestStatus.Failed, 12, "boom"),
        (f.TestResult.skipped(meta, "why"), f.TestStatus.Skipped, 0, "why"),
        (f.TestResult.error(meta, 3, "bad"), f.TestStatus.Error, 3, "bad"),
    ]
    for result, status, duration, message in cases:
        assert result.status == status and result.duration_ms == duration and result.error_message == message
        assert result.stack_trace is None
        assert result.is_passed() == (status == f.TestStatus.Passed)
        assert result.is_failed() == (status == f.TestStatus.Failed)
    assert not cases[2][0].meta.is_skipped()
    assert repr(cases[1][0]) == "TestResult(name='t', status=FAILED, duration=12ms)"


def test_result_is_a_deep_copy():
    meta = f.TestMeta("t")
    r = f.TestResult.passed(meta, 1)
    meta.skip("later")
    got = r.meta
    assert not got.is_skipped()
    got.skip("x")
    assert not r.meta.is_skipped() and r.meta is not r.meta
    r.set_stack_trace("tb")
    assert r.stack_trace == "tb"


@pytest.mark.parametrize("args,exc", [
    ((2.5,), TypeError), ((-1,), OverflowError), ((2**64,), OverflowError), (("1",), TypeError),
])
def test_result_duration_errors(args, exc):
    with pytest.raises(exc):
        f.TestResult.passed(f.TestMeta("t"), *args)


def test_result_and_summary_have_no_constructor():
    for cls in (f.TestResult, f.TestSummary, f.Expectation):
        with pytest.raises(TypeError, match=f"No constructor defined for {cls.__name__}"):
            cls()


def result(status, ms=0, name="t"):
    meta = f.TestMeta(name)
    return {
        "P": lambda: f.TestResult.passed(meta, ms),
        "F": lambda: f.TestResult.failed(meta, ms, "x"),
        "S": lambda: f.TestResult.skipped(meta, "x"),
        "E": lambda: f.TestResult.error(meta, ms, "x"),
    }[status]()


@pytest.mark.parametrize("statuses,counts,rate,all_passed", [
    ("", (0, 0, 0, 0, 0), 1.0, True),
    ("SSSS", (4, 0, 0, 4, 0), 1.0, True),
    ("PPFS", (4, 2, 1, 1, 0), 2 / 3, False),
    ("PPFSE", (5, 2, 1, 1, 1), 0.5, False),
    ("PS", (2, 1, 0, 1, 0), 1.0, True),
])
def test_summary(statuses, counts, rate, all_passed):
    runner = f.TestRunner()
    for s in statuses:
        runner.record(result(s, 5))
    summary = runner.summary()
    assert (summary.total, summary.passed, summary.failed, summary.skipped, summary.errors) == counts
    assert summary.pass_rate() == pytest.approx(rate)
    assert summary.all_passed() is all_passed
    assert summary.total_duration_ms == 5 * sum(1 for s in statuses if s != "S")
    assert repr(summary) == "TestSummary(total={}, passed={}, failed={}, skipped={})".format(*counts[:4])


def meta(name="test_a", full=None, type_=None, tags=None):
    m = f.TestMeta(name, type_, None, tags)
    if full:
        m.full_name = full
    return m


@pytest.mark.parametrize("runner_kwargs,meta_kwargs,expected", [
    ({}, {}, True),
    ({"tags": ["smoke"]}, {"tags": ["smoke"]}, True),
    ({"tags": ["smoke"]}, {"tags": ["smoke", "slow"]}, True),
    ({"tags": ["smoke"]}, {"tags": ["Smoke"]}, False),
    ({"tags": ["smoke"]}, {"tags": ["slow"]}, False),
    ({"tags": ["smoke"]}, {}, False),
    ({"test_type": f.TestType.Unit, "tags": ["smoke"]}, {"type_": f.TestType.Profile, "tags": ["smoke"]}, False),
    ({"test_type": f.TestType.Profile}, {"type_": f.TestType.Profile}, True),
    ({"name_pattern": "login"}, {"name": "test_login"}, True),
    ({"name_pattern": "login"}, {"name": "test_a", "full": "auth.login.test_a"}, True),
    ({"name_pattern": "login"}, {"name": "test_LOGIN", "full": "auth.test_LOGIN"}, False),
    ({"name_pattern": "test_*"}, {"name": "test_a"}, False),
    ({"name_pattern": "test_*"}, {"name": "x_test_*y"}, True),
    ({"name_pattern": ""}, {"name": "anything"}, True),
])
def test_should_run(runner_kwargs, meta_kwargs, expected):
    assert f.TestRunner(**runner_kwargs).should_run(meta(**meta_kwargs)) is expected


def test_should_run_ignores_skip():
    m = meta()
    m.skip("later")
    assert f.TestRunner().should_run(m)


@pytest.mark.parametrize("kwargs,exc,arg", [
    ({"tags": "smoke"}, TypeError, "tags"),
    ({"test_type": "unit"}, TypeError, "test_type"),
    ({"name_pattern": 1}, TypeError, "name_pattern"),
    ({"fail_fast": 1}, TypeError, "fail_fast"),
    ({"max_workers": 1.5}, TypeError, "max_workers"),
    ({"max_workers": -1}, OverflowError, ""),
    ({"max_workers": 2**64}, OverflowError, ""),
])
def test_runner_argument_errors(kwargs, exc, arg):
    with pytest.raises(exc, match=f"argument '{arg}'" if arg else ""):
        f.TestRunner(**kwargs)


def test_runner_accepts_extreme_worker_counts():
    f.TestRunner(max_workers=0)
    f.TestRunner(None, None, None, True, True, True, 10**6)


def test_runner_records_copies_and_start_clears(capsys):
    runner = f.TestRunner(verbose=True, fail_fast=True)
    assert runner.total_duration_secs() == 0.0
    r = result("F", 3)
    runner.record(r)
    runner.record(r)
    r.set_stack_trace("changed")
    got = runner.results()
    assert len(got) == 2 and all(x.stack_trace is None for x in got)
    got[0].set_stack_trace("mine")
    assert runner.results()[0].stack_trace is None
    runner.start()
    assert runner.results() == [] and runner.summary().total == 0
    first = runner.total_duration_secs()
    time.sleep(0.01)
    assert 0.0 <= first < runner.total_duration_secs()
    assert capsys.readouterr() == ("", "")
    with pytest.raises(TypeError, match="argument 'result'"):
        runner.record(f.TestMeta("t"))
    with pytest.raises(TypeError, match="argument 'meta'"):
        runner.should_run(r)


FARSK_NAMES = [
    "TestType", "TestStatus", "ReportFormat", "FileType", "ProfilePhase", "FixtureScope", "HookType",
    "TestMeta", "TestResult", "TestSummary", "TestRunner", "Expectation", "expect",
    "Reporter", "TestReport", "FileCoverage", "CoverageInfo",
    "BenchmarkStats", "BenchmarkResult", "BenchmarkConfig", "compare_benchmarks", "print_comparison_table",
    "BenchmarkEnvironment", "BenchmarkReportGroup", "BenchmarkReport",
    "TestServer", "TestServerHandle",
    "FileInfo", "DiscoveryConfig", "TestRegistry", "BenchmarkRegistry", "DiscoveryStats", "discover_files",
    "filter_files_by_pattern",
    "PhaseTiming", "PhaseBreakdown", "GilTestConfig", "GilContentionResult", "MemorySnapshot", "MemoryProfile",
    "FlamegraphData", "ProfileResult", "ProfileConfig", "generate_flamegraph",
    "FixtureMeta", "FixtureRegistry", "ParameterValue", "ParameterSet", "Parameter", "ParametrizedTest",
    "HookRegistry", "__doc__",
]


def test_module_assembly():
    import _farsk
    import vorka

    assert f.__all__ == FARSK_NAMES and len(set(FARSK_NAMES)) == 52
    assert f.__all__ == _farsk.__all__ and "_farsk" in vorka.__all__
    for name in f.__all__[:-1]:
        ours, theirs = getattr(f, name), getattr(_farsk, name)
        if isinstance(ours, type):
            assert ours is theirs
        else:
            assert ours is not theirs and ours.__module__ == "_farsk"
    assert f.expect.__text_signature__ == "(actual)" and f.expect.__doc__.splitlines()[0] == "Create an expectation from a Python value"
    assert isinstance(f.__doc__, str) and f.__doc__

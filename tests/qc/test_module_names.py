"""The order of _farsk's names: the full table, and the names present standing in its order."""
import pytest

from vorka import _farsk as f

FULL_ORDER = [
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


def test_full_order_table_is_whole():
    assert len(FULL_ORDER) == len(set(FULL_ORDER)) == 52


@pytest.mark.xfail(strict=False, reason="the report, benchmark and test-server classes (steps 14-27) land separately")
def test_all_names_in_order():
    assert f.__all__ == FULL_ORDER


def test_present_names_keep_the_table_order():
    assert len(f.__all__) == len(set(f.__all__))
    assert set(f.__all__) <= set(FULL_ORDER)
    positions = [FULL_ORDER.index(name) for name in f.__all__]
    assert positions == sorted(positions)
    profiling = FULL_ORDER[FULL_ORDER.index("PhaseTiming"):FULL_ORDER.index("FixtureMeta")]
    start = f.__all__.index("PhaseTiming")
    assert f.__all__[start - 1:start + len(profiling) + 1] == ["filter_files_by_pattern", *profiling, "FixtureMeta"]
    for name in profiling:
        assert getattr(f, name) is not None
    assert f.generate_flamegraph.__module__ == "_farsk"

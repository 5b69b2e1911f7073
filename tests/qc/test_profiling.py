"""Profiling settings and records: ProfileConfig, GilTestConfig, phase timings, memory and GIL
contention figures, ProfileResult with its text report and JSON document.

The records that only a native harness fills come from the test-only module."""
import json
import math
import pathlib
import sys

import pytest

import vorka
from vorka import _farsk as f

TEST_MODULES = pathlib.Path(vorka.__file__).resolve().parents[1] / "tests-python"
if TEST_MODULES.is_dir() and str(TEST_MODULES) not in sys.path:
    sys.path.insert(0, str(TEST_MODULES))

MB = 1 << 20


@pytest.fixture(scope="module")
def t():
    return pytest.importorskip("_vorka_qc_profile_test", reason="the test-only module is built with VORKA_BUILD_TESTS=ON")


# ---- settings ----

CONFIG_FIELDS = ["enable_phase_breakdown", "enable_gil_analysis", "enable_memory_profile", "enable_flamegraph",
                 "iterations", "warmup", "output_dir"]


@pytest.mark.parametrize("make,values,text", [
    (lambda: f.ProfileConfig(), (True, False, False, False, 100, 10, None),
     "ProfileConfig(phases=true, gil=false, memory=false, flamegraph=false, iterations=100)"),
    (lambda: f.ProfileConfig.quick(), (True, False, False, False, 20, 3, None),
     "ProfileConfig(phases=true, gil=false, memory=false, flamegraph=false, iterations=20)"),
    (lambda: f.ProfileConfig.full(), (True, True, True, True, 100, 10, "./profile_output"),
     "ProfileConfig(phases=true, gil=true, memory=true, flamegraph=true, iterations=100)"),
    (lambda: f.ProfileConfig(False, True, True, False, 0, 7, "out"), (False, True, True, False, 0, 7, "out"),
     "ProfileConfig(phases=false, gil=true, memory=true, flamegraph=false, iterations=0)"),
    (lambda: f.ProfileConfig(output_dir="", iterations=2**32 - 1), (True, False, False, False, 2**32 - 1, 10, ""),
     "ProfileConfig(phases=true, gil=false, memory=false, flamegraph=false, iterations=4294967295)"),
], ids=["default", "quick", "full", "positional", "limits"])
def test_profile_config_presets(make, values, text):
    c = make()
    assert tuple(getattr(c, name) for name in CONFIG_FIELDS) == values
    assert repr(c) == str(c) == text
    g = c.gil_config
    assert (g.concurrent_workers, g.duration_secs, g.operations_per_worker, g.warmup_iterations) == (4, 10.0, 100, 3)


def test_profile_config_with_methods_copy():
    quick = f.ProfileConfig.quick()
    tuned = quick.with_gil_config(f.GilTestConfig(8))
    assert tuned.enable_gil_analysis and tuned.gil_config.concurrent_workers == 8
    assert (tuned.iterations, tuned.warmup) == (20, 3)
    assert not quick.enable_gil_analysis and quick.gil_config.concurrent_workers == 4

    full = f.ProfileConfig.full()
    moved = full.with_output_dir("/tmp/x y")
    assert moved.output_dir == "/tmp/x y" and full.output_dir == "./profile_output"
    assert tuple(getattr(moved, n) for n in CONFIG_FIELDS[:6]) == (True, True, True, True, 100, 10)
    assert moved.gil_config.concurrent_workers == 4
    # GIL settings survive the output directory and vice versa.
    both = quick.with_output_dir("d").with_gil_config(f.GilTestConfig(2, 0.5)).with_output_dir("e")
    assert (both.output_dir, both.gil_config.concurrent_workers, both.gil_config.duration_secs) == ("e", 2, 0.5)


def test_profile_config_values_are_copies():
    c = f.ProfileConfig.quick()
    assert c.gil_config is not c.gil_config
    assert repr(c.gil_config) == repr(c.gil_config)
    assert f.ProfileConfig.quick() != f.ProfileConfig.quick()
    with pytest.raises(AttributeError):
        c.iterations = 5
    with pytest.raises(AttributeError):
        c.gil_config.concurrent_workers = 5


@pytest.mark.parametrize("args,kind", [
    (dict(iterations=-1), OverflowError),
    (dict(warmup=2**32), OverflowError),
    (dict(enable_flamegraph=1), TypeError),
    (dict(enable_phase_breakdown=None), TypeError),
    (dict(iterations=1.0), TypeError),
    (dict(output_dir=b"x"), TypeError),
    (dict(gil_config=f.GilTestConfig()), TypeError),
])
def test_profile_config_bad_arguments(args, kind):
    with pytest.raises(kind):
        f.ProfileConfig(**args)


@pytest.mark.parametrize("call,kind", [
    (lambda c: c.with_gil_config(f.ProfileConfig()), TypeError),
    (lambda c: c.with_gil_config(None), TypeError),
    (lambda c: c.with_output_dir(None), TypeError),
    (lambda c: c.with_output_dir(pathlib.Path("x")), TypeError),
])
def test_profile_config_bad_method_arguments(call, kind):
    with pytest.raises(kind):
        call(f.ProfileConfig())


@pytest.mark.parametrize("args,values,text", [
    ((), (4, 10.0, 100, 3), "GilTestConfig(workers=4, ops_per_worker=100)"),
    ((8, 2, 5, 0), (8, 2.0, 5, 0), "GilTestConfig(workers=8, ops_per_worker=5)"),
    ((0, -1.0, 2**64 - 1), (0, -1.0, 2**64 - 1, 3), "GilTestConfig(workers=0, ops_per_worker=18446744073709551615)"),
])
def test_gil_test_config(args, values, text):
    g = f.GilTestConfig(*args)
    assert (g.concurrent_workers, g.duration_secs, g.operations_per_worker, g.warmup_iterations) == values
    assert isinstance(g.duration_secs, float)
    assert repr(g) == str(g) == text


@pytest.mark.parametrize("args,kind", [
    (dict(concurrent_workers=-1), OverflowError),
    (dict(operations_per_worker=2**64), OverflowError),
    (dict(warmup_iterations=2**32), OverflowError),
    (dict(duration_secs="1"), TypeError),
    (dict(concurrent_workers=1.5), TypeError),
])
def test_gil_test_config_bad_arguments(args, kind):
    with pytest.raises(kind):
        f.GilTestConfig(**args)


# ---- classes without constructors ----

@pytest.mark.parametrize("name", ["PhaseTiming", "PhaseBreakdown", "MemorySnapshot", "MemoryProfile",
                                  "GilContentionResult", "ProfileResult"])
def test_records_have_no_constructor(name):
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        getattr(f, name)()
    assert getattr(f, name).__doc__ == f"Python {name} class"


# ---- phases ----

def test_phase_timing_values(t):
    p = t.phase_timing(3_000_000, 4, 500_000, 1_500_000)
    assert (p.total_ns, p.count, p.min_ns, p.max_ns) == (3_000_000, 4, 500_000, 1_500_000)
    assert (p.avg_ns, p.total_ms, p.avg_ms) == (750_000.0, 3.0, 0.75)
    assert repr(p) == str(p) == "PhaseTiming(total=3.000ms, count=4, avg=0.750ms)"
    zero = t.phase_timing(5, 0, 0, 0)
    assert (zero.avg_ns, zero.avg_ms) == (0.0, 0.0)
    assert repr(zero) == "PhaseTiming(total=0.000ms, count=0, avg=0.000ms)"
    big = t.phase_timing(2**64 - 1, 1, 0, 2**64 - 1)
    assert big.total_ns == big.max_ns == 2**64 - 1 and big.total_ms == (2**64 - 1) / 1e6


def test_phase_timing_docstrings():
    docs = {name: getattr(f.PhaseTiming, name).__doc__ for name in
            ["total_ns", "count", "min_ns", "max_ns", "avg_ns", "total_ms", "avg_ms"]}
    assert docs == {"total_ns": "Total time in nanoseconds", "count": "Number of samples",
                    "min_ns": "Minimum time in nanoseconds", "max_ns": "Maximum time in nanoseconds",
                    "avg_ns": "Average time in nanoseconds", "total_ms": "Total time in milliseconds",
                    "avg_ms": "Average time in milliseconds"}
    get_phase = f.PhaseBreakdown.get_phase
    assert (get_phase.__text_signature__, get_phase.__doc__.splitlines()[0]) == ("($self, phase_name)", "Get timing for a specific phase")
    assert f.PhaseBreakdown.operation_count.__doc__.splitlines()[0] == "Get operation count"


def test_phase_breakdown_lookup(t):
    b = t.phase_breakdown([("parse", t.phase_timing(5, 1, 5, 5)), ("run", t.phase_timing(9, 3, 1, 6)),
                           ("io", t.phase_timing(7, 2, 3, 4))], 12, 20)
    assert sorted(b.phase_names()) == ["io", "parse", "run"]
    assert (b.operation_count, b.total_duration_ms) == (12, 20 / 1e6)
    run = b.get_phase("run")
    assert (run.total_ns, run.count, run.min_ns, run.max_ns) == (9, 3, 1, 6)
    assert b.get_phase("run") is not run
    assert b.get_phase("Parse") is None and b.get_phase("") is None
    assert b.percentage_breakdown() == {"parse": 25.0, "run": 45.0, "io": 35.0}
    assert b.get_phase(phase_name="io").total_ns == 7
    with pytest.raises(TypeError, match="phase_name"):
        b.get_phase(1)
    with pytest.raises(TypeError):
        b.get_phase()
    assert repr(b) == str(b) == "PhaseBreakdown(operations=12, duration=0.00ms, phases=3)"


def test_phase_breakdown_text_sorts_by_total(t):
    b = t.phase_breakdown([("parse", t.phase_timing(5_000_000, 1, 5, 5)),
                           ("run", t.phase_timing(9_000_000, 3, 1, 6)),
                           ("io", t.phase_timing(7_000_000, 0, 3, 4))], 12, 20_000_000)
    assert b.format() == (
        "Phase Breakdown (12 operations, 20.00ms total)\n"
        + "-" * 60 + "\n"
        "run                       9.000ms ( 45.0%) [3x, avg=3.000ms]\n"
        "io                        7.000ms ( 35.0%) [0x, avg=0.000ms]\n"
        "parse                     5.000ms ( 25.0%) [1x, avg=5.000ms]\n")


def test_phase_breakdown_zero_total_and_wide_values(t):
    name = "a_phase_name_longer_than_twenty"
    b = t.phase_breakdown([(name, t.phase_timing(30_000_000, 1, 0, 0)), ("ünï", t.phase_timing(0, 0, 0, 0))], 1, 0)
    assert b.percentage_breakdown() == {}
    lines = b.format().splitlines()
    assert lines[2] == f"{name}     30.000ms (  0.0%) [1x, avg=30.000ms]"
    # Widths count characters, not UTF-8 bytes.
    assert lines[3] == "ünï" + " " * 17 + "      0.000ms (  0.0%) [0x, avg=0.000ms]"
    over = t.phase_breakdown([("x", t.phase_timing(3_000, 1, 0, 0))], 1, 1_000)
    assert over.format().splitlines()[2] == "x" + " " * 20 + "     0.003ms (300.0%) [1x, avg=0.003ms]"
    assert over.percentage_breakdown() == {"x": 300.0}


def test_phase_breakdown_without_phases(t):
    b = t.phase_breakdown([], 0, 0)
    assert b.phase_names() == [] and b.percentage_breakdown() == {} and b.get_phase("x") is None
    assert b.format() == "Phase Breakdown (0 operations, 0.00ms total)\n" + "-" * 60 + "\n"


def test_phase_names_are_unique(t):
    with pytest.raises(ValueError, match="duplicate phase name: a"):
        t.phase_breakdown([("a", t.phase_timing(1, 1, 1, 1)), ("a", t.phase_timing(2, 1, 2, 2))], 1, 3)


# ---- memory ----

def test_memory_snapshot(t):
    s = t.memory_snapshot(3 * (1 << 19), 2**64 - 1)
    assert (s.rss_bytes, s.peak_rss_bytes, s.rss_mb) == (3 << 19, 2**64 - 1, 1.5)
    assert s.peak_rss_mb == (2**64 - 1) / MB
    assert repr(s) == str(s) == "MemorySnapshot(rss=1.50MB)"


@pytest.mark.parametrize("delta,delta_mb,shown", [(-MB, -1.0, "-1.00"), (0, 0.0, "+0.00"), (5 * MB // 2, 2.5, "+2.50"),
                                                   (-(2**63), -(2.0**43), "-8796093022208.00")])
def test_memory_profile(t, delta, delta_mb, shown):
    p = t.memory_profile(t.memory_snapshot(MB, MB), t.memory_snapshot(3 * MB, 3 * MB),
                         t.memory_snapshot(2 * MB, 3 * MB), delta, 7)
    assert (p.delta_bytes, p.delta_mb, p.peak_rss_mb, p.iterations) == (delta, delta_mb, 2.0, 7)
    assert p.peak.peak_rss_mb == 3.0 and p.before.rss_bytes == MB and p.after.rss_mb == 3.0
    assert p.peak is not p.peak
    assert repr(p) == str(p) == f"MemoryProfile(delta={shown}MB, peak=2.00MB)"
    assert p.format() == ("Memory Profile\n" + "-" * 40 + "\n"
                          "Before RSS:         1.00MB\n"
                          "After RSS:          3.00MB\n"
                          "Peak RSS:           2.00MB\n"
                          f"Delta:              {shown}MB\n"
                          "Iterations:         7\n")
    assert f.MemoryProfile.format.__doc__.splitlines()[0] == "Format as human-readable string"


# ---- GIL contention ----

def gil_result(t, overhead=-12.5, effective=True, workers=(1.25, 2.5)):
    return t.gil_contention_result(f.GilTestConfig(8), 100.0, 30.5, list(workers), overhead, effective, 8.0, 3.2786,
                                   40.98)


@pytest.mark.parametrize("overhead,effective,shown,word,flag", [
    (-12.5, True, "-12.5", "EFFECTIVE", "true"),
    (0.0, False, "+0.0", "BLOCKED", "false"),
    (250.04, True, "+250.0", "EFFECTIVE", "true"),
])
def test_gil_contention_result(t, overhead, effective, shown, word, flag):
    g = gil_result(t, overhead, effective)
    assert (g.sequential_baseline_ms, g.concurrent_total_ms, g.overhead_percent) == (100.0, 30.5, overhead)
    assert (g.gil_release_effective, g.theoretical_speedup, g.actual_speedup, g.efficiency_percent) == (
        effective, 8.0, 3.2786, 40.98)
    assert not hasattr(g, "config")
    assert repr(g) == str(g) == f"GilContentionResult(effective={flag}, speedup=3.28x, efficiency=41.0%)"
    assert g.format() == ("GIL Contention Analysis\n" + "-" * 40 + "\n"
                          "Workers:             8\n"
                          "Sequential baseline: 100.000ms\n"
                          "Concurrent total:    30.500ms\n"
                          f"Overhead:            {shown}%\n"
                          f"GIL release:         {word}\n"
                          "Theoretical speedup: 8.00x\n"
                          "Actual speedup:      3.28x\n"
                          "Efficiency:          41.0%\n")


def test_gil_worker_times_are_copies(t):
    g = gil_result(t)
    times = g.worker_times_ms
    times.append(9.0)
    assert g.worker_times_ms == [1.25, 2.5]
    assert gil_result(t, workers=()).worker_times_ms == []


# ---- ProfileResult ----

def full_result(t, success=True, error=None, name="load", duration=1.5):
    data = f.FlamegraphData()
    data.add_stack("main;load 3")
    data.add_stack('main;"q" 1')
    return t.profile_result(
        name, "2024-05-01T10:00:00+00:00", "2024-05-01T10:00:01.5+00:00", duration,
        phase_breakdown=t.phase_breakdown([("parse", t.phase_timing(1_000_000, 2, 400_000, 600_000))], 2, 1_500_000),
        gil_analysis=gil_result(t),
        memory_profile=t.memory_profile(t.memory_snapshot(MB, 2 * MB), t.memory_snapshot(MB // 2, 2 * MB),
                                        t.memory_snapshot(2 * MB, 2 * MB), -(MB // 2), 3),
        flamegraph=data, success=success, error=error)


def test_profile_result_properties_are_copies(t):
    r = full_result(t)
    assert (r.name, r.started_at, r.ended_at, r.duration_ms, r.success, r.error) == (
        "load", "2024-05-01T10:00:00+00:00", "2024-05-01T10:00:01.5+00:00", 1.5, True, None)
    fg = r.flamegraph
    fg.add_stack("other 1")
    assert r.flamegraph.sample_count == 2 and r.flamegraph.folded_stacks == ["main;load 3", 'main;"q" 1']
    assert r.phase_breakdown is not r.phase_breakdown
    assert r.phase_breakdown.get_phase("parse").count == 2
    assert r.gil_analysis.worker_times_ms == [1.25, 2.5]
    assert r.memory_profile.delta_bytes == -(MB // 2)
    bare = t.profile_result("x", "", "", 0.0)
    assert (bare.phase_breakdown, bare.gil_analysis, bare.memory_profile, bare.flamegraph) == (None,) * 4


@pytest.mark.parametrize("name,duration,success,text", [
    ("load", 1.5, True, "ProfileResult(name='load', duration=1.50ms, success=true)"),
    ("it's \"x\"", 100.0, False, "ProfileResult(name='it's \"x\"', duration=100.00ms, success=false)"),
    ("n", math.nan, True, "ProfileResult(name='n', duration=NaNms, success=true)"),
])
def test_profile_result_repr(t, name, duration, success, text):
    r = t.profile_result(name, "", "", duration, success=success)
    assert repr(r) == str(r) == text


def test_profile_result_text_report(t):
    r = full_result(t)
    assert r.format() == (
        "=== Profile: load ===\n\n"
        "Duration: 1.50ms\n\n"
        + r.phase_breakdown.format() + "\n"
        + r.gil_analysis.format() + "\n"
        + r.memory_profile.format() + "\n"
        + "Flamegraph: 2 samples collected\n")


@pytest.mark.parametrize("make,text", [
    (lambda t: t.profile_result("x", "", "", 100.0), "=== Profile: x ===\n\nDuration: 100.00ms\n\n"),
    (lambda t: t.profile_result("x", "", "", 1.0, success=False), "=== Profile: x ===\n\nERROR: Unknown\n"),
    (lambda t: full_result(t, success=False, error="boom"), "=== Profile: load ===\n\nERROR: boom\n"),
    # An error text alone does not make a failure.
    (lambda t: t.profile_result("x", "", "", 2.0, error="ignored"), "=== Profile: x ===\n\nDuration: 2.00ms\n\n"),
])
def test_profile_result_text_edges(t, make, text):
    assert make(t).format() == text


EXPECTED_JSON = """{
  "name": "load",
  "started_at": "2024-05-01T10:00:00+00:00",
  "ended_at": "2024-05-01T10:00:01.5+00:00",
  "duration_ms": 1.5,
  "phase_breakdown": {
    "phases": {
      "parse": {
        "total_ns": 1000000,
        "count": 2,
        "min_ns": 400000,
        "max_ns": 600000
      }
    },
    "operation_count": 2,
    "total_duration_ns": 1500000
  },
  "gil_analysis": {
    "config": {
      "concurrent_workers": 8,
      "duration_secs": 10.0,
      "operations_per_worker": 100,
      "warmup_iterations": 3
    },
    "sequential_baseline_ms": 100.0,
    "concurrent_total_ms": 30.5,
    "worker_times_ms": [
      1.25,
      2.5
    ],
    "overhead_percent": -12.5,
    "gil_release_effective": true,
    "theoretical_speedup": 8.0,
    "actual_speedup": 3.2786,
    "efficiency_percent": 40.98
  },
  "memory_profile": {
    "before": {
      "rss_bytes": 1048576,
      "peak_rss_bytes": 2097152
    },
    "after": {
      "rss_bytes": 524288,
      "peak_rss_bytes": 2097152
    },
    "peak": {
      "rss_bytes": 2097152,
      "peak_rss_bytes": 2097152
    },
    "delta_bytes": -524288,
    "iterations": 3
  },
  "flamegraph": {
    "folded_stacks": [
      "main;load 3",
      "main;\\"q\\" 1"
    ],
    "sample_count": 2
  },
  "success": false,
  "error": "boom"
}"""


def test_profile_result_json_document(t):
    # A failed result still writes every analysis.
    assert full_result(t, success=False, error="boom").to_json() == EXPECTED_JSON
    assert (f.ProfileResult.to_json.__text_signature__, f.ProfileResult.to_json.__doc__) == ("($self)", "Export to JSON")


def test_profile_result_json_empty_parts(t):
    r = t.profile_result("a\"\\\n\x01/é", "s", "e", 0.0,
                         phase_breakdown=t.phase_breakdown([], 0, 0),
                         gil_analysis=gil_result(t, workers=()), flamegraph=f.FlamegraphData())
    doc = r.to_json()
    assert doc.startswith('{\n  "name": "a\\"\\\\\\n\\u0001/é",\n') and not doc.endswith("\n")
    assert '"phases": {},' in doc and '"worker_times_ms": [],' in doc and '"folded_stacks": [],' in doc
    assert '"memory_profile": null,' in doc and '"error": null\n}' in doc
    back = json.loads(doc)
    assert back["name"] == "a\"\\\n\x01/é" and back["success"] is True


@pytest.mark.parametrize("value,text", [
    (1.5, "1.5"), (100.0, "100.0"), (0.0, "0.0"), (-0.0, "-0.0"), (0.5, "0.5"), (0.001, "0.001"),
    (0.00001, "0.00001"), (1e-6, "1e-6"), (2.5e-10, "2.5e-10"), (1e15, "1000000000000000.0"),
    (123456789012345.67, "123456789012345.67"), (1e16, "1e+16"), (1.5e16, "1.5e+16"), (-2.5e20, "-2.5e+20"),
    (1.7976931348623157e308, "1.7976931348623157e+308"), (5e-324, "5e-324"), (0.1 + 0.2, "0.30000000000000004"),
    (math.nan, "null"), (math.inf, "null"), (-math.inf, "null"),
])
def test_profile_result_json_numbers(t, value, text):
    doc = t.profile_result("x", "", "", value).to_json()
    assert f'\n  "duration_ms": {text},\n' in doc
    g = t.profile_result("x", "", "", 0.0, gil_analysis=gil_result(t, overhead=value, workers=(value,))).to_json()
    assert f'"overhead_percent": {text},' in g and f'"worker_times_ms": [\n      {text}\n    ],' in g

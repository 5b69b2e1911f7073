"""Under a sanitizer run, a test whose standard error holds an UndefinedBehaviorSanitizer report
fails (UBSan reports and carries on; pytest shows a passing test's output to no one), an ASan
report that ends the process is still shown with its test, and time limits are scaled to the
build's speed."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

TESTS = pathlib.Path(__file__).resolve().parents[1]

PLANTED = """\
import os
import time

import pytest

def test_reports():
    os.write(2, b"../x/kernel.cpp:12:7: runtime error: signed integer overflow: 1 + 2147483647\\n")

def test_reports_in_teardown(request):
    request.addfinalizer(lambda: os.write(2, b"../x/y.cpp:3:4: runtime error: load of misaligned address\\n"))

def test_clean():
    os.write(2, b"an ordinary line on standard error\\n")

@pytest.mark.timeout(0.5)
def test_slow_under_a_sanitizer():
    time.sleep(1)  # within the limit only when it is scaled
"""


def run_planted(tmp_path, preload):
    (tmp_path / "test_planted.py").write_text(PLANTED)
    env = dict(os.environ, VORKA_SAN_PRELOAD=preload, PYTHONPATH=os.pathsep.join([str(TESTS), os.environ.get("PYTHONPATH", "")]))
    return subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "conftest",
                           "--rootdir", str(tmp_path), str(tmp_path)],
                          env=env, capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)


def test_a_report_fails_the_test_it_came_in(tmp_path):
    out = run_planted(tmp_path, "/usr/lib/libasan.so /usr/lib/libubsan.so")
    assert out.returncode == 1, out.stdout + out.stderr
    assert re.search(r"_ test_reports _+\nUndefinedBehaviorSanitizer reported:\n\.\./x/kernel\.cpp:12:7: runtime error", out.stdout)
    assert re.search(r"_ ERROR at teardown of test_reports_in_teardown _+\nUndefinedBehaviorSanitizer reported:\n\.\./x/y\.cpp",
                     out.stdout)
    assert "1 failed, 3 passed, 1 error" in out.stdout  # the time limit scaled


def test_without_a_sanitizer_nothing_is_read_and_limits_stay(tmp_path):
    out = run_planted(tmp_path, "")
    assert "1 failed, 3 passed" in out.stdout and "Timeout" in out.stdout, out.stdout + out.stderr


# Under `make asan-test` only: a heap over-read ends the process at once, while pytest holds
# standard error. Its report, and that of a child, are still shown with the test that made them.
OVER_READ = """\
import ctypes
import subprocess
import sys

import pytest

OVER_READ = (
    "import ctypes\\n"
    "libc = ctypes.CDLL(None)\\n"
    "libc.malloc.restype = ctypes.c_void_p\\n"
    "ctypes.memmove(ctypes.create_string_buffer(64), libc.malloc(10), 20)\\n"  # ASan's memmove checks it
)

def test_clean():
    pass

def test_child_over_reads():
    subprocess.run([sys.executable, "-c", OVER_READ])

def test_over_reads():
    exec(OVER_READ)

def test_never_run():
    pass
"""


@pytest.mark.skipif("libasan" not in os.environ.get("VORKA_SAN_PRELOAD", ""), reason="runs under make asan-test")
def test_an_address_sanitizer_report_is_shown_with_its_test(tmp_path):
    (tmp_path / "test_planted.py").write_text(OVER_READ)
    reports = tmp_path / "reports"
    reports.mkdir()
    env = dict(os.environ, VORKA_SAN_REPORTS=str(reports),
               PYTHONPATH=os.pathsep.join([str(TESTS), os.environ.get("PYTHONPATH", "")]))
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "conftest",
                          "--rootdir", str(tmp_path), str(tmp_path)],
                         env=env, capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
    assert run.returncode != 0, run.stdout + run.stderr
    shown = subprocess.run([sys.executable, str(TESTS.parent / "scripts" / "sanitizer_reports.py"), str(reports)],
                           capture_output=True, text=True, timeout=60)
    assert shown.returncode == 1
    heads = re.findall(r"^==== sanitizer report of process \d+, (.*) \(.*\) ====$", shown.stdout, re.M)
    assert sorted(heads) == ["in test_planted.py::test_child_over_reads", "in test_planted.py::test_over_reads"], shown.stdout
    assert shown.stdout.count("ERROR: AddressSanitizer: heap-buffer-overflow") == 2


# ASan's warning that its allocator could not map a size comes with the null pointer the runs ask
# for (allocator_may_return_null=1), which the library turns into MemoryError: it is not a
# report, alone in a file or beside a real one (which still is).
NULL_FROM_THE_ALLOCATOR = """\
import os

WARNING = "==4242==WARNING: AddressSanitizer failed to allocate 0x10000000000 bytes\\n"

def write(text):
    prefix = os.environ["ASAN_OPTIONS"].rpartition("log_path=")[2]
    with open(f"{prefix}.{os.getpid()}", "a") as f:
        f.write(text)

def test_allocator_returned_null():
    write(WARNING)
    write(WARNING)

def test_a_report_after_the_warning():
    write(WARNING + "==4242==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x602000000011\\n")
"""


def test_the_allocator_s_failure_warning_is_no_report(tmp_path):
    (tmp_path / "test_planted.py").write_text(NULL_FROM_THE_ALLOCATOR)
    reports = tmp_path / "reports"
    reports.mkdir()
    env = dict(os.environ, VORKA_SAN_PRELOAD="/usr/lib/libasan.so", VORKA_SAN_REPORTS=str(reports),
               ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "allocator_may_return_null=1"),  # a real run's own
               PYTHONPATH=os.pathsep.join([str(TESTS), os.environ.get("PYTHONPATH", "")]))
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "conftest",
                          "--rootdir", str(tmp_path), str(tmp_path)],
                         env=env, capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    assert "1 failed, 1 passed" in run.stdout, run.stdout + run.stderr
    assert re.search(r"_ test_a_report_after_the_warning _+\nThe sanitizer reported:\n", run.stdout), run.stdout
    shown = subprocess.run([sys.executable, str(TESTS.parent / "scripts" / "sanitizer_reports.py"), str(reports)],
                           capture_output=True, text=True, timeout=60)
    assert shown.returncode == 1
    heads = re.findall(r"^==== sanitizer report of process \d+, (.*) \(.*\) ====$", shown.stdout, re.M)
    assert heads == ["in test_planted.py::test_a_report_after_the_warning"], shown.stdout
    assert shown.stdout.count("ERROR: AddressSanitizer: heap-buffer-overflow") == 1
    # Nothing else in the directory: the run passes.
    next(p for p in reports.iterdir() if "heap-buffer-overflow" in p.read_text()).unlink()
    again = subprocess.run([sys.executable, str(TESTS.parent / "scripts" / "sanitizer_reports.py"), str(reports)],
                           capture_output=True, text=True, timeout=60)
    assert (again.returncode, again.stdout) == (0, "")

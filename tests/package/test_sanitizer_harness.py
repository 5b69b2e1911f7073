"""Under a sanitizer run, a test whose standard error holds an UndefinedBehaviorSanitizer report
fails (UBSan reports and carries on; pytest shows a passing test's output to no one), and time
limits are scaled to the build's speed."""
import os
import pathlib
import re
import subprocess
import sys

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

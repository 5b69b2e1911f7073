"""Shared by the package's tests: running the tree's source checks (scripts/check-*.py)."""
import pathlib
import subprocess
import sys

import pytest

SCRIPTS = pathlib.Path(__file__).resolve().parents[2] / "scripts"


@pytest.fixture
def run_check():
    """run_check("check-static-init.py", *paths): the finished process, its output captured."""

    def run(script, *paths):
        return subprocess.run([sys.executable, str(SCRIPTS / script), *map(str, paths)], capture_output=True,
                              text=True, timeout=300)

    return run

# tests/frame/conftest.py: the _frame module as the tests see it, and a child process with a
# memory cap for the readers' memory guards.
import subprocess
import sys
import textwrap

import pytest

from vorka import _frame

# Caps the child's address space at what it holds once vorka is loaded plus {room} bytes, so a
# guard that ignores what the process already uses, or allocates past what it charges, is seen.
CAP_PRELUDE = """\
import resource
from vorka import _frame
with open("/proc/self/status") as status:
    held = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (held + {room}, held + {room}))
"""


@pytest.fixture
def F():
    return _frame


@pytest.fixture
def run_capped():
    """Runs Python source in a child under the cap above; returns what it printed, stripped."""

    def run(source, room):
        script = CAP_PRELUDE.format(room=room) + textwrap.dedent(source)
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stderr
        return out.stdout.strip()

    return run

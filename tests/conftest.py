# tests/conftest.py: shared fixtures.
import os
import subprocess
import sys
import textwrap

import pytest

# Ports of the services scripts/services.sh starts on 127.0.0.1: the same
# variables and defaults as that script.


@pytest.fixture(scope="session")
def pg_port() -> int:
    return int(os.environ.get("VORKA_PG_PORT", "55432"))


@pytest.fixture(scope="session")
def pg_password() -> str:
    return os.environ.get("VORKA_PG_PASSWORD", "vorka-test")


@pytest.fixture(scope="session")
def redis_port() -> int:
    return int(os.environ.get("VORKA_REDIS_PORT", "56379"))


@pytest.fixture(scope="session")
def mongo_port() -> int:
    return int(os.environ.get("VORKA_MONGO_PORT", "57017"))


# Caps the child's address space at what it holds once vorka is loaded plus {room} bytes, so a
# memory guard that ignores what the process already uses, or allocates past what it charges,
# is seen as the child's failure rather than the machine's.
CAP_PRELUDE = """\
import resource
import vorka
with open("/proc/self/status") as status:
    held = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (held + {room}, held + {room}))
"""


@pytest.fixture
def run_capped():
    """run_capped(source, room) runs Python source in a child under the cap above; returns what
    it printed, stripped."""

    def run(source, room):
        script = CAP_PRELUDE.format(room=room) + textwrap.dedent(source)
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stderr
        return out.stdout.strip()

    return run

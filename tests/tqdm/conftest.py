"""Runs a snippet with its fd 2 on a pseudo-terminal of a given width and returns the bytes."""
import fcntl
import os
import struct
import subprocess
import sys
import termios

import pytest


def run_on_pty(code, columns=40, env=None):
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    proc = subprocess.Popen(
        [sys.executable, "-c", code], stderr=slave, stdout=subprocess.PIPE, env=env or dict(os.environ)
    )
    os.close(slave)
    data = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO once the child has closed its side
            break
        if not chunk:
            break
        data += chunk
    os.close(master)
    out, _ = proc.communicate(timeout=60)
    assert proc.returncode == 0, data
    return data.decode(), out.decode()


@pytest.fixture
def pty_run():
    return run_on_pty

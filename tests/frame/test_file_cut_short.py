# tests/frame/test_file_cut_short.py: a file that another process cuts short while a reader maps
# it (a log rotated, a file rewritten in place) ends the read with a clear error, or with every row
# when the cut came after the read; the reading process lives on.
import os
import shutil
import subprocess
import sys
import time

import pytest

from vorka import _frame as F

LINE = b"12345,3.25,alpha beta,7\n"
ROWS = 10_000_000  # ~240 MB of CSV, ~1 s to read

# Reads the file named by argv[1] once it has said it is about to, and prints what came of it.
CHILD = """
import sys
from vorka import _frame as F
read = F.{read}
print("started", flush=True)
try:
    frame = read(sys.argv[1])
except ValueError as e:
    print("error", e)
else:
    print("rows", frame.shape[0])
"""

READERS = {"csv": "read_csv_file", "columnar": "load_columnar"}


def outcome(read, path):
    try:
        return f"rows {read(path).shape[0]}"
    except ValueError as e:
        return f"error {e}"


@pytest.fixture(scope="module")
def big_files(tmp_path_factory):
    """A big file of each kind, in a folder removed at the end."""
    folder = tmp_path_factory.mktemp("cut_short")
    csv = folder / "big.csv"
    with open(csv, "wb") as f:
        f.write(b"a,b,c,d\n")
        block = LINE * 100_000
        for _ in range(ROWS // 100_000):
            f.write(block)
    columnar = folder / "big.vrkf"
    F.save_columnar(F.read_csv_file(str(csv)), str(columnar))
    yield {"csv": csv, "columnar": columnar}
    shutil.rmtree(folder)


@pytest.mark.parametrize("kind", READERS)
def test_file_cut_short_while_read(kind, big_files):
    """The parent cuts the file to 4 KB at several moments of the child's read: the child ends
    normally with the changed error, every row (the cut came after the read), or what the cut
    file holds (it came before the file was opened); at least one cut lands inside the read."""
    path = big_files[kind].with_name("cut_" + big_files[kind].name)  # removed with the folder
    read = getattr(F, READERS[kind])
    seen = []
    for run, delay in enumerate((0.0, 0.02, 0.1, 0.3)):
        shutil.copyfile(big_files[kind], path)
        # Every other child has Python's own SIGBUS handler (faulthandler) installed first.
        flags = ["-X", "faulthandler"] if run % 2 else []
        child = subprocess.Popen([sys.executable, *flags, "-c", CHILD.format(read=READERS[kind]), str(path)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline() == "started\n"
            time.sleep(delay)
            os.truncate(path, 4096)
            out, err = child.communicate(timeout=60)
        finally:
            child.kill()
            child.wait()
        assert child.returncode == 0, (delay, child.returncode, err)
        allowed = {f"error IO error: the file changed while it was read: {path}", f"rows {ROWS}",
                   outcome(read, str(path))}
        assert out.strip() in allowed, (delay, out, err)
        seen.append(out.startswith("error IO error: the file changed"))
    assert any(seen)

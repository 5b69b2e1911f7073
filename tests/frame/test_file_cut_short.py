# tests/frame/test_file_cut_short.py: a file that another process cuts short while a reader maps
# it (a log rotated, a file rewritten in place) ends the read with a clear error, or with every row
# when the cut came after the read; the reading process lives on. A file read through read(2)
# instead (the mapping refused, or a workbook) ends the same way, and one that grows while it is
# read gives the rows it had when opened, as a mapping does.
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


def write_files(folder, rows):
    """A CSV file and a columnar file of `rows` rows in folder."""
    csv = folder / "big.csv"
    with open(csv, "wb") as f:
        f.write(b"a,b,c,d\n")
        block = LINE * 100_000
        for _ in range(rows // 100_000):
            f.write(block)
    columnar = folder / "big.vrkf"
    F.save_columnar(F.read_csv_file(str(csv)), str(columnar))
    return {"csv": csv, "columnar": columnar}


@pytest.fixture(scope="module")
def big_files(tmp_path_factory):
    """A big file of each kind, in a folder removed at the end."""
    folder = tmp_path_factory.mktemp("cut_short")
    yield write_files(folder, ROWS)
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


SIZED_ROWS = 4_000_000  # ~96 MB of CSV

# Reads argv[1] with a SIGBUS handler of the process's own taken after a first mapped read, so
# that the read goes through read(2) (core/mapped_file.hpp refuses unguarded mappings).
READ2_CHILD = """
import faulthandler, signal, sys
from vorka import _frame as F
F.read_csv_file(sys.argv[2])
{handler}
print("started", flush=True)
try:
    frame = {read}
except ValueError as e:
    print("error", e)
else:
    print("rows", frame.shape[0])
"""

HANDLERS = {"faulthandler": "faulthandler.enable()", "python": "signal.signal(signal.SIGBUS, lambda *a: None)"}
SIZED_READERS = {"csv": "F.read_csv_file(sys.argv[1])", "columnar": "F.load_columnar(sys.argv[1])",
                 "workbook": "F.Workbook.load(sys.argv[1]).get_sheet('s')"}


@pytest.fixture(scope="module")
def sized_files(tmp_path_factory):
    """A file of each kind of SIZED_ROWS rows, and a CSV file just big enough to be mapped."""
    folder = tmp_path_factory.mktemp("read_through_read")
    files = write_files(folder, SIZED_ROWS)
    files["workbook"] = folder / "big.book"
    files["workbook"].write_bytes(b"---SHEET:s---\n" + files["csv"].read_bytes())
    files["mapped"] = folder / "mapped.csv"
    files["mapped"].write_bytes(b"a,b,c,d\n" + LINE * ((2 << 20) // len(LINE)))
    yield files
    shutil.rmtree(folder)


def read_position(pid, path):
    """Where the process pid reads the open file path, or None while it has not opened it."""
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}") != str(path):
                    continue
                with open(f"/proc/{pid}/fdinfo/{fd}") as info:
                    return int(info.readline().split()[1])
            except OSError:
                continue
    except OSError:
        pass
    return None


@pytest.mark.parametrize("kind, handler", [("csv", "faulthandler"), ("csv", "python"), ("columnar", "faulthandler"),
                                           ("columnar", "python"), ("workbook", "faulthandler")])
@pytest.mark.parametrize("change", ["cut", "grow"])
def test_file_changed_while_read_through_read(kind, handler, change, sized_files):
    """The parent waits until the child's read(2) calls have begun on the file (its offset moved:
    a mapping leaves it at 0), then cuts the file to half its size or appends rows to it. A cut
    gives the changed error (or every row, should the read have ended first), never the rows
    before the cut; a file that grew gives the rows it had when opened."""
    path = sized_files[kind].with_name("changing_" + sized_files[kind].name)  # removed with the folder
    size = sized_files[kind].stat().st_size
    cut_seen = []  # a cut can come after the read's end: a few tries
    for _ in range(3 if change == "cut" else 1):
        shutil.copyfile(sized_files[kind], path)
        code = READ2_CHILD.format(handler=HANDLERS[handler], read=SIZED_READERS[kind])
        child = subprocess.Popen([sys.executable, "-c", code, str(path), str(sized_files["mapped"])],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline() == "started\n"
            pos = None
            while child.poll() is None and not pos:
                pos = read_position(child.pid, path)
            assert pos, "the file was not read through read(2)"
            if change == "cut":
                os.truncate(path, size // 2)
            else:
                with open(path, "ab") as f:
                    f.write(LINE * 100_000)
            out, err = child.communicate(timeout=120)
        finally:
            child.kill()
            child.wait()
        assert child.returncode == 0, (child.returncode, err)
        if change == "grow":
            assert out.strip() == f"rows {SIZED_ROWS}", err
            continue
        assert out.strip() in {f"error IO error: the file changed while it was read: {path}", f"rows {SIZED_ROWS}"}, err
        cut_seen.append(out.startswith("error"))
        if cut_seen[-1]:
            break
    if change == "cut":
        assert any(cut_seen)



SYSFS = "/sys/devices/system/cpu/online"  # says 4096 bytes, holds a few


@pytest.mark.skipif(not os.path.exists(SYSFS), reason="no sysfs")
@pytest.mark.parametrize("read", [lambda p: F.read_csv_file(p, header=False).to_dict(),
                                  lambda p: F.Workbook.load(p).sheet_names])
def test_file_holding_less_than_its_size_says(read, tmp_path):
    """An end before the size a file gave is the changed error only when the file is now
    shorter: a sysfs file is read to its end, as a copy of it is."""
    copy = tmp_path / "copy"
    with open(SYSFS, "rb") as f:
        copy.write_bytes(f.read())
    assert read(SYSFS) == read(str(copy))

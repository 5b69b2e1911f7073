# tests/frame/test_kept_blocks.py: a frame's big columns, kept a moment once freed for the next
# column of their size, never cost anyone else: a forked child does not inherit them, and under an
# address-space limit their room goes straight back to every kind of allocation.
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.timeout(120)

ROWS = 4_300_000  # one Int column of 34 MB: a block of its own, kept once freed


@pytest.fixture(scope="module")
def big_column_csv(tmp_path_factory):
    p = tmp_path_factory.mktemp("kept") / "ints.csv"
    p.write_text("i\n" + "\n".join(map(str, range(ROWS))) + "\n")
    return str(p)


VM_SIZE = """
def vm_size():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
"""


def run(source):
    out = subprocess.run([sys.executable, "-c", VM_SIZE + textwrap.dedent(source)], capture_output=True, text=True,
                         timeout=100)
    assert out.returncode == 0, out.stderr
    return out.stdout.split()


def test_forked_child_does_not_inherit_freed_columns(big_column_csv):
    # The child is forked the moment the frame is dropped; its address space must be what the
    # parent's is once its kept blocks are let go (about a second later), not hold them too.
    child_vm, parent_vm = run(f"""
        import os, time, warnings
        from vorka import _frame
        warnings.simplefilter("ignore", DeprecationWarning)  # forking a process with threads
        df = _frame.read_csv_file({big_column_csv!r})
        assert df.shape == ({ROWS}, 1)
        del df
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.write(w, str(vm_size()).encode())
            os._exit(0)
        os.waitpid(pid, 0)
        time.sleep(1.5)
        print(os.read(r, 64).decode(), vm_size())
    """)
    assert int(child_vm) <= int(parent_vm) + (8 << 20)


def test_dropped_columns_give_their_room_back_at_once_under_a_limit(big_column_csv, run_capped):
    # Right after the drop, Python itself asks for the room the column stood for: the block must
    # not sit kept under the limit, where only another big column could have it back.
    out = run_capped(VM_SIZE + textwrap.dedent(f"""
        import os, resource
        os.environ["VORKA_KERNEL_THREADS"] = "1"
        from vorka import _frame
        df = _frame.read_csv_file({big_column_csv!r})
        limit = resource.getrlimit(resource.RLIMIT_AS)[0]
        room = limit - vm_size() + (32 << 20)
        del df
        try:
            held = bytearray(room - (16 << 20))
            print("ok")
        except MemoryError:
            print("MemoryError")
    """), room=512 << 20)
    assert out == "ok"


@pytest.fixture(scope="module")
def keyed_csv(tmp_path_factory):
    p = tmp_path_factory.mktemp("again") / "keyed.csv"
    rows = (f"{i},k{i * 7919 % 100_003},g{i % 1000},{i % 9973 / 7}" for i in range(2_000_000))
    p.write_text("id,key,grp,value\n" + "\n".join(rows) + "\n")
    return str(p)


def test_work_that_fitted_once_fits_again(keyed_csv, run_capped):
    # A read, a sort and a group-by, then the same under a limit a little above the first run's
    # peak. Dropped, the first run's pieces stay mapped inside malloc's heap (a small block at its
    # top holds them): counted as used, they had the sort refused the second time.
    out = run_capped(VM_SIZE + textwrap.dedent(f"""
        import os, resource
        os.environ["VORKA_KERNEL_THREADS"] = "1"
        from vorka import _frame

        def work():
            df = _frame.read_csv_file({keyed_csv!r})
            return df.sort_values("key").shape, df.groupby(["grp"]).sum().shape

        first = work()
        with open("/proc/self/status") as status:
            peak = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmPeak:"))
        resource.setrlimit(resource.RLIMIT_AS, (peak + (48 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
        for _ in range(2):
            try:
                print(work() == first)
            except MemoryError as e:
                print(e, vm_size() >> 20)
    """), room=1 << 30)
    assert out.split("\n") == ["True", "True"]


SHAPED_ROWS = 4_302_000  # its Int and Float columns 34 MB each: blocks of their own


@pytest.fixture(scope="module")
def shaped_csv(tmp_path_factory):
    # id,x,k,late,ln: an Int, a Float, 300 short texts, an Int column with one text near the end
    # and an Int column with 2,000 Nulls at the end. The body repeats one block of lines, so the
    # 100 MB file is written in a fraction of a second.
    block = "".join(f"{i},{i % 997 / 8},k{i % 300},{i % 1000},{i % 97}\n" for i in range(100_000))
    tail = "".join(f"{i},{i % 997 / 8},k{i % 300},{'late' if i == 0 else i % 1000},\n" for i in range(2_000))
    p = tmp_path_factory.mktemp("passes") / "shaped.csv"
    with open(p, "w") as f:
        f.write("id,x,k,late,ln\n")
        for _ in range((SHAPED_ROWS - 2_000) // 100_000):
            f.write(block)
        f.write(tail)
    return str(p)


@pytest.mark.no_sanitizer(reason="a sanitizer build cannot load under an address-space limit")
def test_each_pass_needs_what_the_first_needed(shaped_csv):
    """A read, a sort and a group-by three times under an address-space limit set before the
    import: the later passes must need no more than the first, and run under a limit lowered to
    the first pass's peak. The first pass's frees raised malloc's mmap threshold, so the next
    pass's pieces of the read went into the heap, where a small live block above them held them
    mapped once freed: at 1e7 rows the first pass ran under 1,000 MB and the second was refused
    ("out of memory: 533.5 MiB left under the address-space limit"), the heap still 394 MB after
    the frame was dropped; at this scale the second pass's peak was 82 MB above the first's, and
    the third, under the first's peak and 8 MB, was refused."""
    script = VM_SIZE + textwrap.dedent(f"""
        import os, resource
        hard = resource.getrlimit(resource.RLIMIT_AS)[1]
        resource.setrlimit(resource.RLIMIT_AS, (vm_size() + (1 << 30), hard))
        os.environ["VORKA_KERNEL_THREADS"] = "1"
        from vorka import _frame

        def vm_peak():
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmPeak:"))

        def work():
            df = _frame.read_csv_file({shaped_csv!r})
            return df.sort_values("id").shape, df.groupby(["ln"]).count().shape

        first = work()
        peak, left = vm_peak(), vm_size()
        for lowered in (False, True):
            if lowered:
                resource.setrlimit(resource.RLIMIT_AS, (peak + (8 << 20), hard))
            try:
                same = work() == first
                print(same, (vm_peak() - peak) >> 20, (vm_size() - left) >> 20)
            except MemoryError as e:
                print("MemoryError", e)
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=100)
    assert out.returncode == 0, out.stderr
    passes = [line.split() for line in out.stdout.splitlines()]
    # Each later pass: the same shapes, a peak within 8 MB of the first's and, its frame dropped,
    # the process's size within 8 MB of what the first left.
    assert len(passes) == 2 and all(p[0] == "True" and int(p[1]) < 8 and int(p[2]) < 8 for p in passes), passes

"""Calls that run on the kernel threads, under an address-space limit: each either succeeds or
raises MemoryError saying what ran out; none ends the process, and with threads a call needs
little more than on one thread.

Each case runs in a child whose address space is capped at what it holds once vorka is loaded
plus a room; the child makes its call four times, printing "ok" or the MemoryError's text.
"""
import re

import pytest

pytestmark = pytest.mark.timeout(120)

ROWS = 200_000  # a 7 MB CSV: on one thread it reads in 64 MiB of room, its columnar file in 40

CALLS = {
    "read_csv_file": "_frame.read_csv_file({csv!r})",
    "load_columnar": "_frame.load_columnar({columnar!r})",
    "array": "a = _array.ones([3000, 3000]); (a + a).exp().sqrt().sum_axis(0)",
    "image": "image.Image(3000, 3000, image.PixelFormat.Gray).gaussian_blur().resize(1500, 1500, 'bicubic')",
}

# Attempts alternate between the main thread and a fresh Python thread, whose first throw (and
# malloc arena) comes when memory has already run short.
CHILD = """
import threading
from vorka import _array, _frame
from vorka._media import image
def attempt():
    try:
        {call}
        print("ok")
    except MemoryError as e:
        print("MemoryError:", e)
for _ in range(2):
    attempt()
    fresh = threading.Thread(target=attempt)
    fresh.start()
    fresh.join()
"""

# Read by the pool when a call first wants it, after the child's prelude has loaded vorka.
ONE_THREAD = "import os\nos.environ['VORKA_KERNEL_THREADS'] = '1'\n"
# A fresh Python thread takes its own stack and malloc arena (72 MiB of address space) besides
# what the read needs on one thread.
ROOM_FOR_ONE_THREAD = 192 << 20

CAPPED_TEXT = re.compile(r"MemoryError: out of memory: (\d+\.\d [MG]iB left under the address-space limit \(RLIMIT_AS\)"
                         r"|not even the few KiB this thread needs before it runs native work)")


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    from vorka import _frame

    d = tmp_path_factory.mktemp("capped")
    csv, columnar = d / "mixed.csv", d / "mixed.vrkf"
    with open(csv, "w") as f:
        f.write("id,price,name,flag,note\n")
        f.write("".join(f"{i},{i * 0.37:.2f},w{i % 997},{i % 3 == 0},note {i * 7919 % 1000003}\n" for i in range(ROWS)))
    _frame.save_columnar(_frame.read_csv_file(str(csv)), str(columnar))
    return {"csv": str(csv), "columnar": str(columnar)}


class TestUnderAddressSpaceLimit:
    @pytest.mark.parametrize("room_mib", [40, 60, 128, 256])
    @pytest.mark.parametrize("name", list(CALLS))
    def test_succeeds_or_says_what_ran_out(self, run_capped, files, name, room_mib):
        # Threads started without room for their malloc arenas, or a first throw on a thread
        # that had never thrown, used to end the process in glibc ("cannot allocate memory for
        # thread-local data"); a failed allocation was a MemoryError without a text.
        out = run_capped(CHILD.format(call=CALLS[name].format(**files)), room=room_mib << 20).splitlines()
        assert len(out) == 4
        for line in out:
            assert line == "ok" or CAPPED_TEXT.fullmatch(line), line

    @pytest.mark.parametrize("name", ["read_csv_file", "load_columnar"])
    def test_threads_need_little_more_than_one(self, run_capped, files, name):
        # Where one thread reads the file every time, the kernel threads' stacks and malloc
        # arenas (64 MiB of address space each) must not take the room.
        child = CHILD.format(call=CALLS[name].format(**files))
        one = run_capped(ONE_THREAD + child, room=ROOM_FOR_ONE_THREAD).splitlines()
        assert one == ["ok"] * 4
        assert run_capped(child, room=ROOM_FOR_ONE_THREAD).splitlines() == one


def test_memory_error_names_the_nearest_bound():
    from vorka import _array

    with pytest.raises(MemoryError) as e:
        _array.zeros([2**20, 1]) + _array.zeros([1, 2**20])  # 8 TB of result
    assert re.fullmatch(r"out of memory: \d+\.\d [MG]iB left (under|in) the .+", str(e.value))

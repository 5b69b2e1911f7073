"""Calls that run on the kernel threads, under an address-space limit: each either succeeds or
raises MemoryError saying what ran out; none ends the process, and with threads a call needs
little more than on one thread.

Each case runs in a child whose address space is capped at what it holds once vorka is loaded
plus a room; the child makes its call three times, printing "ok" or the MemoryError's text.
"""
import re

import pytest

pytestmark = pytest.mark.timeout(120)

ROWS = 200_000  # a 7 MB CSV: on one thread it reads in 64 MiB of room, its columnar file in 40

CALLS = {
    "read_csv_file": "_frame.read_csv_file({csv!r})",
    "load_columnar": "_frame.load_columnar({columnar!r})",
    "array": "a = _array.ones([3000, 3000]); (a + a).exp().sqrt().sum_axis(0)",
    "image": "image.Image.from_raw(bytes(3000 * 3000), 3000, 3000, image.PixelFormat.Gray)"
             ".gaussian_blur().resize(1500, 1500, 'bicubic')",
}

CHILD = """
from vorka import _array, _frame
from vorka._media import image
for _ in range(3):
    try:
        {call}
        print("ok")
    except MemoryError as e:
        print("MemoryError:", e)
"""

CAPPED_TEXT = re.compile(r"MemoryError: out of memory: \d+\.\d [MG]iB left under the address-space limit \(RLIMIT_AS\)")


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
    @pytest.mark.parametrize("room_mib", [16, 60, 128, 256])
    @pytest.mark.parametrize("name", list(CALLS))
    def test_succeeds_or_says_what_ran_out(self, run_capped, files, name, room_mib):
        # Threads started without room for their malloc arenas, or a first throw on a thread
        # that had never thrown, used to end the process in glibc ("cannot allocate memory for
        # thread-local data"); a failed allocation was a MemoryError without a text.
        out = run_capped(CHILD.format(call=CALLS[name].format(**files)), room=room_mib << 20).splitlines()
        assert len(out) == 3
        for line in out:
            assert line == "ok" or CAPPED_TEXT.fullmatch(line), line

    @pytest.mark.parametrize("name", ["read_csv_file", "load_columnar"])
    def test_threads_need_little_more_than_one(self, run_capped, files, name):
        # Twice what one thread needs: the kernel threads' stacks and arenas must not take it.
        out = run_capped(CHILD.format(call=CALLS[name].format(**files)), room=128 << 20)
        assert out.splitlines() == ["ok"] * 3


def test_memory_error_names_the_nearest_bound():
    from vorka import _array

    with pytest.raises(MemoryError) as e:
        _array.zeros([2**20, 1]) + _array.zeros([1, 2**20])  # 8 TB of result
    assert re.fullmatch(r"out of memory: \d+\.\d [MG]iB left (under|in) the .+", str(e.value))

"""Calls that run on the kernel threads, under an address-space limit: each either succeeds or
raises MemoryError saying what ran out; none ends the process, and with threads a call needs
little more than on one thread.

Each case runs in a child whose address space is capped at what it holds once vorka is loaded
plus a room; the child makes its call four times, printing "ok" or the MemoryError's text.

The io threads and the blocking pool go on where nothing at all is left to allocate, the moment
a call's native side does its part: see TestNothingLeftOnNativeThreads.
"""
import os
import re
import subprocess
import sys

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


# The child's threads share one malloc arena, with no caches of their own; the call starts, and
# once its native side waits (a timer on an io thread, a sleep on the pool), the child lowers its
# address-space limit below what it holds and takes every free block: any allocation on any
# thread then fails. The native side does its part meanwhile; then the memory comes back, and
# the child prints what the call resolved to.
NOTHING_LEFT_CHILD = """
import asyncio, ctypes, resource, time
import vorka
import _vorka_bridge_test as bridge

libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
libc.free.argtypes = [ctypes.c_void_p]
taken = (ctypes.c_void_p * 100000)()
# Made beforehand and kept: a block freed while nothing is left would feed the native side.
SIZES = [1 << k for k in range(30, 10, -1)] + list(range(1024, 0, -8))

async def main():
    pending = {call}
    await asyncio.sleep(0.05)
    limits = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (1 << 20, limits[1]))
    count = 0
    for size in SIZES:
        while count < len(taken):
            block = libc.malloc(size)
            if not block:
                break
            taken[count] = block
            count += 1
    time.sleep(0.5)
    resource.setrlimit(resource.RLIMIT_AS, limits)
    for i in range(count):
        libc.free(taken[i])
    print(repr(await pending))

asyncio.run(main())
"""


@pytest.mark.no_sanitizer(reason="a sanitizer's allocator is not glibc's malloc")
class TestNothingLeftOnNativeThreads:
    @pytest.mark.parametrize("call, result", [
        # The first UTF-8 check of the process, on an io thread, and the result handed back from
        # there (the check's kernel was picked at import).
        ('bridge.utf8_after(200, b"caf\\xc3\\xa9")', "True"),
        # A Python reference let go on an io thread, without the lock: queued for release.
        ("bridge.let_go_after(200, object())", "None"),
        # A blocking-pool job's result handed back.
        ("bridge.blocking_sleep(200)", "False"),
        # A native thread's first taking of the interpreter lock, which makes its Python state:
        # no memory for it was the interpreter's fatal error; it waits for the memory now.
        ("bridge.first_lock_after(200)", "'ran'"),
    ])
    def test_the_call_completes(self, call, result):
        # The process used to end here: a thread's first throw needs thread-local storage,
        # which glibc then could not make; the check's first use and the hand-back allocated
        # where a failure ends the process; so did queuing the release.
        env = dict(os.environ, GLIBC_TUNABLES="glibc.malloc.arena_max=1:glibc.malloc.tcache_count=0:glibc.malloc.mxfast=0")
        out = subprocess.run([sys.executable, "-c", NOTHING_LEFT_CHILD.format(call=call)], capture_output=True,
                             text=True, env=env, timeout=60)
        assert out.returncode == 0, out.stderr
        assert out.stdout.strip() == result
        assert "vorka:" not in out.stderr  # nothing was dropped on the way


# glibc makes a dynamically loaded library's thread-local block on a thread's first use of it and
# ends the process when it cannot ("cannot allocate memory for thread-local data"): an io
# thread's first RE2 match, redacting an error text while big bodies were read, did so. Every
# thread that runs native work makes them all before it starts.
UNMADE_STORAGE_CHILD = """
import asyncio, threading
import vorka
import _vorka_bridge_test as bridge

async def on_io_thread():
    return await bridge.unmade_storage_after(0)

print("io:", repr(asyncio.run(on_io_thread())))
seen = []
fresh = threading.Thread(target=lambda: seen.append(bridge.unmade_storage()))
fresh.start()
fresh.join()
print("python:", repr(seen[0]))
"""


def test_native_work_finds_every_librarys_thread_storage_made():
    out = subprocess.run([sys.executable, "-c", UNMADE_STORAGE_CHILD], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:2] == ["io: ''", "python: ''"]

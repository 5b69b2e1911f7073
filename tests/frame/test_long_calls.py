# tests/frame/test_long_calls.py: reading, sorting, joining and grouping large frames run without
# the interpreter lock and stop on Ctrl+C. A child process starts the call (a second or more of
# work), the parent sends SIGINT 0.3 s later, and the child must end the call with
# KeyboardInterrupt within half a second.
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

from vorka import _frame as F

pytestmark = pytest.mark.timeout(180)

ROWS = 3_000_000
SETUP = {
    "read_csv_file": f"""
path = sys.argv[1]
with open(path, 'w') as f:
    f.write('k,s\\n')
    f.writelines(f'{{i}},name {{i % 1000}}\\n' for i in range({ROWS}))
""",
    # One shared eight-byte prefix: the whole column is one run for the comparison sort.
    "sort_values": f"df = F.DataFrame({{'s': [f'same prefix {{(i * 7919) % {ROWS}}}' for i in range({ROWS})]}})\n",
    "join": f"""
left = F.DataFrame({{'k': [(i * 7919) % {ROWS} for i in range({ROWS})], 'a': [1.5] * {ROWS}}})
right = F.DataFrame({{'k': list(range({ROWS})), 'b': [2.5] * {ROWS}}})
""",
}
CALL = {
    "read_csv_file": "F.read_csv_file(path)",
    "sort_values": "df.sort_values('s')",
    "join": "left.join(right, ['k'], 'outer')",
}

CHILD = """
import signal, sys, time
from vorka import _frame as F
{setup}
when = []
def on_sigint(signum, frame):
    when.append(time.monotonic())
    raise KeyboardInterrupt
signal.signal(signal.SIGINT, on_sigint)
print('started', flush=True)
try:
    {call}
    print('finished', flush=True)
except KeyboardInterrupt:
    print('interrupted', when[0], flush=True)
"""


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="signals go to the main thread")
@pytest.mark.parametrize("name", list(CALL))
def test_ctrl_c_stops_a_long_call(name, tmp_path):
    code = CHILD.format(setup=SETUP[name], call=CALL[name])
    child = subprocess.Popen([sys.executable, "-c", code, str(tmp_path / "big.csv")], stdout=subprocess.PIPE,
                             text=True, env=os.environ)
    try:
        assert child.stdout.readline().strip() == "started"
        time.sleep(0.3)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out = child.communicate(timeout=60)[0].split()
    finally:
        child.kill()
        child.wait()
    assert out[0] == "interrupted", "the call ended before the signal: give it more work"
    assert float(out[1]) - sent < 0.5


def test_other_threads_run_during_a_long_sort():
    df = F.DataFrame({"s": [f"x{(i * 7919) % 1_000_000}" for i in range(1_000_000)]})
    ticks = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks[0] += 1

    t = threading.Thread(target=count)
    t.start()
    try:
        time.sleep(0.05)
        before = ticks[0]
        df.sort_values("s")
        during = ticks[0] - before
    finally:
        stop.set()
        t.join()
    # Holding the lock, the counter would get at most a switch interval's worth at the start.
    assert during > 100_000

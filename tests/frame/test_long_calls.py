# tests/frame/test_long_calls.py: reading, writing, sorting, joining, grouping and unstacking large
# frames run without the interpreter lock and stop on Ctrl+C. A child process starts the call (a
# second or more of work), the parent sends SIGINT 0.3 s later, and the child must end the call with
# KeyboardInterrupt sooner than the same call on an eighth of the work takes, timed in the child
# just before (running on would take eight times as long, however slow or busy the machine).
import pytest

from vorka import _frame as F

pytestmark = pytest.mark.timeout(180)

ROWS = 3_000_000
CSV_ROWS = 12_000_000  # the reader parses on every kernel thread: these rows take about half a second
SETUP = {
    "read_csv_file": f"""
from vorka import _frame as F
path = sys.argv[1]
with open(path, 'w') as f:
    f.write('k,s,t\\n')
    f.writelines(f'{{i}},name {{i % 1000}},id {{i}}\\n' for i in range({CSV_ROWS}))
with open(path + '.ref', 'w') as f:
    f.write('k,s,t\\n')
    f.writelines(f'{{i}},name {{i % 1000}},id {{i}}\\n' for i in range({CSV_ROWS // 8}))
""",
    # From a pipe nothing stays mapped, so each window's column of thousands of names is built as
    # its pieces are read, by tasks that wait for them: the signal must still end the call.
    "read_csv_file from a pipe": f"""
import os, threading
from vorka import _frame as F
path = sys.argv[1]
os.mkfifo(path)
chunk = ''.join(f'{{i}},name {{i % 5000}},id {{i}}\\n' for i in range(100_000)).encode()
def feed():
    try:
        with open(path, 'wb') as f:
            f.write(b'k,s,t\\n')
            for _ in range({CSV_ROWS} // 100_000):
                f.write(chunk)
    except BrokenPipeError:
        pass
threading.Thread(target=feed, daemon=True).start()
with open(path + '.ref', 'wb') as f:
    f.write(b'k,s,t\\n')
    for _ in range({CSV_ROWS} // 800_000):
        f.write(chunk)
""",
    # One long shared prefix: the whole column is one run, past the bytes the radix passes read,
    # for the comparison sort.
    "sort_values": f"from vorka import _frame as F\ndf = F.DataFrame({{'s': [f'{{\"same prefix \" * 8}}{{(i * 7919) % {ROWS}}}' for i in range({ROWS})]}})\n",
    # A Bool key column keeps the join on the cell table, whose work at this size is long enough
    # (the typed key path takes a fifth of a second).
    "join": f"""
from vorka import _frame as F
left = F.DataFrame({{'k': [(i * 7919) % {ROWS} for i in range({ROWS})], 'j': [True] * {ROWS}, 'a': [1.5] * {ROWS}}})
right = F.DataFrame({{'k': list(range({ROWS})), 'j': [True] * {ROWS}, 'b': [2.5] * {ROWS}}})
""",
    "unstack_col": f"""
from vorka import _frame as F
df = F.DataFrame({{'i': [(i * 7919) % 100_000 for i in range({ROWS})], 'v': [i % 30 for i in range({ROWS})],
                  'x': [1.5] * {ROWS}}})
""",
    # Floats take the longest to write: a second or so on every kernel thread.
    "to_csv": f"""
from vorka import _frame as F
path = sys.argv[1]
df = F.DataFrame({{c: [i / k for i in range({ROWS})] for c, k in zip('fghijk', (3, 7, 9, 11, 13, 17))}})
""",
}
SETUP["Series.sort_values"] = SETUP["sort_values"]
CALL = {
    "read_csv_file": "F.read_csv_file(path)",
    "read_csv_file from a pipe": "F.read_csv_file(path)",
    "sort_values": "df.sort_values('s')",
    "Series.sort_values": "df['s'].sort_values()",
    "join": "left.join(right, ['k', 'j'], 'outer')",
    "unstack_col": "df.unstack_col('i', 'v', 'x')",
    "to_csv": "df.to_csv(path)",
}


# The same calls on an eighth of the work (a file of an eighth of the rows, read from disk for the
# pipe too; the first eighth of each frame, a tenth for unstack_col).
EIGHTH = f"{ROWS // 8}"
REFERENCE = {
    "read_csv_file": "F.read_csv_file(path + '.ref')",
    "read_csv_file from a pipe": "F.read_csv_file(path + '.ref')",
    "sort_values": f"df.head({EIGHTH}).sort_values('s')",
    "Series.sort_values": f"df.head({EIGHTH})['s'].sort_values()",
    "join": f"left.head({EIGHTH}).join(right.head({EIGHTH}), ['k', 'j'], 'outer')",
    # (i, v) pairs repeat after 300,000 rows, where the reshape would refuse them
    "unstack_col": "df.head(300_000).unstack_col('i', 'v', 'x')",
    "to_csv": f"df.head({EIGHTH}).to_csv(path + '.ref')",
}


@pytest.mark.no_sanitizer(reason="a time bound: a sanitizer build runs the work many times slower")
@pytest.mark.parametrize("name", list(CALL))
def test_ctrl_c_stops_a_long_call(name, interrupt_long_call, tmp_path):
    ratio = interrupt_long_call(SETUP[name], CALL[name], delay=0.3, args=[str(tmp_path / "big.csv")],
                                reference=REFERENCE[name])
    # The whole call is about eight references: an end within three of the signal is the call
    # cut short, with room for the pauses a busy machine puts between the reference and the
    # signal's run (a run beside a second copy of the suite took 1.8).
    assert ratio < 3


# A FIFO whose writer wrote a little and went quiet, or that no writer has opened: the reader
# waits in read or open, and the signal must end the wait.
STALLED = {
    "quiet writer": """
import os, threading
path = sys.argv[1]
os.mkfifo(path)
def feed():
    with open(path, 'wb') as f:
        f.write(FIRST)
        f.flush()
        time.sleep(60)
threading.Thread(target=feed, daemon=True).start()
""",
    "no writer": "import os\npath = sys.argv[1]\nos.mkfifo(path)\n",
}


# Each call with the first bytes its quiet writer sends.
READS = {"F.read_csv_file(path)": b"a,b\n1,x\n", "F.DataFrame.from_columnar(path)": b"VRKF\x01"}


@pytest.mark.parametrize("call", list(READS))
@pytest.mark.parametrize("stall", list(STALLED))
def test_ctrl_c_ends_a_wait_on_a_stalled_fifo(stall, call, interrupt_long_call, tmp_path):
    setup = f"from vorka import _frame as F\nFIRST = {READS[call]!r}\n" + STALLED[stall]
    # The writer stalls for a minute: an end within 5 s of the signal is the wait cut short, by a
    # margin no load reaches.
    assert interrupt_long_call(setup, call, delay=0.3, args=[str(tmp_path / "fifo")]) < 5


def test_other_threads_run_during_a_long_sort(releases_lock):
    df = F.DataFrame({"s": [f"x{(i * 7919) % 1_000_000}" for i in range(1_000_000)]})
    assert releases_lock(lambda: df.sort_values("s"))


def test_other_threads_run_while_groups_are_counted(releases_lock):
    # A Bool key keeps the grouping on the cell table: long enough to see the lock released.
    df = F.DataFrame({"k": [(i * 7919) % 1_000_000 for i in range(1_000_000)], "b": [True] * 1_000_000})
    g = df.groupby(["k", "b"])
    assert releases_lock(lambda: g.ngroups)

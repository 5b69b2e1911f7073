# tests/frame/test_result_memory.py: results priced by the storage they will have. Under an
# address-space limit a result whose typed columns fit is built, though at 16 bytes a row and
# column it would not have been, and one that does not fit is refused with the guard's
# MemoryError before any of it is made, the process going on.
import re

import pytest

# Runs in a child under run_capped's limit: the data is made first, then the operation is tried
# under a soft limit of `refused` MiB past what the process holds, then of `fits` MiB. For each,
# "built (rows, columns)" or "MemoryError {text} | {MiB the resident peak grew}".
TRY_UNDER = """
import resource
import time
from vorka import _frame as F

{setup}

def status():
    with open("/proc/self/status") as s:
        return {{k: int(v.split()[0]) << 10 for k, v in (l.split(":", 1) for l in s) if k in ("VmSize", "VmRSS", "VmHWM")}}

def under(room, make):
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the resident peak counts from here
    before = status()
    resource.setrlimit(resource.RLIMIT_AS, (before["VmSize"] + (room << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
    time.sleep(0.05)  # past the guard's last reading, taken before the limit was lowered
    try:
        out = make()
        return f"built {{out.shape}}"
    except MemoryError as e:
        return f"MemoryError {{e}} | {{(status()['VmHWM'] - before['VmRSS']) >> 20}}"

print(under({refused}, lambda: {op}))
print(under({fits}, lambda: {op}))
"""

REFUSED = re.compile(r"MemoryError out of memory: [\d.]+ MiB left under the address-space limit \(RLIMIT_AS\) \| (\d+)")

N = 1_000_000


@pytest.mark.parametrize(
    "setup, op, refused, fits, shape",
    [
        # 10^6 pairs of 11 Float columns: 106 MiB typed, 192 MiB at 16 bytes a cell.
        pytest.param(
            "left = F.DataFrame({'k': [i % 100 for i in range(10_000)], **{f'v{j}': [1.5] * 10_000 for j in range(10)}})\n"
            "right = F.DataFrame({'k': [i % 100 for i in range(10_000)]})",
            "left.join(right, ['k'])", 60, 150, (N, 11), id="join"),
        # 10^6 groups of a key and 8 sums: 72 MiB, 144 MiB at 16 bytes a cell.
        pytest.param(
            f"col = list(range({N}))\ndf = F.DataFrame({{'k': col, **{{f'v{{j}}': col for j in range(8)}}}})\ndel col",
            "df.groupby(['k']).sum()", 50, 130, (N, 9), id="groupby"),
        # A 2,000 x 2,000 grid: a reading and a count a cell as it is folded, then the Floats.
        pytest.param(
            "df = F.DataFrame({'i': [i % 2000 for i in range(20_000)], 'c': [i // 10 for i in range(20_000)],"
            " 'v': [1.0] * 20_000})",
            "df.pivot_table('v', 'i', 'c')", 60, 130, (2000, 2001), id="pivot"),
        # 4 x 10^6 rows of an Int id, the names' codes and Int values: 80 MiB, 192 MiB in cells.
        pytest.param(
            f"col = list(range({N}))\ndf = F.DataFrame({{'id': col, **{{f'v{{j}}': col for j in range(4)}}}})\ndel col",
            "df.stack(['v0', 'v1', 'v2', 'v3'])", 40, 120, (4 * N, 3), id="stack"),
        # Ten Int columns with a Null each, filled in their own storage: 80 MiB, 160 MiB in cells.
        pytest.param(
            f"col = [None] + list(range(1, {N}))\ndf = F.DataFrame({{f'v{{j}}': col for j in range(10)}})\ndel col",
            "df.fillna(0)", 40, 120, (N, 10), id="fillna"),
        # Ten text columns with a Null each, filled on their codes: 40 MiB, 320 MiB in cells.
        pytest.param(
            f"col = [None] + ['ab', 'cd', 'ef'] * {N // 3}\ndf = F.DataFrame({{f't{{j}}': col for j in range(10)}})\ndel col",
            "df.fillna('gh')", 20, 120, (N // 3 * 3 + 1, 10), id="fillna texts"),
        # 150,000 texts of 1 KiB in ten columns: 148 MiB of texts, 2.4 MiB at 16 bytes an item.
        pytest.param(
            "texts = [f'{i:08d}' + 'x' * 1016 for i in range(150_000)]",
            "F.DataFrame({f'c{j}': texts[j::10] for j in range(10)})", 100, 200, (15_000, 10), id="texts from lists"),
        pytest.param(
            "texts = [f'{i:08d}' + 'x' * 1016 for i in range(150_000)]", "F.DataFrame({'t': texts})", 100, 200,
            (150_000, 1), id="texts from a list"),
        # Ten Int columns from one list: 80 MiB, 160 MiB at 16 bytes an item.
        pytest.param(
            f"col = list(range({N}))", "F.DataFrame({f'v{j}': col for j in range(10)})", 4, 120, (N, 10),
            id="from lists"),
    ],
)
def test_typed_result_is_priced_by_its_storage(run_capped, setup, op, refused, fits, shape):
    out = run_capped(TRY_UNDER.format(setup=setup, op=op, refused=refused, fits=fits), room=1 << 30).splitlines()
    assert len(out) == 2, out
    m = REFUSED.fullmatch(out[0])
    assert m, out[0]
    # Refused before the result was made: no more than the scratch made before the price (the
    # groups' ranks, a third of the result) came in.
    assert int(m.group(1)) < 30, out[0]
    assert out[1] == f"built {shape}"


# Runs in a child under run_capped's limit: the operation is tried under soft limits of `low` to
# `high` MiB (in quarters) past what the process holds. For each, "built" or how many MiB the
# resident peak grew before the MemoryError.
SCAN_ROOMS = """
import resource
import time
from vorka import _frame as F

{setup}

def status():
    with open("/proc/self/status") as s:
        return {{k: int(v.split()[0]) << 10 for k, v in (l.split(":", 1) for l in s) if k in ("VmSize", "VmRSS", "VmHWM")}}

hard = resource.getrlimit(resource.RLIMIT_AS)[1]
for quarters in range({low} * 4, {high} * 4):
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status()
    resource.setrlimit(resource.RLIMIT_AS, (before["VmSize"] + (quarters << 18), hard))
    time.sleep(0.02)  # past the guard's last reading
    try:
        out = {op}
        del out
        print("built")
    except MemoryError:
        print((status()["VmHWM"] - before["VmRSS"]) >> 20)
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
"""


@pytest.mark.parametrize("op", ["s.rolling(20).sum()", "s.expanding().mean()", "s.ewm(alpha=0.1).mean()"])
def test_window_results_are_built_wherever_their_price_passes(run_capped, op):
    # 5 x 10^6 rows: the readings and the results, 38 MiB each, the results' block a mapping of
    # its own. Near the room they need, a window is refused before it starts or built; the block
    # once took 2 MiB more than it was priced at while it was mapped, and failed half made.
    setup = "s = F.Series([float(i % 1000) for i in range(5_000_000)])"
    out = run_capped(SCAN_ROOMS.format(setup=setup, op=op, low=74, high=80), room=1 << 30).split()
    assert "built" in out, out
    assert all(o == "built" or int(o) < 8 for o in out), out


@pytest.mark.parametrize("fill", ["gh", "", 0])
def test_fillna_leaves_its_source_as_it_was(run_capped, fill):
    # The source frame lives on: filling its text columns makes no cells it would keep.
    out = run_capped(f"""
        from vorka import _frame as F

        def rss():
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) << 10 for line in status if line.startswith("VmRSS:"))

        col = [None, 'ab', 'cd', None] * 100_000
        df = F.DataFrame({{f't{{j}}': col for j in range(10)}})
        del col
        before = rss()
        filled = df.fillna({fill!r})
        assert filled['t0'].tolist()[:2] == [{fill!r}, 'ab']
        del filled
        print((rss() - before) >> 20)
    """, room=1 << 30)
    assert int(out) < 4, out

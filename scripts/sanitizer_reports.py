"""Prints the reports a `make asan-test` or `make tsan-test` run left in DIR, each under the test
it came in, and exits 1 if there is any.

tests/conftest.py names the files: <key>.<pid> for a report of a process (the suite's or one of
its children) during a test, <key>-after.<pid> for one after it, <pid>-exit.<pid> for what the
suite's process wrote once its tests were over (TSan's count of its reports), and DIR/tests.txt
maps each key to the test's node id. A report that ended the process (ASan's) is found only here.

usage: python scripts/sanitizer_reports.py DIR
"""
import pathlib
import sys


def main(directory):
    root = pathlib.Path(directory)
    index = root / "tests.txt"
    tests = {}
    if index.exists():
        for line in index.read_text(errors="replace").splitlines():
            key, _, nodeid = line.partition("\t")
            tests[key] = nodeid
    reports = [p for p in root.iterdir() if p != index and p.is_file() and p.stat().st_size] if root.is_dir() else []
    for path in sorted(reports, key=lambda p: p.stat().st_mtime):
        key, _, pid = path.name.rpartition(".")
        after = key.endswith("-after")
        nodeid = tests.get(key.removesuffix("-after"))
        if key.endswith("-exit"):
            where = "at its exit, after the tests"
        elif nodeid:
            where = f"after {nodeid}" if after else f"in {nodeid}"
        else:
            where = "outside any test"
        print(f"==== sanitizer report of process {pid}, {where} ({path}) ====")
        print(path.read_text(errors="replace").rstrip("\n"))
    if reports:
        print(f"==== {len(reports)} sanitizer report file(s) in {root} ====")
    return 1 if reports else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))

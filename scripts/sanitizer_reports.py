"""Prints the reports a `make asan-test` or `make tsan-test` run left in DIR, each under the test
it came in, and exits 1 if there is any.

tests/conftest.py names the files: <key>.<pid> for a report of a process (the suite's or one of
its children) during a test, <key>-after.<pid> for one after it, <pid>-exit.<pid> for what the
suite's process wrote once its tests were over (TSan's count of its reports), and DIR/tests.txt
maps each key to the test's node id. A report that ended the process (ASan's) is found only here.

A file holds a report when is_report() says so: ASan's warning that its allocator could not map a
size ("WARNING: AddressSanitizer failed to allocate 0x... bytes") is not one. The runs set
allocator_may_return_null=1, so that line comes with the null the library then turns into
MemoryError, as it should. tests/conftest.py reads the files through the same function.

usage: python scripts/sanitizer_reports.py DIR
"""
import pathlib
import re
import sys

# What a sanitizer writes that is not a report: the allocator returning null, as configured.
NOT_A_REPORT = re.compile(r"^(?:==\d+==)?WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]+ bytes\n?", re.M)


def is_report(text):
    """Whether a sanitizer's file text holds anything besides the lines that are not reports."""
    return bool(NOT_A_REPORT.sub("", text))


def main(directory):
    root = pathlib.Path(directory)
    index = root / "tests.txt"
    tests = {}
    if index.exists():
        for line in index.read_text(errors="replace").splitlines():
            key, _, nodeid = line.partition("\t")
            tests[key] = nodeid
    files = [p for p in root.iterdir() if p != index and p.is_file()] if root.is_dir() else []
    texts = {p: p.read_text(errors="replace") for p in files}
    reports = [p for p in files if is_report(texts[p])]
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
        print(texts[path].rstrip("\n"))
    if reports:
        print(f"==== {len(reports)} sanitizer report file(s) in {root} ====")
    return 1 if reports else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))

#!/usr/bin/env python3
"""scripts/check-awaitable-operators.py: fails when a file uses Asio's awaitable operators or parallel groups.

`a || b`, `a && b` and make_parallel_group start their operations one after another inside one
group: a start that fails (no memory for the operation or its co_spawn) after an earlier one has
begun leaves the group waiting for an operation that never started, and the awaiting coroutine
is lost; and `||` waits for a success, so a work that failed is seen only when the other ends (a
tool run that could not start waited for the tool's 120 s time-out). core/deadline.hpp's
within(work, limit) is the covered form of the one race the tree needs: a work against a time
limit, whose failure ends the wait at once.

Usage: check-awaitable-operators.py [PATH ...]   (default: the whole source tree)
Prints each finding as path:line and exits 1 when there is any.
"""
import re
import sys

from source_tree import report

USE = re.compile(r"\b(?:awaitable_operators|make_parallel_group|parallel_group|ranged_parallel_group)\b")


def findings(path):
    for number, line in enumerate(path.read_text(errors="replace").split("\n"), 1):
        code = line.split("//", 1)[0]
        if USE.search(code):
            yield f"{path}:{number}: an Asio operator group: race a time limit with core/deadline.hpp's within()"


if __name__ == "__main__":
    sys.exit(report(findings, sys.argv[1:]))

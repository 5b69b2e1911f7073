#!/usr/bin/env python3
"""scripts/check-awaitable-include.py: fails when a file uses Asio's coroutines without core/awaitable.hpp.

core/awaitable.hpp specialises how a co_await starts an operation (a start that throws is thrown
into the coroutine instead of ending the process). A specialisation is only sound when every
translation unit sees it before its first use: a file that uses asio::awaitable, use_awaitable,
co_spawn or the awaitable operators and does not include the header would build Asio's own start
beside ours, and the linker would keep one of the two for both.

Usage: check-awaitable-include.py [PATH ...]   (default: the whole source tree)
Prints each finding as path:line and exits 1 when there is any.
"""
import re
import sys

from source_tree import ROOT, report

USE = re.compile(r"\b(?:use_awaitable|co_spawn|awaitable_operators|asio::awaitable\b)")
HEADER = '#include "core/awaitable.hpp"'
ITSELF = ROOT / "core" / "awaitable.hpp"


def findings(path):
    if path.resolve() == ITSELF:
        return
    text = path.read_text(errors="replace")
    lines = text.split("\n")
    if any(line.strip() == HEADER for line in lines):
        return
    for number, line in enumerate(lines, 1):
        code = line.split("//", 1)[0]
        if USE.search(code):
            yield f"{path}:{number}: uses Asio's coroutines without {HEADER}"
            return


if __name__ == "__main__":
    sys.exit(report(findings, sys.argv[1:]))

#!/usr/bin/env python3
"""scripts/check-catch-all.py: fails when a catch-all can take the interpreter's forced unwind.

A daemon thread that asks for the interpreter lock after exit has begun is ended by a forced
unwind (abi::__forced_unwind). A `catch (...)` that takes it sees a null current_exception():
keeping or rethrowing that pointer crashed the process, and one that swallows the unwind makes
glibc abort. Any thread Python code ran on can be ended this way, deep inside our code, so every
catch-all in the tree lets it pass: an earlier clause of the same try is
`catch (abi::__forced_unwind&)`, and it rethrows. Catch-alls in a noexcept function or a
destructor are exempt: no unwinding leaves such a function (the process ends), so code there never
takes the interpreter lock.

Usage: check-catch-all.py [PATH ...]   (default: the whole source tree)
Prints each finding as path:line and exits 1 when there is any.
"""
import re
import sys

from source_tree import report

CATCH_ALL = re.compile(r"\bcatch\s*\(\s*\.\.\.\s*\)")
FORCED = re.compile(r"\bcatch\s*\(\s*(?:const\s+)?abi::__forced_unwind\s*&\s*\w*\s*\)")
CATCH = re.compile(r"\bcatch\s*\(")
RETHROW = re.compile(r"\bthrow\s*;")
# What stands before a block's `{`: a control statement's head, a function's or a lambda's.
CONTROL = re.compile(r"(?:\b(?:if(?:\s+constexpr)?|for|while|switch|catch)\s*\([^{}]*\)|\b(?:else|try|do)|\b(?:struct|class|namespace|union|enum)\b[^;{}()]*)$")
FUNCTION_HEAD = re.compile(r"\)[\w\s:&<>,*]*(?:->[^;{}()]*)?$")
NOEXCEPT = re.compile(r"\)[\w\s&]*\bnoexcept\b(?!\s*\(\s*false)[^;{}()]*$|\bnoexcept\s*\(\s*true\s*\)[^;{}()]*$")
LAMBDA = re.compile(r"\[[^\[\];{}]*\]\s*(?:\([^;{}]*\))?[\w\s]*(?:->[^;{}()]*)?$")
DESTRUCTOR = re.compile(r"~\w+\s*\(\s*\)[\w\s]*$")
RAW_STRING = re.compile(r'\bR"([^()\\\s]{0,16})\(')


def code_only(text):
    # Comments and string literals blanked out, line breaks kept, so positions map to lines.
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif (raw := RAW_STRING.match(text, i)) is not None:
            end = text.find(")" + raw.group(1) + '"', raw.end())
            j = n if end < 0 else end + len(raw.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n) if j < n and text[j] == c else j
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def previous_clause(code, at):
    # The clause of the same try (declaration and block) that ends right before position `at`,
    # and where it starts; None when the try's own block is what ends there.
    i = at - 1
    while i >= 0 and code[i].isspace():
        i -= 1
    if i < 0 or code[i] != "}":
        return None
    depth = 0
    while i >= 0:
        if code[i] == "}":
            depth += 1
        elif code[i] == "{":
            depth -= 1
            if depth == 0:
                break
        i -= 1
    start = max(0, i - 200)
    found = list(CATCH.finditer(code, start, i))
    if not found or not code[found[-1].start():i].rstrip().endswith(")"):
        return None
    return found[-1].start(), code[found[-1].start():at]


def passes_forced_unwind(code, at):
    # Whether an earlier clause of the catch-all's try takes the forced unwind and rethrows it.
    while (clause := previous_clause(code, at)) is not None:
        at, text = clause
        if FORCED.match(text):
            return bool(RETHROW.search(text))
    return False


def in_noexcept_function(code, at):
    # Walks out through the blocks around position `at` to the first one that opens a function or
    # a lambda: whether it is declared noexcept, or is a destructor.
    depth = 0
    i = at
    while i > 0:
        i -= 1
        if code[i] == "}":
            depth += 1
        elif code[i] == "{":
            if depth:
                depth -= 1
                continue
            head = code[max(0, i - 300):i].rstrip()
            if LAMBDA.search(head):
                return bool(NOEXCEPT.search(head))
            if CONTROL.search(head) or not FUNCTION_HEAD.search(head):
                continue  # an if, a loop, a try or a class body: look further out
            return bool(NOEXCEPT.search(head) or DESTRUCTOR.search(head))
    return False


def findings(path):
    code = code_only(path.read_text(errors="replace"))
    for m in CATCH_ALL.finditer(code):
        if not passes_forced_unwind(code, m.start()) and not in_noexcept_function(code, m.start()):
            line = code.count("\n", 0, m.start()) + 1
            yield f"{path}:{line}: catch (...) without catch (abi::__forced_unwind&) {{ throw; }} before it"


if __name__ == "__main__":
    sys.exit(report(findings, sys.argv[1:]))

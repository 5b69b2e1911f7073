#!/usr/bin/env python3
"""scripts/check-static-init.py: fails when a function-local static's initialiser calls Python.

A C++ function-local static is built under a guard that other threads wait on. If its
initialiser calls into the interpreter, the call may release the interpreter lock (an import
reads files without it); another thread then takes the lock and waits on the guard while holding
it, and the first thread never gets the lock back. Objects looked up once belong in a
`py::Lazy` (core/py/lazy.hpp), whose slot the interpreter lock itself guards. `std::call_once`
has the same guard and is checked the same way.

Usage: check-static-init.py [PATH ...]   (default: the whole source tree)
Prints each finding as path:line and exits 1 when there is any.
"""
import pathlib
import re
import sys

from source_tree import ROOT, source_files

# A call into the C API: Py*/_Py* functions and function-like macros, such as
# PyImport_ImportModule( or Py_BuildValue(. PyDoc_STR only pastes a string.
C_API_CALL = re.compile(r"\b_?Py[A-Z_]\w*\s*\(")
PURE_C_API = {"PyDoc_STR", "Py_ARRAY_LENGTH"}
# A call into the binding layer (py::Ref::check(, py::new_enum_type(, py::str( ...), except the
# pieces that only build C++ data or are the safe form themselves.
PY_LAYER_CALL = re.compile(r"\bpy::((?:\w+::)*\w+)\s*[({]")
PURE_PY_LAYER = {"Signature", "Name", "kw", "positional_only", "FunctionDef", "MethodDef", "GetSetDef",
                 "ClassInfo", "EnumMember", "EnumOptions", "Lazy"}
STATIC_DECL = re.compile(r"\bstatic\b")
CALL_ONCE = re.compile(r"\bstd::call_once\s*\(")
SCOPE_HEAD = re.compile(r"\b(namespace|class|struct|union|enum)\b[^()]*$|\bextern\s*\"C\"\s*$")
BODY_HEAD = re.compile(r"(\)|\])\s*(const|noexcept|override|final|mutable|->[^;{}]*|\s)*$")
FUNCTION_DEF = re.compile(r"\b(\w+)\s*\([^;{}]*\)\s*(?:const\s*)?(?:noexcept\s*)?(?:->[^{;]*)?\{")


LITERAL = re.compile(r"""//[^\n]*|/\*.*?\*/|(?<![\w])R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*'""",
                     re.S)


def blank_comments_and_strings(text):
    """The text with comments, string and character literals blanked (offsets and lines kept)."""
    return LITERAL.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def statement_end(code, start):
    """Index just past the `;` that ends the statement starting at start (brackets balanced)."""
    depth = 0
    for i in range(start, len(code)):
        c = code[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth < 0:
                return i
        elif c == ";" and depth == 0:
            return i + 1
    return len(code)


def brace_spans(code):
    """Every brace pair as (open, close, is code): code is a function body, a block, a lambda or
    anything inside one; namespace, class and namespace-scope initialiser braces are not."""
    spans = []
    stack = []  # per open brace: (offset, is code)
    last_break = 0
    for m in re.finditer(r"[{};]", code):
        i, c = m.start(), m.group(0)
        if c == "{":
            head = code[last_break:i].strip()
            if SCOPE_HEAD.search(head) and not head.endswith(")"):
                stack.append((i, False))
            elif stack and stack[-1][1]:
                stack.append((i, True))
            else:  # a function or lambda body, else a brace initialiser
                stack.append((i, bool(BODY_HEAD.search(head))))
        elif c == "}" and stack:
            start, is_code = stack.pop()
            spans.append((start, i, is_code))
        last_break = i + 1
    return spans


def in_code(spans, offset):
    """Whether the innermost brace around offset is code."""
    around = [(start, is_code) for start, end, is_code in spans if start < offset < end]
    return bool(around) and max(around)[1]


def python_calls(text):
    """The names of the Python-touching calls in a piece of code."""
    found = [m.group(0).rstrip("( ") for m in C_API_CALL.finditer(text)
             if m.group(0).rstrip("( ") not in PURE_C_API]
    for m in PY_LAYER_CALL.finditer(text):
        if m.group(1).split("::")[0] not in PURE_PY_LAYER:
            found.append("py::" + m.group(1))
    return found


def local_python_functions(code, spans):
    """Functions defined in this file whose bodies call Python directly."""
    closing = {start: end for start, end, _ in spans}
    names = set()
    for m in FUNCTION_DEF.finditer(code):
        body = m.end() - 1
        if python_calls(code[body:closing.get(body, body)]):
            names.add(m.group(1))
    return names - {"if", "for", "while", "switch", "catch", "return"}


def findings_in(path, text):
    code = blank_comments_and_strings(text)
    spans = brace_spans(code)
    helpers = local_python_functions(code, spans)
    helper_call = None
    if helpers:
        helper_call = re.compile(r"(?<![\w.>:])(" + "|".join(map(re.escape, sorted(helpers))) + r")\s*\(")
    found = []
    for m in list(STATIC_DECL.finditer(code)) + list(CALL_ONCE.finditer(code)):
        if not in_code(spans, m.start()):
            continue
        statement = code[m.start():statement_end(code, m.end())]
        head = statement.split("(")[0].split("{")[0].split("=")[0]
        if m.group(0) == "static" and ("constinit" in head or "constexpr" in head):
            continue  # constant-initialised: no guard
        calls = python_calls(statement)
        if helper_call:
            calls += [c.group(1) + "(), which calls Python" for c in helper_call.finditer(statement)]
        if calls:
            line = code.count("\n", 0, m.start()) + 1
            what = "initialiser of a function-local static" if m.group(0) == "static" else "std::call_once"
            found.append(f"{path}:{line}: {what} calls {calls[0]}")
    return found


def main(argv):
    paths = [pathlib.Path(a) for a in argv] or [ROOT]
    found = []
    for f in source_files(paths):
        found += findings_in(f, f.read_text(encoding="utf-8", errors="replace"))
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} one-time initialiser(s) call Python under a C++ guard; use py::Lazy "
              "(core/py/lazy.hpp)", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""The READMEs' examples run as written: every ```python block of every README, each in a fresh
child process; and the docstrings' imports name modules that exist."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

import vorka

ROOT = pathlib.Path(__file__).resolve().parents[2]
COMPONENTS = ["api", "api/mcp", "api/a2a", "schema", "fetch", "pg", "mongo", "kv", "queue", "hive", "agent",
              "runtime", "array", "frame", "plot", "media", "media/pdf", "text", "qc", "cmd", "typer", "log",
              "tqdm", "util"]
# A block the test must not run says why on the line before it: <!-- readme-test: skip (reason) -->
SKIP = re.compile(r"<!--\s*readme-test:\s*skip\b(.*?)-->")


def readmes():
    skipped = {"build", "node_modules", "tests"}
    return sorted(p for p in ROOT.rglob("README.md")
                  if not any(part.startswith(".") or part.startswith("build") or part in skipped
                             for part in p.relative_to(ROOT).parts[:-1]))


def python_blocks(path):
    return python_blocks_of(path, path.read_text(encoding="utf-8"))


def python_blocks_of(path, text):
    """(line of the opening fence, source, skip reason or None) for each ```python block."""
    lines = text.splitlines()
    blocks, i = [], 0
    while i < len(lines):
        if lines[i].strip() == "```python":
            start = i + 1
            end = next((j for j in range(start, len(lines)) if lines[j].strip() == "```"), None)
            assert end is not None, f"{path.relative_to(ROOT)}:{start}: the block never closes"
            marker = SKIP.search(lines[i - 1]) if i else None
            skip = marker and (marker.group(1).strip().strip("()") or "skipped")
            blocks.append((start, "\n".join(lines[start:end]) + "\n", skip))
            i = end
        i += 1
    return blocks


BLOCKS = [pytest.param(path, line, source, skip, id=f"{path.relative_to(ROOT)}:{line}")
          for path in readmes() for line, source, skip in python_blocks(path)]


# The test services' default ports, as the READMEs write them, and the variables that move them
# (scripts/services.sh): an example runs against the ports this run's services listen on.
SERVICE_PORTS = [("VORKA_PG_PORT", "55432"), ("VORKA_REDIS_PORT", "56379"), ("VORKA_MONGO_PORT", "57017")]


def at_service_ports(source, environ=os.environ):
    for variable, default in SERVICE_PORTS:
        port = environ.get(variable, default)
        source = re.sub(rf"(?<=127\.0\.0\.1:){default}\b", port, source)
    return source


def run_block(source, cwd, timeout=90):
    # The child runs in a directory of its own (files an example writes land there), so the
    # build's directories go on its path as absolute paths.
    path = [str(pathlib.Path(vorka.__file__).resolve().parent)]
    path += [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    return subprocess.run([sys.executable, "-c", source], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)


def failure(path, line, out):
    """What a failed block's test says: the README line of the block's last frame in the
    traceback (the block's line 1 is the line after the fence), then the traceback."""
    where = f"{path.relative_to(ROOT)}:{line}"
    frames = re.findall(r'File "<string>", line (\d+)', out.stderr)
    at = f"{path.relative_to(ROOT)}:{line + int(frames[-1])}" if frames else where
    return f"{at}: the example of {where} failed (exit {out.returncode}):\n{out.stderr[-3000:]}"


@pytest.mark.parametrize("path, line, source, skip", BLOCKS)
def test_readme_example_runs(path, line, source, skip, tmp_path):
    if skip:
        pytest.skip(skip)
    where = f"{path.relative_to(ROOT)}:{line}"
    try:
        out = run_block(at_service_ports(source), tmp_path)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{where}: the example did not end within 90 s")
    if out.returncode != 0:
        pytest.fail(failure(path, line, out))


@pytest.mark.parametrize("component", COMPONENTS)
def test_component_readme_opens_with_example_and_says_what_is_not_done(component):
    text = (ROOT / component / "README.md").read_text(encoding="utf-8")
    first_heading = min((m.start() for m in re.finditer(r"^(## |\| )", text, re.M)), default=len(text))
    assert "```python" in text[:first_heading], f"{component}/README.md: no example before its first table or heading"
    assert re.search(r"^## Not done$", text, re.M), f"{component}/README.md: no 'Not done' heading"


def test_a_broken_example_fails_naming_its_readme_line(tmp_path):
    readme = ROOT / "build-readme-check" / "README.md"  # a name under ROOT, never collected
    text = "# x\n\n```python\nfrom vorka import api\n\nprint(api.nothing)\n```\n"
    [(line, source, skip)] = python_blocks_of(readme, text)
    out = run_block(source, tmp_path)
    assert (line, skip, out.returncode) == (3, None, 1)
    text = failure(readme, line, out)
    assert text.startswith("build-readme-check/README.md:6: the example of build-readme-check/README.md:3 failed")
    assert "AttributeError" in text
    marked = "<!-- readme-test: skip (needs a vendor key) -->\n```python\nimport nothing\n```\n"
    assert python_blocks_of(readme, marked) == [(2, "import nothing\n", "needs a vendor key")]


def test_examples_reach_the_services_on_the_ports_the_variables_give():
    source = 'init("postgresql://postgres@127.0.0.1:55432/p"); init("mongodb://127.0.0.1:57017/x")  # 127.0.0.1:554321\n'
    moved = {"VORKA_PG_PORT": "6000", "VORKA_MONGO_PORT": "6001"}
    assert at_service_ports(source, moved) == (
        'init("postgresql://postgres@127.0.0.1:6000/p"); init("mongodb://127.0.0.1:6001/x")  # 127.0.0.1:554321\n')
    assert at_service_ports(source, {}) == source


def docstrings():
    """(where, docstring) of the package's modules, their nested modules, classes and functions."""
    seen = set()

    def walk(where, obj):
        if id(obj) in seen:
            return
        seen.add(id(obj))
        if isinstance(getattr(obj, "__doc__", None), str):
            yield where, obj.__doc__
        if isinstance(obj, (type(vorka), type)):
            for name, value in vars(obj).items():
                if not name.startswith("__") and (callable(value) or isinstance(value, type(vorka))):
                    yield from walk(f"{where}.{name}", value)

    for name in vorka.__all__:
        yield from walk(name, getattr(vorka, name))


def test_docstring_imports_name_modules_that_exist():
    imports = re.compile(r"^\s*((?:from \S+ import [\w, ]+)|(?:import [\w.]+))\s*$", re.M)
    broken = []
    for where, doc in docstrings():
        for statement in imports.findall(doc):
            if "vorka" in statement or statement.split()[1].startswith("_"):
                try:
                    exec(statement, {})
                except ImportError as error:
                    broken.append(f"{where}: {statement}: {error}")
    assert broken == []

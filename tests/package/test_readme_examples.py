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
    """(line of the opening fence, source, skip reason or None) for each ```python block."""
    lines = path.read_text(encoding="utf-8").splitlines()
    blocks, i = [], 0
    while i < len(lines):
        if lines[i].strip() == "```python":
            start = i + 1
            end = next((j for j in range(start, len(lines)) if lines[j].strip() == "```"), None)
            assert end is not None, f"{path.relative_to(ROOT)}:{start}: the block never closes"
            skip = SKIP.search(lines[i - 1]) if i else None
            blocks.append((start, "\n".join(lines[start:end]) + "\n", skip and (skip.group(1).strip() or "skipped")))
            i = end
        i += 1
    return blocks


BLOCKS = [pytest.param(path, line, source, skip, id=f"{path.relative_to(ROOT)}:{line}")
          for path in readmes() for line, source, skip in python_blocks(path)]


def run_block(source, cwd, timeout=90):
    # The child runs in a directory of its own (files an example writes land there), so the
    # build's directories go on its path as absolute paths.
    path = [str(pathlib.Path(vorka.__file__).resolve().parent)]
    path += [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    return subprocess.run([sys.executable, "-c", source], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)


@pytest.mark.parametrize("path, line, source, skip", BLOCKS)
def test_readme_example_runs(path, line, source, skip, tmp_path):
    if skip:
        pytest.skip(skip)
    where = f"{path.relative_to(ROOT)}:{line}"
    try:
        out = run_block(source, tmp_path)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{where}: the example did not end within 90 s")
    assert out.returncode == 0, f"{where}: the example failed (exit {out.returncode}):\n{out.stderr[-3000:]}"


def test_a_broken_example_fails_naming_its_readme(tmp_path):
    readme = tmp_path / "README.md"
    readme.write_text("# x\n\n```python\nfrom vorka import api\nprint(api.no_such_thing)\n```\n")
    [(line, source, skip)] = python_blocks(readme)
    out = run_block(source, tmp_path)
    assert (line, skip, out.returncode) == (3, None, 1)
    assert "AttributeError" in out.stderr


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

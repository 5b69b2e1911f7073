"""scripts/source_tree.py: the C++ sources the tree's checks read (build folders and the venv left out)."""
import os
import pathlib

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCE_SUFFIXES = {".cpp", ".hpp", ".cc", ".h"}
SKIP_DIRS = {".venv", ".git", "node_modules"}  # and build*


def source_files(paths):
    for p in paths:
        if p.is_file():
            yield p
            continue
        for folder, dirs, files in os.walk(p):
            dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("build"))
            for name in sorted(files):
                if os.path.splitext(name)[1] in SOURCE_SUFFIXES:
                    yield pathlib.Path(folder, name)


def report(findings, argv):
    """A check's main: prints what findings(path) yields for each source file under the paths in
    argv (default: the whole tree); 1 when there is any finding, else 0."""
    paths = [pathlib.Path(a) for a in argv] or [ROOT]
    found = [line for f in source_files(paths) for line in findings(f)]
    for line in found:
        print(line)
    return 1 if found else 0

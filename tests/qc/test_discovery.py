"""File recognition, registries and the discovery walk over real trees."""
import fnmatch
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import pytest

from vorka import _farsk as f


def walk_expected(root, patterns=("test_*.py", "bench_*.py"), exclusions=("__pycache__", ".git"), max_depth=10):
    """What the walk must find: os.walk without links, pruned by name and depth, then the name rules."""
    out = []
    base_depth = root.rstrip("/").count("/")
    for dirpath, dirnames, filenames in os.walk(root, followlinks=False):
        depth = dirpath.rstrip("/").count("/") - base_depth
        dirnames[:] = [d for d in dirnames
                       if not any(x in d for x in exclusions) and not os.path.islink(os.path.join(dirpath, d))]
        names = filenames + [d for d in os.listdir(dirpath)
                             if os.path.islink(os.path.join(dirpath, d)) and os.path.isdir(os.path.join(dirpath, d))]
        if depth + 1 > max_depth:
            continue
        for name in names:
            if any(fnmatch.fnmatchcase(name, p) for p in patterns) and (
                    name.startswith(("test_", "bench_"))):
                out.append(os.path.join(dirpath, name))
    return sorted(out)


@pytest.fixture
def tree(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    files = [
        "tests/test_a.py", "tests/bench_b.py", "tests/conftest.py", "tests/unit/test_db.py",
        "tests/unit/deep/er/test_deep.py", "tests/.github/test_hidden.py", "tests/__pycache__/test_cached.py",
        "tests/test___pycache__.py", "tests/web/login.spec.ts", "tests/test_notes.txt", "other/test_out.py",
    ]
    for name in files:
        os.makedirs(os.path.dirname(name), exist_ok=True)
        open(name, "w").close()
    os.symlink("missing", "tests/test_dangling.py")
    os.symlink("../other", "tests/test_dirlink.py")
    os.symlink("../other", "tests/linked")
    os.mkfifo("tests/test_fifo.py")
    return tmp_path


def found(config):
    return sorted(x.path for x in f.discover_files(config))


@pytest.mark.parametrize("max_depth", [1, 2, 4, 10, 2**64 - 1])
def test_walk_matches_os_walk(tree, max_depth):
    assert found(f.DiscoveryConfig(max_depth=max_depth)) == walk_expected("tests/", max_depth=max_depth)


def test_walk_records(tree):
    got = {x.path: (x.module_name, x.file_type) for x in f.discover_files(f.DiscoveryConfig("tests", ["*.py", "*.ts"]))}
    assert got["tests/unit/deep/er/test_deep.py"] == ("unit.deep.er.test_deep", f.FileType.Test)
    assert got["tests/bench_b.py"] == ("bench_b", f.FileType.Benchmark)
    assert got["tests/web/login.spec.ts"] == ("web.login.spec", f.FileType.Test)
    assert got["tests/test_fifo.py"][1] == f.FileType.Test and "tests/test_dangling.py" in got
    assert got["tests/conftest.py"] == ("conftest", f.FileType.Test) and "tests/test___pycache__.py" in got
    assert not any(".github" in p or "linked/" in p for p in got)


@pytest.mark.parametrize("kwargs,expected", [
    ({"max_depth": 0}, []),
    ({"patterns": []}, []),
    ({"exclusions": [""]}, []),
    ({"root_path": "tests/test_a.py"}, [("tests/test_a.py", "")]),
    ({"root_path": "tests/__pycache__"}, []),
    # A root that is a link is followed (the links below it are not).
    ({"root_path": "tests/linked"}, [("tests/linked/test_out.py", "test_out")]),
    ({"root_path": "tests/unit", "patterns": ["test_*.py", "*.py"]},
     [("tests/unit/deep/er/test_deep.py", "deep.er.test_deep"), ("tests/unit/test_db.py", "test_db")]),
])
def test_walk_edges(tree, kwargs, expected):
    got = sorted((x.path, x.module_name) for x in f.discover_files(f.DiscoveryConfig(**kwargs)))
    assert got == expected


def test_missing_root(tree):
    with pytest.raises(RuntimeError) as info:
        f.discover_files(f.DiscoveryConfig("nope/"))
    assert info.value.args == ("Walk error: IO error for operation on nope/: No such file or directory (os error 2)",)


def test_hostile_names_and_long_paths(tmp_path):
    root = tmp_path / "t"
    (root / "sub").mkdir(parents=True)
    (root / os.fsdecode(b"test_\xff.py")).touch()
    deep = os.fsencode(root / "sub")
    fd = os.open(deep, os.O_RDONLY)
    try:
        for i in range(40):  # well past PATH_MAX in total
            name = ("d%02d" % i) + "x" * 200
            os.mkdir(name, dir_fd=fd)
            nfd = os.open(name, os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = nfd
        os.close(os.open("test_deep.py", os.O_CREAT | os.O_WRONLY, dir_fd=fd))
    finally:
        os.close(fd)
    # A name that is not UTF-8 cannot be given back as a path: the call says which and why.
    with pytest.raises(ValueError, match=r"^Invalid file name: .*/t/test_\ufffd\.py$"):
        f.discover_files(f.DiscoveryConfig(str(root), max_depth=100))
    os.unlink(os.fsencode(root) + b"/test_\xff.py")
    got = f.discover_files(f.DiscoveryConfig(str(root), max_depth=100))
    assert len(got) == 1 and got[0].module_name.startswith("sub.d00") and got[0].module_name.endswith(".test_deep")


def test_unreadable_directory_is_skipped():
    # pytest's own temporary directory is private to root: build a tree that uid 65534 reaches.
    tmp_path = pathlib.Path(tempfile.mkdtemp())
    root = tmp_path / "tree"
    (root / "closed").mkdir(parents=True)
    (root / "closed" / "test_hidden.py").touch()
    (root / "test_open.py").touch()
    os.chmod(root / "closed", 0o000)
    for p in (tmp_path, root):
        os.chmod(p, 0o755)
    script = f"""
import os, sys
from vorka import _farsk as f
if os.getuid() == 0:
    os.setgid(65534); os.setuid(65534)
print(sorted(x.path for x in f.discover_files(f.DiscoveryConfig({str(root)!r}))))
"""
    try:
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                             env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    finally:
        os.chmod(root / "closed", 0o755)
        shutil.rmtree(tmp_path)
    if out.returncode != 0 and "Operation not permitted" in out.stderr:
        pytest.skip("cannot drop privileges here")
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == repr([str(root / "test_open.py")])


@pytest.mark.parametrize("kwargs,exc", [
    ({"root_path": None}, TypeError), ({"root_path": b"x"}, TypeError), ({"patterns": "test_*.py"}, TypeError),
    ({"exclusions": ["a", 1]}, TypeError), ({"max_depth": -1}, OverflowError), ({"max_depth": 1.0}, TypeError),
])
def test_config_argument_errors(kwargs, exc):
    with pytest.raises(exc):
        f.DiscoveryConfig(**kwargs)


def test_config_defaults():
    c = f.DiscoveryConfig()
    assert (c.root_path, c.patterns, c.exclusions, c.max_depth) == ("tests/", ["test_*.py", "bench_*.py"],
                                                                    ["__pycache__", ".git"], 10)
    assert repr(c) == "DiscoveryConfig(root_path='tests/', patterns=[\"test_*.py\", \"bench_*.py\"], max_depth=10)"
    c.patterns.append("x")
    assert c.patterns == ["test_*.py", "bench_*.py"]
    assert repr(f.DiscoveryConfig(patterns=['a"\\\t'])).endswith('patterns=["a\\"\\\\\\t"], max_depth=10)')


def infos(tmp_path, names):
    root = tmp_path / "tests"
    for n in names:
        (root / n).parent.mkdir(parents=True, exist_ok=True)
        (root / n).touch()
    return sorted(f.discover_files(f.DiscoveryConfig(str(root), ["*"])), key=lambda x: x.path)


@pytest.mark.parametrize("pattern,kept", [
    ("*", ["bench_api.py", "test_api.py", "test_test.py"]),
    ("", []),
    ("test_*.py", ["test_api.py", "test_test.py"]),
    ("test_*_test.py", ["test_test.py"]),
    ("unit*", []),
    ("bench_api.py", ["bench_api.py"]),
])
def test_filter_by_pattern(tmp_path, pattern, kept):
    files = infos(tmp_path, ["unit/test_api.py", "bench_api.py", "test_test.py"])
    got = f.filter_files_by_pattern(files, pattern)
    assert sorted(os.path.basename(x.path) for x in got) == kept
    assert not any(x is y for x in got for y in files)
    reg = f.TestRegistry()
    breg = f.BenchmarkRegistry()
    for x in files:
        reg.register(x)
        breg.register(x)
    reg.filter_by_pattern(pattern)
    breg.filter_by_pattern(pattern)
    assert sorted(os.path.basename(x.path) for x in reg.get_all() + breg.get_all()) == kept


def test_registries(tmp_path):
    test, bench = [x for x in infos(tmp_path, ["test_a.py", "bench_b.py"]) if x][::-1]
    assert repr(f.TestRegistry()) == "TestRegistry(count=0)" and f.TestRegistry().count() == 0
    reg = f.TestRegistry()
    assert reg.register(bench) is None and reg.count() == 0
    reg.register(test)
    reg.register(test)
    all_ = reg.get_all()
    assert reg.count() == 2 and repr(reg) == "TestRegistry(count=2)"
    assert [x.path for x in all_] == [test.path] * 2 and all(x is not test for x in all_)
    assert reg.get_all()[0] is not all_[0]
    reg.clear()
    assert reg.count() == 0
    breg = f.BenchmarkRegistry()
    breg.register(test)
    breg.register(bench)
    assert [x.file_type for x in breg.get_all()] == [f.FileType.Benchmark]
    assert repr(bench).endswith("file_type=FileType.BENCHMARK)") and repr(test).endswith("file_type=FileType.TEST)")
    with pytest.raises(TypeError, match="argument 'file'"):
        reg.register("x")
    with pytest.raises(TypeError, match="argument 'pattern'"):
        reg.filter_by_pattern(1)
    for cls in (f.FileInfo, f.DiscoveryStats):
        with pytest.raises(TypeError):
            cls()
    assert f.filter_files_by_pattern([], "x") == []
    with pytest.raises(TypeError, match="argument 'files'"):
        f.filter_files_by_pattern("abc", "x")
    with pytest.raises(TypeError, match="argument 'files'"):
        f.filter_files_by_pattern([test, 1], "x")


@pytest.mark.parametrize("root,path,module,kind", [
    ("tests", "tests/unit/test_math.py", "unit.test_math", f.FileType.Test),
    ("tests/", "tests/test_a.b.py", "test_a.b", f.FileType.Test),
    ("tests", "tests/bench_sort.py", "bench_sort", f.FileType.Benchmark),
    ("tests", "tests/x/sort_bench.rs", "x.sort_bench", f.FileType.Benchmark),
    ("tests", "tests/api.spec.ts", "api.spec", f.FileType.Test),
    ("tests", "tests/test_", "test_", f.FileType.Test),
    ("tests", "tests/bench_api_test.rs", "bench_api_test", f.FileType.Test),
    ("./tests", "./tests/a/test_x.py", "a.test_x", f.FileType.Test),
])
def test_classification(tmp_path, monkeypatch, root, path, module, kind):
    monkeypatch.chdir(tmp_path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, "w").close()
    (got,) = [x for x in f.discover_files(f.DiscoveryConfig(root, ["*"])) if x.path.endswith(os.path.basename(path))]
    assert (got.module_name, got.file_type) == (module, kind)


@pytest.mark.parametrize("name, pattern", [
    ("TEST_a.py", "*"), ("conftest.py", "*.py"), ("a.py", "a.py"), ("test", "*"), ("math_test.py", "*_test.py"),
])
def test_a_file_the_pattern_matches_is_a_test_whatever_its_name(tmp_path, name, pattern):
    # The caller's pattern names its tests: a name the built-in rules do not know is no reason to
    # leave the file out.
    (tmp_path / name).touch()
    (got,) = f.discover_files(f.DiscoveryConfig(str(tmp_path), [pattern]))
    assert (got.path, got.module_name, got.file_type) == (str(tmp_path / name), name.split(".")[0], f.FileType.Test)


def test_wide_and_deep_tree_serial_and_read_ahead_agree(tmp_path):
    # More subdirectories than the read-ahead keeps open at once, at several levels.
    root = tmp_path / "wide"
    for i in range(300):
        d = root / f"d{i}" / "inner"
        d.mkdir(parents=True)
        (d / f"test_{i}.py").touch()
        (root / f"d{i}" / f"bench_{i}.py").touch()
    expected = walk_expected(str(root))
    assert found(f.DiscoveryConfig(str(root))) == expected and len(expected) == 600
    script = f"""
import os
os.sched_setaffinity(0, {{min(os.sched_getaffinity(0))}})
from vorka import _farsk as f
print(sorted(x.path for x in f.discover_files(f.DiscoveryConfig({str(root)!r}))) == {expected!r})
"""
    # A bound for a hang only: a sanitizer build beside a busy machine took past a minute.
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.stdout.strip() == "True", out.stderr

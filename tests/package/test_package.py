"""Importing vorka: submodules, aliases, sys.modules, standalone modules."""
import subprocess
import sys
import textwrap

import pytest

import vorka

SUBMODULES = [
    "_zardin", "_qem", "_fetch", "_farsk", "_lumbra", "_tqdm", "_hive", "_log", "_typer", "_agent",
    "_array", "_frame", "_sci", "_learn", "_plot", "_media", "_text", "_crypto", "_cmd", "_util",
    "_pg", "_schema", "_runtime", "_api",
]
ALIASES = {
    "http": "_fetch", "log": "_log", "api": "_api", "mosku": "_pg", "agent": "_agent",
    "crypto": "_crypto", "runtime": "_runtime", "schema": "_schema", "zardin": "_zardin", "lumbra": "_lumbra",
}
STANDALONE = ["_agent", "_fetch", "_hive", "_qem", "_log", "_zardin", "_farsk", "_lumbra", "_garlo", "_tqdm", "_typer"]


def classes(module):
    return {k: v for k, v in vars(module).items() if isinstance(v, type)}


class TestPackage:
    def test_all_in_order_and_empty_doc(self):
        assert vorka.__all__ == SUBMODULES + list(ALIASES)
        assert vorka.__doc__ == ""

    def test_holds_only_modules(self):
        extra = set(vars(vorka)) - set(vorka.__all__) - {"__name__", "__doc__", "__package__", "__loader__",
                                                          "__spec__", "__file__", "__all__"}
        assert extra == set()

    @pytest.mark.parametrize("name", SUBMODULES)
    def test_submodule_registered_under_dotted_name(self, name):
        module = getattr(vorka, name)
        assert sys.modules["vorka." + name] is module
        assert module.__name__ == name

    @pytest.mark.parametrize("alias, target", ALIASES.items())
    def test_alias_is_a_separate_unregistered_module_sharing_classes(self, alias, target):
        module = getattr(vorka, alias)
        assert module is not getattr(vorka, target)
        assert module.__name__ == alias
        assert "vorka." + alias not in sys.modules
        original = getattr(vorka, target)
        for name, cls in classes(module).items():
            assert getattr(original, name) is cls

    @pytest.mark.parametrize("name", ["_sci", "_learn", "_crypto", "crypto"])
    def test_empty_modules(self, name):
        module = getattr(vorka, name)
        assert not hasattr(module, "__all__")
        assert module.__doc__ is None

    def test_import_submodule_by_dotted_name(self):
        import vorka._runtime as runtime

        assert runtime is vorka._runtime


class TestStandaloneModules:
    @pytest.mark.parametrize("name", STANDALONE)
    def test_importable_by_bare_name(self, name):
        module = __import__(name)
        assert module.__name__ == name
        twin = getattr(vorka, "_runtime" if name == "_garlo" else name)
        for cls_name, cls in classes(module).items():
            assert getattr(twin, cls_name) is cls  # one library, one type object per class

    def test_standalone_module_is_cached(self):
        import importlib

        first = importlib.import_module("_hive")
        del sys.modules["_hive"]
        assert importlib.import_module("_hive") is first


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)


class TestEntry:
    def test_second_entry_returns_the_cached_module(self):
        out = run_python(
            """
            import sys, importlib
            import vorka
            first, runtime = vorka, vorka._runtime
            for key in [k for k in sys.modules if k == "vorka" or k.startswith("vorka.")]:
                del sys.modules[key]
            import vorka
            assert vorka is first and vorka._runtime is runtime
            assert "vorka._runtime" not in sys.modules  # nothing ran again
            print("ok")
            """
        )
        assert out.stdout.strip() == "ok", out.stderr

    def test_sub_interpreter_is_refused(self):
        out = run_python(
            """
            import vorka
            import _xxsubinterpreters as interpreters
            interp = interpreters.create(isolated=False)
            try:
                interpreters.run_string(interp, "import vorka")
            except Exception as e:
                print(type(e).__name__, e)
            """
        )
        assert "ImportError" in out.stdout and "sub-interpreters" in out.stdout, out.stdout + out.stderr

    def test_import_leaves_no_driver_segment_and_prints_nothing(self):
        # The MongoDB driver initialises itself when it loads; its per-process shared-memory
        # counters stay off (a stale segment of a reused pid made it print a warning).
        out = run_python(
            """
            import os
            open(f"/dev/shm/mongoc-{os.getpid()}", "w").close()  # as a crashed process of this pid left it
            try:
                import vorka
                print(os.path.getsize(f"/dev/shm/mongoc-{os.getpid()}"))
            finally:
                os.unlink(f"/dev/shm/mongoc-{os.getpid()}")
            """
        )
        assert (out.stdout, out.stderr) == ("0\n", "")

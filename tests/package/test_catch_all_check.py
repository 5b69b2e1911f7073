"""scripts/check-catch-all.py: every catch-all lets the interpreter's forced unwind pass."""
import pytest

SCRIPT = "check-catch-all.py"


def test_source_tree_is_clean(run_check):
    out = run_check(SCRIPT)
    assert (out.returncode, out.stdout) == (0, ""), out.stdout


@pytest.mark.parametrize("source, line", [
    ("void f() {\n  try {\n    g();\n  } catch (...) {\n    h();\n  }\n}\n", 4),
    ("void f() {\n  try { g(); } catch (const std::exception&) { h(); } catch (...) {}\n}\n", 2),
    ("void f() {\n  try {\n    g();\n  } catch (abi::__forced_unwind&) {\n    h();\n  } catch (...) {\n  }\n}\n", 6),
    ("void f() {\n  try {\n    try { g(); } catch (abi::__forced_unwind&) { throw; }\n  } catch (...) {\n  }\n}\n", 4),
    ("void f() noexcept {\n  post([] {\n    try { g(); } catch (...) {}\n  });\n}\n", 3),
], ids=["alone", "after another clause", "forced unwind kept", "forced unwind of an inner try",
        "in a lambda of a noexcept function"])
def test_a_catch_all_that_takes_the_unwind_is_found(run_check, tmp_path, source, line):
    (tmp_path / "x.cpp").write_text(source)
    out = run_check(SCRIPT, tmp_path)
    assert out.returncode == 1
    assert out.stdout == (f"{tmp_path / 'x.cpp'}:{line}: catch (...) without "
                          "catch (abi::__forced_unwind&) { throw; } before it\n")


@pytest.mark.parametrize("source", [
    "void f() {\n  try {\n    g();\n  } catch (abi::__forced_unwind&) {\n    throw;\n  } catch (...) {\n  }\n}\n",
    "void f() {\n  try { g(); } catch (abi::__forced_unwind&) { n--; throw; } catch (const E& e) { if (e.x) { h(); } } catch (...) {}\n}\n",
    "// catch (...) in a comment\nconst char* s = \"catch (...)\";\nconst char* r = R\"x(\ncatch (...)\n)x\";\n",
    "void f() noexcept {\n  for (int i = 0; i < 2; ++i) {\n    try { g(); } catch (...) {}\n  }\n}\n",
    "struct S {\n  ~S() {\n    try { g(); } catch (...) {}\n  }\n};\n",
], ids=["rethrown", "after other clauses", "in comments and strings", "in a noexcept function", "in a destructor"])
def test_clean_files_pass(run_check, tmp_path, source):
    (tmp_path / "x.hpp").write_text(source)
    assert run_check(SCRIPT, tmp_path).returncode == 0

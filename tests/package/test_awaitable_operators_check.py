"""scripts/check-awaitable-operators.py: no Asio awaitable operator or parallel group in the tree."""
import pytest

SCRIPT = "check-awaitable-operators.py"


def test_source_tree_is_clean(run_check):
    out = run_check(SCRIPT)
    assert (out.returncode, out.stdout) == (0, ""), out.stdout


@pytest.mark.parametrize("source, line", [
    ("#include <vector>\nusing namespace asio::experimental::awaitable_operators;\n", 2),
    ("#include <boost/asio/experimental/awaitable_operators.hpp>\n", 1),
    ("void f() {\n  co_await asio::experimental::make_parallel_group(a, b).async_wait(w, t);\n}\n", 2),
], ids=["operators", "their header", "parallel group"])
def test_a_group_is_found(run_check, tmp_path, source, line):
    (tmp_path / "x.cpp").write_text(source)
    out = run_check(SCRIPT, tmp_path)
    assert out.returncode == 1
    assert out.stdout == (f"{tmp_path / 'x.cpp'}:{line}: an Asio operator group: race a time limit with "
                          "core/deadline.hpp's within()\n")


@pytest.mark.parametrize("source", [
    '#include "core/deadline.hpp"\nauto r = co_await within(work(), limit);\n',
    "// make_parallel_group only in a comment\nint f();\n",
])
def test_clean_files_pass(run_check, tmp_path, source):
    (tmp_path / "x.hpp").write_text(source)
    assert run_check(SCRIPT, tmp_path).returncode == 0

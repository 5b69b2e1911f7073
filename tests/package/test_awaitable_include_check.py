"""scripts/check-awaitable-include.py: every user of Asio's coroutines sees core/awaitable.hpp."""
import pytest

SCRIPT = "check-awaitable-include.py"


def test_source_tree_is_clean(run_check):
    out = run_check(SCRIPT)
    assert (out.returncode, out.stdout) == (0, ""), out.stdout


@pytest.mark.parametrize("source, line", [
    ("#include <boost/asio/use_awaitable.hpp>\nvoid f() {\n  co_await t.async_wait(asio::use_awaitable);\n}\n", 1),
    ("#include <vector>\nasio::awaitable<void> f();\n", 2),
    ("// co_spawn below\nvoid f() { asio::co_spawn(ctx, g(), asio::detached); }\n", 2),
    ("using namespace asio::experimental::awaitable_operators;\n", 1),
], ids=["token", "awaitable type", "co_spawn after a comment", "operators"])
def test_a_use_without_the_header_is_found(run_check, tmp_path, source, line):
    (tmp_path / "x.cpp").write_text(source)
    out = run_check(SCRIPT, tmp_path)
    assert out.returncode == 1
    assert out.stdout == f"{tmp_path / 'x.cpp'}:{line}: uses Asio's coroutines without #include \"core/awaitable.hpp\"\n"


@pytest.mark.parametrize("source", [
    '#include "core/awaitable.hpp"\nasio::awaitable<void> f();\n',
    "// asio::awaitable<void> only in a comment\nint f();\n",
])
def test_clean_files_pass(run_check, tmp_path, source):
    (tmp_path / "x.hpp").write_text(source)
    assert run_check(SCRIPT, tmp_path).returncode == 0

# tests/api/conftest.py: the _api module and the test-only module over the native cores.
import pathlib
import sys

import pytest

import vorka

# Beside the build tree the package was imported from (build/ or build-asan/).
TEST_MODULES = pathlib.Path(vorka.__file__).resolve().parents[1] / "tests-python"
if TEST_MODULES.is_dir() and str(TEST_MODULES) not in sys.path:
    sys.path.insert(0, str(TEST_MODULES))


@pytest.fixture(scope="session")
def api():
    return vorka._api


@pytest.fixture(scope="session")
def t():
    return pytest.importorskip("_vorka_api_test", reason="the test-only module is built with VORKA_BUILD_TESTS=ON")


# tests/array/conftest.py: the _array module as the tests see it; helpers in array_support.
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))  # array_support, for the tests

from vorka import _array  # noqa: E402


@pytest.fixture
def A():
    return _array

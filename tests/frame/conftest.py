# tests/frame/conftest.py: the _frame module as the tests see it; columnar_cases for the tests.
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))  # columnar_cases, for the tests

from vorka import _frame


@pytest.fixture
def F():
    return _frame

# tests/frame/conftest.py: the _frame module as the tests see it.
import pytest

from vorka import _frame


@pytest.fixture
def F():
    return _frame

# tests/schema/conftest.py: the _schema module and a helper that returns a validation's message.
import pytest

import vorka


@pytest.fixture(scope="session")
def schema():
    return vorka._schema


@pytest.fixture(scope="session")
def failure(schema):
    """failure(value, desc) -> the ValidationError text, or None when the value conforms."""

    def run(value, desc):
        try:
            schema.validate(value, desc)
        except schema.ValidationError as e:
            return str(e)
        return None

    return run

# tests/conftest.py: shared fixtures.
import os

import pytest

# Ports of the services scripts/services.sh starts on 127.0.0.1: the same
# variables and defaults as that script.


@pytest.fixture(scope="session")
def pg_port() -> int:
    return int(os.environ.get("VORKA_PG_PORT", "55432"))


@pytest.fixture(scope="session")
def pg_password() -> str:
    return os.environ.get("VORKA_PG_PASSWORD", "vorka-test")


@pytest.fixture(scope="session")
def redis_port() -> int:
    return int(os.environ.get("VORKA_REDIS_PORT", "56379"))


@pytest.fixture(scope="session")
def mongo_port() -> int:
    return int(os.environ.get("VORKA_MONGO_PORT", "57017"))

# tests/mongo/conftest.py: the fake wire server, a database per test on the running server, and
# an empty client slot around every test.
import os
import pathlib
import sys
import time
import uuid

import pymongo
import pytest

from vorka import _zardin as zardin  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))  # fake_server, for the tests

from fake_server import FakeMongo  # noqa: E402
from zardin_support import run  # noqa: E402

# Naive dates and datetimes are read in local time: pin the zone (one test changes it in a
# subprocess of its own).
os.environ["TZ"] = "UTC"
time.tzset()


@pytest.fixture(autouse=True)
def empty_slot():
    zardin.reset()
    yield
    zardin.reset()


@pytest.fixture
def fake():
    server = FakeMongo()
    yield server
    server.stop()


@pytest.fixture
def connected_fake(fake):
    run(lambda: zardin.init(fake.url))
    return fake


@pytest.fixture
def db_name(mongo_port):
    name = "vorka_" + uuid.uuid4().hex[:12]
    yield name
    client = pymongo.MongoClient(f"mongodb://127.0.0.1:{mongo_port}", serverSelectionTimeoutMS=5000)
    client.drop_database(name)
    client.close()


@pytest.fixture
def oracle(mongo_port, db_name):
    """pymongo on the same database: seeds what vorka reads and reads what vorka writes."""
    client = pymongo.MongoClient(f"mongodb://127.0.0.1:{mongo_port}", serverSelectionTimeoutMS=5000)
    yield client[db_name]
    client.close()


@pytest.fixture
def connected(mongo_port, db_name):
    run(lambda: zardin.init(f"mongodb://127.0.0.1:{mongo_port}/{db_name}"))
    return db_name

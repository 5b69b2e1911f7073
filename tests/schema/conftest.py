# tests/schema/conftest.py: the _schema module as the tests see it, with every JSON Schema and
# Protobuf text checked by real peers, and a helper that returns a validation's message.
#
# Each text that to_json_schema returns must parse as strict JSON and pass the Draft 2020-12
# meta-schema check of jsonschema; each text that to_protobuf returns must compile with protoc.
# A test that fixes a text a peer refuses says so with peer_refuses("jsonschema" or "protoc",
# reason); its refused texts are then accepted, and at least one must be refused, so the mark
# cannot outlive the reason for it.
import functools
import json
import pathlib
import subprocess
import sys
import tempfile

import jsonschema
import pytest

import vorka

CHECKERS = ("jsonschema", "protoc")

# The texts carry no syntax or import lines: a file that holds one supplies them.
WELL_KNOWN_IMPORTS = {"google.protobuf.Any": "any", "google.protobuf.NullValue": "struct"}


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "peer_refuses(checker, reason): the test fixes a text that the checker refuses"
    )


def json_schema_problem(text):
    """Why jsonschema refuses text, or None."""

    def no_constant(name):
        raise ValueError(f"{name} is not JSON")

    # The meta-schema check takes several Python frames per nesting level; the deepest texts
    # the tests write (a few hundred levels) would pass Python's default limit.
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, 20_000))
    try:
        parsed = json.loads(text, parse_constant=no_constant)
        jsonschema.Draft202012Validator.check_schema(parsed)
    except (ValueError, jsonschema.SchemaError) as e:
        return str(e)
    finally:
        sys.setrecursionlimit(limit)
    return None


def protobuf_problem(text):
    """Why protoc refuses text as the body of a proto3 file, or None."""
    imports = "".join(
        f'import "google/protobuf/{name}.proto";\n' for token, name in WELL_KNOWN_IMPORTS.items() if token in text
    )
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp, "check.proto")
        path.write_text(f'syntax = "proto3";\n{imports}{text}\n', encoding="utf-8")
        run = subprocess.run(
            ["protoc", f"--proto_path={tmp}", "--descriptor_set_out=/dev/null", path.name],
            cwd=tmp,
            capture_output=True,
            text=True,
            timeout=60,
        )
    return None if run.returncode == 0 else run.stderr.strip()


class CheckedSchema:
    """vorka._schema, whose schema texts pass through the peer checks."""

    def __init__(self, module, refused):
        self._module = module
        self._refused = refused  # checkers this test is marked as refused by
        self.refusals = {checker: 0 for checker in CHECKERS}
        self.to_json_schema = self._checked(module.to_json_schema, "jsonschema", json_schema_problem)
        self.to_protobuf = self._checked(module.to_protobuf, "protoc", protobuf_problem)

    def __getattr__(self, name):
        return getattr(self._module, name)

    def _checked(self, fn, checker, problem_of):
        @functools.wraps(fn)
        def call(*args, **kwargs):
            text = fn(*args, **kwargs)
            problem = problem_of(text)
            if problem is not None:
                self.refusals[checker] += 1
                if checker not in self._refused:
                    pytest.fail(f"{checker} refuses the text {text!r}:\n{problem}")
            return text

        return call


@pytest.fixture
def schema(request):
    refused = {mark.args[0] for mark in request.node.iter_markers("peer_refuses")}
    assert refused <= set(CHECKERS), refused
    checked = CheckedSchema(vorka._schema, refused)
    yield checked
    for checker in sorted(refused):
        assert checked.refusals[checker], f"marked as refused by {checker}, but {checker} accepted every text"


@pytest.fixture
def failure(schema):
    """failure(value, desc) -> the ValidationError text, or None when the value conforms."""

    def run(value, desc):
        try:
            schema.validate(value, desc)
        except schema.ValidationError as e:
            return str(e)
        return None

    return run

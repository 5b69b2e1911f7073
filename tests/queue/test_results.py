"""AsyncResult and GroupResult: the classes, and the Python values of records and results."""
import inspect

import pytest

import _vorka_queue_test as native

ID = "67e55044-10b1-426f-9247-bb680e5fe0c8"


def record(extra=""):
    return '{"task_id":"%s","state":"SUCCESS"%s,"retries":7}' % (ID, extra)


class TestClasses:
    @pytest.mark.parametrize("cls", ["AsyncResult", "GroupResult"])
    def test_no_constructor(self, lumbra, cls):
        for args in ((), (ID,), ([ID],)):
            with pytest.raises(TypeError, match=f"^No constructor defined for {cls}$"):
                getattr(lumbra, cls)(*args)

    def test_members(self, lumbra):
        r = lumbra.AsyncResult
        assert r.__doc__.splitlines()[0] == "Handle to track async task execution"
        assert r.task_id.__doc__.splitlines()[0] == "Get task ID as string"
        for name, params, doc in [
            ("ready", "(self, /)", "Check if task is complete"),
            ("get", "(self, /, timeout=None)", "Get result (waits for completion)"),
            ("state", "(self, /)", "Get current state without waiting"),
            ("info", "(self, /)", "Get full result object (includes state, result, error, timestamps)"),
        ]:
            assert str(inspect.signature(getattr(r, name))) == params
            assert getattr(r, name).__doc__.splitlines()[0] == doc
        g = lumbra.GroupResult
        assert g.__doc__.splitlines()[0] == "Result handle for a Group workflow"
        assert g.task_ids.__doc__.splitlines()[0] == "Get list of task IDs"
        assert str(inspect.signature(g.get)) == "(self, /, timeout=None)"
        assert g.get.__doc__.splitlines()[0] == "Get results for all tasks (waits for all to complete)"


class TestResultValues:
    @pytest.mark.parametrize("text, value", [
        ('{"b":1,"a":[true,null,2.5]}', {"b": 1, "a": [True, None, 2.5]}),
        ("18446744073709551615", 2**64 - 1),
        ("-1", -1),
        ("-9223372036854775808", -2**63),
        ("1e2", 100.0),
        ('"\\u00e9\\ud83d\\ude00"', "\u00e9\U0001F600"),
        ("false", False),
        ("{}", {}),
        ("null", None),
    ])
    def test_conversion(self, text, value):
        got = native.record_result(record(',"result":' + text))
        assert got == value and type(got) is type(value)

    def test_member_order_is_kept(self):
        got = native.record_result(record(',"result":{"z":1,"a":2,"m":{"y":1,"b":2}}'))
        assert list(got) == ["z", "a", "m"] and list(got["m"]) == ["y", "b"]

    def test_info_dict(self):
        info = native.record_info(
            '{"task_id":"%s","state":"FAILURE","result":[1],"error":"e","traceback":"tb","runtime_ms":5,'
            '"started_at":"2025-03-02T13:00:00+01:00","completed_at":"2025-03-02T12:00:00.000001Z",'
            '"retries":4294967295,"worker_id":"w"}' % ID)
        assert list(info) == ["state", "result", "error", "started_at", "completed_at", "retries", "worker_id"]
        assert info == {"state": "FAILURE", "result": [1], "error": "e", "started_at": "2025-03-02T12:00:00+00:00",
                        "completed_at": "2025-03-02T12:00:00.000001+00:00", "retries": 4294967295, "worker_id": "w"}

    def test_info_dict_of_a_minimal_record(self):
        assert native.record_info(record()) == {"state": "SUCCESS", "result": None, "error": None, "started_at": None,
                                                "completed_at": None, "retries": 7, "worker_id": None}

    @pytest.mark.parametrize("text, kept", [
        ("0000-01-01T00:00:00+01:00", None),
        ("9999-12-31T23:59:59-01:00", None),
        ("0000-01-01T01:00:00+01:00", "0000-01-01T00:00:00+00:00"),
        ("9999-12-31T22:59:59.5-01:00", "9999-12-31T23:59:59.500+00:00"),
    ])
    def test_offset_keeps_the_instant_within_four_digit_years(self, text, kept):
        given = record(',"started_at":"%s"' % text)
        if kept is None:
            with pytest.raises(ValueError, match=r"^input is out of range at line 1 column \d+$"):
                native.record_info(given)
        else:
            assert native.record_info(given)["started_at"] == kept

    def test_reader_errors_are_value_errors(self):
        with pytest.raises(ValueError, match="^missing field `task_id` at line 1 column 2$"):
            native.record_info("{}")

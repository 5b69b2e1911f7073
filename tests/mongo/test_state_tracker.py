# tests/mongo/test_state_tracker.py: StateTracker: first originals, top-level names, value
# equality, rebuilding and restoring, and refused arguments leaving the tracker alone.
import collections
import inspect

import pytest
from bson import ObjectId

from vorka import _zardin as zardin

T = zardin.StateTracker


class BadStr:
    def __str__(self):
        raise RuntimeError("no text")


def tracker(**originals):
    t = T()
    for k, v in originals.items():
        t.track_change(k, v)
    return t


class TestTracking:
    def test_first_original_stays(self):
        t = tracker(a=1)
        t.track_change("a", 2)
        assert (t.get_original("a"), t.change_count(), t.is_modified()) == (1, 1, True)

    def test_dotted_names_track_the_top_level(self):
        t = T()
        t.track_change(field="address.city", original_value="x")
        assert t.has_changed("address") and t.has_changed("address.zip")
        assert t.changed_field_names() == ["address"]
        assert (t.get_original("address"), t.get_original("address.city")) == ("x", None)

    def test_names_sorted_by_code_point_and_repr(self):
        t = tracker(a=1, B=2, é=3)
        assert t.changed_field_names() == ["B", "a", "é"]
        assert repr(T()) == "StateTracker(modified=false, change_count=0, fields=[])"
        assert repr(tracker(name=1, age=2)) == 'StateTracker(modified=true, change_count=2, fields=["age", "name"])'
        assert repr(tracker(**{'q"\\\t\x01\x85': 1})) == \
            'StateTracker(modified=true, change_count=1, fields=["q\\"\\\\\\t\\u{1}\\u{85}"])'

    def test_values_come_back_converted(self):
        oid = ObjectId()
        t = tracker(a=(1, 2), b=oid, c=None)
        assert (t.get_original("a"), t.get_original("b")) == ([1, 2], str(oid))
        assert t.get_original("c") is None and t.has_changed("c")

    @pytest.mark.parametrize(
        "call, error, message",
        [
            (lambda t: t.track_change("a", BadStr()), TypeError, "Cannot convert Python type to BSON: BadStr (field 'a')"),
            (lambda t: t.track_change("z", BadStr()), TypeError, "Cannot convert Python type to BSON: BadStr (field 'z')"),
            (lambda t: t.track_change(1, 2), TypeError, "argument 'field'"),
            (lambda t: t.rollback([1]), TypeError, "argument 'document': 'list' object cannot be converted to 'PyDict'"),
            (lambda t: t.rollback({"x": BadStr()}), TypeError, "Cannot convert Python type to BSON: BadStr (field 'x')"),
            (lambda t: t.compare_field("a", None), TypeError, "argument 'current_data'"),
            (lambda t: t.has_changed(None), TypeError, "argument 'field'"),
            (lambda t: T(1), TypeError, None),
        ],
    )
    def test_refused_calls_change_nothing(self, call, error, message):
        t = tracker(a=1)
        with pytest.raises(error) as info:
            call(t)
        if message:
            assert str(info.value).startswith(message)
        assert (t.changed_field_names(), t.get_original("a")) == (["a"], 1)

    def test_reentrant_access(self):
        t = T()
        seen = []

        class Peek:
            def __index__(self):
                for call in (t.is_modified, t.reset):
                    try:
                        call()
                    except RuntimeError as e:
                        seen.append(str(e))
                return 1

        t.track_change("a", Peek())
        assert seen == ["Already mutably borrowed", "Already borrowed"]


class TestComparing:
    @pytest.mark.parametrize(
        "original, current, changed",
        [
            (1, {"a": 1}, False),
            (1, {"a": 1.0}, True),
            (1, {}, True),
            ({"x": 1, "y": 2}, {"a": {"y": 2, "x": 1}}, False),
            (float("nan"), {"a": float("nan")}, True),
            ([1, 2], {"a": [2, 1]}, True),
            ("s", {"a": "s"}, False),
        ],
    )
    def test_compare_field(self, original, current, changed):
        assert tracker(a=original).compare_field("a.sub", current) is changed

    def test_untracked_field_is_unchanged(self):
        assert tracker(a=1).compare_field("b", {"b": 5}) is False


class TestRebuilding:
    def test_changes_originals_and_rollback(self):
        t = tracker(a=1, c=3)
        current = collections.OrderedDict([("b", 2), ("a", 5)])
        assert t.get_changes(current) == {"a": 5}
        assert list(t.get_all_original_data(current).items()) == [("b", 2), ("a", 1), ("c", 3)]
        assert t.is_modified()
        assert list(t.rollback(document=current).items()) == [("b", 2), ("a", 1), ("c", 3)]
        assert (t.is_modified(), t.change_count()) == (False, 0)
        assert current == {"b": 2, "a": 5}

    def test_empty_tracker(self):
        oid = ObjectId()
        t = T()
        assert t.reset() is None
        assert t.rollback({"_id": oid}) == {"_id": str(oid)}


def test_docstrings():
    assert T.__doc__.endswith("Tracks changes to document fields using Copy-On-Write semantics.")
    assert str(inspect.signature(T)) == "()"
    assert T.track_change.__doc__.splitlines()[0] == "Track a field change by storing the original value (COW)."
    assert str(inspect.signature(T.compare_field)) == "(self, /, field, current_data)"
    assert T() != T()

# tests/mongo/test_state_tracker.py: StateTracker: first originals, full dotted paths, value
# equality, rebuilding and restoring, and refused arguments leaving the tracker alone.
import collections
import copy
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

    def test_dotted_names_are_kept_whole(self):
        t = T()
        t.track_change(field="address.city", original_value="x")
        assert t.has_changed("address") and t.has_changed("address.city") and t.has_changed("address.city.x")
        assert not t.has_changed("address.zip") and not t.has_changed("addr") and not t.has_changed("address.cit")
        assert t.changed_field_names() == ["address.city"]
        assert (t.get_original("address"), t.get_original("address.city"), t.change_count()) == (None, "x", 1)

    def test_a_path_inside_a_tracked_one_is_covered_by_it(self):
        t = tracker(address={"city": "Paris", "zip": "N1"})
        t.track_change("address.city", "Lyon")  # later than the address's original: ignored
        assert t.changed_field_names() == ["address"]
        assert (t.get_original("address.city"), t.get_original("address.zip"), t.get_original("address.x")) == (
            "Paris", "N1", None)

    def test_a_path_around_tracked_ones_takes_their_originals(self):
        t = T()
        t.track_change("n", 0)
        t.track_change("address.city", "Paris")
        t.track_change("address.geo.lat", 1.5)
        # The address as it was when this was recorded: the city and the latitude had changed.
        t.track_change("address", {"city": "Lyon", "zip": "N1", "geo": {"lat": 9.0, "lon": 2.0}})
        assert t.changed_field_names() == ["address", "n"]
        assert t.get_original("address") == {"city": "Paris", "zip": "N1", "geo": {"lat": 1.5, "lon": 2.0}}
        assert repr(t) == 'StateTracker(modified=true, change_count=2, fields=["address", "n"])'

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
        assert tracker(a=original).compare_field("a", current) is changed

    # Each nested original is compared with the value at its own path: its neighbours are not
    # part of it. (tracked paths and originals, the field compared, current data, changed)
    @pytest.mark.parametrize(
        "tracked, field, current, changed",
        [
            ({"address.city": "Paris"}, "address.city", {"address": {"city": "Paris", "zip": "N2"}}, False),
            ({"address.city": "Paris"}, "address", {"address": {"city": "Paris", "zip": "N2"}}, False),
            ({"address.city": "Paris"}, "address.city", {"address": {"city": "London"}}, True),
            ({"address.city": "Paris"}, "address", {"address": {"city": "London"}}, True),
            ({"address.city": "Paris"}, "address.city", {"address": {}}, True),
            ({"address.city": "Paris"}, "address.city", {}, True),
            ({"address.city": "Paris"}, "address.zip", {"address": {"city": "London"}}, False),
            ({"address": {"city": "Paris", "zip": "N1"}}, "address.city", {"address": {"city": "Paris", "zip": "X"}},
             False),
            ({"address": {"city": "Paris", "zip": "N1"}}, "address.zip", {"address": {"city": "Paris", "zip": "X"}},
             True),
            ({"address": {"city": "Paris"}}, "address.zip", {"address": {"city": "Paris"}}, False),
            ({"address": {"city": "Paris"}}, "address.zip", {"address": {"city": "Paris", "zip": None}}, True),
            ({"items.1.n": 2}, "items.1.n", {"items": [{"n": 5}, {"n": 2}]}, False),
            ({"items.1.n": 2}, "items", {"items": [{"n": 5}, {"n": 3}]}, True),
            ({"items.1.n": 2}, "items.0", {"items": [{"n": 5}, {"n": 3}]}, False),
            ({"a.b": 1, "a.c": 2}, "a", {"a": {"b": 1, "c": 2, "d": 3}}, False),
            ({"a.b": 1, "a.c": 2}, "a", {"a": {"b": 1, "c": 20}}, True),
        ],
    )
    def test_nested_values_are_compared_alone(self, tracked, field, current, changed):
        t = T()
        for path, original in tracked.items():
            t.track_change(path, original)
        assert t.compare_field(field, current) is changed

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

    def test_nested_changes_as_set_takes_them(self):
        t = tracker(**{"address.city": "Paris", "n": 1, "items.1": "b"})
        current = {"n": 2, "address": {"city": "London", "zip": "N1"}, "items": ["a"]}
        assert t.get_changes(current) == {"address.city": "London", "n": 2}

    def test_empty_tracker(self):
        oid = ObjectId()
        t = T()
        assert t.reset() is None
        assert t.rollback({"_id": oid}) == {"_id": str(oid)}


def ordered(value):
    """value with every dict as its list of items, so that key order counts in a comparison."""
    if isinstance(value, dict):
        return [(k, ordered(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [ordered(v) for v in value]
    return value


# (track_change calls in order, the current document). Restoring undoes each change where it was
# made, as MongoDB's $set of each original at its path does, the latest first.
RESTORED = [
    ([("address.city", "Paris")], {"name": "A", "address": {"city": "London", "zip": "N1"}, "z": 0}),
    ([("address.city", "Paris")], {"address": {"zip": "N1"}}),
    ([("address.city", "Paris")], {"name": "A"}),
    ([("address.geo.lat", 1.5)], {"address": {"geo": {"lon": 3, "lat": 2}, "zip": "N1"}}),
    ([("items.1", "b")], {"items": ["a", "x", "c"]}),
    ([("items.1.n", 2)], {"items": [{"n": 1}, {"m": 0, "n": 5}]}),
    ([("items.3", "d")], {"items": ["a"]}),
    ([("address.city", "Paris"), ("address", {"city": "Lyon", "zip": "N1"})], {"address": {"city": "Nice", "zip": "N2"}}),
    ([("address", {"city": "Paris"}), ("address.city", "Lyon")], {"address": {"city": "Nice", "zip": "N2"}}),
    ([("a", 1), ("b.c", 2), ("a", 5)], {"b": {"c": 3, "d": 4}, "a": 0}),
    ([("x.y", 1), ("x.v.w", 2)], {"x": {"z": 1, "v": {}}, "w": 2}),
    ([("a.b.c", 1), ("a.d", 2)], {"a": {"d": 0}}),
    ([("a.b", None)], {"a": {"b": 1, "c": 2}}),
]


@pytest.mark.parametrize("tracks, current", RESTORED, ids=range(len(RESTORED)))
def test_restoring_matches_set_on_the_server(oracle, tracks, current):
    current = {"_id": 1, **current}
    given = copy.deepcopy(current)
    oracle["c"].insert_one(current)
    for path, original in reversed(tracks):
        oracle["c"].update_one({"_id": 1}, {"$set": {path: original}})
    expected = ordered(oracle["c"].find_one({"_id": 1}))
    t = T()
    for path, original in tracks:
        t.track_change(path, original)
    assert ordered(t.get_all_original_data(current)) == expected
    fields = t.changed_field_names()
    assert ordered(t.rollback(current)) == expected
    assert (t.change_count(), current) == (0, given)  # the caller's dict is left alone
    # Each tracked value compares equal with itself once restored, and not before unless unchanged.
    t2 = T()
    for path, original in tracks:
        t2.track_change(path, original)
    restored = t2.get_all_original_data(current)
    assert [t2.compare_field(f, restored) for f in fields] == [False] * len(fields)


def test_a_path_through_a_value_that_is_no_document_replaces_it():
    # A deliberate difference from $set, which refuses to make a field inside 5: the original had
    # a document there, so a document is made.
    t = tracker(**{"a.b": 1, "l.x": 2})
    assert t.rollback({"a": 5, "l": [1]}) == {"a": {"b": 1}, "l": {"x": 2}}


def test_docstrings():
    assert T.__doc__.endswith("Tracks changes to document fields using Copy-On-Write semantics.")
    assert str(inspect.signature(T)) == "()"
    assert T.track_change.__doc__.splitlines()[0] == "Track a field change by storing the original value (COW)."
    assert str(inspect.signature(T.compare_field)) == "(self, /, field, current_data)"
    assert T() != T()

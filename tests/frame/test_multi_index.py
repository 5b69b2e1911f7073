# tests/frame/test_multi_index.py: the MultiIndex class.
import inspect
import struct

import pytest

from vorka import _frame as F


@pytest.fixture
def ab():
    return F.MultiIndex({"a": [1, 1, 2], "b": ["x", "y", "x"]})


class TestBuild:
    def test_empty(self):
        m = F.MultiIndex({})
        assert (m.nlevels, m.names, len(m)) == (0, [], 0)
        assert repr(m) == str(m) == "MultiIndex(nlevels=0, len=0, names=[])"
        assert (m.get_locs([]), m.select_level(0, 1)) == ([], [])
        assert m.reorder_levels([]).nlevels == 0
        with pytest.raises(ValueError, match=r"^index out of bounds: 0 \(length: 0\)$"):
            m.get_tuple(0)

    def test_levels(self, ab):
        assert (ab.nlevels, ab.names, len(ab)) == (2, ["a", "b"], 3)
        assert repr(ab) == 'MultiIndex(nlevels=2, len=3, names=["a", "b"])'
        assert F.MultiIndex({"a": []}).nlevels == 1

    @pytest.mark.parametrize(
        "levels, exc, message",
        [
            ({"a": [1, 2], "b": ["x"]}, ValueError, "shape mismatch: expected 2, got 1"),
            ({"a": [[1]]}, ValueError, "Unsupported value type"),
            ({"a": "xy"}, TypeError, "argument 'levels': "),
            ({1: [1]}, TypeError, ""),
            ([1], TypeError, "argument 'levels': "),
        ],
    )
    def test_errors(self, levels, exc, message):
        with pytest.raises(exc) as e:
            F.MultiIndex(levels)
        assert str(e.value).startswith(message)

    def test_not_subclassable(self):
        with pytest.raises(TypeError):
            type("Sub", (F.MultiIndex,), {})

    def test_method_order_and_signatures(self):
        assert str(inspect.signature(F.MultiIndex.get_locs)) == "(self, /, key)"
        assert F.MultiIndex.select_level.__doc__.endswith("Select rows by a level value.")


class TestLookups:
    @pytest.mark.parametrize(
        "key, locs",
        [([1], [0, 1]), ([1, "y"], [1]), ([1, "y", 99], [1]), ([], [0, 1, 2]), ((2,), [2]), ([3], [])],
    )
    def test_get_locs(self, ab, key, locs):
        assert ab.get_locs(key) == locs

    def test_tuple_and_level(self, ab):
        assert ab.get_tuple(2) == [2, "x"]
        assert ab.get_level_values(1) == ["x", "y", "x"]
        assert ab.select_level(1, "x") == [0, 2]
        assert ab.select_level(2, "x") == []

    @pytest.mark.parametrize(
        "cells, value, hits",
        [
            ([1.0, 2.0], 1, [0]),
            ([0.0, -0.0], -0.0, [1]),
            ([None, 0, False], None, [0]),
            ([True, 1], True, [0]),
            ([struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000001))[0], float("nan")], float("nan"), [1]),
        ],
    )
    def test_cell_equality(self, cells, value, hits):
        m = F.MultiIndex({"a": cells})
        assert m.select_level(0, value) == hits
        assert m.get_locs([value]) == hits

    def test_returned_lists_are_copies(self, ab):
        ab.names.append("z")
        ab.get_level_values(0).clear()
        assert ab.names == ["a", "b"] and ab.get_level_values(0) == [1, 1, 2]


class TestDerived:
    def test_swap_drop_reorder(self, ab):
        s = ab.swaplevel(0, 1)
        assert (s.names, s.get_tuple(0)) == (["b", "a"], ["x", 1])
        assert ab.names == ["a", "b"]
        assert ab.swaplevel(1, 1).names == ["a", "b"]
        d = ab.droplevel(0)
        assert (d.names, d.get_level_values(0), len(d)) == (["b"], ["x", "y", "x"], 3)
        r = ab.reorder_levels([1, 1])
        assert (r.names, r.get_tuple(1)) == (["b", "b"], ["y", "y"])

    @pytest.mark.parametrize(
        "call, exc, message",
        [
            (lambda m: m.swaplevel(0, 7), ValueError, "index out of bounds: 7 (length: 2)"),
            (lambda m: m.swaplevel(7, 0), ValueError, "index out of bounds: 7 (length: 2)"),
            (lambda m: m.droplevel(3), ValueError, "index out of bounds: 3 (length: 2)"),
            (lambda m: m.droplevel(0).droplevel(3), ValueError, "index out of bounds: 3 (length: 1)"),
            (lambda m: m.droplevel(0).droplevel(0), ValueError, "invalid operation: cannot drop the last level"),
            (lambda m: m.reorder_levels([0, 9, 1]), ValueError,
             "invalid operation: order must have same length as number of levels"),
            (lambda m: m.reorder_levels([0, 5]), ValueError, "index out of bounds: 5 (length: 2)"),
            (lambda m: m.get_level_values(2), ValueError, "index out of bounds: 2 (length: 2)"),
            (lambda m: m.get_tuple(3), ValueError, "index out of bounds: 3 (length: 3)"),
            (lambda m: m.droplevel(-1), OverflowError, None),
            (lambda m: m.droplevel("0"), TypeError, "argument 'level': "),
            (lambda m: m.reorder_levels([0, "1"]), TypeError, "argument 'order': "),
            (lambda m: m.reorder_levels("01"), TypeError, "argument 'order': "),
            (lambda m: m.get_locs("1"), TypeError, "argument 'key': "),
            (lambda m: m.get_locs([[1]]), ValueError, "Unsupported value type"),
            (lambda m: m.select_level(0, {}), ValueError, "Unsupported value type"),
        ],
    )
    def test_errors(self, ab, call, exc, message):
        with pytest.raises(exc) as e:
            call(ab)
        if message is not None:
            assert str(e.value).startswith(message)
        assert ab.names == ["a", "b"]

# tests/frame/test_classes.py: DataFrame and Series construction, cell conversions, getters,
# item access, reprs and the name property.
import datetime
import math
import struct

import pytest

from vorka import _frame as F

np = pytest.importorskip("numpy")


class TestDataFrameBuild:
    def test_empty(self):
        df = F.DataFrame({})
        assert (df.shape, df.columns, len(df), df.nrows, df.ncols) == ((0, 0), [], 0, 0, 0)
        assert repr(df) == "DataFrame(shape=(0, 0), columns=[])"

    def test_columns_of_empty_lists(self):
        df = F.DataFrame({"a": [], "b": ()})
        assert df.shape == (0, 2)
        assert df.to_dict() == {"a": [], "b": []}

    def test_getters_agree(self):
        df = F.DataFrame({"a": [1, 2], "b": [1.5, None]})
        assert (df.nrows, df.ncols, df.columns) == (2, 2, ["a", "b"])
        assert len(df) == df.nrows == df.shape[0]
        assert df.to_dict() == {"a": [1, 2], "b": [1.5, None]}
        assert str(df) == repr(df) == 'DataFrame(shape=(2, 2), columns=["a", "b"])'

    def test_cells_keep_their_kind(self):
        df = F.DataFrame({"a": [True, 1, 1.0, "x", None]})
        got = df.to_dict()["a"]
        assert got == [True, 1, 1.0, "x", None]
        assert [type(v) for v in got] == [bool, int, float, str, type(None)]

    def test_sequences_of_any_kind(self):
        df = F.DataFrame({"r": range(3), "t": (4, 5, 6), "l": [7, 8, 9]})
        assert df.to_dict() == {"r": [0, 1, 2], "t": [4, 5, 6], "l": [7, 8, 9]}

    def test_dict_subclass(self):
        class D(dict):
            pass

        assert F.DataFrame(D(a=[1])).to_dict() == {"a": [1]}

    @pytest.mark.parametrize(
        "data, message",
        [
            ({"a": [1, 2, 3], "b": [1]}, "shape mismatch: expected 3, got 1"),
            ({"a": [1], "b": [1], "c": [1, 2]}, "shape mismatch: expected 1, got 2"),
            ({"a": [[1]]}, "Unsupported value type list in column 'a'"),
            ({"a": [10**400]}, "Unsupported value type int in column 'a'"),
            ({"a": ["\ud800"]}, "Unsupported value type str in column 'a'"),
            ({"a": [object()]}, "Unsupported value type object in column 'a'"),
            ({"a": [1], "d": [datetime.date(2025, 1, 1)]}, "Unsupported value type date in column 'd'"),
            ({"a": [1], "b": [1.5, b"x"]}, "Unsupported value type bytes in column 'b'"),
        ],
    )
    def test_value_errors(self, data, message):
        with pytest.raises(ValueError) as e:
            F.DataFrame(data)
        assert str(e.value) == message

    @pytest.mark.parametrize(
        "data, prefix",
        [
            ([1, 2], "argument 'data': "),
            ({"a": "abc"}, "argument 'data': "),
            ({"a": 5}, "argument 'data': "),
            ({"a": {1, 2}}, "argument 'data': "),
            ({1: [1]}, ""),
        ],
    )
    def test_type_errors(self, data, prefix):
        with pytest.raises(TypeError) as e:
            F.DataFrame(data)
        assert str(e.value).startswith(prefix)

    def test_dict_changed_while_read(self):
        data = {}

        class Sneaky:
            def __index__(self):
                data["z"] = [1]
                return 1

        data["a"] = [Sneaky()]
        data["b"] = [2]
        with pytest.raises(RuntimeError, match="changed"):
            F.DataFrame(data)

    def test_huge_range_is_memory_error(self):
        with pytest.raises(MemoryError):
            F.DataFrame({"a": range(10**10)})
        with pytest.raises(MemoryError):
            F.Series(range(10**10))

    def test_not_subclassable(self):
        with pytest.raises(TypeError):
            type("Sub", (F.DataFrame,), {})


class TestConversions:
    @pytest.mark.parametrize(
        "value, expected, kind",
        [
            (2**63 - 1, 2**63 - 1, int),
            (-(2**63), -(2**63), int),
            (-1, -1, int),
            (-1.0, -1.0, float),
            (np.bool_(True), True, bool),
            (np.int64(-1), -1, int),
            (np.uint8(200), 200, int),
            (np.float32(1.5), 1.5, float),
            (np.float64(-0.0), -0.0, float),
        ],
    )
    def test_numbers(self, value, expected, kind):
        got = F.Series([value])[0]
        assert type(got) is kind and got == expected
        assert math.copysign(1, got) == math.copysign(1, expected)

    def test_float_bits_pass_unchanged(self):
        nan = struct.unpack("<d", struct.pack("<Q", 0xFFF8_0000_DEAD_BEEF))[0]
        got = F.DataFrame({"a": [nan]}).to_dict()["a"][0]
        assert struct.pack("<d", got) == struct.pack("<d", nan)

    def test_objects_with_index_and_float(self):
        class Idx:
            def __index__(self):
                return 7

        class Flt:
            def __float__(self):
                return 2.5

        class Sub(str):
            pass

        assert F.Series([Idx(), Flt(), Sub("s")]).tolist() == [7, 2.5, "s"]

    def test_shared_singletons_back(self):
        got = F.Series([None, True, False]).tolist()
        assert got[0] is None and got[1] is True and got[2] is False


class TestDataFrameItems:
    def test_column_as_series(self):
        df = F.DataFrame({"a": [1, 2], "b": ["x", None]})
        s = df["b"]
        assert repr(s) == "Series(name='b', len=2)"
        assert s.tolist() == ["x", None]
        s.name = "renamed"
        assert df["b"].name == "b"  # the table is untouched

    @pytest.mark.parametrize("key, exc, message", [
        ("missing", ValueError, "column not found: missing"),
        (0, TypeError, "argument 'key': 'int' object cannot be converted to 'PyString'"),
    ])
    def test_bad_key(self, key, exc, message):
        with pytest.raises(exc) as e:
            F.DataFrame({"a": [1]})[key]
        assert str(e.value) == message

    @pytest.mark.parametrize(
        "name, shown",
        [
            ('a"b', '"a\\"b"'),
            ("back\\slash", '"back\\\\slash"'),
            ("t\tr\rn\n0\0", '"t\\tr\\rn\\n0\\0"'),
            ("bell\x07", '"bell\\u{7}"'),
            ("e\u0301", '"e\\u{301}"'),
            ("é ü", '"é ü"'),
        ],
    )
    def test_repr_escapes_names(self, name, shown):
        assert repr(F.DataFrame({name: [1]})) == f"DataFrame(shape=(1, 1), columns=[{shown}])"
        assert repr(F.Series([], name=name)) == f"Series(name={name!r}, len=0)"


class TestSeries:
    def test_empty(self):
        s = F.Series([])
        assert (len(s), repr(s), s.name) == (0, "Series(name=None, len=0)", None)

    def test_cells_and_positions(self):
        s = F.Series((1, 2.5, None, "a", True))
        assert [s[i] for i in range(5)] == [1, 2.5, None, "a", True]
        assert type(s[4]) is bool
        assert s[np.int64(1)] == 2.5

    def test_name_by_keyword(self):
        s = F.Series(data=[1], name="x")
        assert (s.name, repr(s)) == ("x", "Series(name='x', len=1)")

    @pytest.mark.parametrize(
        "index, exc, message",
        [
            (3, ValueError, "index out of bounds: 3 (length: 3)"),
            (2**64 - 1, ValueError, "index out of bounds: 18446744073709551615 (length: 3)"),
            (-1, OverflowError, None),
            (1.0, TypeError, "argument 'index': "),
            ("0", TypeError, "argument 'index': "),
            (slice(0, 1), TypeError, "argument 'index': "),
        ],
    )
    def test_bad_positions(self, index, exc, message):
        with pytest.raises(exc) as e:
            F.Series([1, 2, 3])[index]
        if message is not None:
            assert str(e.value).startswith(message)

    @pytest.mark.parametrize("data", ["abc", 5, {1: 2}.keys(), None])
    def test_data_not_a_sequence(self, data):
        with pytest.raises(TypeError, match="^argument 'data': "):
            F.Series(data)

    def test_name_must_be_str(self):
        with pytest.raises(TypeError, match="^argument 'name': "):
            F.Series([1], name=5)

    def test_name_setter(self):
        s = F.Series([1], name="old")
        s.name = "new"
        assert s.name == "new"
        with pytest.raises(TypeError, match="^argument 'name': "):
            s.name = None
        assert s.name == "new"
        with pytest.raises(AttributeError, match="^can't delete attribute$"):
            del s.name
        assert s.name == "new"

    def test_first_bad_item_stops(self):
        with pytest.raises(ValueError, match="^Unsupported value type list$"):
            F.Series([1, [2], 3])

    @pytest.mark.parametrize(
        "make, message",
        [
            (lambda: F.Series([datetime.date(2025, 1, 1)]), "Unsupported value type date"),
            (lambda: F.Series([1, datetime.date(2025, 1, 1)], name="d"), "Unsupported value type date in column 'd'"),
            (lambda: F.Series([None]).fillna(datetime.date(2025, 1, 1)), "Unsupported value type date"),
            (lambda: F.DataFrame({"a": [None]}).fillna(datetime.date(2025, 1, 1)), "Unsupported value type date"),
            (lambda: F.MultiIndex({"x": [1], "y": [b"z"]}), "Unsupported value type bytes in level 'y'"),
        ],
    )
    def test_refusals_name_the_type_and_the_column(self, make, message):
        with pytest.raises(ValueError) as e:
            make()
        assert str(e.value) == message

    def test_list_shrunk_by_conversion(self):
        data = [0, 0, 0]

        class Shrink:
            def __index__(self):
                data.clear()
                return 1

        data[0] = Shrink()
        with pytest.raises(IndexError):
            F.Series(data)


class TestPandasOracle:
    pd = pytest.importorskip("pandas")

    @pytest.mark.parametrize(
        "data",
        [
            {"i": [1, -2, 3], "f": [0.5, 1e300, -0.0], "s": ["x", "", "é"]},
            {"only": list(range(100))},
            {"b": [True, False, True], "n": [None, None, None]},
        ],
    )
    def test_round_trip_matches(self, data):
        ours = F.DataFrame(data)
        theirs = self.pd.DataFrame(data)
        assert ours.to_dict() == theirs.to_dict("list")
        assert ours.shape == theirs.shape
        assert ours.columns == list(theirs.columns)

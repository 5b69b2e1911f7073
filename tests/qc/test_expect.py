"""expect() and the Expectation checks on the JSON form of values."""
import pytest

from vorka import _farsk as f


@pytest.mark.parametrize("actual,expected", [
    (1.0, 1.0), ({"a": 1, "b": 2}, {"b": 2, "a": 1}), ((1, 2), [1, 2]), ({1: "x"}, {"1": "x"}),
    (None, None), ("é", "é"), (-0.0, 0.0), (2**63, 2**63), (-5, -5), ([[1], {"a": []}], [[1], {"a": []}]),
    (2**70, 2**70), ([-(2**64)], [-(2**64)]), (1, 1.0), (2**64, float(2**64)),
])
def test_equal(actual, expected):
    f.expect(actual).to_equal(expected)
    with pytest.raises(AssertionError):
        f.expect(actual).to_not_equal(expected)


@pytest.mark.parametrize("actual,expected,message", [
    (True, 1, "Expected Bool(true) to equal Number(1)"),
    ([1, 2], [2, 1], "Expected Array [Number(1), Number(2)] to equal Array [Number(2), Number(1)]"),
    ({"a": 1}, {"a": 1, "b": 1}, None),
    (None, 0, "Expected Null to equal Number(0)"),
    (2**63, 2**63 - 1, None),
    # Integers compare exactly at any size: through a float these were equal.
    (2**70, 2**70 + 1, "Expected Number(1180591620717411303424) to equal Number(1180591620717411303425)"),
    (2**64, 2**64 - 1, None),
])
def test_not_equal(actual, expected, message):
    with pytest.raises(AssertionError) as info:
        f.expect(actual).to_equal(expected)
    if message:
        assert info.value.args == (message,)
    f.expect(actual).to_not_equal(expected)


class TestNumbersEqualByValue:
    """An int and a float are equal when Python's == has them equal; a bool stays apart from 1."""

    @pytest.mark.parametrize("actual,expected", [
        (0, 0.0), (1, 1.0), (-3.0, -3), ({"a": 1}, {"a": 1.0}), ([1, [2.0]], [1.0, [2]]), (2**64, float(2**64)),
        (2**63, float(2**63)), (-(2**63), float(-(2**63))), (2**70, float(2**70)), (0, -0.0),
    ])
    def test_equal_across_int_and_float(self, actual, expected):
        assert actual == expected
        f.expect(actual).to_equal(expected)
        f.expect(expected).to_equal(actual)
        with pytest.raises(AssertionError):
            f.expect(actual).to_not_equal(expected)

    @pytest.mark.parametrize("actual,expected,message", [
        (2**53 + 1, float(2**53), "Expected Number(9007199254740993) to equal Number(9007199254740992.0)"),
        (2**70 + 1, float(2**70), "Expected Number(1180591620717411303425) to equal Number(1.1805916207174113e21)"),
        (1, 1.5, "Expected Number(1) to equal Number(1.5)"),
        ({"a": 1}, {"a": True}, 'Expected Object {"a": Number(1)} to equal Object {"a": Bool(true)}'),
        (1.0, True, "Expected Number(1.0) to equal Bool(true)"),
        (0, "0", 'Expected Number(0) to equal String("0")'),
    ])
    def test_unequal_values_stay_unequal(self, actual, expected, message):
        with pytest.raises(AssertionError) as info:
            f.expect(actual).to_equal(expected)
        assert info.value.args == (message,)
        f.expect(actual).to_not_equal(expected)

    def test_contain_finds_a_number_by_value(self):
        f.expect([1, 2.0]).to_contain(2)
        f.expect([1, 2.0]).to_contain(1.0)
        with pytest.raises(AssertionError):
            f.expect([True]).to_contain(1)


@pytest.mark.parametrize("value,text", [
    (3, "Number(3)"), (-3, "Number(-3)"), (1.0, "Number(1.0)"), (0.5, "Number(0.5)"), (1e-5, "Number(0.00001)"),
    (1.5e-7, "Number(1.5e-7)"), (1e16, "Number(1e16)"), (1.234e33, "Number(1.234e33)"), (123456.0, "Number(123456.0)"),
    (-0.0, "Number(-0.0)"), (2**64, "Number(18446744073709551616)"), (-(2**70), "Number(-1180591620717411303424)"),
    ('a"b\\', 'String("a\\"b\\\\")'), ("t\tn\n", 'String("t\\tn\\n")'), ("it's", "String(\"it's\")"),
    ("\x01", 'String("\\u{1}")'), ({"k": [1, None]}, 'Object {"k": Array [Number(1), Null]}'),
    ([], "Array []"), ({}, "Object {}"), (False, "Bool(false)"),
])
def test_debug_text(value, text):
    assert repr(f.expect(value)) == f"Expectation({text})"


@pytest.mark.parametrize("value,truthy", [
    (None, False), (False, False), (True, True), (0, False), (0.0, False), (-0.0, False), (2, True),
    ("", False), ("0", True), ([], False), ([0], True), ({}, False), ({"a": 0}, True),
])
def test_truthiness(value, truthy):
    passing, failing = ("to_be_truthy", "to_be_falsy") if truthy else ("to_be_falsy", "to_be_truthy")
    getattr(f.expect(value), passing)()
    with pytest.raises(AssertionError, match="to be (truthy|falsy)$"):
        getattr(f.expect(value), failing)()


def test_none_checks():
    f.expect(None).to_be_none()
    f.expect(0).to_not_be_none()
    with pytest.raises(AssertionError) as info:
        f.expect(None).to_not_be_none()
    assert info.value.args == ("Expected value to not be None/null",)
    with pytest.raises(AssertionError, match=r'^Expected String\("a\\"b"\) to be None/null$'):
        f.expect('a"b').to_be_none()


@pytest.mark.parametrize("actual,other,greater,less", [
    (5, 5, False, False), (2, 1.5, True, False), (1, 2, False, True), (2**64, 1, True, False),
    ("b", "a", False, False), (None, 1, False, False), (-1, -2.5, True, False),
    (2**60 + 1, 2**60, True, False), (2**70, 2**70 + 1, False, True), (2**70, 1e300, False, True),
    (-(2**70), -(2**70) - 1, True, False), (2**53 + 1, float(2**53), True, False)
])
def test_ordering(actual, other, greater, less):
    for method, ok, word in (("to_be_greater_than", greater, "greater"), ("to_be_less_than", less, "less")):
        if ok:
            getattr(f.expect(actual), method)(other)
        else:
            with pytest.raises(AssertionError, match=f"to be {word} than"):
                getattr(f.expect(actual), method)(other)


@pytest.mark.parametrize("actual,item,ok", [
    ("abc", "", True), ("abc", "bc", True), ("abc", 1, False), ({"a": 1}, "a", True), ({"a": 1}, 1, False),
    ([1, [2]], [2], True), ([1, {"a": 1}], {"a": 1}, True), ([1], 1.0, True), ([True], 1, False), (5, 5, False), (None, None, False),
])
def test_contain(actual, item, ok):
    if ok:
        f.expect(actual).to_contain(item)
    else:
        with pytest.raises(AssertionError, match="to contain"):
            f.expect(actual).to_contain(item)


# Characters, as len() counts them, not UTF-8 bytes.
@pytest.mark.parametrize("actual,length", [("h\u00e9llo", 5), ("日本語", 3), ("a\U0001F600", 2), ([1, 2], 2), ({"a": 1}, 1), ("", 0)])
def test_have_length(actual, length):
    f.expect(actual).to_have_length(length)
    with pytest.raises(AssertionError, match=f", but was {length}$"):
        f.expect(actual).to_have_length(length + 1)


@pytest.mark.parametrize("actual,text", [(7, "Number(7)"), (None, "Null"), (True, "Bool(true)")])
def test_have_length_without_length(actual, text):
    with pytest.raises(AssertionError) as info:
        f.expect(actual).to_have_length(1)
    assert info.value.args == (f"{text} does not have a length",)


@pytest.mark.parametrize("arg,exc", [(-1, OverflowError), (1.5, TypeError), ("1", TypeError)])
def test_have_length_argument(arg, exc):
    with pytest.raises(exc):
        f.expect("x").to_have_length(arg)


def test_conversion_errors():
    with pytest.raises(TypeError):
        f.expect(object())
    with pytest.raises(ValueError, match="at line 1 column"):
        f.expect([1, float("nan")])
    with pytest.raises(ValueError, match="at line 1 column"):
        f.expect([1]).to_equal(float("inf"))
    with pytest.raises(TypeError):
        f.expect(1).to_equal(object())
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError):
        f.expect(loop)
    with pytest.raises(TypeError):
        f.expect()
    with pytest.raises(TypeError):
        f.expect(1, 2)
    f.expect(actual=5).to_equal(5)


def test_failed_check_leaves_object_usable():
    e = f.expect([1])
    with pytest.raises(AssertionError):
        e.to_equal([2])
    e.to_equal([1])
    assert e.to_contain(1) is None

"""Human-readable number and duration texts of vorka._util."""
import inspect
import math

import pytest

from vorka import _util as u

I64_MIN, I64_MAX = -(2**63), 2**63 - 1


@pytest.mark.parametrize(
    "fn, arg, expected",
    [
        (u.intcomma, 0, "0"),
        (u.intcomma, 999, "999"),
        (u.intcomma, 1000, "1,000"),
        (u.intcomma, -1234567, "-1,234,567"),
        (u.intcomma, I64_MIN, "-9,223,372,036,854,775,808"),
        (u.intcomma, False, "0"),
        (u.intcomma_f64, 0.0, "0"),
        (u.intcomma_f64, -0.0, "0"),
        (u.intcomma_f64, -0.25, "-0.25"),
        (u.intcomma_f64, 1234567.891, "1,234,567.891"),
        (u.intcomma_f64, -1234.5, "-1,234.5"),
        (u.intcomma_f64, 1000.0, "1,000"),
        (u.intcomma_f64, 1e19, "10,000,000,000,000,000,000"),
        (u.intcomma_f64, 1e21, "1" + ",000" * 7),
        (u.intcomma_f64, math.nan, "NaN"),
        (u.intcomma_f64, math.inf, "inf"),
        (u.intcomma_f64, -math.inf, "-inf"),
        (u.intword, 999999, "999,999"),
        (u.intword, -12345, "-12,345"),
        (u.intword, 1000000, "1.0 million"),
        (u.intword, -1000000, "-1.0 million"),
        (u.intword, 1250000, "1.2 million"),
        (u.intword, 1350000, "1.4 million"),
        (u.intword, 999999999, "1000.0 million"),
        (u.intword, -2500000000, "-2.5 billion"),
        (u.intword, 10**18, "1.0 quintillion"),
        (u.intword, I64_MAX, "9.2 quintillion"),
        (u.intword, I64_MIN, "-9.2 quintillion"),
        (u.ordinal, 0, "0th"),
        (u.ordinal, 1, "1st"),
        (u.ordinal, 2, "2nd"),
        (u.ordinal, 3, "3rd"),
        (u.ordinal, 11, "11th"),
        (u.ordinal, 12, "12th"),
        (u.ordinal, 13, "13th"),
        (u.ordinal, 22, "22nd"),
        (u.ordinal, 101, "101st"),
        (u.ordinal, 111, "111th"),
        (u.ordinal, 1012, "1012th"),
        (u.ordinal, -2, "-2nd"),
        (u.ordinal, -11, "-11th"),
        (u.ordinal, I64_MIN, "-9223372036854775808th"),
        (u.apnumber, 0, "0"),
        (u.apnumber, 1, "one"),
        (u.apnumber, 9, "nine"),
        (u.apnumber, 10, "10"),
        (u.apnumber, -5, "-5"),
        (u.apnumber, True, "one"),
        (u.naturalsize, 0, "0 Bytes"),
        (u.naturalsize, 1, "1 Byte"),
        (u.naturalsize, True, "1 Byte"),
        (u.naturalsize, 999, "999 Bytes"),
        (u.naturalsize, 1000, "1.0 kB"),
        (u.naturalsize, 1500, "1.5 kB"),
        (u.naturalsize, 999999, "1000.0 kB"),
        (u.naturalsize, 2**64 - 1, "18.4 EB"),
    ],
)
def test_texts(fn, arg, expected):
    assert fn(arg) == expected


@pytest.mark.parametrize(
    "n, expected",
    [(1023, "1023 Bytes"), (1024, "1.0 KB"), (1536, "1.5 KB"), (1048576, "1.0 MB"), (2**64 - 1, "16.0 EB")],
)
def test_binary_sizes(n, expected):
    assert u.naturalsize(n, True) == expected


DAY = 86400


@pytest.mark.parametrize(
    "seconds, expected",
    [
        (0, "a moment"),
        (0.49, "a moment"),
        (1.99, "a second"),
        (59.9, "59 seconds"),
        (-90, "a minute"),
        (119, "a minute"),
        (3599, "59 minutes"),
        (3600, "an hour"),
        (86399, "23 hours"),
        (DAY, "a day"),
        (2591999, "29 days"),
        (31103999, "11 months"),
        (360 * DAY, "a year"),
        (730 * DAY, "a year"),
        (731 * DAY, "2 years"),
        (1e300, "584542046090 years"),
    ],
)
def test_naturaldelta(seconds, expected):
    assert u.naturaldelta(seconds) == expected


@pytest.mark.parametrize(
    "seconds, expected",
    [(0.3, "now"), (-0.4, "now"), (1, "a second ago"), (7200, "2 hours ago"), (-90, "a minute from now"),
     (-3600, "an hour from now")],
)
def test_naturaltime(seconds, expected):
    assert u.naturaltime(seconds) == expected


# A duration that is no number has no words ("a second from now" described another one).
@pytest.mark.parametrize("fn", [u.naturaldelta, u.naturaltime])
@pytest.mark.parametrize("seconds, shown", [(math.nan, "NaN"), (math.inf, "inf"), (-math.inf, "-inf")])
def test_non_finite_durations_are_refused(fn, seconds, shown):
    with pytest.raises(ValueError) as info:
        fn(seconds)
    assert str(info.value) == f"seconds must be a finite number, got {shown}"


class FloatLike:
    def __float__(self):
        return 90.0


def test_seconds_take_any_float_convertible():
    assert u.naturaldelta(FloatLike()) == "a minute"


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda: u.naturalsize(-1), OverflowError),
        (lambda: u.naturalsize(2**64), OverflowError),
        (lambda: u.naturalsize(1, 1), TypeError),
        (lambda: u.naturalsize("1"), TypeError),
        (lambda: u.intcomma(2**63), OverflowError),
        (lambda: u.ordinal(1.5), TypeError),
        (lambda: u.naturaldelta("x"), TypeError),
        (lambda: u.intcomma_f64(None), TypeError),
        (lambda: u.apnumber(), TypeError),
    ],
)
def test_argument_errors(call, exc):
    with pytest.raises(exc):
        call()


def test_type_error_names_the_argument():
    with pytest.raises(TypeError, match="argument 'binary'"):
        u.naturalsize(1, binary=0)


def test_docstrings_carry_signatures():
    assert str(inspect.signature(u.naturalsize)) == "(bytes, binary=False)"
    assert u.naturalsize.__text_signature__ == "(bytes, binary=False)"
    assert u.naturalsize.__doc__.startswith("Convert bytes to a human-readable file size string.\n\nArgs:\n")
    assert "    binary: If True, use base-1024 (KB); otherwise base-1000 (kB)" in u.naturalsize.__doc__
    assert "Per AP style, numbers 1-9 are spelled out." in u.apnumber.__doc__

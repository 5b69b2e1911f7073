"""Parameter values, sets and parametrised tests."""
import pytest

from vorka import _farsk as f

PV = f.ParameterValue


@pytest.mark.parametrize("obj,text,kind", [
    (True, "true", bool), (1, "1", int), (1.0, "1", float), ("1", "1", str), (None, "None", type(None)),
    (2**63, "9.223372036854776e+18", float), (2**64, "1.8446744073709552e+19", float), (-(2**63), "-9223372036854775808", int),
])
def test_from_py(obj, text, kind):
    v = PV.from_py(obj)
    assert str(v) == v.format_for_name() == text and repr(v) == f"ParameterValue({text})"
    assert type(v.to_py()) is kind


@pytest.mark.parametrize("obj,text", [([1], "<class 'list'>"), ({}, "<class 'dict'>"), (object(), "<class 'object'>")])
def test_from_py_refuses(obj, text):
    with pytest.raises(TypeError, match=f"^Unsupported parameter type: {text}$"):
        PV.from_py(obj)


@pytest.mark.parametrize("value,text", [
    (1.5, "1.5"), (2.0, "2"), (100.0, "100"), (0.125, "0.125"), (0.375, "0.375"), (2.675, "2.675"), (0.005, "0.005"),
    (0.001, "0.001"), (0.0001, "0.0001"), (-0.001, "-0.001"), (-0.0, "-0"), (10.0, "10"), (3.14159, "3.14159"),
    (123.456, "123.456"), (1.005, "1.005"), (0.1 + 0.2, "0.30000000000000004"), (1e-7, "1e-07"),
    (float("nan"), "NaN"), (float("inf"), "inf"), (float("-inf"), "-inf"), (1e20, "1e+20"),
])
def test_float_name_text(value, text):
    assert PV.float(value).format_for_name() == text


def test_float_name_text_is_never_cut():
    assert PV.float(1e300).format_for_name() == "1e+300"
    assert PV.float(-1.25e-300).format_for_name() == "-1.25e-300"


# A float's name text is its shortest digits that read back, as Python writes them (pytest's ids:
# str(value)), in every range; on purpose a whole number below 1e16 drops its ".0" (2.0 as 2) and
# NaN is "NaN" (pytest: "nan").
FLOATS = [5e-324, -5e-324, 2.2250738585072014e-308, 1e-300, 1.5e-7, 1e-5, 9.999999999999999e-05, 0.0001, 0.001,
          0.1, 0.5, 1.5, 2.675, 1234.5678, 123456789012345.6, 9007199254740993.0, 1e16, 1.5e16, 2.0**63, 1e22,
          1e300, 1.7976931348623157e308, -1e300, -0.001, 1e15, 2.0, 0.0, -0.0]


@pytest.mark.parametrize("value", FLOATS + [float(f"{m}e{e}") for m in (1, 4.9, 7.25) for e in range(-330, 310, 37)])
def test_float_names_like_python(value):
    text = PV.float(value).format_for_name()
    expected = str(value)
    if value == int(value) and abs(value) < 1e16:
        expected = expected.removesuffix(".0")
    assert text == expected and float(text) == value and len(text) <= 24
    t = f.ParametrizedTest("t")
    t.add_parameter(f.Parameter("x", [PV.float(value)]))
    assert t.expand()[0][0] == f"t[x={expected}]"


# Control characters in a str are escaped as pytest writes them in its ids (its ascii_escaped, for
# texts of ASCII without a backslash), before the cut to 17 bytes and "..." past 20, never inside
# an escape; other characters stay as they are (pytest escapes non-ASCII and "\\" too).
@pytest.mark.parametrize("text, name", [
    ("a\nb", "a\\nb"), ("\t\r\n", "\\t\\r\\n"), ("\x00\x1f\x7f", "\\x00\\x1f\\x7f"), ("x\x1by", "x\\x1by"),
    ("\x85\x9f\xa0é", "\\x85\\x9f\xa0é"), ("é\n" * 10, "é\\né\\né\\né\\n..."), ("\n" * 12, "\\n" * 8 + "..."),
    ("abcdefghijklmnop\n", "abcdefghijklmnop\\n"), ("abcdefghijklmnopq\nrst", "abcdefghijklmnopq..."),
    ("abcdefghijklmno\nr\nst", "abcdefghijklmno\\n..."), ("\u2028", "\u2028"),
])
def test_string_names_escape_control_characters(text, name):
    from _pytest.compat import ascii_escaped
    got = PV.string(text).format_for_name()
    assert got == name and len(got.encode()) <= 20
    if text.isascii() and "\\" not in text and len(name) <= 20 and not name.endswith("..."):
        assert got == ascii_escaped(text)
    t = f.ParametrizedTest("t")
    t.add_parameter(f.Parameter("k\n", [PV.string(text), PV.string("-" + text)]))
    assert [n for n, _ in t.expand()][0] == f"t[k\\n={name}]"
    assert all("\n" not in n for n, _ in t.expand())


@pytest.mark.parametrize("text,name", [
    ("a" * 20, "a" * 20), ("a" * 21, "a" * 17 + "..."), ("é" * 11, "é" * 8 + "..."), ("ab" + "€" * 7, "ab" + "€" * 5 + "..."),
    ("x,=[] y", "x,=[] y"),
])
def test_string_name_text(text, name):
    got = PV.string(text).format_for_name()
    assert got == name and len(got.encode()) <= 20


@pytest.mark.parametrize("ctor,arg,exc", [
    (PV.int, 1.5, TypeError), (PV.int, "1", TypeError), (PV.int, 2**63, OverflowError), (PV.float, "1", TypeError),
    (PV.string, 1, TypeError), (PV.bool, 1, TypeError),
])
def test_static_constructors_refuse(ctor, arg, exc):
    with pytest.raises(exc):
        ctor(arg)


def test_static_constructors():
    assert PV.int(True).to_py() == 1 and PV.float(2).to_py() == 2.0 and PV.bool(False).to_py() is False
    assert PV.none().to_py() is None and PV.string("s").to_py() == "s"
    with pytest.raises(TypeError, match="No constructor"):
        PV()


def test_parameter():
    p = f.Parameter("x", (PV.int(1), PV.int(2), PV.int(3)))
    assert (p.name, [v.to_py() for v in p.values]) == ("x", [1, 2, 3])
    assert repr(p) == "Parameter(name='x', values=3 items)" and p.validate() is None
    assert p.values[0] is not p.values[0]
    with pytest.raises(ValueError, match="^Parameter name cannot be empty$"):
        f.Parameter("", []).validate()
    with pytest.raises(ValueError, match="^Parameter 'x' has no values$"):
        f.Parameter("x", []).validate()
    for bad in ("abc", [1], {PV.int(1)}):
        with pytest.raises(TypeError, match="argument 'values'"):
            f.Parameter("x", bad)


def test_parameter_set():
    s = f.ParameterSet()
    assert not s and s.to_dict() == {} and repr(s) == "ParameterSet()" and s.get("a") is None
    s.add("b", PV.int(2))
    s.add("a", PV.string("x"))
    s.add("a-b", PV.bool(True))
    assert s.format_for_name() == "a-b=true,a=x,b=2" and len(s) == 3
    s.add("b", PV.int(3))
    assert len(s) == 3 and s.get("b").to_py() == 3 and s.to_dict() == {"a": "x", "a-b": True, "b": 3}
    s.add("", PV.none())
    assert s.format_for_name().startswith("=None,")
    with pytest.raises(TypeError, match="argument 'value'"):
        s.add("c", 1)


def test_parametrized_without_parameters():
    t = f.ParametrizedTest("t")
    assert t.count_instances() == 1 and t.base_name == "t"
    (name, s), = t.expand()
    assert name == "t" and len(s) == 0
    assert repr(t) == "ParametrizedTest(base_name='t', parameters=0, instances=1)"


def param(name, *values):
    return f.Parameter(name, [PV.from_py(v) for v in values])


@pytest.mark.parametrize("params,names", [
    ([param("n", 1, 2, 3)], ["t[n=1]", "t[n=2]", "t[n=3]"]),
    ([param("b", 1, 2), param("a", "x")], ["t[a=x,b=1]", "t[a=x,b=2]"]),
    ([param("a", 1, 2), param("b", "x", "y")], ["t[a=1,b=x]", "t[a=1,b=y]", "t[a=2,b=x]", "t[a=2,b=y]"]),
    ([param("lr", 0.001, 0.0001, 0.004)], ["t[lr=0.001]", "t[lr=0.0001]", "t[lr=0.004]"]),
    ([param("p", 1.0, 1.001)], ["t[p=1]", "t[p=1.001]"]),
    # values that still share a text are numbered among themselves, as pytest numbers its ids
    ([param("y", 1, 1.0, "1")], ["t[y=1_0]", "t[y=1_1]", "t[y=1_2]"]),
    ([param("y", "a", "a", "b")], ["t[y=a0]", "t[y=a1]", "t[y=b]"]),
    ([param("y", "x", "x", "x0")], ["t[y=x1]", "t[y=x2]", "t[y=x0]"]),
    ([param("a", 1, 1.0, 2), param("b", "x")], ["t[a=1,b=x0]", "t[a=1,b=x1]", "t[a=2,b=x]"]),
])
def test_expand(params, names):
    t = f.ParametrizedTest("t")
    for p in params:
        t.add_parameter(p)
    got = t.expand()
    assert [n for n, _ in got] == names and t.count_instances() == len(names)
    assert len(set(names)) == len(names)
    assert all(n == f"t[{s.format_for_name()}]" for n, s in got if names.count(n) == 1 and n[-2] not in "0123456789")


def test_expand_counts_product():
    t = f.ParametrizedTest("t")
    for name, n in (("a", 2), ("b", 3), ("c", 4)):
        t.add_parameter(param(name, *range(n)))
    assert t.count_instances() == 24 and len(t.expand()) == 24


@pytest.mark.parametrize("p,message", [
    (param("a"), "Duplicate parameter name: 'a'"),
    (f.Parameter("", []), "Parameter name cannot be empty"),
    (param("z"), "Parameter 'z' has no values"),
])
def test_add_parameter_refuses(p, message):
    t = f.ParametrizedTest("t")
    t.add_parameter(param("a", 1, 2))
    with pytest.raises(ValueError, match=f"^{message}$"):
        t.add_parameter(p)
    assert t.count_instances() == 2


def test_huge_products_raise_instead_of_wrapping_or_allocating():
    t = f.ParametrizedTest("t")
    values = [PV.int(i) for i in range(2**15)]
    for i in range(4):  # 2**60 instances: more than a list can hold
        t.add_parameter(f.Parameter(str(i), values))
    assert t.count_instances() == 2**60
    with pytest.raises(MemoryError):
        t.expand()
    t.add_parameter(f.Parameter("4", values))  # 2**75 wraps 64 bits
    with pytest.raises(OverflowError):
        t.count_instances()
    with pytest.raises(OverflowError):
        repr(t)
    with pytest.raises(OverflowError):
        t.expand()

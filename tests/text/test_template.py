"""_text.template: statements, expressions, values, filters, inheritance and the Python face."""
import math

import pytest

from vorka._text import template as t

R = t.render_template


def err(src, **kw):
    with pytest.raises(RuntimeError) as info:
        R(src, **kw)
    return str(info.value)


@pytest.mark.parametrize("src, expected", [
    ("", ""),
    ("plain { } % text", "plain { } % text"),
    ("a{{ x }}b", "a1b"),
    ("{# note {{ x }} #}", ""),
    ("{#- c #}x", "x"),
    ("{% raw %}{{ x }}{% if %}{% endraw %}", "{{ x }}{% if %}"),
    ("a {%- set y = 1 -%} b{{ y }}", "a  b1"),
    ("{{ x -}}", "1"),
    ("{% if x %}1{% elif y %}2{% elif z %}3{% else %}4{% endif %}", "1"),
    ("{% if n %}1{% elif x %}2{% elif z %}3{% else %}4{% endif %}", "2"),
    ("{% if n %}1{% elif n %}2{% else %}4{% endif %}", "4"),
    ("{% if n %}1{% endif %}", ""),
    ("{% for i in [] %}x{% endfor %}", ""),
    ("{% for i in [] %}x{% else %}empty{% endfor %}", "empty"),
    ("{% for i in [1, 2, 3] %}{{ loop.index }}{{ loop.index0 }}{{ loop.first }}{{ loop.last }}{{ loop.length }};{% endfor %}",
     "10TrueFalse3;21FalseFalse3;32FalseTrue3;"),
    ("{% for a in [1, 2] %}{% for b in [3] %}{{ loop.index }}{% endfor %}{{ loop.index }}{% endfor %}", "1112"),
    ("{% for loop in [5] %}{{ loop.index }}{% endfor %}", "1"),
    ("{% set kept = [] %}{% for i in [1, 2, 3] %}{% set l = loop %}{{ l.index }}{% endfor %}", "123"),
    ("{% for i in [1, 2] %}{% for j in [1, 2] %}{{ loop.index }}{% endfor %}{{ loop.index }}{% endfor %}", "121122"),
    ("{% for x in [7] %}{{ x }}{% endfor %}{{ x }}", "71"),
    ("{% for i in [1] %}{% set s = 5 %}{{ s }}{% endfor %}[{{ s }}]", "5[]"),
    ("{% set s = 5 %}{% for i in [1, 2] %}{{ s }}{% endfor %}", "55"),
    ("{% block a %}x{% endblock b %}", "x"),
    ("{% block a %}x{% endblock %}{% block a %}y{% endblock %}", "yy"),
    ("{{ user.name }}{{ user.missing }}{{ nope.name }}{{ nope[0] }}", "Ann"),
    ("{{ xs[-1] }}{{ xs[-4] }}{{ xs[3] }}{{ xs.0 }}{{ m['k'] }}{{ m[1] }}", "30v"),
    ("{{ '<b>&\"' }}", "<b>&\""),
    ("{{ 'it\\'s' }}|{{ 'a\\qb' }}|{{ \"t\\tn\\n\" }}|{{ 'é' }}", "it's|a\\qb|t\tn\n|é"),
    ("{{ True }}{{ true }}{{ False }}{{ TRUE }}{{ none }}{{ None }}", "TrueTrueFalse"),
    ("{{ 1.5.2 }}", ""),
    ("{{ 3. }}", "3.0"),
    ("{{ 9223372036854775807 }}", "9223372036854775807"),
    ("{{ x-1 }}{{ x - 1 }}{{ x -1 }}", "000"),
    ("{{ a or b and c }}", "1"),
    ("{{ not x == 2 }}", "True"),
    ("{{ 2 + 3 * 4 }}{{ 10 - 3 - 2 }}", "145"),
    ("{{ 'ab' * 3 }}|{{ 'ab' * 0 }}|{{ 'ab' * -2 }}", "ababab||"),
    ("{{ 'a' + 'b' }}", "ab"),
    ("{{ 0 or 'x' }}{{ '' and 1 }}{{ 1 and 2 }}", "x2"),
    ("{{ 1 == 1.0 }}{{ 1 <= 1.0 }}{{ 'a' < 1 }}{{ 'a' <= 1 }}{{ 'a' >= 1 }}{{ 1 != 1.0 }}", "FalseTrueFalseTrueTrueTrue"),
    ("{{ 'b' in 'abc' }}{{ 2 in [1, 2] }}{{ 2.0 in [1, 2] }}{{ 1 in 'x1' }}{{ none in 'q' }}{{ 1 in 5 }}{{ 'k' in m }}",
     "TrueTrueFalseTrueTrueFalseTrue"),
    ("{{ 'a' < 'b' }}{{ 'ab' < 'a' }}{{ 2 > 1.5 }}", "TrueFalseTrue"),
    ("{{ [1, 'a', [2], none, 2.0, true] }}", "[1, a, [2], , 2.0, True]"),
    ("{{ [1, 2,] }}{{ [] }}{{ [ ] }}", "[1, 2][][]"),
    ("{{ m }}", "{k: v}"),
    ("{{ mm }}|{{ mm|string }}", "{k: }|{k: None}"),
    ("{{ 4.0 }} {{ 4.0|string }} {{ 0.1 }} {{ 0.1|string }} {{ -0.0 }} {{ -0.0|string }}", "4.0 4 0.1 0.1 -0.0 -0"),
    ("{{ big }}|{{ big|string }}|{{ tiny }}", "100000000000000000000.0|100000000000000000000|0.0000001"),
    ("{{ nan }}{{ inf }}{{ ninf }}", "NaNinf-inf"),
    ("{{ true|string }}{{ true|upper }}", "trueTRUE"),
    ("{{ (1 + 2) * 3 }}", "9"),
    ("{{ -3|abs }}", "3"),
    ("{{ 'a' + 'b'|upper }}", "aB"),
    ("{{ x|string|length }}", "1"),
    ("{{ user .name }}", None),
])
def test_render(src, expected):
    kw = dict(x=1, y=2, z=3, n=0, a=1, b=0, c=0, user={"name": "Ann"}, xs=[10, 20, 30], m={"k": "v"},
              mm={"k": None}, big=1e20, tiny=1e-7, nan=math.nan, inf=math.inf, ninf=-math.inf)
    if expected is None:
        assert "Expected }}" in err(src, **kw)
    else:
        assert R(src, **kw) == expected


@pytest.mark.parametrize("src, message", [
    ("{{ }}", "Parse error at position 3: Expected identifier"),
    ("{{ x y }}", "Parse error at position 5: Expected }}"),
    ("é{{ }}", "Parse error at position 5: Expected identifier"),
    ("{% if a %}x", 'Parse error at position 11: Expected one of: ["endif", "elif", "else"]'),
    ("{% for i in xs %}x{% else %}y", 'Parse error at position 29: Expected one of: ["endfor"]'),
    ("{% else %}", "Parse error at position 8: Unknown statement: else"),
    ("{% endif %}", "Parse error at position 9: Unknown statement: endif"),
    ("{% if a %}{% else %}{% elif b %}{% endif %}", "Parse error at position 28: Unknown statement: elif"),
    ("{% if a %}{% endifx %}", "Parse error at position 19: Unexpected tag: endifx"),
    ("{% for k, v in xs %}{% endfor %}", "Parse error at position 8: Expected identifier"),
    ("{% for k of xs %}{% endfor %}", "Parse error at position 11: Expected 'in', got 'of'"),
    ("{% for k in xs %}{% endforx %}", "Parse error at position 27: Expected endfor or else, got 'endforx'"),
    ("{% set x 1 %}", "Parse error at position 9: Expected '=' in set statement"),
    ("{% set x.y = 1 %}", "Parse error at position 8: Expected '=' in set statement"),
    ("{% raw %}x{%endraw%}", "Parse error at position 9: Unclosed raw block"),
    ("ab{# a", "Parse error at position 2: Unclosed comment"),
    ("{% if x %}{{ a < b < c }}{% endif %}", "Parse error at position 19: Expected }}"),
    ("{{ - x }}", "Parse error at position 3: Expected identifier"),
    ("{{ f(1,) }}", "Parse error at position 3: f() is not supported"),
    ("{{ x|f(1,) }}", "Parse error at position 9: Expected identifier"),
    ("{{ x|f(1 }}", "Parse error at position 9: Expected )"),
    ("{{ [1 }}", "Parse error at position 6: Expected ]"),
    ("{{ (1 }}", "Parse error at position 6: Expected )"),
    ("{{ xs[1 }}", "Parse error at position 8: Expected ]"),
    ("{{ 'abc }}", "Parse error at position 3: Unclosed string literal"),
    ("{{ 9223372036854775808 }}", "Parse error at position 3: Invalid integer: 9223372036854775808"),
    ("{{ 1e5 }}", "Parse error at position 4: Expected }}"),
    ("{{ not not x }}", "Parse error at position 11: Expected }}"),
    ("{% include x %}", "Parse error at position 11: Unclosed string literal"),
    ("{% bogus %}", "Parse error at position 9: Unknown statement: bogus"),
    ("{% if x %", "Parse error at position 9: Expected identifier"),
    ("{% if x y %}{% endif %}", "Parse error at position 8: Expected %}"),
])
def test_parse_errors(src, message):
    assert err(src, x=1) == message


@pytest.mark.parametrize("src, message", [
    ("{% for x in m %}{% endfor %}", 'Cannot iterate over: Map({"k": String("v")})'),
    ("{% for x in 'ab' %}{% endfor %}", 'Cannot iterate over: String("ab")'),
    ("{% for x in nope %}{% endfor %}", "Cannot iterate over: None"),
    ("{{ 3 * 'ab' }}", 'Cannot multiply Int(3) and String("ab")'),
    ("{{ 'a' + 1 }}", 'Cannot add String("a") and Int(1)'),
    ("{{ [1] - 1 }}", "Cannot subtract List([Int(1)]) and Int(1)"),
    ("{{ 1 / 0 }}", "Division by zero"),
    ("{{ 1 / -0.0 }}", "Division by zero"),
    ("{{ 'a' / 2 }}", 'Cannot divide String("a")'),
    ("{{ 2 / 'a' }}", 'Cannot divide by String("a")'),
    ("{{ 'a' / 'b' }}", 'Cannot divide String("a")'),
    ("{{ 7 % 0 }}", "Modulo by zero"),
    ("{{ 7.0 % 2 }}", "Cannot modulo Float(7.0) and Int(2)"),
    ("{{ false and (1 / 0) }}", "Division by zero"),
    ("{{ x|Upper }}", "Unknown filter: Upper"),
    ("{{ 'a\tb\\u0001' + 1 }}", 'Cannot add String("a\\tb\\\\u0001") and Int(1)'),
    ("{{ 1.5e + 1 }}", "Parse error at position 6: Expected }}"),
    ("{{ [1.5, none, true] + 1 }}", "Cannot add List([Float(1.5), None, Bool(true)]) and Int(1)"),
    ("{{ small + 'x' }}", 'Cannot add Float(1.5e-7) and String("x")'),
    ("{{ huge + 'x' }}", 'Cannot add Float(1e16) and String("x")'),
    ("{% include 'a' %}", "Template loader required for include"),
    ("{% extends 'a' %}", "Template loader required for extends"),
    # A wrapped integer would be another number.
    ("{{ 9223372036854775807 + 1 }}", "Integer overflow"),
    ("{{ -9223372036854775807 - 2 }}", "Integer overflow"),
    ("{{ 4611686018427387904 * 2 }}", "Integer overflow"),
    ("{{ [9223372036854775807, 1]|sum }}", "Integer overflow"),
    ("{{ ['a', 1]|sum }}", 'sum filter requires numbers, got String("a")'),
    ("{{ [1, none]|sum }}", "sum filter requires numbers, got None"),
    # The language has no tests to select by: passing the input through would look filtered.
    ("{{ [1, 2, 3]|select('odd') }}", "select filter is not supported"),
    ("{{ [1]|reject }}", "reject filter is not supported"),
])
def test_render_errors(src, message):
    assert err(src, x=1, m={"k": "v"}, small=1.5e-7, huge=1e16) == message


def test_none_and_control_text_in_debug():
    assert err("{{ s + 1 }}", s="\x01\x7fé\"") == 'Cannot add String("\\u{1}\\u{7f}é\\"") and Int(1)'


@pytest.mark.parametrize("src, expected", [
    ("{{ x|abs }}{{ -2.5|abs }}{{ (n + 1)|abs }}", "52.59223372036854775807"),
    ("{{ xs|batch(2) }}", "[[1, 2], [3, 4], [5]]"),
    ("{{ xs|batch(-1) }}", "[[1, 2, 3, 4, 5]]"),
    ("{{ []|batch(2) }}", "[]"),
    ("{{ 'hELLO wORLD'|capitalize }}{{ ''|capitalize }}", "Hello world"),
    ("{{ nope|default('d') }}{{ ''|d(5) }}{{ 0|default(5) }}{{ 'a'|d('b') }}{{ nope|d }}|", "d50a|"),
    ("{{ 'a=\"x\" & <y> \\'z\\''|e }}", "a=&quot;x&quot; &amp; &lt;y&gt; &#x27;z&#x27;"),
    ("{{ '&amp;'|escape }}", "&amp;amp;"),
    ("{{ 'héllo'|first }}{{ 'héllo'|last }}{{ xs|first }}{{ xs|last }}{{ ''|first }}{{ []|last }}", "ho15"),
    ("{{ '1e3'|float }} {{ 'abc'|float }} {{ true|float }} {{ 3|float }} {{ '.5'|float }} {{ '5.'|float }} {{ '.'|float }}"
     " {{ ' 1'|float }} {{ '-Infinity'|float }} {{ 'nAn'|float }} {{ '1e999'|float }}",
     "1000.0 0.0 0.0 3.0 0.5 5.0 0.0 0.0 -inf NaN inf"),
    ("{{ '42'|int }} {{ '+7'|int }} {{ ' 42'|int }} {{ '4.2'|int }} {{ 4.9|int }} {{ -4.9|int }} {{ true|int }}"
     " {{ none|int }} {{ '-'|int }} {{ '9223372036854775808'|int }} {{ big|int }} {{ nan|int }} {{ '+-1'|int }}",
     "42 7 0 0 4 -4 1 0 0 0 9223372036854775807 0 0"),
    ("{{ xs|join }}|{{ [1, none, 'a']|join(', ') }}|{{ 'abc'|join('-') }}|{{ [1, 2]|join(0) }}", "12345|1, None, a|abc|102"),
    # Characters, not UTF-8 bytes.
    ("{{ 'éabcd'|length }} {{ nope|length }} {{ 3.0|length }} {{ xs|length }} {{ m|length }} {{ true|length }}"
     " {{ '日本語'|length }} {{ t|length }}", "5 4 1 5 1 4 3 2"),
    ("{{ '日本語のテキストです。'|truncate(20) }}|{{ '日本語のテキストです。'|truncate(5) }}|{{ 'ab'|truncate(5, '…') }}",
     "日本語のテキストです。|日本...|ab"),
    ("{% for x in t %}{{ x }}{% endfor %}", "12"),
    ("{{ 'ab'|list }}{{ 5|list }}{{ xs|list|length }}", "[a, b][5]5"),
    ("{{ 'ΣΑΣ'|lower }} {{ 'straße'|upper }} {{ none|upper }} {{ 'ÉA'|lower }}", "σας STRASSE NONE éa"),
    ("{{ people|map('name') }}", "[a, , b]"),
    ("{{ [3, '3']|max }}{{ [3, '3']|min|string }}{{ []|max }}{{ [10, '9']|max }}{{ [1, 1.0]|max }}", "3391.0"),
    ("{{ 'aXbXc'|replace('X', '-') }} {{ 'ab'|replace('', '-') }} {{ 'aaa'|replace('aa', 'b') }} {{ 12|replace(1, 3) }}",
     "a-b-c -a-b- ba 32"),
    ("{{ 123|reverse }} {{ 'héllo'|reverse }} {{ xs|reverse }}", "321 olléh [5, 4, 3, 2, 1]"),
    ("{{ 2.5|round }} {{ -2.5|round }} {{ 1234.5|round(-2) }} {{ 1.005|round(2) }} {{ 1234|round(-2) }}"
     " {{ 2.675|round(2) }} {{ 1.5|round('x') }} {{ 1.25|round(4294967297) }}",
     "3.0 -3.0 1200.0 1.0 1234 2.68 2.0 1.3"),
    ("{{ [10, 9, 100]|sort }} {{ [1, '1', 0]|sort|join('|') }}", "[10, 100, 9] 0|1|1"),
    ("{{ 2.0|string }}{{ none|string }}", "2None"),
    ("[{{ ' \u3000a b\\n '|trim }}][{{ ' x '|strip }}]", "[a b][x]"),
    ("{{ [1, 2]|sum }} {{ [1, 2.5]|sum }} {{ []|sum }} {{ [true, 1]|sum }} {{ [1.0]|sum }}"
     " {{ [9007199254740993, 1]|sum }}", "3 3.5 0 2 1.0 9007199254740994"),
    ("[{{ '  hello   wORLD  ß '|title }}]", "[Hello World SS]"),
    ("{{ 'Hello World'|truncate(5) }}|{{ 'Hello World'|truncate(5, '') }}|{{ 'Hello'|truncate(5) }}|"
     "{{ 'Hello World'|truncate(2) }}|{{ 'Hello World'|truncate(-1) }}|{{ 'héllo wörld'|truncate(6, '.') }}",
     "He...|Hello|Hello|...|Hello World|héllo."),
    ("{{ [1, '1', 2, 1.0]|unique }}", "[1, 2]"),
    ("{{ ' a  b\tc\u00a0d '|wordcount }}{{ ''|wordcount }}", "40"),
])
def test_filters(src, expected):
    people = [{"name": "a"}, {"x": 1}, {"name": "b"}]
    assert R(src, x=-5, n=-2**63, xs=[1, 2, 3, 4, 5], m={"k": 1}, people=people, nan=math.nan, big=1e300,
             t=(1, 2)) == expected


def test_truncate_defaults():
    assert R("{{ s|truncate }}", s="x" * 300) == "x" * 252 + "..."
    assert R("{{ s|truncate }}", s="x" * 255) == "x" * 255


@pytest.mark.parametrize("src, message", [
    ("{{ 'a'|abs }}", "abs filter requires a number"),
    ("{{ [1]|batch }}", "batch filter requires a size argument"),
    ("{{ [1]|batch('2') }}", "batch filter requires a size argument"),
    ("{{ [1]|batch(0) }}", "batch size must be > 0"),
    ("{{ 'a'|batch(1) }}", "batch filter requires a list"),
    ("{{ 5|first }}", "first filter requires a list or string"),
    ("{{ 5|last }}", "last filter requires a list or string"),
    ("{{ 5|map }}", "map filter requires an attribute name"),
    ("{{ 5|map('a') }}", "map filter requires a list"),
    ("{{ 5|max }}", "max filter requires a list"),
    ("{{ 5|min }}", "min filter requires a list"),
    ("{{ 'a'|replace('a') }}", "replace filter requires 2 arguments (old, new)"),
    ("{{ 'a'|round }}", "round filter requires a number"),
    ("{{ 'a'|sort }}", "sort filter requires a list"),
    ("{{ 'a'|sum }}", "sum filter requires a list"),
    ("{{ 'a'|unique }}", "unique filter requires a list"),
])
def test_filter_errors(src, message):
    assert err(src) == message


def engine(**templates):
    e = t.TemplateEngine()
    for name, source in templates.items():
        e.add_template(name, source)
    return e


def test_inheritance():
    e = engine(base="[{% block body %}A{% endblock %}|{% block side %}S{% endblock %}]",
               child="x{{ nope }}{% set v = 1 %}{% extends 'base' %}{% block body %}B{{ v }}{% endblock %}",
               grand="{% extends 'child' %}{% block side %}G{% endblock %}",
               top="{% extends 'gp' %}{% block body %}T{% endblock %}",
               gp="<{% extends 'nowhere' %}{% block body %}P{% endblock %}>")
    assert e.render_template("child") == "[B|S]"
    assert e.render("{% extends 'base' %}{% block side %}{% block body %}n{% endblock %}{% endblock %}") == "[A|n]"
    # One level only: the parent's own extends renders nothing and is never loaded.
    assert e.render_template("grand") == "xB1"
    assert e.render_template("top") == "<T>"
    with pytest.raises(RuntimeError, match="^Template not found: missing$"):
        e.render("{% extends 'missing' %}")


# An error in a parent or an included template names that template; one in the template
# rendered (given as text or by name), or in a block it gives its parent, names none.
ERROR_TEMPLATES = dict(
    base="<h1>{% block title %}T{% endblock %}</h1>\n{{ oops() }}",
    base_div="[{% block b %}{% endblock %}]{{ 1 / 0 }}",
    layout="[{% block b %}{% endblock %}]{% include 'inc' %}",
    inc="{{ 'a' + 1 }}",
    inc_parse="ab{% if %}",
    inc_missing="{% include 'missing' %}",
    inc_for="{% for x in 5 %}{% endfor %}",
    inc_deep="{% include 'inc' %}",
    inc_extends="{% extends 'base_div' %}{% block b %}B{% endblock %}",
    inc_limit="{{ 'a' * 300000000 }}",
    child_bad_block="{% extends 'layout2' %}{% block b %}{{ 1 / 0 }}{% endblock %}",
    layout2="<{% block b %}{% endblock %}>",
    bad_parent="{% extends 'missing' %}",
)


@pytest.mark.parametrize("source, message", [
    ("{% extends 'base' %}", "in template 'base': Parse error at position 45: oops() is not supported"),
    ("{% extends 'base_div' %}", "in template 'base_div': Division by zero"),
    ("{% extends 'layout' %}{% block b %}x{% endblock %}", "in template 'inc': Cannot add String(\"a\") and Int(1)"),
    ("{% include 'inc' %}", "in template 'inc': Cannot add String(\"a\") and Int(1)"),
    ("{% include 'inc_parse' %}", "in template 'inc_parse': Parse error at position 8: Expected identifier"),
    ("{% include 'inc_missing' %}", "in template 'inc_missing': Template not found: missing"),
    ("{% include 'inc_for' %}", "in template 'inc_for': Cannot iterate over: Int(5)"),
    ("{% include 'inc_deep' %}", "in template 'inc': Cannot add String(\"a\") and Int(1)"),  # the innermost
    ("{% include 'inc_extends' %}", "in template 'base_div': Division by zero"),
    ("{% include 'inc_limit' %}", "in template 'inc_limit': Text too large (limit 268435456 bytes)"),
    ("{% include 'child_bad_block' %}", "in template 'child_bad_block': Division by zero"),
    ("{% include 'bad_parent' %}", "in template 'bad_parent': Template not found: missing"),
    ("{% if true %}{% include 'inc' %}{% endif %}", "in template 'inc': Cannot add String(\"a\") and Int(1)"),
    # the template rendered, and the blocks it gives its parent
    ("{% extends 'layout2' %}{% block b %}{{ 1 / 0 }}{% endblock %}", "Division by zero"),
    ("{{ 1 / 0 }}{% include 'inc' %}", "Division by zero"),
    ("{% extends 'missing' %}", "Template not found: missing"),
    ("{% include 'missing' %}", "Template not found: missing"),
    ("{% if %}", "Parse error at position 6: Expected identifier"),
])
def test_errors_name_the_template_they_are_in(source, message):
    e = engine(**ERROR_TEMPLATES)
    with pytest.raises(RuntimeError) as info:
        e.render(source)
    assert str(info.value) == message
    e.add_template("page", source)
    with pytest.raises(RuntimeError) as info:
        e.render_template("page")
    assert str(info.value) == message


def test_grandparent_is_never_loaded():
    e = engine(child="{% extends 'mid' %}{% block b %}C{% endblock %}",
               mid="m{% extends 'missing' %}[{% block b %}M{% endblock %}]")
    assert e.render_template("child") == "m[C]"


def test_includes_share_the_context():
    e = engine(item="<{{ x }}{% set seen = x %}>", bad="{{ }}", loop="{% include 'loop' %}",
               blocks="{% block b %}inc{% endblock %}")
    assert e.render("{% for x in [1, 2] %}{% include 'item' %}{% endfor %}{{ seen }}") == "<1><2>"
    assert e.render("{% set x = 3 %}{% include 'item' %}{{ seen }}") == "<3>3"
    assert e.render("{% block b %}own{% endblock %}{% include 'blocks' %}") == "owninc"
    with pytest.raises(RuntimeError, match="^in template 'bad': Parse error at position 3: Expected identifier$"):
        e.render("abc{% include 'bad' %}")
    with pytest.raises(RuntimeError, match="^Template not found: a$"):
        e.render("{% include 'a' %}")
    with pytest.raises(RuntimeError, match="Include depth"):
        e.render_template("loop")


def test_engine_api():
    e = t.TemplateEngine()
    assert repr(e) == "TemplateEngine(templates=0)"
    # No templates, no loader; once one is added, names are looked up and may be missing.
    with pytest.raises(RuntimeError, match="^Template loader required for include$"):
        e.render("{% include 'a' %}")
    e.add_template("b", "")
    with pytest.raises(RuntimeError, match="^Template not found: a$"):
        e.render("{% include 'a' %}")
    e = t.TemplateEngine()
    e.add_template("a", "1")
    e.add_template(name="a", source="{{ template }}{{ name }}")
    assert repr(e) == "TemplateEngine(templates=1)"
    assert e.render_template("a", template="T") == "T"
    assert e.render("{{ name }}", name="N") == "N"
    with pytest.raises(KeyError, match="Template not found: b"):
        e.render_template("b")
    with pytest.raises(TypeError):
        e.render("x", template="y")
    with pytest.raises(TypeError):
        e.render(1)
    with pytest.raises(TypeError):
        e.add_template("a")
    with pytest.raises(TypeError):
        e.render_template()
    with pytest.raises(TypeError):
        type(e)("x")
    assert R("{{ template }}") == ""
    with pytest.raises(TypeError):
        R("a", "b")


def test_add_template_during_use_keeps_the_snapshot():
    e = engine(a="{{ x }}")
    assert e.render("{% include 'a' %}", x=1) == "1"
    e.add_template("a", "new")
    assert e.render("{% include 'a' %}", x=1) == "new"


class Weird:
    calls = 0

    def __str__(self):
        Weird.calls += 1
        return "weird"


@pytest.mark.parametrize("value, expected", [
    (True, "True"), (1, "1"), (1.0, "1.0"), ((1, 2), "[1, 2]"), ((), "[]"), ({"k": [1, None]}, "{k: [1, ]}"),
    (frozenset(), "[]"), ({7}, "[7]"), (range(1, 3), "[1, 2]"), ({"k": (1,)}.items(), "[[k, [1]]]"), (b"x", "b'x'"), (type("S", (str,), {})("s"), "s"),
    (type("I", (int,), {})(7), "7"), (type("L", (list,), {})([1]), "[1]"),
])
def test_argument_conversion(value, expected):
    assert R("{{ v }}", v=value) == expected


def test_argument_conversion_errors():
    with pytest.raises(OverflowError):
        R("{{ v }}", v=2**70)
    with pytest.raises(TypeError):
        R("{{ v }}", v={1: 2})
    with pytest.raises(UnicodeEncodeError):
        R("{{ v }}", v="\ud800")
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        R("{{ v }}", v=loop)
    d = {}
    d["d"] = d
    with pytest.raises(RecursionError):
        R("{{ v }}", v=d)

    class Bad:
        def __str__(self):
            raise ValueError("no text")
    with pytest.raises(ValueError, match="no text"):
        R("{{ v }}", v=Bad())


def test_str_runs_once_per_call():
    Weird.calls = 0
    assert R("{{ w }}{{ w }}{{ w|upper }}{% for i in [1, 2, 3] %}{{ w }}{% endfor %}", w=Weird()) == "weird" * 2 + "WEIRD" + "weird" * 3
    assert Weird.calls == 1


@pytest.mark.parametrize("src", [
    "{{ ''.__class__ }}", "{{ ''.__class__.__mro__ }}", "{{ x.__init__.__globals__ }}", "{{ x.__class__ }}",
    "{{ cycler }}", "{{ cycler.__init__.__globals__.os }}", "{{ lipsum }}", "{{ range }}", "{{ self }}",
    "{{ config }}", "{{ request }}", "{{ x['__class__'] }}",
])
def test_sandbox_escapes_reach_nothing(src):
    Weird.calls = 0
    assert R(src, x=Weird()) == ""
    assert Weird.calls == 1


@pytest.mark.parametrize("src, message", [
    ("{{ x|attr('__class__') }}", "Unknown filter: attr"),
    ("{{ x|format }}", "Unknown filter: format"),
    ("{{ ''|safe }}", "Unknown filter: safe"),
    ("{{ x.__class__() }}", "Parse error at position 14: Expected }}"),
    ("{% import 'os' as os %}", "Parse error at position 10: Unknown statement: import"),
    ("{% include '/etc/passwd' %}", "Template loader required for include"),
])
def test_sandbox_escapes_fail(src, message):
    assert err(src, x=Weird()) == message
    e = engine(a="x")
    if "include" in src:
        with pytest.raises(RuntimeError, match="^Template not found: /etc/passwd$"):
            e.render(src)


class TestUnsupportedFormsSayWhat:
    """Keyword arguments, `~` and calls are refused by name at their position, not as a missing `)`."""

    @pytest.mark.parametrize("src, message", [
        ("{{ xs|sort(attribute='price') }}", "Parse error at position 11: keyword arguments to filters are not supported"),
        ("{{ xs|map(attribute = 'a')|list }}", "Parse error at position 10: keyword arguments to filters are not supported"),
        ("{{ xs|sum(attribute='n') }}", "Parse error at position 10: keyword arguments to filters are not supported"),
        ("{{ xs|join(',', attribute='n') }}", "Parse error at position 16: keyword arguments to filters are not supported"),
        ("{{ a ~ b }}", "Parse error at position 5: the ~ operator is not supported"),
        ("{{ 'x' + a~b }}", "Parse error at position 10: the ~ operator is not supported"),
        ("{% if a ~ b %}{% endif %}", "Parse error at position 8: the ~ operator is not supported"),
        ("{% set ns = namespace(count=0) %}", "Parse error at position 12: namespace() is not supported"),
        ("{{ namespace () }}", "Parse error at position 3: namespace() is not supported"),
        ("{{ range(3)|list }}", "Parse error at position 3: range() is not supported"),
    ])
    def test_refused_with_its_name(self, src, message):
        assert err(src, xs=[1], a="a", b="b") == message

    @pytest.mark.parametrize("src, expected", [
        ("{{ xs|join(a == 'a') }}", "1"),   # a comparison, not a keyword
        ("{{ xs|join(a=='b') }}", "1"),
        ("{{ a }}({{ b }})", "a(b)"),
    ])
    def test_look_alikes_still_parse(self, src, expected):
        assert R(src, xs=[1], a="a", b="b") == expected

"""_text.template against Jinja2 (autoescape off) where the two languages agree, and the departures."""
import jinja2
import pytest

from vorka._text import template as t

VARS = dict(name="world", n=7, tup=(4, 5), xs=["a", "b", "c"], nums=[3, 1, 2], user={"name": "ann", "tags": ["x", "y"]},
            empty=[], flag=True, rows=[{"id": 1, "v": "p"}, {"id": 2, "v": "q"}])

AGREE = [
    "Hello {{ name }}!",
    "{% for x in xs %}{{ loop.index }}{{ loop.index0 }}{{ loop.first }}{{ loop.last }}{{ loop.length }}{{ x }};{% endfor %}",
    "{% for x in empty %}x{% else %}none{% endfor %}",
    "{% for r in rows %}{{ r.id }}={{ r.v }}{% if not loop.last %},{% endif %}{% endfor %}",
    "{% if n > 5 %}big{% elif n > 2 %}mid{% else %}small{% endif %}",
    "{% if n < 5 %}big{% elif n > 2 %}mid{% else %}small{% endif %}",
    "{% if n < 0 %}big{% elif n < 2 %}mid{% else %}small{% endif %}",
    "{% set a = 1 %}{% for x in xs %}{% set a = 2 %}{% endfor %}{{ a }}",
    "{% set s = name + '!' %}{{ s }}",
    "{% raw %}{{ not rendered }}{% if %}{% endraw %}",
    "{{ 1 + 2 * 3 }} {{ (1 + 2) * 3 }} {{ 10 - 4 - 3 }} {{ 7 % 3 }} {{ 2 * 3 }}",
    "{{ 'ab' + 'cd' }} {{ 'ab' * 3 }} {{ 'b' in 'abc' }} {{ 'x' in xs }} {{ 'a' in xs }} {{ 'name' in user }}",
    "{{ xs[0] }}{{ xs[2] }}{{ user['name'] }}{{ user.tags[1] }}",
    "{{ name|upper }} {{ 'MiXeD'|lower }} {{ 'a<b>&c'|escape }} {{ 'a<b'|e }}",
    "{{ 'hello'|replace('l', 'L') }} {{ xs|join('-') }} {{ xs|join }} {{ xs|first }} {{ xs|last }}",
    "{{ name|first }}{{ name|last }}",
    "{{ n == 7 }} {{ n != 7 }} {{ n >= 7 }} {{ n <= 6 }} {{ flag and n }} {{ empty or 'fallback' }}",
    "{% if 'a' in xs and n %}yes{% endif %}",
    "{% for x in xs %}{% for y in nums %}{{ x }}{{ y }}{{ loop.index }} {% endfor %}{{ loop.index }}|{% endfor %}",
    # Characters, not bytes; tuples as lists; integer sums exact.
    "{{ '日本語'|length }} {{ 'héllo'|length }} {{ '日本語のテキストです。'|truncate(20) }}",
    "{{ tup|length }}{% for x in tup %}{{ x }}{% endfor %}{{ tup[1] }}",
    "{{ [9007199254740993, 1]|sum }} {{ [1, 2.5]|sum }} {{ 4611686018427387904 + 4611686018427387903 }}",
]


def jinja(src, **kw):
    return jinja2.Environment(autoescape=False).from_string(src).render(**kw)


@pytest.mark.parametrize("src", AGREE)
def test_agrees_with_jinja(src):
    assert t.render_template(src, **VARS) == jinja(src, **VARS)


def test_include_and_extends_agree():
    templates = {
        "base": "<h1>{% block title %}Base{% endblock %}</h1>{% block body %}{% endblock %}<f>{% include 'foot' %}</f>",
        "foot": "by {{ user.name }}",
        "page": "{% extends 'base' %}{% block title %}T {{ user.name }}{% endblock %}{% block body %}"
                "{% for x in xs %}[{% include 'item' %}]{% endfor %}{% endblock %}",
        "item": "{{ x|upper }}",
    }
    env = jinja2.Environment(loader=jinja2.DictLoader(templates), autoescape=False)
    e = t.TemplateEngine()
    for k, v in templates.items():
        e.add_template(k, v)
    kw = {k: v for k, v in VARS.items() if k != "name"}  # `name` is the method's own parameter
    for name in ["base", "foot", "page"]:
        assert e.render_template(name, **kw) == env.get_template(name).render(**kw)


@pytest.mark.parametrize("src, ours, theirs", [
    ("{{ nothing }}|{{ none }}", "|", "|None"),
    ("{{ 1 == 1.0 }}", "False", "True"),
    ("a {%- if true -%} b{% endif %}", "a  b", "ab"),
    ("{{ xs }}", "[a, b, c]", "['a', 'b', 'c']"),
    ("{{ -7 % 3 }}", "-1", "2"),
    ("{{ 10 / 4 }}|{{ 8 / 4 }}", "2.5|2.0", "2.5|2.0"),
    ("{{ true }}|{{ true|string }}", "True|true", "True|True"),
])
def test_departures_from_jinja(src, ours, theirs):
    assert t.render_template(src, **VARS) == ours
    assert jinja(src, **VARS) == theirs


class TestSetsViewsAndRangesAreLists:
    """Sets, frozensets, dict views and ranges are lists of their items (a set in its iteration order)."""

    @staticmethod
    def values():
        d = {"a": [1], "b": (2, 3)}
        return dict(s={3, 1, 2}, fs=frozenset({"b", "a"}), r=range(2, 12, 3), zero=range(0),
                    keys=d.keys(), vals=d.values(), items=d.items(), nested={"k": {4, 5}})

    @pytest.mark.parametrize("src", [
        "{{ s|length }} {{ s|first }} {{ s|list|last }} {{ s|sum }} {{ s|max }} {{ s|sort|join(',') }}",
        "{% for x in s %}{{ x }};{% endfor %}{{ 2 in s }}{{ 7 in s }}",
        "{{ fs|length }} {{ fs|sort|join }} {{ fs|first in ['a', 'b'] }}",
        "{{ r|length }} {{ r|first }} {{ r|list|last }} {{ r|join('-') }} {{ r[1] }} {{ 5 in r }} {{ 6 in r }}",
        "{{ zero|length }}{% for x in zero %}x{% else %}empty{% endfor %}",
        "{{ keys|join }} {{ keys|length }} {{ vals|length }} {{ vals|first|first }} {{ vals|list|last|sum }}",
        "{% for kv in items %}{{ kv[0] }}{{ kv[1]|length }}{{ kv|length }};{% endfor %}",
        "{{ nested.k|length }} {{ nested.k|sum }}",
    ])
    def test_agrees_with_jinja(self, src):
        assert t.render_template(src, **self.values()) == jinja(src, **self.values())

    def test_a_set_keeps_its_iteration_order(self):
        s = {"pear", "fig", "apple", "kiwi"}
        assert t.render_template("{{ s|join(',') }}", s=s) == ",".join(s)

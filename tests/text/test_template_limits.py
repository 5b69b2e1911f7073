"""_text.template on hostile input: deep nesting, long chains, huge texts and integer edges."""
import subprocess
import sys
import time

import pytest

from vorka._text import template as t

pytestmark = pytest.mark.timeout(60)
R = t.render_template


def err(src, **kw):
    with pytest.raises(RuntimeError) as info:
        R(src, **kw)
    return str(info.value)


@pytest.mark.parametrize("src", ids=["if", "for", "block"], argvalues=[
    "{% if x %}" * 200 + "{% endif %}" * 200,
    "{% for i in [1] %}" * 200 + "{% endfor %}" * 200,
    "{% block b %}" * 200 + "{% endblock %}" * 200,
])
def test_statement_nesting_is_bounded(src):
    assert "Statements nested too deeply" in err(src, x=1)


def test_statement_nesting_within_the_limit():
    assert R("{% if x %}" * 100 + "y" + "{% endif %}" * 100, x=1) == "y"


@pytest.mark.parametrize("src", ids=["parens", "lists", "adds", "filters", "attrs", "indexes", "ors", "args"], argvalues=[
    "{{ " + "(" * 100_000 + "x" + ")" * 100_000 + " }}",
    "{{ " + "[" * 100_000 + "]" * 100_000 + " }}",
    "{{ " + " + ".join(["a"] * 100_000) + " }}",
    "{{ x" + "|upper" * 100_000 + " }}",
    "{{ x" + ".a" * 100_000 + " }}",
    "{{ x" + "[0]" * 100_000 + " }}",
    "{{ " + " or ".join(["a"] * 100_000) + " }}",
    "{{ " + "x|f(" * 100_000 + " }}",
])
def test_expression_depth_is_bounded(src):
    assert "nested too deeply" in err(src, x="s", a=1)


def test_long_but_shallow_expressions_render():
    assert R("{{ " + " + ".join(["1"] * 200) + " }}") == "200"
    assert R("{{ [" + ", ".join(["1"] * 100_000) + "]|length }}") == "100000"


def test_values_built_by_set_are_bounded():
    src = "{% set x = 1 %}" + "{% set x = [x] %}" * 1000 + "{{ x }}"
    assert err(src) == "Value nested too deeply (limit 200)"
    assert R("{% set x = 1 %}" + "{% set x = [x] %}" * 150 + "{{ x|length }}") == "1"


def test_deep_arguments_are_refused():
    deep = 1
    for _ in range(500):
        deep = [deep]
    with pytest.raises(RecursionError):
        R("{{ v }}", v=deep)


@pytest.mark.parametrize("src", [
    "{{ 'a' * 1000000000000000000 }}",
    "{{ 'ab' * 4611686018427387904 }}",
    "{% set s = 'x' * 100000000 %}{{ s }}{{ s }}{{ s }}",
    "{% set s = 'x' * 100000000 %}{{ s + s + s }}",
    "{% set s = 'x' * 100000000 %}{{ [s, s, s] }}",
    "{% set s = 'x' * 100000000 %}{{ [s, s, s]|join }}",
    "{% set s = 'x' * 100000000 %}{{ s|replace('', 'yy') }}",
    "{% set s = 'x' * 100000000 %}{{ s|replace('x', 'yyy') }}",
])
def test_text_size_is_bounded(src):
    assert err(src) == "Text too large (limit 268435456 bytes)"


@pytest.mark.parametrize("src, expected", [
    ("{{ 'ab' * -3 }}", ""),
    ("{{ m % -1 }}", "0"),
    ("{{ 7 % -1 }}", "0"),
    ("{{ -7 % 3 }}|{{ 7 % -3 }}", "-1|1"),
    ("{{ m + 1 }}", "-9223372036854775807"),
    ("{{ [m, 1]|sum }}", "-9223372036854775807"),
    ("{{ m - 1 }}", "Integer overflow"),
    ("{{ m * -1 }}", "Integer overflow"),
    ("{{ m|abs }}", "Integer overflow"),
    ("{{ [m, m]|sum }}", "Integer overflow"),
    ("{{ 1e300 }}", ""),
])
def test_integer_edges(src, expected):
    if expected == "Integer overflow":
        assert err(src, m=-2**63) == expected
        return
    if expected == "":
        if "1e300" in src:
            assert "Expected }}" in err(src, m=-2**63)
            return
    assert R(src, m=-2**63) == expected


def include_engine(**templates):
    e = t.TemplateEngine()
    for name, source in templates.items():
        e.add_template(name, source)
    return e


def test_recursive_include_is_bounded():
    e = t.TemplateEngine()
    e.add_template("a", "x{% include 'b' %}")
    e.add_template("b", "{% include 'a' %}")
    with pytest.raises(RuntimeError, match=r"^in template 'a': Include depth limit exceeded \(limit 64\)$"):
        e.render_template("a")


@pytest.mark.no_sanitizer(reason="a time bound: a sanitizer build runs the work many times slower")
def test_includes_fanning_out_are_bounded():
    # Each template includes the next one twice: 2^40 includes of empty templates.
    e = include_engine(**{f"l{i}": f"{{% include 'l{i + 1}' %}}" * 2 for i in range(40)}, l40="")
    # This thread's processor time (the render runs on it): a busy machine's turns taken by other
    # processes do not count (a loaded run took 10 to 25 s of wall time for 2 s of it).
    started = time.thread_time()
    with pytest.raises(RuntimeError, match=r"^in template 'l\d+': Template evaluation limit exceeded$"):
        e.render_template("l0")
    assert time.thread_time() - started < 30


def test_include_nesting_across_templates_is_bounded():
    e = t.TemplateEngine()
    e.add_template("deep", "{% if true %}" * 100 + "{% include 'deep' %}" + "{% endif %}" * 100)
    with pytest.raises(RuntimeError, match="Template nesting too deep"):
        e.render_template("deep")


@pytest.mark.parametrize("src", [
    "{{", "{%", "{#", "{{ x", "{% if", "{% for", "{% for x in", "{% set", "{% set x =", "{% raw", "{% block",
    "{% extends", "{% include '", "{{ 'a", "{{ x|", "{{ x|f(", "{{ [", "{{ (", "{{ x[", "{{ x.", "{{ -", "{%-",
    "{{ x -", "{% if x %}{% else", "{% if x %}{% elif", "{{ '\\",
])
def test_truncated_sources_fail_cleanly(src):
    assert err(src, x=1).startswith("Parse error at position ")


# Forty doublings share structure: `==` would compare 2^40 pairs of elements.
SHARED = "{% set x = [1] %}{% set y = [1] %}" + "{% set x = [x, x] %}{% set y = [y, y] %}" * 40


@pytest.mark.no_sanitizer(reason="a time bound: a sanitizer build runs the work many times slower")
@pytest.mark.parametrize("src", ids=["equal", "not-equal", "in", "loops"], argvalues=[
    SHARED + "{{ x == y }}",
    SHARED + "{{ x != y }}",
    SHARED + "{{ x in [1, 2, y] }}",
    "{% for a in xs %}{% for b in xs %}{% for c in xs %}{% for d in xs %}"
    "{% endfor %}{% endfor %}{% endfor %}{% endfor %}",
])
def test_evaluation_steps_are_bounded(src):
    started = time.thread_time()  # processor time, as above
    assert err(src, xs=list(range(1000))) == "Template evaluation limit exceeded"
    assert time.thread_time() - started < 30


def test_big_renders_stay_within_the_step_limit():
    rows = [{"name": f"n{i}", "v": i} for i in range(100_000)]
    out = R("{% for r in rows %}{% if r.v % 2 == 0 %}{{ r.name|upper }},{% endif %}{% endfor %}", rows=rows)
    assert out.count(",") == 50_000


@pytest.mark.no_sanitizer(reason="sanitizer allocators keep freed memory: resident size says nothing there")
def test_parse_cache_keeps_a_bounded_amount_of_source():
    # 255 distinct sources of about 1 MB, each rendered once: what stays resident afterwards is
    # the cache's byte budget, not the sources.
    code = (
        "import gc\n"
        "from vorka._text import template\n"
        "def rss():\n"
        "    return int(open('/proc/self/statm').read().split()[1]) * 4096\n"
        "base = rss()\n"
        "for i in range(255):\n"
        "    src = f'{{{{ x }}}}{i}' + 'a' * 1_000_000\n"
        "    template.render_template(src, x=1)\n"
        "del src\n"
        "gc.collect()\n"
        "print(rss() - base)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300, check=True)
    assert int(out.stdout) < 200 << 20, out.stdout


BUILT = "Template memory limit exceeded (limit 536870912 bytes)"

# Renders in a child held to the address space it has plus 1.5 GiB: a template that would take
# more fails there with MemoryError instead of exhausting the machine.
BOUNDED_CHILD = """
import resource, sys
from vorka._text import template
kw = {k: eval(v) for k, v in zip(sys.argv[2::2], sys.argv[3::2])}
size = next(int(l.split()[1]) * 1024 for l in open('/proc/self/status') if l.startswith('VmSize:'))
resource.setrlimit(resource.RLIMIT_AS, (size + (3 << 29), resource.RLIM_INFINITY))
try:
    print('ok', template.render_template(sys.argv[1], **kw))
except Exception as e:
    print(type(e).__name__, e)
"""


def render_bounded(src, **kw):
    args = [x for k, v in kw.items() for x in (k, v)]
    out = subprocess.run([sys.executable, "-c", BOUNDED_CHILD, src, *args], capture_output=True, text=True,
                         timeout=120)
    return (out.stdout or out.stderr).strip()


SHARED_TEXT = "{% set s = 'x' * 100000000 %}"


@pytest.mark.no_sanitizer(reason="an address-space limit: sanitizer runtimes reserve terabytes of it")
@pytest.mark.parametrize("src, kw, expected", ids=[
    "list", "list-of-argument", "sets", "batch", "map", "reverse", "shared-text-sort", "first-last",
    "reverse-text", "wordcount", "title", "shared-list-text", "held-by-two-names", "held-by-a-list",
], argvalues=[
    # about 90 bytes a character: refused before anything is made
    ("{{ ('a' * 10000000)|list|length }}", {}, "RuntimeError " + BUILT),
    ("{{ t|list|length }}", {"t": "'a' * 30_000_000"}, "RuntimeError " + BUILT),
    # what sets keep counts until their scope ends
    ("{% set a = 'x' * 200000000 %}{% set b = a + 'y' %}{% set c = b + 'y' %}{{ c|length }}", {},
     "RuntimeError " + BUILT),
    ("{% set l = ('a' * 4000000)|list %}{{ l|batch(1)|length }}", {}, "RuntimeError " + BUILT),
    ("{% set l = ('a' * 5000000)|list %}{{ l|map('k')|length }}", {}, "RuntimeError " + BUILT),
    ("{% set l = ('a' * 5000000)|list %}{{ l|reverse|length }}", {}, "RuntimeError " + BUILT),
    # working copies: a string is its own key, a character or word is not a list entry of its own
    (SHARED_TEXT + "{{ [s, s, s, s, s, s, s, s, s, s, s, s, s, s, s, s, s, s, s, s]|sort|length }}", {}, "ok 20"),
    (SHARED_TEXT + "{{ s|first }}{{ s|last }}", {}, "ok xx"),
    ("{{ t|reverse|length }}", {"t": "'ab' * 50_000_000"}, "ok 100000000"),
    ("{{ t|wordcount }}", {"t": "'a ' * 80_000_000"}, "ok 80000000"),
    ("{{ t|title|length }}", {"t": "'a ' * 40_000_000"}, "ok 79999999"),
    # the text of a list shared with itself 2^40 times is refused at the text limit
    (SHARED + "{{ x }}", {}, "RuntimeError Text too large (limit 268435456 bytes)"),
    # a replaced value still held by another name, or by a list, counts (about 190 MB a list)
    ("{% set l = t|list %}{% set k = l %}{% set l = t|list %}{% set m = l %}{% set l = t|list %}{{ l|length }}",
     {"t": "'a' * 2_200_000"}, "RuntimeError " + BUILT),
    ("{% set l = t|list %}{% set keep = [l] %}{% set l = t|list %}{% set keep = [keep, l] %}{% set l = t|list %}",
     {"t": "'a' * 2_200_000"}, "RuntimeError " + BUILT),
])
def test_built_values_are_bounded(src, kw, expected):
    assert render_bounded(src, **kw) == expected


@pytest.mark.parametrize("src, expected", [
    ("{{ ('a' * 2000000)|list|length }}", "2000000"),
    ("{% set a = 'x' * 200000000 %}{% set b = a + 'y' %}{{ b|length }}", "200000001"),
    # an iteration's values, and an output's, go with it
    ("{% for i in [1, 2, 3, 4, 5, 6] %}{% set l = ('a' * 2000000)|list %}{{ (l|reverse)|length }},{% endfor %}",
     "2000000," * 6),
    ("{% for i in [1, 2, 3, 4, 5, 6] %}{{ ('a' * 3000000)|list|length }}{% endfor %}", "3000000" * 6),
    ("{% if ('a' * 5000000)|list %}{% set l = ('a' * 1500000)|list %}{% endif %}{{ l|length }}", "1500000"),
])
def test_values_within_the_budget_render(src, expected):
    assert R(src) == expected


def test_a_replaced_value_no_longer_counts():
    src = "{% set t = t|replace('b', 'B') %}" * 10 + "{{ t|length }} {{ t|first }}"
    assert R(src, t="b" + "a" * 59_999_999) == "60000000 B"


def test_an_includes_replaced_values_no_longer_count():
    e = include_engine(p="{% set l = big|list %}", page="{% include 'p' %}" * 4 + "{{ l|length }}")
    assert e.render_template("page", big="a" * 2_000_000) == "2000000"


@pytest.mark.parametrize("p", [
    "{% set keep = [keep, big|list] %}",             # each include's list kept by the next one's
    "{% set l = big|list %}{% set keep = [keep, l] %}",
])
def test_what_includes_keep_alive_counts(p):
    e = include_engine(p=p, page="{% include 'p' %}" * 4)
    with pytest.raises(RuntimeError, match=r"^in template 'p': Template memory limit exceeded"):
        e.render_template("page", big="a" * 2_000_000)


def test_what_an_empty_loops_else_sets_stays_held():
    src = ("{% for i in [] %}{% else %}{% set a = ('a' * 3100000)|list %}{% endfor %}"
           "{% set b = ('a' * 3100000)|list %}{{ a|length }}")
    assert err(src) == BUILT


class TestRangeArgumentsAreBounded:
    """A range holds no items: one whose list would pass a render's memory limit is refused, never built."""

    @pytest.mark.parametrize("r", [range(10**8), range(2**63 - 1), range(-2**70, 2**70)])
    def test_huge_range_is_refused(self, r):
        with pytest.raises(RuntimeError, match=r"^Template memory limit exceeded \(limit 536870912 bytes\)$"):
            R("{{ r|length }}", r=r)

    def test_long_range_within_the_limit_is_a_list(self):
        assert R("{{ r|length }} {{ r|last }}", r=range(10**6)) == "1000000 999999"

    def test_items_past_64_bits_are_refused_as_any_int(self):
        with pytest.raises(OverflowError):
            R("{{ r|length }}", r=range(2**63, 2**63 + 2))

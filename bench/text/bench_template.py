"""vorka._text.template against Jinja2 (autoescape off).

1. A 1,000-row x 10-column table (loop.index, an if/else per row, upper, default, e); outputs
   asserted equal; our argument conversion included, against a precompiled Jinja2 template
   (goal >= 3x).
2. One-off render_template against Environment().from_string(src).render() (goal >= 10x).
3. A base with 5 blocks and 20 includes (TemplateEngine against DictLoader), and {{ m[k] }} over
   a map of 1,000 and 10,000 entries (goal >= 3x, linear in the map's size).
Prints each time (best of REPEAT runs) and Jinja2's time divided by ours.
"""
import time

import jinja2

import vorka

t = vorka._text.template
REPEAT = 5


def best(fn, repeat=REPEAT):
    r = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        r = min(r, time.perf_counter() - start)
    return r


def report(title, ours, theirs):
    print(f"{title:44} vorka {ours * 1e3:9.3f} ms   jinja2 {theirs * 1e3:9.3f} ms   ratio {theirs / ours:6.1f}x")


TABLE = (
    "<table>{% for row in rows %}<tr class=\"{% if loop.index % 2 == 0 %}even{% else %}odd{% endif %}\">"
    "<td>{{ loop.index }}</td>{% for c in row.cells %}<td>{{ c.name|upper }} {{ c.note|default('-') }} "
    "{{ c.html|e }}</td>{% endfor %}</tr>{% endfor %}</table>"
)


def table_rows():
    def cell(r, c):
        d = {"name": f"r{r}c{c}", "html": f"a<b>{r}&{c}"}
        if (r + c) % 3 == 0:
            d["note"] = f"n{c}"  # the others have none, so default applies in both engines
        return d
    return [{"cells": [cell(r, c) for c in range(10)]} for r in range(1000)]


def case_table():
    rows = table_rows()
    env = jinja2.Environment(autoescape=False)
    compiled = env.from_string(TABLE)
    ours_text = t.render_template(TABLE, rows=rows)
    assert ours_text == compiled.render(rows=rows)
    report("1000x10 table, precompiled jinja2", best(lambda: t.render_template(TABLE, rows=rows)),
           best(lambda: compiled.render(rows=rows)))


def case_one_off():
    src = "Hello {{ user.name|upper }}! {% for x in items %}{{ loop.index }}:{{ x }} {% endfor %}{{ n + 1 }}"
    kw = dict(user={"name": "ann"}, items=["a", "b", "c"], n=41)
    assert t.render_template(src, **kw) == jinja2.Environment().from_string(src).render(**kw)
    ours = best(lambda: [t.render_template(src, **kw) for _ in range(100)]) / 100
    theirs = best(lambda: [jinja2.Environment().from_string(src).render(**kw) for _ in range(100)]) / 100
    report("one-off render_template", ours, theirs)


def case_inheritance():
    templates = {"base": "".join(f"<s{b}>{{% block b{b} %}}base {b}{{% endblock %}}</s{b}>" for b in range(5))}
    for i in range(20):
        templates[f"inc{i}"] = f"<i{i}>{{{{ title }}}} {{{{ items[{i % 3}] }}}}</i{i}>"
    body = "".join(f"{{% include 'inc{i}' %}}" for i in range(20))
    templates["page"] = ("{% extends 'base' %}{% block b0 %}" + body + "{% endblock %}"
                         "{% block b3 %}{% for x in items %}{{ x|upper }}{% endfor %}{% endblock %}")
    env = jinja2.Environment(loader=jinja2.DictLoader(templates), autoescape=False)
    e = t.TemplateEngine()
    for k, v in templates.items():
        e.add_template(k, v)
    kw = dict(title="T", items=["a", "b", "c"])
    assert e.render_template("page", **kw) == env.get_template("page").render(**kw)
    page = env.get_template("page")
    report("base, 5 blocks, 20 includes", best(lambda: e.render_template("page", **kw)), best(lambda: page.render(**kw)))


def case_map(n):
    m = {f"k{i}": f"v{i}" for i in range(n)}
    keys = list(m)
    src = "{% for k in keys %}{{ m[k] }}{% endfor %}"
    compiled = jinja2.Environment(autoescape=False).from_string(src)
    assert t.render_template(src, m=m, keys=keys) == compiled.render(m=m, keys=keys)
    report(f"{{{{ m[k] }}}} over {n} entries", best(lambda: t.render_template(src, m=m, keys=keys)),
           best(lambda: compiled.render(m=m, keys=keys)))


if __name__ == "__main__":
    case_table()
    case_one_off()
    case_inheritance()
    case_map(1000)
    case_map(10_000)

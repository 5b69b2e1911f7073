"""vorka._text.markup against lxml.html and selectolax (LexborHTMLParser).

Generated real-world-shaped pages of 1 and 10 MB: cards with lists of linked items (classes,
data- attributes, entities), images, comments and scripts.
1. Parse; cssselect("div.card > ul li.sale a[href^='/p/']"); xpath("//a[@class='x']"); to_html(),
   against lxml.html.fromstring, CSSSelector, .xpath and lxml.html.tostring, and selectolax's
   LexborHTMLParser with .css() and .html (selectolax has no XPath).
2. More queries, each against lxml: the sibling combinators, child steps (whose results are put
   in document order), attribute values, a text predicate and per-element relative paths.
3. Peak RSS of a child process that parses the 10 MB page and selects (goal: at most lxml's).
Prints each time (best of REPEAT runs) and the peer's time divided by ours (goals: each step at
least lxml's speed; parse + select within 1.5x of selectolax).
"""
import random
import subprocess
import sys
import time

import lxml.html
from lxml.cssselect import CSSSelector
from selectolax.lexbor import LexborHTMLParser

import vorka

m = vorka._text.markup
REPEAT = 5
CSS = "div.card > ul li.sale a[href^='/p/']"
XPATH = "//a[@class='x']"


def page(size, seed=7):
    rng = random.Random(seed)
    parts = ["<!DOCTYPE html><html><head><title>Shop &amp; more</title>"
             "<script>var a = 1 < 2 && 3 > 2;</script><style>.card{margin:0}</style></head><body>"]
    total, k = 0, 0
    while total < size:
        k += 1
        items = []
        for j in range(rng.randint(3, 8)):
            cls = rng.choice(["sale", "item", "sale big", "item new"])
            href = rng.choice(["/p/", "/q/", "/c/"]) + f"{k}-{j}"
            acls = rng.choice(["x", "y", "x y"])
            items.append(f'<li class="{cls}" data-id="{k}-{j}"><a href="{href}" class="{acls}">Item {j} &amp; co'
                         f'</a> <span class="price">&lt;{rng.randint(1, 999)}&gt;</span></li>')
        card = (f'<div class="card" id="c{k}" data-k="{k}"><!-- card {k} --><h2>Card {k}</h2>'
                f'<img src="/img/{k}.png" alt="pic {k}"><p>Some text about card {k}, with&nbsp;entities &quot;'
                f'quoted&quot;.</p><ul>{"".join(items)}</ul></div>\n')
        parts.append(card)
        total += len(card)
    parts.append("<script>window.done = true;</script></body></html>")
    return "".join(parts)


def best(fn, repeat=REPEAT):
    t = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        t = min(t, time.perf_counter() - start)
    return t


def row(name, ours, peers):
    print(f"  {name:34} vorka {ours * 1e3:9.2f} ms", end="")
    for peer, t in peers:
        print(f"   {peer} {t * 1e3:9.2f} ms ({t / ours:5.2f}x)", end="")
    print()


def case(size):
    src = page(size)
    print(f"page of {len(src) / 1e6:.1f} MB")
    doc, ltree, stree = m.html(src), lxml.html.fromstring(src), LexborHTMLParser(src)
    sel = CSSSelector(CSS)
    assert len(doc.cssselect(CSS)) == len(sel(ltree)) == len(stree.css(CSS))
    assert len(doc.xpath(XPATH)) == len(ltree.xpath(XPATH))
    p = (best(lambda: m.html(src)), best(lambda: lxml.html.fromstring(src)), best(lambda: LexborHTMLParser(src)))
    c = (best(lambda: doc.cssselect(CSS)), best(lambda: sel(ltree)), best(lambda: stree.css(CSS)))
    x = (best(lambda: doc.xpath(XPATH)), best(lambda: ltree.xpath(XPATH)))
    w = (best(lambda: doc.to_html()), best(lambda: lxml.html.tostring(ltree)), best(lambda: stree.html))
    row("parse", p[0], [("lxml", p[1]), ("selectolax", p[2])])
    row("cssselect", c[0], [("lxml", c[1]), ("selectolax", c[2])])
    row("xpath", x[0], [("lxml", x[1])])
    row("to_html", w[0], [("lxml", w[1]), ("selectolax", w[2])])
    ours, lx, sx = p[0] + c[0], p[1] + c[1], p[2] + c[2]
    print(f"  parse+select: vorka {ours * 1e3:.2f} ms, lxml {lx * 1e3:.2f} ms ({lx / ours:.2f}x), "
          f"selectolax {sx * 1e3:.2f} ms (vorka / selectolax {ours / sx:.2f})")
    queries(doc, ltree)


# (kind, query): "css" and "xpath" on the document; "rows" runs the relative path on every card.
QUERIES = [("css", "li + li"), ("css", "h2 ~ ul"), ("css", "div > ul > li"), ("css", "ul > li > a, h2 + img"),
           ("xpath", "//a/@href"), ("xpath", "//a[contains(text(), '3')]"), ("rows", "./ul/li/a")]


def queries(doc, ltree):
    """Times each query against lxml; a count that differs from lxml's is shown (an older build)."""
    cards, lcards = doc.cssselect("div.card"), ltree.cssselect("div.card")
    for kind, q in QUERIES:
        if kind == "css":
            compiled = CSSSelector(q)
            ours_fn, theirs_fn = (lambda: doc.cssselect(q)), (lambda: compiled(ltree))
        elif kind == "xpath":
            ours_fn, theirs_fn = (lambda: doc.xpath(q)), (lambda: ltree.xpath(q))
        else:
            ours_fn = lambda: [x for c in cards for x in c.xpath(q)]  # noqa: E731
            theirs_fn = lambda: [x for c in lcards for x in c.xpath(q)]  # noqa: E731
        n, ln = len(ours_fn()), len(theirs_fn())
        row(f"{kind} {q}"[:34], best(ours_fn), [("lxml", best(theirs_fn))])
        if n != ln:
            print(f"    {n} results, lxml {ln}")


CHILD = """
import sys
sys.path[:0] = {path!r}


def hwm():  # this process's own peak (ru_maxrss would carry the parent's over fork and exec)
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])


src = open(sys.argv[2], encoding="utf-8").read()
base = hwm()
if sys.argv[1] == "vorka":
    import vorka
    d = vorka._text.markup.html(src); d.cssselect({css!r})
elif sys.argv[1] == "lxml":
    import lxml.html
    t = lxml.html.fromstring(src); t.cssselect({css!r})
else:
    from selectolax.lexbor import LexborHTMLParser
    t = LexborHTMLParser(src); t.css({css!r})
print(base, hwm())
"""


def peak_rss():
    import tempfile
    with tempfile.NamedTemporaryFile("w", suffix=".html", encoding="utf-8") as f:
        f.write(page(10_000_000))
        f.flush()
        code = CHILD.format(path=sys.path, css=CSS)
        for who in ("vorka", "lxml", "selectolax"):
            out = subprocess.run([sys.executable, "-c", code, who, f.name], capture_output=True, text=True, check=True)
            base, peak = (int(v) for v in out.stdout.split())
            print(f"  10 MB page, {who}: peak RSS {peak / 1024:.1f} MB, {(peak - base) / 1024:.1f} MB above the loaded text")


if __name__ == "__main__":
    case(1_000_000)
    case(10_000_000)
    peak_rss()

"""_text.markup against lxml (XPath 1.0, the XML tree) and soupsieve (CSS) where the languages agree."""
import lxml.etree
import lxml.html
import pytest
from bs4 import BeautifulSoup

from vorka._text import markup as m

DOCS = [
    "<html data-k='0'><body data-k='1'><div data-k='2' class='card sale' id='c1'><ul data-k='3'>"
    "<li data-k='4' class='sale'><a data-k='5' href='/p/1' class='x'>one</a></li>"
    "<li data-k='6'><a data-k='7' href='/q/2'>two</a></li>"
    "<li data-k='8' class='sale big'><a data-k='9' href='/p/3' class='x y' title='t'>three</a></li>"
    "</ul></div><div data-k='10' class='card'><p data-k='11' lang='en-us'>para <b data-k='12'>bold</b> tail</p>"
    "<ul data-k='13'><li data-k='14'>x</li></ul></div><span data-k='15' id='s'>end</span></body></html>",
    "<html data-k='0'><body data-k='1'><section data-k='2'><h1 data-k='3'>t</h1><p data-k='4' class='a'>1</p>"
    "<p data-k='5' class='b'>2</p><div data-k='6'><p data-k='7' class='a b'>3</p><div data-k='8'>"
    "<p data-k='9'>4</p></div></div><p data-k='10' class='c'>5</p></section></body></html>",
]


def ours_keys(elements):
    return [e.get("data-k") for e in elements]


def lxml_keys(nodes):
    return [n.get("data-k") for n in nodes]


def parent_map_ours(doc):
    return {e.get("data-k"): (e.getparent().get("data-k") if e.getparent().tag else None) for e in doc.xpath("//*")}


def parent_map_lxml(root):
    return {e.get("data-k"): (e.getparent().get("data-k") if e.getparent() is not None else None)
            for e in root.iter() if isinstance(e.tag, str)}


@pytest.mark.parametrize("src", DOCS)
def test_trees_equal(src):
    assert parent_map_ours(m.html(src)) == parent_map_lxml(lxml.html.fromstring(src))
    soup = BeautifulSoup(src, "html.parser")
    assert {t["data-k"]: (t.parent.get("data-k") if t.parent.name != "[document]" else None)
            for t in soup.find_all(True)} == parent_map_ours(m.html(src))


XPATHS = [
    "//li", "//a", "//*", "//ul/li", "//div/ul/li/a", "/html/body/div", "//body/*", "//li/a[@class]",
    "//a[@class='x']", "//a[@title=\"t\"]", "//a[contains(@href, 'p')]", "//li[@class='sale big']/a",
    "//p", "//p/b", "//section/div/div/p", "//ul[@data-k='3']/li[2]", "//ul[@data-k='3']/li[3]/a",
    "//span[@id='s']/.", "//*[@id]", "//div[contains(@class, 'card')]/ul",
]


@pytest.mark.parametrize("src", DOCS)
@pytest.mark.parametrize("expr", XPATHS)
def test_xpath_like_lxml(src, expr):
    ours = ours_keys(m.html(src).xpath(expr))
    theirs = lxml_keys(lxml.html.fromstring(src).xpath(expr))
    assert ours == theirs


@pytest.mark.parametrize("src", DOCS)
@pytest.mark.parametrize("expr", ["//li/..", "//p/..", "//a/../.."])
def test_parent_steps_keep_repeats(src, expr):
    ours = ours_keys(m.html(src).xpath(expr))
    theirs = lxml_keys(lxml.html.fromstring(src).xpath(expr))
    # lxml merges repeats into one node set; here each path keeps its own result.
    assert set(ours) == set(theirs) and len(ours) >= len(theirs)


@pytest.mark.parametrize("src", DOCS)
@pytest.mark.parametrize("expr", ["//li/a/text()", "//p/text()", "//b/text()"])
def test_text_steps_like_lxml(src, expr):
    assert [e.text for e in m.html(src).xpath(expr)] == [str(t) for t in lxml.html.fromstring(src).xpath(expr)]


SELECTORS = [
    "li", "*", "#c1", ".sale", "li.sale", "div.card", "a.x.y", "[href]", "[href='/q/2']", "[class~=big]",
    "[href^='/p/']", "[lang$=us]", "[href*=p]", "div li", "div > ul > li", "ul > li a", "li + li", "li ~ li",
    "h1 ~ p", "h1 + p", "p + div", "div.card > ul li.sale a[href^='/p/']", "section p", "div p", "div > p",
    "body > *",
]


@pytest.mark.parametrize("src", DOCS)
@pytest.mark.parametrize("selector", SELECTORS)
def test_css_like_soupsieve(src, selector):
    ours = ours_keys(m.html(src).cssselect(selector))
    soup = BeautifulSoup(src, "html.parser")
    theirs = [t["data-k"] for t in soup.select(selector)]
    assert len(ours) == len(set(ours))
    assert set(ours) == set(theirs)
    if ">" not in selector and "+" not in selector and "~" not in selector:
        assert ours == theirs  # descendant steps keep document order
    lx = lxml_keys(lxml.html.fromstring(src).cssselect(selector))
    assert set(lx) == set(theirs)


@pytest.mark.parametrize("selector", ["li", "a", "*", ".x", "ul > li", "li a"])
def test_element_cssselect_like_soupsieve(selector):
    src = DOCS[0]
    for k in ["2", "3", "10"]:
        ours = ours_keys(m.html(src).cssselect(f"[data-k='{k}']")[0].cssselect(selector))
        tag = BeautifulSoup(src, "html.parser").select_one(f"[data-k='{k}']")
        assert set(ours) == {t["data-k"] for t in tag.select(selector)}


def etree_shape(el):
    kids = []
    if el.text:
        kids.append(("#text", el.text))
    for c in el:
        if isinstance(c.tag, str):
            kids.append((c.tag, dict(c.attrib), etree_shape(c)))
        else:
            kids.append(("#comment", c.text))
        if c.tail:
            kids.append(("#text", c.tail))
    return kids


def ours_shape(el):
    kids = []
    for node in el.cssselect(""):
        parent = node.getparent()
        if repr(parent) != repr(el):
            continue
        if node.tag is not None:
            kids.append((node.tag, node.attrib(), ours_shape(node)))
        elif node.outer_html().startswith("<!--"):
            kids.append(("#comment", node.outer_html()[4:-3]))
        elif kids and kids[-1][0] == "#text":
            kids[-1] = ("#text", kids[-1][1] + node.text)
        else:
            kids.append(("#text", node.text))
    return kids


XMLS = [
    "<r><a x='1' y=\"&amp;&lt;\">t&gt;u<b/>v</a><!-- c --><c>\n  <d>w</d>\n</c></r>",
    "<?xml version='1.0'?>\n<Root Attr='V'><Child>Text &quot;q&quot; &apos;s&apos;</Child><child/></Root>",
    "<a><b><c><d>deep</d></c></b><e f='g'/></a>",
]


@pytest.mark.parametrize("src", XMLS)
def test_xml_tree_like_lxml(src):
    root = lxml.etree.fromstring(src.encode())
    doc = m.xml(src)
    top = doc.xpath("/*")[0]
    assert (top.tag, top.attrib(), ours_shape(top)) == (root.tag, dict(root.attrib), etree_shape(root))
    # Written back, the tree reads the same in lxml.
    again = lxml.etree.fromstring(doc.to_xml().encode())
    assert etree_shape(again) == etree_shape(root)

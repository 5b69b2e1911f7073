"""_text.markup against lxml (XPath 1.0, the XML tree), soupsieve (CSS) and html5lib (character
references, raw text) where the languages agree."""
import html.entities
import random
import re

import html5lib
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
    # "/" inside predicates and quotes, "//" mid-path, text() and last() predicates.
    "//a[@href='/p/1']", "//a[contains(@href, '/q/')]", "//div//a", "/html//li//a", "//a[text()='two']",
    "//li[contains(text(), 'x')]", "//ul/li[last()]", "//section//p[last()]",
]


@pytest.mark.parametrize("src", DOCS)
@pytest.mark.parametrize("expr", XPATHS)
def test_xpath_like_lxml(src, expr):
    ours = ours_keys(m.html(src).xpath(expr))
    theirs = lxml_keys(lxml.html.fromstring(src).xpath(expr))
    assert ours == theirs


# A path ending in text() gives the text nodes' values as strings, as lxml does: through the
# document and an element, from HTML and XML, with predicates on the step, mixed content, comments
# between texts, references and CDATA.
TEXT_PATHS = [
    (False, DOCS[0], None, ["//li/a/text()", "//p/text()", "//text()", "//b/text()", "//ul/text()", "//p/text()[2]",
                            "//p/text()[last()]", "//li[2]/a/text()", "/html/body/span/text()", "//a[@title]/text()"]),
    (False, DOCS[1], "//div[@data-k='6']", ["p/text()", ".//text()", "//h1/text()", "../p/text()", "div/p/text()"]),
    (False, "<table><tr><td>1</td><td>2</td></tr><tr><td>x<b>y</b>z</td></tr></table>", None,
     ["//td/text()", "//td/text()[1]", "//td/text()[2]", "//tr[2]/td/text()", "//text()"]),
    (False, "<div>x<!--c-->y<p>a &amp; b &lt; c</p>1 < 2</div>", None, ["//div/text()", "//p/text()", "//text()"]),
    (True, "<r><a>x<![CDATA[<y>]]>z</a><a>&lt;q&gt;</a><b/><c>t<d>u</d>v</c></r>", None,
     ["//a/text()", "//text()", "/r/a[1]/text()", "//b/text()", "//c/text()", "//c/text()[2]",
      # a text and a CDATA section next to it are one text node: positions count it once
      "//a/text()[1]", "//a/text()[2]", "//a/text()[last()]", "//r//text()[1]", "//a[1]/text()[1]"]),
    (True, "<r><c>t<d>u</d>v</c></r>", "//c", ["text()", "./text()", "d/text()", "//text()", "../c/text()"]),
]


@pytest.mark.parametrize("as_xml, src, context, exprs", TEXT_PATHS)
def test_text_paths_give_strings_like_lxml(as_xml, src, context, exprs):
    ours = m.xml(src) if as_xml else m.html(src)
    theirs = lxml.etree.fromstring(src) if as_xml else lxml.html.fromstring(src)
    if context:
        ours, (theirs,) = ours.xpath(context)[0], theirs.xpath(context)
    for expr in exprs:
        found = ours.xpath(expr)
        assert found == [str(t) for t in theirs.xpath(expr)], expr
        assert all(type(t) is str for t in found)


# Text as lxml reads it: a "<" that starts no tag, white space between tags inside elements,
# title and textarea as text with references.
@pytest.mark.parametrize("src", [
    "<p>1 < 2 and 3 > 2</p>", "<p>a <= b, <3, < x</p>", "<p><b>a</b> <i>b</i></p>", "<div>\n  <p>x</p>\n</div>",
    "<html><head><title>a<b &amp; c</title></head><body><p>t</p></body></html>",
    "<div><textarea>&lt;b&gt; <i>x</i></textarea></div>",
])
def test_text_like_lxml(src):
    ours = m.html(src).xpath("//body")[0].text if "<body" in src else m.html(src).xpath("/*")[0].text
    theirs = lxml.html.fromstring(src)
    theirs = theirs.find("body") if theirs.find("body") is not None else theirs
    assert ours == theirs.text_content()
    if "<title>" in src:
        assert m.html(src).xpath("//title")[0].text == lxml.html.fromstring(src).find(".//title").text


@pytest.mark.parametrize("selector", ["li, p", "p, li", "h1, p.a, #s", "a.x, a[title], li > a", "div p, ul"])
@pytest.mark.parametrize("src", DOCS)
def test_selector_groups_like_cssselect(src, selector):
    assert ours_keys(m.html(src).cssselect(selector)) == lxml_keys(lxml.html.fromstring(src).cssselect(selector))


@pytest.mark.parametrize("src", [
    '<?xml version="1.0"?><?xml-stylesheet href="a.xsl" type="text/xsl"?><a><?pi x?><b/></a>',
    "<a><?target?><?t data with ? and > inside?></a>",
])
def test_processing_instructions_kept_like_lxml(src):
    written = m.xml(src).to_xml()
    assert written == m.xml(written).to_xml()
    pis = lambda root: [(p.target, p.text) for p in root.iter(lxml.etree.PI)]
    original = lxml.etree.fromstring(src.encode())
    theirs = pis(original.getroottree().getroot()) + [
        (p.target, p.text) for p in original.itersiblings(preceding=True) if isinstance(p, lxml.etree._ProcessingInstruction)]
    again = lxml.etree.fromstring(("<r>" + written + "</r>").encode()) if not written.startswith("<?") else None
    assert sorted(pis(lxml.etree.fromstring(("<r>" + written + "</r>").encode()))) == sorted(theirs)


@pytest.mark.parametrize("src", DOCS)
@pytest.mark.parametrize("expr", ["//li/..", "//p/..", "//a/../..", "//p/../p", "//li/../li/a", "//*/../*",
                                  "//div/p", "//div/div/.."])
def test_node_sets_like_lxml(src, expr):
    # Each node once, in document order, however many paths reach it.
    assert ours_keys(m.html(src).xpath(expr)) == lxml_keys(lxml.html.fromstring(src).xpath(expr))


@pytest.mark.parametrize("src", DOCS)
@pytest.mark.parametrize("expr", ["//li/a/text()", "//p/text()", "//b/text()"])
def test_text_steps_like_lxml(src, expr):
    assert m.html(src).xpath(expr) == [str(t) for t in lxml.html.fromstring(src).xpath(expr)]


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


def etree_shape(el, name=lambda tag: tag):
    kids = []
    if el.text:
        kids.append(("#text", el.text))
    for c in el:
        if isinstance(c.tag, str):
            kids.append((name(c.tag), dict(c.attrib), etree_shape(c, name)))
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
    "<r t='&#233;&#x9;&#10;&#13;'>&#233;&#13;&#x1F600;<b u=\"&#60;&#x3E;&#38;\"/>a&#10;b&#xD;</r>",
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


# Characters XML allows, the edges of its ranges among them.
XML_POINTS = [0x9, 0xA, 0xD, 0x20, 0x26, 0x3C, 0x3E, 0x22, 0x27, 0xE9, 0xD7FF, 0xE000, 0xFFFD, 0x10000, 0x1F600,
              0x10FFFF]


# Raw line ends and white space, which readers turn into line feeds (and spaces in attributes).
RAW_SPACE = ["\r", "\r\n", "\n", "\t", "\n\r", " "]


def random_xml_text(rng):
    out = []
    for _ in range(rng.randrange(1, 8)):
        c = rng.choice(XML_POINTS + [rng.randrange(0x20, 0xD800), rng.randrange(0x10000, 0x110000)])
        out.append(rng.choice([f"&#{c};", f"&#x{c:x};", f"&#x{c:X};", f"&#{c:08};", "&amp;", "&lt;", "t",
                               rng.choice(RAW_SPACE)]))
    return "".join(out)


def random_raw_text(rng):
    return "".join(rng.choice(RAW_SPACE + ["t", "&amp;"]) for _ in range(rng.randrange(1, 6)))


def test_xml_character_references_round_trip_like_lxml():
    rng = random.Random(7)
    for _ in range(500):
        src = (f"<r a='{random_xml_text(rng)}'>{random_xml_text(rng)}<b c=\"{random_xml_text(rng)}\">"
               f"{random_xml_text(rng)}<!--{random_raw_text(rng)}--></b>{random_xml_text(rng)}"
               f"<![CDATA[{random_raw_text(rng)}]]>{random_xml_text(rng)}</r>")
        root = lxml.etree.fromstring(src.encode())
        top = m.xml(src).xpath("/*")[0]
        assert (top.attrib(), ours_shape(top)) == (dict(root.attrib), etree_shape(root)), src
        written = m.xml(src).to_xml()
        assert etree_shape(lxml.etree.fromstring(written.encode())) == etree_shape(root), src
        assert dict(lxml.etree.fromstring(written.encode()).attrib) == dict(root.attrib), src
        assert m.xml(written).to_xml() == written


# ---- HTML's character references and raw text, against html5lib (the HTML standard's parser)

def html5_p(src):
    """The text and attributes of the first p element as html5lib reads src."""
    p = html5lib.parse(src, namespaceHTMLElements=False).find(".//p")
    return "".join(p.itertext()), dict(p.attrib)


def ours_p(src):
    p = m.html(src).find_by_tag("p")[0]
    return p.text, p.attrib()


REFERENCES = [
    "&copy; &mdash; &#8212; caf&eacute; &AMP; &amp",
    "&notit; &notin; &not &ampx &copy2 &copy;2 &Eacute &eacuteX",
    "&#x80; &#x9F; &#x81; &#128 &#0; &#x110000; &#xD800; &#99999999999999999999; &#x1F600; &#X41;",
    "&#; &#x; &#xg; &# &; &unknown; & amp; &&amp;lt;",
    "&CounterClockwiseContourIntegral; &NotEqualTilde; &fjlig; &nbsp",
    "a=1&copy=2&lt=3&amp;b=4&notin;=5&gt",
]


@pytest.mark.parametrize("text", REFERENCES)
def test_references_read_like_html5lib(text):
    src = f'<p title="{text}">{text}</p>'
    assert ours_p(src) == html5_p(src)


def test_every_named_reference_reads_like_html5lib():
    names = sorted(html.entities.html5)
    body = " ".join(f"&{n}" for n in names)
    src = f'<p title="{body}">{body}</p>'
    assert ours_p(src) == html5_p(src)


def test_line_ends_read_like_html5lib():
    src = "<p title='a\r\nb\rc\n\r\td'>x\r\ny\rz\r\n\r&#13;</p>"
    assert ours_p(src) == html5_p(src)


@pytest.mark.parametrize("src", [
    '<p title="&copy;">&mdash; &#8212; caf&eacute; &lt;b&gt; &amp;amp;</p>',
    '<p data-x="&quot;&#39;&lt;">&nbsp;&thinsp;&#x1F600;</p>',
])
def test_written_html_shows_the_same_text(src):
    again = m.html(src).to_html()
    assert html5_p(again) == html5_p(src)
    tree = lxml.html.fromstring(again)
    assert (tree.text_content(), dict(tree.attrib)) == html5_p(src)


@pytest.mark.parametrize("src", [
    '<p><a href=/about>x</a><a href=/p/1?a=b&c=d/>y</a><img src=x/><br/><img src="x"/></p>',
    "<p><a title=a/b class=c>z</a></p>",
])
def test_unquoted_attribute_values_like_html5lib(src):
    ours = [(e.tag, e.attrib()) for e in m.html(src).xpath("//p/*")]
    theirs = [(e.tag, dict(e.attrib)) for e in html5lib.parse(src, namespaceHTMLElements=False).find(".//p")]
    assert ours == theirs


@pytest.mark.parametrize("src", [
    '<script>var s="&lt;/script&gt;&lt;img src=x onerror=alert(1)&gt;";</script>',
    "<style>&lt;/style&gt;&lt;script&gt;alert(1)&lt;/script&gt;</style>",
    "<script>if (a<b && c>d) x('</scripty>')</script>",
])
def test_script_and_style_hold_raw_text_like_html5lib(src):
    doc = m.html(src)
    theirs = html5lib.parse(doc.to_html(), namespaceHTMLElements=False)
    raw = theirs.find(".//script")
    if raw is None:
        raw = theirs.find(".//style")
    assert [e.tag for e in theirs.iter() if e.tag not in ("html", "head", "body")] == [raw.tag]
    assert raw.text == doc.xpath("//" + raw.tag + "/text()")[0]


@pytest.mark.parametrize("src, text", [
    ("<div><script>&lt;/script&gt;&lt;img src=x onerror=alert(1)&gt;</script></div>",
     "<\\/script><img src=x onerror=alert(1)>"),
    ("<div><style><style/>&lt;img src=x onerror=alert(1)&gt;</style></div>",
     "<style><\\/style><img src=x onerror=alert(1)>"),
])
def test_script_content_from_xml_stays_inert_in_html5lib(src, text):
    theirs = html5lib.parse(m.xml(src).to_html(), namespaceHTMLElements=False)
    assert theirs.find(".//img") is None
    raw = [e for e in theirs.iter() if e.tag in ("script", "style")]
    assert len(raw) == 1 and raw[0].text == text


@pytest.mark.parametrize("src, html", [
    # HTML also ends a comment at "--!>" and at a ">" or "->" right after "<!--".
    ("<a><!--><img src=x onerror=1>--></a>", "<a><!-- ><img src=x onerror=1>--></a>"),
    ("<a><!--->x<img src=x onerror=1>--></a>", "<a><!-- ->x<img src=x onerror=1>--></a>"),
    ("<a><!--a--!><img src=x onerror=1>--!>--></a>", "<a><!--a--! ><img src=x onerror=1>--! >--></a>"),
])
def test_comments_stay_comments_in_html5lib(src, html):
    assert m.xml(src).to_html() == html
    theirs = html5lib.parse(html, namespaceHTMLElements=False)
    assert [e.tag for e in theirs.iter() if isinstance(e.tag, str)] == ["html", "head", "body", "a"]


# ---- What to_html writes holds, as html5lib reads it, no element and no attribute the tree lacks

# Elements html5lib adds around others, which no writer can keep out.
IMPLIED = {"html", "head", "body", "tbody", "tr", "colgroup"}


def html5lib_markup(html, scripting):
    """The element names and (name, value) attributes html5lib reads in html, names lower-cased."""
    local = lambda name: name.rsplit("}", 1)[-1].lower()  # noqa: E731 (svg and math names come namespaced)
    root = html5lib.HTMLParser(namespaceHTMLElements=False).parse(html, scripting=scripting)
    elements = [e for e in root.iter() if isinstance(e.tag, str)]
    return ({local(e.tag) for e in elements},
            {(local(k), v) for e in elements for k, v in e.attrib.items()})


def markup_the_tree_lacks(doc):
    """What html5lib, with and without scripting, reads in doc.to_html() that the tree lacks."""
    elements = [e for e in doc.cssselect("") if e.tag is not None]
    names = IMPLIED | {e.tag.lower() for e in elements} | {"img" for e in elements if e.tag.lower() == "image"}
    attributes = {(k.lower(), v) for e in elements for k, v in e.attrib().items()}
    html = doc.to_html()
    lacking = set()
    for scripting in (False, True):
        theirs, their_attributes = html5lib_markup(html, scripting)
        lacking |= (theirs - names) | (their_attributes - attributes)
    return lacking


@pytest.mark.parametrize("parse, src", [
    # A name that is no tag name.
    (m.html, "x <<img src=1 onerror=f()>"),
    (m.html, "<p><<<form><i>y</i></p>"),
    # Script and style under svg and math, where a browser reads markup.
    (m.html, "<svg><style><img src=1 onerror=f()></style></svg>"),
    (m.html, "<math><style><img src=1 onerror=f()></style></math>"),
    (m.html, "<svg><g><script><img src=1 onerror=f()></script></g></svg>"),
    (m.html, "<math><mi></mi><annotation-xml><script><img src=1 onerror=f()></script></annotation-xml></math>"),
    (m.xml, "<svg><style>&lt;img src=1 onerror=f()&gt;</style></svg>"),
    # Script and style inside another element read as text, which ends earlier.
    (m.html, "<textarea><script></textarea><img src=1 onerror=f()></script></textarea>"),
    (m.html, "<title><style></title><img src=1 onerror=f()></style></title>"),
    (m.html, "<xmp><script></xmp><img src=1 onerror=f()></script></xmp>"),
    (m.html, "<iframe><style></iframe><img src=1 onerror=f()></style></iframe>"),
    (m.html, "<noembed><script></noembed><img src=1 onerror=f()></script></noembed>"),
    (m.html, "<noframes><script></noframes><img src=1 onerror=f()></script></noframes>"),
    (m.xml, "<textarea><script>&lt;/textarea&gt;&lt;img src=1 onerror=f()&gt;</script></textarea>"),
    (m.xml, "<noscript><script><noscript/>&lt;img src=1 onerror=f()&gt;</script></noscript>"),
    # Comments inside elements read as text.
    (m.html, "<noscript><!--</noscript><img src=1 onerror=f()>--></noscript>"),
    (m.html, "<textarea><!--</textarea><img src=1 onerror=f()>--></textarea>"),
    (m.html, "<title><title></title><noscript><!--</noscript><img src=1 onerror=f()>--></noscript></title>"),
    (m.xml, '<select><style><textarea><!--</textarea><img src="1" onerror="f()"/>--></textarea></style></select>'),
    # Script and style whose start tag a browser drops.
    (m.html, "<select><style><input autofocus onfocus=f()></style></select>"),
    (m.html, "<frameset><script><frame src=javascript:f()></script></frameset>"),
])
def test_written_html_reads_as_no_markup_the_tree_lacks(parse, src):
    assert markup_the_tree_lacks(parse(src)) == set()


def test_written_html_of_spliced_markup_reads_as_no_markup_the_tree_lacks():
    pieces = ["<", "</", ">", "<<", "<svg>", "<math>", "<mi>", "<annotation-xml encoding=text/html>",
              "<foreignObject>", "<desc>", "<title>", "</title>", "<style>", "</style>", "<script>", "</script/",
              "<textarea>", "</textarea>", "<xmp>", "<iframe>", "<noembed>", "<noframes>", "<noscript>",
              "</noscript>", "<plaintext>", "<select>", "<frameset>", "<frame>", "<input>", "<img src=1 onerror=f()>",
              "<p>", "<b>", "<font color=red>", "<!--", "-->", "--!>", "&lt;", "&amp;", "x", " ", "\t", "'", '"',
              "<!", "<?", "<table>", "<td>", "<option>", "<body onload=g()>"]
    rng = random.Random(51)
    for _ in range(300):
        src = "".join(rng.choice(pieces) for _ in range(rng.randint(1, 12)))
        for parse in (m.html, m.xml):
            assert markup_the_tree_lacks(parse(src)) == set(), (parse.__name__, src)


@pytest.mark.parametrize("src", [
    "<p><script>x=1</script/><i>y</i></p>",
    "<p><style>a</style\t><i>y</i></p>",
    "<p><script>a</script\x0bb</script><i>y</i></p>",
    "<p><script>a</scripts></script/ x=1><i>y</i></p>",
])
def test_script_and_style_end_like_html5lib(src):
    ours = m.html(src).find_by_tag("p")[0]
    theirs = html5lib.parse(src, namespaceHTMLElements=False).find(".//p")
    assert [(e.tag, e.text) for e in ours.getchildren()] == [(e.tag, e.text) for e in theirs]


# ---- Queries find what the page holds, as lxml and cssselect find it

def lxml_ids(nodes):
    return [n.get("id") or n.tag for n in nodes]


def ours_ids(elements):
    return [e.get("id") or e.tag for e in elements]


# White space, text, comments and markup read as comments between siblings.
SIBLINGS = [
    "<ul id=u>\n<li id=a>1</li>\n<li id=b>2</li>\n  <li id=c>3</li></ul>",
    "<div id=d><h1 id=h1>t</h1> some text <h2 id=h2>s</h2><!-- c --><p id=p1>x</p><?php x ?><p id=p2>y</p></div>",
    "<div id=d><p id=p1>x</p>tail<span id=s>y</span> <p id=p2>z</p> <b id=b>w</b>end</div>",
]


class TestSiblingCombinatorsLookAtElementsOnly:
    @pytest.mark.parametrize("src", SIBLINGS)
    @pytest.mark.parametrize("selector", ["li + li", "li ~ li", "h1 + h2", "h1 ~ p", "h2 + p", "p + p", "p ~ p",
                                          "* + *", "* ~ *", "p + span", "span ~ *", "#p1 + *", "#a ~ li"])
    def test_like_cssselect(self, src, selector):
        theirs = lxml_ids(lxml.html.fromstring(src).getparent().cssselect(selector))
        assert ours_ids(m.html(src).cssselect(selector)) == theirs


SHUFFLED = ("<html><head><title id=t>x</title></head><body id=b><p id=p><i id=i1>a</i> <i id=i2>b</i></p>"
            "<div id=d><p id=q><b id=b1>c</b></p><ul id=u><li id=l1><a id=a1>d</a></li><li id=l2>e</li></ul></div>"
            "<p id=r>f</p></body></html>")


class TestSelectorResultsInDocumentOrder:
    @pytest.mark.parametrize("selector", [
        "*>*", "* > *", "* + *", "* ~ *", "body > *", "div > p, i", "p > *", "* > i", "div > * > *", "p ~ *",
        "body * > *", "li > a, body > p", "ul > li ~ li", "* > p + *", "p *", "body > * *"])
    @pytest.mark.parametrize("src", [SHUFFLED] + DOCS)
    def test_like_cssselect(self, src, selector):
        ours = m.html(src).cssselect(selector)
        root = lxml.html.fromstring(src)
        if src in DOCS:
            assert ours_keys(ours) == lxml_keys(root.cssselect(selector))
        else:
            assert ours_ids(ours) == lxml_ids(root.cssselect(selector))


class TestXPathAttributeSteps:
    @pytest.mark.parametrize("expr", [
        "//a/@href", "//@id", "//a/@*", "//li/a/@class", "//@data-k", "//ul[@data-k='3']/li[2]/a/@href",
        "//div//@class", "/html/body/@data-k", "//li[@class]/@class", "//p/@nothing", "//@*", "//a/@title",
        "//li/./@data-k", "//a/../@data-k", "//*[@id]/@id",
    ])
    @pytest.mark.parametrize("src", DOCS)
    def test_values_like_lxml(self, src, expr):
        theirs = [str(v) for v in lxml.html.fromstring(src).xpath(expr)]
        assert m.html(src).xpath(expr) == theirs

    @pytest.mark.parametrize("expr", ["//@*", "//@b", "/*/*/@*", "//@xmlns", "/*/@*"])
    def test_xml_namespace_declarations_are_no_attributes(self, expr):
        src = "<r xmlns='urn:a' xmlns:p='urn:p' p:a='1' b='2'><c xmlns:q='urn:q' d='3'/></r>"
        assert m.xml(src).xpath(expr) == [str(v) for v in lxml.etree.fromstring(src.encode()).xpath(expr)]

    def test_html_keeps_xmlns_as_an_attribute(self):
        src = "<div><p xmlns='x' a=1>t</p></div>"
        assert m.html(src).xpath("//@*") == lxml.html.fromstring(src).xpath("//@*") == ["x", "1"]

    @pytest.mark.parametrize("expr, message", [
        ("//a/@href/..", "a step after an attribute step"),
        ("//@id/text()", "a step after an attribute step"),
        ("//a/@href[1]", "predicate on an attribute step"),
        ("//@x:y", "prefixed name x:y (no namespaces)"),
        ("//a/@", "empty name"),
        ("//a/@text()", "function text()"),
    ])
    def test_what_is_not_read_is_refused(self, expr, message):
        with pytest.raises(ValueError, match=f"^invalid XPath: {re.escape(message)}$"):
            m.html(DOCS[0]).xpath(expr)


ROWS = ("<html><body><table id=tb><tr id=r1><td id=c1>1</td><td id=c2>2 <b id=b1>x</b></td></tr>"
        "<tr id=r2><td id=c3>3</td></tr></table><p id=p>out</p></body></html>")


class TestElementXPathStartsAtTheElement:
    @pytest.mark.parametrize("expr", [
        "./td", "td", "td[1]", "td[last()]", "td/b", ".//b", "*", ".", "..", "../tr", "../..", "td/text()",
        "//td", "/html/body/p", "//tr[@id='r2']/td", "@id", "td/@id", ".//@id", "//p/@id", "nothing",
    ])
    def test_like_lxml(self, expr):
        ours_rows = m.html(ROWS).xpath("//tr")
        their_rows = lxml.html.fromstring(ROWS).xpath("//tr")
        for ours, theirs in zip(ours_rows, their_rows, strict=True):
            answer = theirs.xpath(expr)
            if answer and isinstance(answer[0], str):
                assert ours.xpath(expr) == [str(v) for v in answer]
            else:
                assert ours_ids(ours.xpath(expr)) == lxml_ids(answer)

    def test_the_empty_path_is_the_element(self):
        tr = m.html(ROWS).xpath("//tr")[1]
        assert ours_ids(tr.xpath("")) == ["r2"]


class TestContainsTextReadsTheFirstTextNode:
    @pytest.mark.parametrize("expr", [
        "//p[contains(text(), 'cd')]", "//p[contains(text(), 'ab')]", "//p[contains(text(), '')]",
        "//p[contains(text(), 'q')]", "//p[text()='cd']", "//p[text()='ab']", "//b[contains(text(), 'q')]",
        "//div[contains(text(), 'e')]", "//div[contains(text(), 'z')]",
    ])
    def test_like_lxml(self, expr):
        src = "<div id=d><p id=p1>ab<b id=b>q</b>cd</p><p id=p2><b>x</b></p><p id=p3><!--c-->z</p>e</div>"
        assert ours_ids(m.html(src).xpath(expr)) == lxml_ids(lxml.html.fromstring(src).xpath(expr))

    @pytest.mark.parametrize("expr", [
        "//p[text()='abc']", "//p[contains(text(), 'bc')]", "//p[contains(text(), 'd')]", "//p[text()='d']",
        "//p[text()='e']", "//p[text()='b']",
    ])
    def test_text_split_by_cdata_is_one_text_node_like_lxml(self, expr):
        src = "<r><p id='p1'>a<![CDATA[b]]>c<x/>d</p><p id='p2'><![CDATA[]]>e</p></r>"
        assert ours_ids(m.xml(src).xpath(expr)) == lxml_ids(lxml.etree.fromstring(src.encode()).xpath(expr))


def html5_shape(src):
    """The body's nodes as html5lib (the HTML standard's parser) reads src, svg and math names plain."""
    body = html5lib.parse(src, namespaceHTMLElements=False).find("body")
    return etree_shape(body, lambda tag: tag.rsplit("}", 1)[-1].lower())


def ours_html_shape(doc):
    return ours_shape(doc.xpath("")[0])


BOGUS = [
    "<p>x<?php echo 1; ?>z</p>",
    "<p>a<!b>c</p>",
    "<p>a<![CDATA[x>y]]>b</p>",
    "<div>a<!b<p>end</div>",
    "<p>a<?xml version='1.0'?>b<!ELEMENT p (#PCDATA)>c</p>",
    "<p>a<!>b<?>c<!->d</p>",
    "<p>a<!b",
    "<p>a<?",
    "<p>a<!",
    "<p>a<![CDATA[",
    "<div><p>a<!-->b<!--->c<!--d--!>e</p>--></div>",
    "<p>a<!--b--!", "<p>a<!--b---", "<p>a<!--b-", "<p>a<!---",
]


class TestBogusCommentsInHtmlContent:
    @pytest.mark.parametrize("src", BOGUS)
    def test_comments_like_html5lib(self, src):
        assert ours_html_shape(m.html(src)) == html5_shape(src)

    @pytest.mark.parametrize("src", BOGUS)
    def test_no_element_and_no_text_like_lxml(self, src):
        ours = m.html(src)
        theirs = lxml.html.fromstring(src)
        assert [e.tag for e in ours.xpath("//*")] == [e.tag for e in theirs.iter() if isinstance(e.tag, str)]
        assert ours.text_content() == theirs.text_content()

    @pytest.mark.parametrize("src", BOGUS)
    def test_written_html_reads_back_the_same(self, src):
        doc = m.html(src)
        again = m.html(doc.to_html())
        assert ours_html_shape(again) == ours_html_shape(doc)
        assert again.to_html() == doc.to_html()

    @pytest.mark.parametrize("src", [
        "<svg><![CDATA[a<b>&amp;]]></svg>", "<math><mi><![CDATA[x]]></mi></math>",
        "<svg><foreignObject><p><![CDATA[x>y]]></p></foreignObject></svg>", "<svg><![CDATA[a",
    ])
    def test_cdata_sections_in_svg_and_math_are_text_like_html5lib(self, src):
        doc = m.html(src)
        assert ours_html_shape(doc) == html5_shape(src)
        assert ours_html_shape(m.html(doc.to_html())) == ours_html_shape(doc)

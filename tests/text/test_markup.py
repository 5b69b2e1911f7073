"""_text.markup: the trees the two parsers build, the serialisations and the queries."""
import random

import re

import pytest

from vorka._text import markup as m


def tree(doc):
    """The tree as nested lists: (tag, attrs, children) per element, ("#text", t), ("#comment", t)."""
    return _children(doc.xpath("")[0], doc.cssselect(""))


def _children(el, every):
    out = []
    for node in every:
        parent = node.getparent()
        if parent is None or repr(parent) != repr(el):
            continue
        if node.tag is not None:
            out.append((node.tag, node.attrib(), _children(node, every)))
        elif node.outer_html().startswith("<!--?"):  # HTML writes a processing instruction as a comment
            out.append(("#pi", node.outer_html()[4:-3]))
        elif node.outer_html().startswith("<!--"):
            out.append(("#comment", node.outer_html()[4:-3]))
        else:
            out.append(("#text", node.text))
    return out


@pytest.mark.parametrize("src, expected", [
    ("", []),
    ("  \n\t ", []),
    ("<ul><li>a<li>b</ul>", [("ul", {}, [("li", {}, [("#text", "a")]), ("li", {}, [("#text", "b")])])]),
    ("<p>a<div>b</div>c", [("p", {}, [("#text", "a")]), ("div", {}, [("#text", "b")]), ("#text", "c")]),
    ("<p>a<hr>b</p>", [("p", {}, [("#text", "a"), ("hr", {}, []), ("#text", "b")])]),
    ("<div/>x", [("div", {}, []), ("#text", "x")]),
    ("<p>a</p/>b", [("p", {}, [("#text", "a"), ("#text", "b")])]),
    ("<b>1<i>2</b>3</i>", [("b", {}, [("#text", "1"), ("i", {}, [("#text", "2")])]), ("#text", "3")]),
    ("<DIV CLASS='X'>t</DIV>", [("div", {"class": "X"}, [("#text", "t")])]),
    ("<table><tr><td>1<td>2<tr><td>3</table>",
     [("table", {}, [("tr", {}, [("td", {}, [("#text", "1")]), ("td", {}, [("#text", "2")])]),
                     ("tr", {}, [("td", {}, [("#text", "3")])])])]),
    ("<a x=1 x=2>", [("a", {"x": "2"}, [])]),
    # A "<" before no letter, "/", "!" or "?" is text, as lxml and browsers read it.
    ("<p>1 < 2", [("p", {}, [("#text", "1 < 2")])]),
    ("<p>a <= b <3 <</p>", [("p", {}, [("#text", "a <= b <3 <")])]),
    ("<title>a<b</title>", [("title", {}, [("#text", "a<b")])]),
    ("<textarea>&lt;x&gt; <b>y</b></textarea>", [("textarea", {}, [("#text", "<x> <b>y</b>")])]),
    ("<a href=/x/y>t</a>", [("a", {"href": "/x/y"}, [("#text", "t")])]),
    ("<a b=c/>t", [("a", {"b": "c/"}, [("#text", "t")])]),
    ("<br/><img src='x'/>t", [("br", {}, []), ("img", {"src": "x"}, []), ("#text", "t")]),
    ("<div b='c'/>t", [("div", {"b": "c"}, []), ("#text", "t")]),
    ("<a t='x", [("a", {"t": "x"}, [])]),
    ("<a t='x>y</a>", [("a", {"t": "x>y</a>"}, [])]),
    ("<p>&amp;lt; &copy; &#60; &#39; &nbsp;</p>", [("p", {}, [("#text", "&lt; \xa9 < ' \xa0")])]),
    ("&nbsp;", []),
    ("<p>&nbsp;</p>", [("p", {}, [("#text", "\xa0")])]),
    ("<!-- a &amp; --><p>x</p><!--z-->", [("#comment", " a &amp; "), ("p", {}, [("#text", "x")]), ("#comment", "z")]),
    ("<p>  a</p>", [("p", {}, [("#text", "  a")])]),
    ("<p><b>x</b> </p>", [("p", {}, [("b", {}, [("#text", "x")]), ("#text", " ")])]),
    ("<p>x ", [("p", {}, [("#text", "x ")])]),
    ("<!DOCTYPE html><p>x</p>", [("p", {}, [("#text", "x")])]),
    # A doctype in any case is read and dropped; any other "<!" and "<?" open a comment that ends at
    # the next ">" (its text kept, "?" included), as HTML reads them: no element, no text.
    ("<!DocType html><p>x</p>", [("p", {}, [("#text", "x")])]),
    ("<p>x<?php echo 1; ?>z</p>", [("p", {}, [("#text", "x"), ("#pi", "?php echo 1; ?"), ("#text", "z")])]),
    ("<p>a<!b c>d<![CDATA[e>f]]></p>",
     [("p", {}, [("#text", "a"), ("#comment", "b c"), ("#text", "d"), ("#comment", "[CDATA[e"), ("#text", "f]]>")])]),
    ("a<!b<p>end</p>", [("#text", "a"), ("#comment", "b<p"), ("#text", "end")]),
    ("<p>a<?", [("p", {}, [("#text", "a"), ("#pi", "?")])]),
    ("<p>a<!", [("p", {}, [("#text", "a"), ("#comment", "")])]),
    # "<!-->" and "<!--->" are empty comments and "--!>" ends one, as HTML reads them.
    ("<p>a<!-->b<!--->c<!--d--!>e</p>",
     [("p", {}, [("#text", "a"), ("#comment", ""), ("#text", "b"), ("#comment", ""), ("#text", "c"),
                 ("#comment", "d"), ("#text", "e")])]),
    ("<p>a<!--b--", [("p", {}, [("#text", "a"), ("#comment", "b")])]),
    ("<script>a<b</script>", [("script", {}, [("#text", "a<b")])]),
    ("<script>a&lt;<!--x--></scripts></script >t", [("script", {}, [("#text", "a&lt;<!--x--></scripts>")]), ("#text", "t")]),
    ("<STYLE>a</Style>t", [("style", {}, [("#text", "a")]), ("#text", "t")]),
    ("<script/>&lt;", [("script", {}, []), ("#text", "<")]),
    ("<script>x", [("script", {}, [("#text", "x")])]),
    ("<select><option>a<option>b<optgroup><option>c</select>",
     [("select", {}, [("option", {}, [("#text", "a")]), ("option", {}, [("#text", "b")]),
                      ("optgroup", {}, [("option", {}, [("#text", "c")])])])]),
])
def test_html_tree(src, expected):
    doc = m.html(src)
    assert tree(doc) == expected
    assert tree(m.Document.from_html(src)) == expected


@pytest.mark.parametrize("src, expected", [
    ('<?xml version="1.0"?>\n<a/>\n', [("a", {}, [])]),
    ("x<a/>", [("#text", "x"), ("a", {}, [])]),
    ("\ufeff<a/>", [("#text", "\ufeff"), ("a", {}, [])]),
    ("<a> <b/> </a>", [("a", {}, [("#text", " "), ("b", {}, []), ("#text", " ")])]),
    ("<a><![CDATA[<x>&amp;]]></a>", [("a", {}, [("#text", "<x>&amp;")])]),
    ("<a>&amp;lt;&#60;&#x3c;</a>", [("a", {}, [("#text", "&lt;<<")])]),
    ('<a x="1" x="2"/>', [("a", {"x": "2"}, [])]),
    ("<a u=1 n v=w/>", [("a", {"u": "1", "n": "", "v": "w"}, [])]),
    ("<a><b></a>t", [("a", {}, [("b", {}, [])]), ("#text", "t")]),
    ("</x><a/>", [("a", {}, [])]),
    ("<A><a></A>", [("A", {}, [("a", {}, [])])]),
    ('<!DOCTYPE a [<!ENTITY e "v"> <!ELEMENT a (#PCDATA)>]><a>&e;</a>', [("a", {}, [("#text", "&e;")])]),
    ('<!DOCTYPE a [<!ENTITY x SYSTEM "file:///etc/passwd">]><a>&x;</a>', [("a", {}, [("#text", "&x;")])]),
    ("<!--><a/>-->", [("#comment", " ><a/>")]),  # read through outer_html, which keeps it a comment in HTML
    ("<a t='x", [("a", {"t": "x"}, [])]),
    ("a < b c", [("#text", "a "), ("", {"b": "", "c": ""}, [])]),
    ("<a><?pi data?>t</a>", [("a", {}, [("#pi", "?pi data?"), ("#text", "t")])]),
    ('<?xml version="1.0"?><?xml-stylesheet href="a.xsl"?><a/>', [("#pi", '?xml-stylesheet href="a.xsl"?'), ("a", {}, [])]),
    ("<![CDATA[ ]]>", [("#text", " ")]),
])
def test_xml_tree(src, expected):
    assert tree(m.xml(src)) == expected
    assert tree(m.Document.from_xml(src)) == expected


KEPT = "&#0;&#1;&#x8;&#xB;&#31;&#xD800;&#xDFFF;&#xFFFE;&#xFFFF;&#x110000;&#99999999999999999999;&#65 &#X41;&#x;&#;&#xg;"


@pytest.mark.parametrize("src, text", [
    ("&#233;&#13;", "\xe9\r"),
    ("&#xE9;&#xe9;&#x1F600;&#x10FFFF;&#9;&#xA;&#x20;&#xD7FF;&#xE000;&#xFFFD;&#x10000;",
     "\xe9\xe9\U0001f600\U0010ffff\t\n \ud7ff\ue000\ufffd\U00010000"),
    ("&#0000065;&#x0041;", "AA"),
    # what a reference makes is not read again
    ("&#38;lt;&amp;#60;", "&lt;&#60;"),
    # not characters XML allows, past U+10FFFF, without ";", "&#X", no digits: kept as written
    (KEPT, KEPT),
])
def test_xml_character_references(src, text):
    doc = m.xml(f'<a t="{src}">{src}</a>')
    a = doc.find_by_tag("a")[0]
    assert (a.text, a.get("t")) == (text, text)


@pytest.mark.parametrize("src, xml", [
    ("<a>&#233;&#13;</a>", "<a>\xe9&#13;</a>"),
    ('<a t="&#9;&#10;&#13; &#34;"/>', '<a t="&#9;&#10;&#13; &quot;"/>'),
    ("<a>x\ny\tz</a>", "<a>x\ny\tz</a>"),
    ("<a>&#1;</a>", "<a>&amp;#1;</a>"),
])
def test_xml_writes_what_reads_back(src, xml):
    doc = m.xml(src)
    assert doc.to_xml() == xml
    assert m.xml(xml).to_xml() == xml
    assert doc.to_xml(pretty=True) == xml + "\n"


# Line ends as readers of each language take them: CR LF and a lone CR are LF, in comments, CDATA
# and raw text too. In an XML attribute value a literal tab, line feed or CR is a space, while a
# reference keeps the character it names (written back as a reference).
@pytest.mark.parametrize("parse, src, xml", [
    (m.xml, '<r a="x\ty\nz">line1\r\nline2</r>', '<r a="x y z">line1\nline2</r>'),
    (m.xml, "<r a='a\r\nb\rc'>a\rb\r\r\nc\n\r</r>", '<r a="a b c">a\nb\n\nc\n\n</r>'),
    (m.xml, "<r a='&#9;\t&#10;\n&#13;\r&#13;&#10;'>&#13;\r\n&#13;&#10;</r>",
     '<r a="&#9; &#10; &#13; &#13;&#10;">&#13;\n&#13;\n</r>'),
    (m.xml, "<r><!--a\r\nb--><![CDATA[c\rd\r\n]]></r>", "<r><!--a\nb-->c\nd\n</r>"),
    (m.html, "<p>a\r\nb</p>", "<p>a\nb</p>"),
    (m.html, "<p title='a\r\nb\tc\r'>d\re&#13;<!--\r\n--></p>", '<p title="a&#10;b&#9;c&#10;">d\ne&#13;<!--\n--></p>'),
    (m.html, "<script>a\r\nb\r</script>", "<script>a\nb\n</script>"),
])
def test_line_ends_and_attribute_white_space(parse, src, xml):
    doc = parse(src)
    assert doc.to_xml() == xml
    assert m.xml(xml).to_xml() == xml


# HTML written here reads back as the text it was written from. The reader turns a raw CR into a
# line feed, so "\r" is written "&#13;" (in text and attribute values); it drops text made only of
# white space between tags, so such text is written as references, which it keeps. U+0085 stays
# raw, since HTML reads "&#133;" as windows-1252's ellipsis; a leading reference keeps it.
@pytest.mark.parametrize("src, html, texts", [
    ("<p>&#13;x</p>", "<p>&#13;x</p>", ["\rx"]),
    ("<p>a&#13;&#10;b\r\nc</p>", "<p>a&#13;\nb\nc</p>", ["a\r\nb\nc"]),
    ("<textarea>&#9;</textarea>", "<textarea>&#9;</textarea>", ["\t"]),
    ("<p>&nbsp;&#x2003;</p><p>&#10;</p>", "<p>&#160;&#8195;</p><p>&#10;</p>", ["\xa0\u2003", "\n"]),
    ("<p>&#32;\x85</p>", "<p>&#32;\x85</p>", [" \x85"]),
    ("<p>a<!--c-->&#9;</p>", "<p>a<!--c-->&#9;</p>", ["a\t"]),
    ("<svg><style>&#9;</style><style>a&#13;&lt;</style></svg>",
     "<svg><style>&#9;</style><style>a&#13;&lt;</style></svg>", ["\ta\r<"]),
    # White space between tags inside an element is text: kept, and written as references.
    ("<p><b>a</b> <i>b</i></p>", "<p><b>a</b>&#32;<i>b</i></p>", ["a b"]),
])
def test_html_writes_line_ends_and_white_space_that_read_back(src, html, texts):
    doc = m.html(src)
    assert doc.to_html() == html
    assert [e.text for e in doc.xpath("/*")] == texts
    assert tree(m.html(html)) == tree(doc)


@pytest.mark.parametrize("src, html, value", [
    ('<a t="&#13;">x</a>', '<a t="&#13;">x</a>', "\r"),
    ("<a t='a&#13;&#10;b\r\nc\td'>x</a>", '<a t="a&#13;\nb\nc\td">x</a>', "a\r\nb\nc\td"),
    ('<a t="&#9;">x</a>', '<a t="\t">x</a>', "\t"),
])
def test_html_attribute_line_ends_read_back(src, html, value):
    doc = m.html(src)
    assert doc.to_html() == html
    assert m.html(html).xpath("/a")[0].get("t") == value


# Pieces of text and attribute values: raw line ends and white space (which the reader
# normalises or drops), and references to them and to other characters.
ROUND_TRIP_PIECES = ["x", "\xe9", " ", "\t", "\r", "\r\n", "\n", "\n\r", "\x0c", "&#13;", "&#xD;", "&#13;&#10;",
                     "&#10;", "&#9;", "&#x9;", "&#32;", "&#12;", "&nbsp;", "&#160;", "&#x2003;", "&amp;", "&lt;",
                     "&gt;", "&quot;", "&#39;", "&copy;", "a&#13;b"]
ROUND_TRIP_TAGS = ["p", "div", "span", "b", "textarea", "title", "pre", "li", "td", "a"]


def random_html_text(rng):
    return "".join(rng.choice(ROUND_TRIP_PIECES) for _ in range(rng.randint(1, 4)))


def random_html_content(rng, depth):
    out = []
    for _ in range(rng.randint(1, 4)):
        kind = rng.random()
        if kind < 0.45:
            out.append(random_html_text(rng))
        elif kind < 0.5:
            out.append(f"<!--{rng.choice(['a\r\nb', '\r', 'c'])}-->")
        elif kind < 0.55:
            out.append(f"<script>{rng.choice(['a\r\nb', '\t', 'x &#13;'])}</script>")
        else:
            tag = rng.choice(ROUND_TRIP_TAGS)
            attrs = ""
            for name in rng.sample(["title", "class", "data-v"], rng.randint(0, 2)):
                value, quote = random_html_text(rng), rng.choice("\"'")
                attrs += f" {name}={quote}{value.replace(quote, '')}{quote}"
            inner = random_html_content(rng, depth + 1) if depth < 3 else random_html_text(rng)
            out.append(f"<{tag}{attrs}>{inner}</{tag}>")
    return "".join(out)


def merged_text(nodes):
    """The tree with adjacent text nodes joined (a stray end tag splits a text; written, it is one)."""
    out = []
    for node in nodes:
        if node[0] == "#text" and out and out[-1][0] == "#text":
            out[-1] = ("#text", out[-1][1] + node[1])
        elif node[0] in ("#text", "#comment"):
            out.append(node)
        else:
            out.append((node[0], node[1], merged_text(node[2])))
    return out


def test_html_round_trip_of_generated_documents_keeps_text_and_attributes():
    rng = random.Random(82)
    for _ in range(1000):
        src = random_html_content(rng, 0)
        doc = m.html(src)
        html = doc.to_html()
        again = m.html(html)
        assert tree(again) == merged_text(tree(doc)), (src, html)
        # Once read back, writing and reading change nothing more.
        assert m.html(again.to_html()).to_html() == again.to_html(), src


def test_xml_namespaces():
    doc = m.xml('<p:a xmlns:p="urn:p" xmlns="urn:d"><p:b/><c/><q:d/></p:a>')
    a, b, c, d = doc.xpath("//*")
    assert [e.tag for e in (a, b, c, d)] == ["a", "b", "c", "d"]
    assert a.attrib() == {"xmlns:p": "urn:p", "xmlns": "urn:d"}
    # The names are local parts: a prefixed test is refused rather than matching nothing.
    with pytest.raises(ValueError, match="^invalid XPath: prefixed name p:b"):
        doc.xpath("//p:b")
    assert doc.to_xml() == '<p:a xmlns:p="urn:p" xmlns="urn:d"><p:b/><c/><q:d/></p:a>'


@pytest.mark.parametrize("src, html, xml, pretty", [
    ("<br>", "<br />", "<br/>", "<br/>\n"),
    ("<div></div>", "<div></div>", "<div/>", "<div/>\n"),
    ('<a t="&quot;&amp;&lt;&gt;\'">x</a>', '<a t="&quot;&amp;&lt;&gt;\'">x</a>',
     '<a t="&quot;&amp;&lt;&gt;\'">x</a>', '<a t="&quot;&amp;&lt;&gt;\'">x</a>\n'),
    ("<p>a&lt;b &amp; c</p>", "<p>a&lt;b &amp; c</p>", "<p>a&lt;b &amp; c</p>", "<p>a&lt;b &amp; c</p>\n"),
    ("<a><b>x</b></a>", "<a><b>x</b></a>", "<a><b>x</b></a>", "<a>\n  <b>x</b>\n</a>\n"),
    ("<a>t<b/>u</a>", "<a>t<b></b>u</a>", "<a>t<b/>u</a>", "<a>\nt  <b/>\nu</a>\n"),
    ("<a> <b/></a>", "<a>&#32;<b></b></a>", "<a> <b/></a>", "<a>\n  <b/>\n</a>\n"),
    ("<a><!--c--></a>", "<a><!--c--></a>", "<a><!--c--></a>", "<a>\n  <!--c-->\n</a>\n"),
])
def test_serialisations(src, html, xml, pretty):
    assert m.html(src).to_html() == html
    assert m.html(src).to_xml() == xml
    assert m.html(src).to_xml(pretty=True) == pretty


def test_text_is_escaped_in_html_except_in_script_and_style():
    # Decoded references must not come back as live markup; script and style text is kept as written.
    src = ("<p>&lt;script&gt;alert(1)&lt;/script&gt;</p><script>if (a &amp;&amp; b < c) x()</script>"
           "<style>a > b {}</style>")
    doc = m.html(src)
    assert doc.to_html() == src
    assert m.html(doc.to_html()).to_html() == doc.to_html()


@pytest.mark.parametrize("src, html", [
    # References in script and style stay references: decoding them would end the element early.
    ('<script>var s="&lt;/script&gt;&lt;img src=x onerror=alert(1)&gt;";</script>',
     '<script>var s="&lt;/script&gt;&lt;img src=x onerror=alert(1)&gt;";</script>'),
    ("<style>&lt;/style&gt;&lt;script&gt;alert(1)&lt;/script&gt;</style>",
     "<style>&lt;/style&gt;&lt;script&gt;alert(1)&lt;/script&gt;</style>"),
    ("<script>a</scriptx>b</script>", "<script>a</scriptx>b</script>"),
])
def test_script_and_style_text_cannot_end_early(src, html):
    assert m.html(src).to_html() == html


@pytest.mark.parametrize("src, html", [
    # A tree from XML can hold any text under script or style: "</" before the element's own
    # name, in any case and before any character that cannot go on a name, is written "<\/".
    ("<script>&lt;/script&gt;&lt;img src=x onerror=alert(1)&gt;</script>",
     "<script><\\/script><img src=x onerror=alert(1)></script>"),
    ("<style>&lt;/STYLE &lt;/Style/&lt;/style</style>", "<style><\\/STYLE <\\/Style/<\\/style</style>"),
    ("<style>&lt;/script&gt;&lt;/styles&gt;</style>", "<style></script></styles></style>"),
    ("<script>&lt;/script\t</script>", "<script><\\/script\t</script>"),
    # Elements under a script or style are text to an HTML reader: an inner end tag of the
    # outer element's name must not end it either.
    ("<style><style/>&lt;img src=x onerror=1&gt;</style>", "<style><style><\\/style><img src=x onerror=1></style>"),
    ("<script><b>&lt;/script&gt;</b><SCRIPT>x</SCRIPT></script>",
     "<script><b>&lt;/script&gt;</b><SCRIPT>x<\\/SCRIPT></script>"),
])
def test_script_text_from_xml_is_written_inert(src, html):
    assert m.xml(src).to_html() == html


@pytest.mark.parametrize("src, expected", [
    # Script and style end at their end tag before "/", white space or ">", whatever follows.
    ("<p><script>x=1</script/><i>y</i></p>",
     [("p", {}, [("script", {}, [("#text", "x=1")]), ("i", {}, [("#text", "y")])])]),
    ("<style>a</STYLE x='>'>b", [("style", {}, [("#text", "a")]), ("#text", "'>b")]),
    ("<script>a</script\n>b", [("script", {}, [("#text", "a")]), ("#text", "b")]),
    ("<script>a</script\x0c/>b", [("script", {}, [("#text", "a")]), ("#text", "b")]),
    # Other characters do not end it: a vertical tab and U+00A0 are no HTML white space.
    ("<script>a</script\x0bb</script>", [("script", {}, [("#text", "a</script\x0bb")])]),
    ("<script>a</script\xa0b</script>", [("script", {}, [("#text", "a</script\xa0b")])]),
    ("<script>a</script!b</script>", [("script", {}, [("#text", "a</script!b")])]),
])
def test_raw_text_ends_where_a_browser_ends_it(src, expected):
    assert tree(m.html(src)) == expected


@pytest.mark.parametrize("src, expected", [
    # Under svg and math, script and style hold markup, as in a browser ...
    ("<svg><style>a<b>c</b>&amp;</style></svg>",
     [("svg", {}, [("style", {}, [("#text", "a"), ("b", {}, [("#text", "c")]), ("#text", "&")])])]),
    ("<math><script>a&lt;b</script></math>", [("math", {}, [("script", {}, [("#text", "a<b")])])]),
    ("<math><annotation-xml><style>a<b></style></annotation-xml></math>",
     [("math", {}, [("annotation-xml", {}, [("style", {}, [("#text", "a"), ("b", {}, [])])])])]),
    # ... except where a browser reads HTML again: the integration points and the elements that end svg.
    ("<svg><foreignObject><style>a<b</style></foreignObject><desc><script>a<b</script></desc></svg>",
     [("svg", {}, [("foreignobject", {}, [("style", {}, [("#text", "a<b")])]),
                   ("desc", {}, [("script", {}, [("#text", "a<b")])])])]),
    ("<math><mi><style>a<b</style></mi><annotation-xml encoding='Text/HTML'><script>a<b</script></annotation-xml></math>",
     [("math", {}, [("mi", {}, [("style", {}, [("#text", "a<b")])]),
                    ("annotation-xml", {"encoding": "Text/HTML"}, [("script", {}, [("#text", "a<b")])])])]),
    ("<svg><p><style>a<b</style></p></svg>", [("svg", {}, [("p", {}, [("style", {}, [("#text", "a<b")])])])]),
    # Inside another element read as text, and where a browser drops the start tag, they hold markup.
    ("<textarea><script></textarea><img src=1 onerror=f()></script></textarea>",
     [("textarea", {}, [("#text", "<script>")]), ("img", {"src": "1", "onerror": "f()"}, [])]),
    ("<title><style>a<b></style></title>", [("title", {}, [("#text", "<style>a<b></style>")])]),
    ("<select><style>a<b></style><script>a<b</script></select>",
     [("select", {}, [("style", {}, [("#text", "a"), ("b", {}, [])]), ("script", {}, [("#text", "a<b")])])]),
    ("<frameset></frameset><script>a<b></script>", [("frameset", {}, []), ("script", {}, [("#text", "a"), ("b", {}, [])])]),
    # noscript is markup to a reader without scripts, which reads script and style in it as raw text.
    ("<noscript><style>a<b</style></noscript>", [("noscript", {}, [("style", {}, [("#text", "a<b")])])]),
])
def test_script_and_style_hold_raw_text_where_a_browser_reads_it(src, expected):
    doc = m.html(src)
    assert tree(doc) == expected
    # What the writer writes from it reads back as the same tree.
    assert tree(m.html(doc.to_html())) == expected


@pytest.mark.parametrize("parse, src, html", [
    # An element whose name is no tag name is written as text, with its tags as they would read.
    (m.xml, "<!DocType html><p>x</p>", '&lt;!DocType html=""&gt;<p>x</p>&lt;/!DocType&gt;'),
    (m.html, "<a\x00b>x", "&lt;a\x00b&gt;x&lt;/a\x00b&gt;"),
    # Names a reader takes back as they are stay tags.
    (m.html, '<a"b x=1>y</a"b><c-d.e:f>z', '<a"b x="1">y</a"b><c-d.e:f>z</c-d.e:f>'),
])
def test_names_that_are_no_tag_names_are_written_as_text(parse, src, html):
    doc = parse(src)
    assert doc.to_html() == html
    # Read again, the text makes no element.
    tags = [e.tag for e in doc.xpath("//*") if e.tag[:1].isascii() and e.tag[:1].isalpha() and "\x00" not in e.tag]
    assert [e.tag for e in m.html(html).xpath("//*")] == tags


@pytest.mark.parametrize("src, html", [
    # Script and style text that a browser reads as markup: "<" and "&" are escaped.
    ("<svg><style>a&lt;b &amp;&amp; c&gt;d</style></svg>", "<svg><style>a&lt;b &amp;&amp; c>d</style></svg>"),
    ("<textarea><script>&lt;/textarea&gt;&lt;img src=1 onerror=f()&gt;</script></textarea>",
     "<textarea><script>&lt;/textarea>&lt;img src=1 onerror=f()></script></textarea>"),
    # A comment inside an element read as text cannot end it, nor one around it.
    ("<noscript><!--</noscript><img src=1 onerror=f()>--></noscript>",
     "<noscript><!--<\\/noscript><img src=1 onerror=f()>--></noscript>"),
    ("<textarea><title><!--</TEXTAREA/</title\t</style>--></title></textarea>",
     "<textarea><title><!--<\\/TEXTAREA/<\\/title\t</style>--></title></textarea>"),
    # Raw script text under noscript ends neither.
    ("<noscript><script>&lt;/noscript&gt;&lt;/script&gt;</script></noscript>",
     "<noscript><script><\\/noscript><\\/script></script></noscript>"),
    # Only an end tag a browser takes is escaped: "</script" before "/", white space or ">".
    ("<script>&lt;/script/ &lt;/script! &lt;/scripts</script>", "<script><\\/script/ </script! </scripts</script>"),
])
def test_text_that_a_browser_reads_as_markup_is_written_inert(src, html):
    assert m.xml(src).to_html() == html


@pytest.mark.parametrize("src", [
    '<svg viewBox="0 0 1 1"><style>a > b { fill: red }</style><text>1 &lt; 2 &amp; 3</text></svg>',
    "<svg><foreignObject><style>p > a { color: red }</style><script>if (a < b && c) f()</script></foreignObject></svg>",
    '<math><mi><script>if (a < b) f()</script></mi><annotation-xml encoding="text/html"><style>a<b</style></annotation-xml></math>',
    "<svg><desc><style>x<y</style></desc><p><script>a<b</script></p></svg>",
    "<noscript><style>.a > .b { display: none }</style></noscript>",
    "<textarea>a &lt;b&gt; &amp; c</textarea><title>A &amp; B</title>",
    '<script>if (a < b && c) x("</p>")</script><style>a > b {}</style>',
    "<select><option>1</option><script>if (a < b) f()</script></select>",
])
def test_safe_html_is_written_back_as_it_was(src):
    # Where a browser already read the written HTML as the tree, it stays byte for byte.
    html = m.html(src).to_html()
    assert html == src.replace("viewBox", "viewbox").replace("foreignObject", "foreignobject")


def test_void_element_with_children_in_the_long_form():
    assert m.xml("<br><b/>x</br>").to_html() == "<br><b></b>x</br>"
    assert m.xml("<br></br>").to_html() == "<br />"


def test_empty_text_child_gives_the_short_xml_form():
    doc = m.xml("<a><![CDATA[]]></a>")
    assert len(doc) == 3
    assert doc.to_xml() == "<a/>"


def test_inherited_declarations_on_fragment_roots():
    doc = m.xml('<r xmlns:p="u1"><m xmlns:p="u2" xmlns:q="v"><p:e q:x="1"/></m></r>')
    # The whole document keeps its declarations where they are written.
    assert doc.to_xml() == '<r xmlns:p="u1"><m xmlns:p="u2" xmlns:q="v"><p:e q:x="1"/></m></r>'
    assert doc.xpath("//e")[0].outer_html() == '<e q:x="1"></e>'


def test_document_reads():
    doc = m.html("")
    assert (len(doc), doc.is_empty(), repr(doc), doc.root) == (1, True, "Document(nodes=1)", 0)
    assert not m.html("<!--c-->").is_empty()
    assert not m.xml("t").is_empty()
    doc = m.html("<div><p>a<b>b</b></p><!--c--><p>d</p></div>")
    assert (len(doc), repr(doc), doc.root) == (9, "Document(nodes=9)", 0)
    assert doc.text_content() == "abd"
    assert m.html("</a><b>x").root == 0


@pytest.mark.parametrize("pretty", [1, None, "yes"])
def test_to_xml_pretty_must_be_bool(pretty):
    with pytest.raises(TypeError):
        m.html("<a/>").to_xml(pretty=pretty)


def test_to_xml_positional_pretty():
    doc = m.html("<a><b>x</b></a>")
    assert doc.to_xml(True) == doc.to_xml(pretty=True) == "<a>\n  <b>x</b>\n</a>\n"
    assert doc.to_xml(False) == doc.to_xml() == "<a><b>x</b></a>"


@pytest.mark.parametrize("call", [
    lambda: m.html(1), lambda: m.xml(b"<a/>"), lambda: m.html(),
    lambda: m.html("").xpath(None), lambda: m.html("").cssselect(1), lambda: m.html("").find_by_tag(1),
    lambda: m.html("").find_by_id(1), lambda: m.html("").find_by_class(None),
    lambda: m.html("<a/>").xpath("//a")[0].get(1),
    lambda: m.Document(), lambda: m.Element(),
    lambda: m.Document.to_html(m.html("<a/>").xpath("//a")[0]),
    lambda: m.Element.outer_html(m.html("<a/>")),
])
def test_argument_errors(call):
    with pytest.raises(TypeError):
        call()


def test_no_constructors():
    for cls in (m.Document, m.Element, type(iter(m.html("<a/>").xpath("//a")[0]))):
        with pytest.raises(TypeError, match=f"No constructor defined for {cls.__name__}"):
            cls()


FINDERS = "<div id=a class='x  y'><p id=a class='xy'>t</p><span class='y\tx'></span><P ID=b></P></div>"


@pytest.mark.parametrize("method, arg, tags", [
    ("find_by_tag", "P", ["p", "p"]),
    ("find_by_tag", "span", ["span"]),
    ("find_by_tag", "none", []),
    ("find_by_class", "x", ["div", "span"]),
    ("find_by_class", "xy", ["p"]),
    ("find_by_class", "", []),
    ("find_by_class", "x y", []),
    ("find_by_class", "X", []),
])
def test_finders(method, arg, tags):
    assert [e.tag for e in getattr(m.html(FINDERS), method)(arg)] == tags


def test_find_by_id():
    doc = m.html(FINDERS)
    first, second = doc.find_by_id("a"), doc.find_by_id("a")
    assert first is not second and first != second and repr(first) == repr(second) == "<Element div at 1>"
    assert doc.find_by_id("b").tag == "p"
    assert doc.find_by_id("A") is None
    assert m.xml("<a ID='x'/>").find_by_id("x") is None


def test_find_by_tag_lower_cases_both_sides():
    doc = m.xml("<Straße/><STRASSE/>")
    assert [e.tag for e in doc.find_by_tag("STRASSE")] == ["STRASSE"]
    assert [e.tag for e in doc.find_by_tag("straße")] == ["Straße"]


def test_element_reads():
    doc = m.html("<div a=1 b=2>x<!--c--><p>y</p>z<span></span></div>")
    div = doc.find_by_tag("div")[0]
    assert div.attrib() == {"a": "1", "b": "2"}
    assert div.get("a") == "1" and div.get("A") is None and div.get("zz") is None
    assert div.text == "xyz"
    assert div.inner_html() == "x<!--c--><p>y</p>z<span></span>"
    assert div.outer_html() == '<div a="1" b="2">x<!--c--><p>y</p>z<span></span></div>'
    kids = div.getchildren()
    assert [k.tag for k in kids] == [k.tag for k in div] == ["p", "span"]
    assert [repr(k) for k in kids] == ["<Element p at 4>", "<Element span at 7>"]
    top = div.getparent()
    assert (top.tag, repr(top), top.getparent()) == (None, "<Element ? at 0>", None)
    comment = doc.cssselect("")[2]
    assert (comment.tag, comment.text, comment.attrib(), comment.get("a")) == (None, "", {}, None)
    text = doc.cssselect("")[1]
    assert (text.tag, text.text, repr(text), text.attrib()) == (None, "x", "<Element ? at 2>", {})


def test_iterator_is_a_snapshot_and_stays_exhausted():
    div = m.html("<div><a></a><b></b></div>").find_by_tag("div")[0]
    it = iter(div)
    assert iter(it) is it
    assert not hasattr(it, "__len__")
    assert [e.tag for e in it] == ["a", "b"]
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)
    with pytest.raises(TypeError):
        iter(m.html("<a/>"))
    with pytest.raises(TypeError):
        len(div)


def test_elements_outlive_their_document():
    doc = m.html("<p><b>x</b></p>")
    b = doc.find_by_tag("b")[0]
    del doc
    assert (b.text, b.getparent().tag, b.outer_html()) == ("x", "p", "<b>x</b>")


def test_element_queries_keep_descendants_only():
    doc = m.html("<div><p><p2><span>x</span></p2></p><span>y</span></div>")
    p = doc.find_by_tag("p")[0]
    assert [e.tag for e in p.cssselect("*")] == ["p2", "span"]
    assert [e.tag for e in p.cssselect("p")] == []
    assert [e.tag for e in p.find_by_tag("SPAN")] == ["span"]
    assert [e.text for e in p.cssselect("")] == ["x", "x", "x"]
    with pytest.raises(ValueError, match="^invalid selector: empty id$"):
        p.cssselect("#")


CSS_DOC = ("<div id=o class='a b'><p id=p1 class=B>1</p><div id=i><p id=p2 data-x='a b'>2</p></div>"
           "<p id=p3 lang=''>3</p><h1 id=h>h</h1> x <p id=p4 href='/p/1.png'>4</p></div>")


@pytest.mark.parametrize("selector, ids", [
    ("*", ["o", "p1", "i", "p2", "p3", "h", "p4"]),
    ("P", ["p1", "p2", "p3", "p4"]),
    (".B", ["p1"]),
    (".b", ["o"]),
    (".A", []),
    ("#P1", []),
    ("div.a.b", ["o"]),
    ("div.b.a", ["o"]),
    ("div > p", ["p1", "p2", "p3", "p4"]),
    ("div p", ["p1", "p2", "p3", "p4"]),
    # A comma makes a group: the union, in document order (as lxml's cssselect gives).
    ("div, p", ["o", "p1", "i", "p2", "p3", "p4"]),
    ("div , p", ["o", "p1", "i", "p2", "p3", "p4"]),
    ("h1,p,#i", ["p1", "i", "p2", "p3", "h", "p4"]),
    ("div\tp", ["p1", "p2", "p3", "p4"]),
    ("di\nv", []),
    ("d*iv", ["o", "i"]),
    (" p", ["p1", "p2", "p3", "p4"]),
    (" div", ["o", "i"]),
    ("p + p", []),
    ("div + p", ["p3"]),
    # Sibling combinators skip the text between elements.
    ("h1 + p", ["p4"]),
    ("h1 ~ *", ["p4"]),
    ("p ~ p", ["p3", "p4"]),
    ("p ~ *", ["i", "p3", "h", "p4"]),
    ("[lang]", ["p3"]),
    ("[lang='']", ["p3"]),
    ("[data-x~=a]", ["p2"]),
    ("[data-x~='a b']", []),
    ("[data-x~='']", []),
    ("[href^='/p/']", ["p4"]),
    ("[href$='.png' ]", ["p4"]),
    ("[href*=\"\"]", ["p4"]),
    ("[HREF]", []),
    ("[ href]", ["p4"]),
    ("[href = '/p/1.png']", ["p4"]),
    ("[id=p1 ]", ["p1"]),
    ("#-", []),
])
def test_css(selector, ids):
    assert [e.get("id") for e in m.html(CSS_DOC).cssselect(selector)] == ids


@pytest.mark.parametrize("selector, message", [
    ("#", "empty id"), ("div, #", "empty id"), (".", "empty class name"), ("p. x", "empty class name"),
    # What the subset cannot read is refused, never dropped.
    ("p:first-child", "pseudo-class :first-child is not supported"),
    ("a::before", "pseudo-class ::before is not supported"),
    ("div >", "selector ends with a combinator"),
    ("h1,", "empty selector in a group"),
    ("[href^=/p/]", "expected ] after the attribute value"),
    ("[href|=x]", r"unsupported attribute selector \[href\|=x\]"),
    ("a!", "unexpected character '!'"),
    ("ns|a", r"unexpected character '\|'"),
])
def test_css_errors(selector, message):
    with pytest.raises(ValueError, match=f"^invalid selector: {message}$"):
        m.html(CSS_DOC).cssselect(selector)


def test_css_empty_selector_gives_every_node():
    doc = m.html("<a>x<!--c--></a><b></b>")
    assert [repr(e) for e in doc.cssselect("")] == [
        "<Element a at 1>", "<Element ? at 2>", "<Element ? at 3>", "<Element b at 4>"]


XPATH_DOC = ("<html><body><ul a=1><li class=x>1</li><li>2</li></ul><ul b=2><li class='x y'>3</li></ul>"
             "<p> t</p></body></html>")


@pytest.mark.parametrize("expr, texts", [
    ("//li", ["1", "2", "3"]),
    ("//LI", ["1", "2", "3"]),
    ("/html/body/ul/li", ["1", "2", "3"]),
    ("html/body/ul/li", ["1", "2", "3"]),
    ("//body//li", ["1", "2", "3"]),
    ("/html//ul//li", ["1", "2", "3"]),
    # Positions count among each parent's children, as lxml counts them.
    ("//ul/li[1]", ["1", "3"]),
    ("//ul/li[+3]", []),
    ("//ul/li[0]", []),
    ("//ul/li[4]", []),
    ("//ul/li[-1]", []),
    ("//li[@class]", ["1", "3"]),
    ("//li[@class='x']", ["1"]),
    ("//li[@class=\"x y\"]", ["3"]),
    ("//li[contains(@class, 'y')]", ["3"]),
    ("//li[contains(@class, '')]", ["1", "3"]),
    ("//li[2][@class]", []),
    ("//li[@class][2]", []),
    ("//li[last()]", ["2", "3"]),
    ("//li[text()='2']", ["2"]),
    ("//li[contains(text(), '3')]", ["3"]),
    ("//body/p[text()=' t']", [" t"]),
    ("//li/.", ["1", "2", "3"]),
    ("//li/..", ["12", "3"]),
    ("//li/../li", ["1", "2", "3"]),
    ("//li/../li[3]", []),
    ("//li/../li[2]", ["2"]),
    ("", ["123 t"]),
    ("   ", ["123 t"]),
    ("/", []),
])
def test_xpath(expr, texts):
    assert [e.text for e in m.html(XPATH_DOC).xpath(expr)] == texts


@pytest.mark.parametrize("expr, texts", [
    ("//li/text()", ["1", "2", "3"]),
    ("//body/p/text()", [" t"]),
    ("//ul[2]/li/text()", ["3"]),
    ("//ul/text()", []),
])
def test_xpath_text_steps_give_strings(expr, texts):
    found = m.html(XPATH_DOC).xpath(expr)
    assert found == texts and all(type(t) is str for t in found)


class TestXPathAttributeValues:
    @pytest.mark.parametrize("expr, values", [
        ("//ul/@a", ["1"]),
        ("//ul/@*", ["1", "2"]),
        ("//@class", ["x", "x y"]),
        ("//li[@class]/@class", ["x", "x y"]),
        ("//ul/@A", []),
        ("/@a", []),
    ])
    def test_values_in_document_order(self, expr, values):
        assert m.html(XPATH_DOC).xpath(expr) == values

    def test_from_an_element(self):
        ul = m.html(XPATH_DOC).xpath("//ul")[1]
        assert (ul.xpath("@b"), ul.xpath("li/@class"), ul.xpath("../ul/@*")) == (["2"], ["x y"], ["1", "2"])


class TestElementXPathIsRelativeToTheElement:
    DOC = "<div><p><p2><span>x</span></p2></p><span>y</span></div>"

    @pytest.mark.parametrize("expr, tags", [
        ("span", []),
        ("p2", ["p2"]),
        ("p2/span", ["span"]),
        (".//span", ["span"]),
        ("..", ["div"]),
        ("../span", ["span"]),
        ("", ["p"]),
        # A path from "/" starts at the document, as lxml reads it.
        ("//span", ["span", "span"]),
        ("/div/p", ["p"]),
    ])
    def test_paths(self, expr, tags):
        p = m.html(self.DOC).find_by_tag("p")[0]
        assert [e.tag for e in p.xpath(expr)] == tags


def test_xpath_text_steps_and_repeats():
    doc = m.html("<a>x<b>y</b></a>")
    assert doc.xpath("//text()") == ["x", "y"]
    parents = doc.xpath("//b/..")
    assert len(doc.xpath("//*/..")) == 2 and parents[0] is not doc.xpath("//a")[0]


def test_xpath_slash_inside_predicates_and_quotes_is_no_step():
    doc = m.html("<a href='/p/1'>x</a><a href='/q'>y</a>")
    assert [e.text for e in doc.xpath("//a[@href='/p/1']")] == ["x"]
    assert [e.text for e in doc.xpath("//a[contains(@href, 'p/')]")] == ["x"]
    assert [e.text for e in doc.xpath('//a[@href="/q"][1]')] == ["y"]


def test_xpath_mid_path_double_slash_is_any_depth():
    doc = m.html("<div><section><p>x</p></section></div><p>y</p>")
    assert [e.text for e in doc.xpath("//div//p")] == ["x"]
    assert [e.text for e in doc.xpath("//div/section/p")] == ["x"]


# What the subset cannot evaluate is refused: an ignored predicate would keep every node.
@pytest.mark.parametrize("expr, message", [
    ("//x:li", "prefixed name x:li (no namespaces)"),
    ("//li[@class=x]", "expected a quoted value, got x"),
    ("//li[contains(@class)]", "contains() takes two arguments"),
    ("//li[contains(class, 'y')]", "contains() of class"),
    ("//li[@class and @id]", "unexpected character in class and @id"),
    ("//li[position()>1]", "predicate [position()>1]"),
    ("//li[count(a)]", "predicate [count(a)]"),
    ("//li[@class='x", "unterminated string"),
    ("//li[1", "unbalanced ["),
    ("//ul/li]", "unbalanced ]"),
    ("//ul/name()", "function name()"),
    ("//ul/@a/li", "a step after an attribute step"),
    ("//td/parent::tr", "axis parent:: is not supported"),
    ("//li/ancestor::div[1]", "axis ancestor:: is not supported"),
    ("//li/following-sibling::*", "axis following-sibling:: is not supported"),
    ("child::ul", "axis child:: is not supported"),
])
def test_xpath_errors(expr, message):
    with pytest.raises(ValueError, match=f"^invalid XPath: {re.escape(message)}$"):
        m.html(XPATH_DOC).xpath(expr)

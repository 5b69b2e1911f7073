"""_text.markup on hostile input: deep nesting, unmatched tags, huge tags and fanning paths."""
import pytest

from vorka._text import markup as m

pytestmark = pytest.mark.timeout(60)

DEPTH = 200_000


@pytest.mark.parametrize("parse", [m.html, m.xml])
def test_deep_nesting(parse):
    doc = parse("<div>" * DEPTH + "x" + "</div>" * DEPTH)
    assert len(doc) == DEPTH + 2
    assert doc.to_html() == "<div>" * DEPTH + "x" + "</div>" * DEPTH
    assert doc.to_xml() == doc.to_html()
    # The indentation alone would be tens of gigabytes.
    with pytest.raises(MemoryError, match="indented XML too large"):
        doc.to_xml(pretty=True)
    assert doc.text_content() == "x"
    assert len(doc.xpath("//div")) == DEPTH
    inner = doc.find_by_tag("div")[DEPTH - 1]
    assert inner.text == "x" and inner.getparent().tag == "div"
    assert len(doc.cssselect("div div div")) == DEPTH - 2
    assert len(doc.find_by_tag("div")[0].cssselect("div")) == DEPTH - 1
    del doc, inner


@pytest.mark.parametrize("parse", [m.html, m.xml])
def test_pretty_nesting(parse):
    depth = 2000
    pretty = parse("<a>" * depth + "x" + "</a>" * depth).to_xml(pretty=True)
    lines = pretty.split("\n")
    assert len(lines) == 2 * depth and lines[depth - 1] == "  " * (depth - 1) + "<a>x</a>"


def test_unmatched_end_tags_are_cheap():
    n = 100_000
    doc = m.html("<b>" * n + "</i>" * n)
    assert len(doc) == n + 1
    assert len(m.xml("<b>" * n + "</i>" * n)) == n + 1


@pytest.mark.parametrize("parse", [m.html, m.xml])
def test_many_attributes(parse):
    n = 100_000
    doc = parse("<a " + " ".join(f"k{i}={i}" for i in range(n)) + " k7=last>t</a>")
    a = doc.find_by_tag("a")[0]
    attrs = a.attrib()
    assert len(attrs) == n and attrs["k7"] == "last" and a.get(f"k{n - 1}") == str(n - 1)
    assert len(doc.xpath(f"//a[@k{n - 1}]")) == 1
    assert len(doc.to_html()) > 10 * n


def test_many_prefixes_above_deep_nesting():
    prefixes = " ".join(f'xmlns:p{i}="urn:{i}"' for i in range(10_000))
    depth = 100_000
    doc = m.xml(f"<r {prefixes}>" + "<p7:e>" * depth + "</p7:e>" * depth + "</r>")
    assert len(doc) == depth + 2
    assert len(doc.xpath("//e")) == depth
    assert doc.to_xml().startswith("<r ")


def test_fanning_xpath_keeps_each_node_once():
    # 4,000 siblings: without node sets each of these paths makes 16 million entries.
    doc = m.html("<div>" + "<p></p>" * 4000 + "</div>")
    assert len(doc.xpath("//p/../p")) == 4000
    assert len(doc.xpath("//*/../*")) == 4001
    assert len(doc.xpath("//p/../p/../p/../*")) == 4000
    assert [e.tag for e in doc.xpath("//p/../p/..")] == ["div"]


@pytest.mark.parametrize("src", [
    "<", "</", "<!--", "<!DOCTYPE", "<![CDATA[", "<?", "<a b='", "<a b=", "<a =", "&", "&amp", "<a\x00b>",
    "<" * 10_000, "</" * 10_000, "<a " + "=" * 10_000,
])
@pytest.mark.parametrize("parse", [m.html, m.xml])
def test_truncated_input(parse, src):
    doc = parse(src)
    for out in (doc.to_html(), doc.to_xml(), doc.to_xml(pretty=True), doc.text_content()):
        assert isinstance(out, str)


class TestBogusCommentsOnHostileInput:
    @pytest.mark.parametrize("src, comments", [
        ("<!" * 100_000, 1),  # the first takes the rest: no ">" ends it
        ("<?" * 100_000, 1),
        ("<!x>" * 100_000, 100_000),
        ("<?x>" * 100_000, 100_000),
        ("<![CDATA[" * 100_000, 1),
        ("<p>a" + "<!b" * 100_000, 1),
    ], ids=["unclosed <!", "unclosed <?", "<!x>", "<?x>", "unclosed CDATA", "unclosed <!b"])
    def test_linear(self, src, comments):
        doc = m.html(src)
        assert len(doc.cssselect("")) - len(doc.xpath("//*")) - len(doc.xpath("//text()")) == comments
        assert m.html(doc.to_html()).to_html() == doc.to_html()

    def test_many_comments_and_dashes(self):
        n = 100_000
        doc = m.html("<!--x-->" * n + "<!--a--!>" * n + "<!--" + "- -" * n)
        assert len(doc) == 2 * n + 2
        assert m.html(doc.to_html()).to_html() == doc.to_html()

    def test_deep_nesting_with_comments(self):
        doc = m.html("<div><?x>" * DEPTH + "</div>" * DEPTH)
        assert len(doc) == 2 * DEPTH + 1 and len(doc.xpath("//div")) == DEPTH
        assert doc.to_html() == "<div><!--?x-->" * DEPTH + "</div>" * DEPTH

    def test_cdata_in_svg(self):
        doc = m.html("<svg>" + "<![CDATA[a]]>" * 100_000 + "<![CDATA[" + "b" * 100_000)
        assert doc.text_content() == "a" * 100_000 + "b" * 100_000


def test_attribute_steps_over_many_nodes_and_attributes():
    n = 100_000
    doc = m.html("<div>" + "<p a=1 b=2></p>" * n + "</div>")
    assert len(doc.xpath("//@*")) == 2 * n and doc.xpath("//p/@b")[-1] == "2"
    assert len(doc.xpath("//div")[0].xpath(".//@a")) == n

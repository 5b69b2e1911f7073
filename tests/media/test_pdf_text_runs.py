# tests/media/test_pdf_text_runs.py: how the strings of a page become its text: inside a TJ array
# a displacement is a space only when it is a word-sized gap (0.475 of the font's space width),
# kerning joins; Symbol and ZapfDingbats read through their built-in encodings, any font through
# its /ToUnicode map where it has one.
import io
import re

import pytest

import vorka._media

pdf = vorka._media.pdf
pypdf = pytest.importorskip("pypdf")


def page_with(stream, fonts):
    """One page whose content stream is `stream`, with the fonts {name: font dictionary} (F1, F2 ...
    as objects 10, 11 ...) and any more objects after them."""
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>"]
    names = b" ".join(b"/%s %d 0 R" % (name, 10 + i) for i, name in enumerate(fonts))
    objects.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] /Contents 4 0 R /Resources << /Font << %s >> >> >>" % names)
    objects.append(b"<< /Length %d >>\nstream\n%s\nendstream" % (len(stream), stream))
    body = bytearray(b"%PDF-1.4\n")
    numbered = list(enumerate(objects, 1)) + [(10 + i, font) for i, font in enumerate(fonts.values())]
    for n, o in numbered:
        body += b"%d 0 obj\n%s\nendobj\n" % (n, o)
    body += b"trailer\n<< /Root 1 0 R >>\nstartxref\n0\n%%EOF\n"
    return bytes(body)


def standard(base):
    return b"<< /Type /Font /Subtype /Type1 /BaseFont /%s >>" % base


def text_of(data):
    (page,) = pdf.pdf_extract_text(data)
    return page.text


class TestDisplacements:
    @pytest.mark.parametrize(
        "font, array, text",
        [
            (b"Helvetica", b"[(Hel) -20 (lo)]", "Hello"),  # a kern joins (once "Hel lo": now the gap rule)
            (b"Helvetica", b"[(Hello) -300 (World)]", "Hello World"),  # space 278: 132 is a word gap
            (b"Helvetica", b"[(ab) -131 (c)]", "abc"),
            (b"Helvetica", b"[(ab) -133 (c)]", "ab c"),
            (b"Helvetica", b"[(a) -100 -100 (b)]", "a b"),  # the displacements between two strings add up (pypdf: "ab")
            (b"Helvetica", b"[(a) 500 (b)]", "ab"),  # moving back is no gap
            (b"Helvetica", b"[(a ) -500 (b)]", "a b"),  # no second space
            (b"Helvetica", b"[(a)(b)] TJ [(c)]", "ab c"),  # strings of one array join; arrays stay apart (pypdf: "abc")
            (b"Courier", b"[(a) -200 (b)]", "ab"),  # space 600: 285 is a word gap
            (b"Courier", b"[(a) -300 (b)]", "a b"),
            (b"Times-Roman", b"[(a) -120 (b) -118 (c)]", "a bc"),  # space 250
            (b"Helvetica", b"[<48656c> -20 (lo) -1e2 (x)]", "Hellox"),  # a malformed number counts nothing (pypdf: fails)
        ],
    )
    def test_gap_or_kern(self, font, array, text):
        data = page_with(b"BT /F1 12 Tf 10 50 Td " + array + b" TJ ET", {b"F1": standard(font)})
        assert text_of(data) == text
        if array not in self.PYPDF_DIFFERS:
            assert pypdf.PdfReader(io.BytesIO(data)).pages[0].extract_text() == text

    # pypdf weighs each displacement alone, joins two TJ without a move between, and refuses "-1e2".
    PYPDF_DIFFERS = {b"[(a) -100 -100 (b)]", b"[(a)(b)] TJ [(c)]", b"[<48656c> -20 (lo) -1e2 (x)]"}

    @pytest.mark.parametrize("space, text", [(b"600", "ab"), (b"200", "a b"), (b"0", "a b")])
    def test_space_width_from_the_font_widths(self, space, text):
        # /Widths gives the space; 0 is no width, and the default (250) counts
        font = b"<< /Type /Font /Subtype /Type1 /BaseFont /Custom /FirstChar 32 /LastChar 33 /Widths [%s 500] >>" % space
        data = page_with(b"BT /F1 12 Tf [(a) -200 (b)] TJ ET", {b"F1": font})
        assert text_of(data) == text

    def test_matplotlib_text(self):
        matplotlib = pytest.importorskip("matplotlib")
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        fig = plt.figure(figsize=(3, 1))
        fig.text(0.1, 0.5, "Hello World, kerning AVA To")
        out = io.BytesIO()
        fig.savefig(out, format="pdf")
        plt.close(fig)
        data = out.getvalue()
        assert text_of(data) == "Hello World, kerning AVA To"
        assert pypdf.PdfReader(io.BytesIO(data)).pages[0].extract_text() == text_of(data)


def reportlab_page(runs):
    canvas = pytest.importorskip("reportlab.pdfgen.canvas")
    out = io.BytesIO()
    c = canvas.Canvas(out, pageCompression=0)
    for i, (font, text) in enumerate(runs):
        c.setFont(font, 12)
        c.drawString(72, 720 - 20 * i, text)
    c.showPage()
    c.save()
    return out.getvalue()


class TestBuiltInEncodings:
    def test_symbol_and_dingbats_from_reportlab(self):
        data = reportlab_page([("Helvetica", "x"), ("Symbol", "\u2264 5 \u2192 \u03bc \u03b1\u03b2"),
                               ("ZapfDingbats", "\u2701\u2702\u2710")])
        assert re.search(rb"\(\\243 5 \\256 m ab\) Tj", data)  # Symbol's own codes
        assert text_of(data) == "x \u2264 5 \u2192 \u03bc \u03b1\u03b2 \u2701\u2702\u2710"
        assert text_of(data).split() == pypdf.PdfReader(io.BytesIO(data)).pages[0].extract_text().split()

    @pytest.mark.parametrize(
        "base, string, text",
        [
            (b"Symbol", b"(\\177\\200 \\377)", "\ufffd\ufffd \ufffd"),  # codes without a glyph
            (b"Symbol", b"(\\240\\245)", "\u20ac\u221e"),
            (b"ZapfDingbats", b"(\\216\\240\\377 \\212)", "\ufffd\ufffd\ufffd \u2772"),
            (b"ZapfDingbats", b"<2122>", "\u2701\u2702"),
        ],
    )
    def test_unmapped_bytes_are_replacement_characters(self, base, string, text):
        data = page_with(b"BT /F1 12 Tf " + string + b" Tj ET", {b"F1": standard(base)})
        assert text_of(data) == text

    def test_a_named_encoding_wins_over_the_built_in_one(self):
        font = b"<< /Type /Font /Subtype /Type1 /BaseFont /Symbol /Encoding /WinAnsiEncoding >>"
        assert text_of(page_with(b"BT /F1 12 Tf (abc) Tj ET", {b"F1": font})) == "abc"


def cmap(entries):
    body = (b"/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
            b"1 begincodespacerange <00> <FF> endcodespacerange\n" + entries + b"\nendcmap end end")
    return b"<< /Length %d >>\nstream\n%s\nendstream" % (len(body), body)


class TestToUnicode:
    @pytest.mark.parametrize(
        "base, entries, string, text",
        [
            (b"Helvetica", b"2 beginbfchar <41> <0042> <43> <D83DDE00> endbfchar", b"(ACx)", "B\U0001f600x"),
            (b"Helvetica", b"1 beginbfrange <61> <63> <03B1> endbfrange", b"(abcd)", "\u03b1\u03b2\u03b3d"),
            (b"Helvetica", b"1 beginbfrange <61> <62> [<0066006C> <2014>] endbfrange", b"(ab)", "fl\u2014"),
            (b"Symbol", b"1 beginbfchar <61> <0078> endbfchar", b"(ab)", "x\u03b2"),  # unmapped: the built-in code
        ],
    )
    def test_map_over_the_encoding(self, base, entries, string, text):
        font = b"<< /Type /Font /Subtype /Type1 /BaseFont /%s /ToUnicode 20 0 R >>" % base
        data = page_with(b"BT /F1 12 Tf " + string + b" Tj ET", {b"F1": font})
        data = data.replace(b"trailer", b"20 0 obj\n" + cmap(entries) + b"\nendobj\ntrailer")
        assert text_of(data) == text
        assert pypdf.PdfReader(io.BytesIO(data)).pages[0].extract_text() == text

    def test_two_byte_codes_are_not_a_simple_fonts(self):
        font = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode 20 0 R >>"
        data = page_with(b"BT /F1 12 Tf (A) Tj ET", {b"F1": font})
        data = data.replace(b"trailer", b"20 0 obj\n" + cmap(b"1 beginbfchar <0041> <0042> endbfchar") + b"\nendobj\ntrailer")
        assert text_of(data) == "A"

# tests/media/test_pdf_reader.py: the reader behind pdf_extract_text and pdf_info, on writer files
# and on hand-made files that show each scanning rule.
import base64
import io
import zlib

import pytest

import vorka._media

pdf = vorka._media.pdf


def writer_file(*pages, title=None):
    doc = pdf.PdfDocument()
    if title is not None:
        doc.set_title(title)
    for build in pages:
        page = pdf.PdfPage()
        build(page)
        doc.add_page(page)
    return doc.generate()


def texts(data):
    return [(p.page_number, p.text) for p in pdf.pdf_extract_text(data)]


def one_page(content, dictionary=b""):
    """A file with one page whose content stream object (2 0 obj) holds `content`."""
    return (
        b"%PDF-1.4\n1 0 obj\n<< /Type /Page /Contents 2 0 R >>\nendobj\n"
        b"2 0 obj\n<< " + dictionary + b" >>\nstream\n" + content + b"\nendstream\nendobj\n%%EOF\n"
    )


class TestHeader:
    @pytest.mark.parametrize(
        "data, message",
        [
            (b"%PDF-1.4", "not a valid PDF: data too short"),
            (b"", "not a valid PDF: data too short"),
            (b"GIF89a-1.4\n", "not a valid PDF: missing %PDF- header"),
            (b"%PDF-\xff\xfe\n rest", "not a valid PDF: invalid version bytes"),
        ],
    )
    def test_refused(self, data, message):
        for fn in (pdf.pdf_info, pdf.pdf_extract_text):
            with pytest.raises(ValueError) as e:
                fn(data)
            assert str(e.value) == message

    @pytest.mark.parametrize(
        "data, version",
        [
            (b"%PDF-1.4x", "1.4"),  # no line end anywhere: the three bytes after %PDF-
            (b"%PDF-1.7\r\nrest", "1.7"),
            (b"%PDF-1.7 \nrest", "1.7 "),
            (b"%PDF-2.0abc\xff\xfe", "2.0"),
        ],
    )
    def test_version(self, data, version):
        data += b" %%EOF"  # the end of a file without pages (no line end: the cases above keep theirs)
        info = pdf.pdf_info(data)
        assert (info.version, info.page_count, info.title, info.author) == (version, 0, None, None)
        assert pdf.pdf_extract_text(data) == []


class TestWriterFiles:
    def test_pages_paragraphs_and_headings(self):
        data = writer_file(
            lambda p: (p.add_text("Hello"), p.add_text("World")),
            lambda p: (p.add_heading("Title"), p.add_text(" ".join(["word"] * 40))),
            lambda p: None,
        )
        assert texts(data) == [(1, "Hello World"), (2, "Title " + " ".join(["word"] * 40)), (3, "")]

    def test_non_ascii_and_escapes_come_back(self):
        data = writer_file(lambda p: p.add_text("caf\u00e9 5\u20ac (a) \\ b \u65e5"))
        assert texts(data) == [(1, "caf\u00e9 5\u20ac (a) \\ b ?")]

    def test_info(self):
        info = pdf.pdf_info(writer_file(lambda p: None, lambda p: None, title="Report"))
        assert (info.version, info.page_count, info.title, info.author) == ("1.4", 2, "Report", None)
        assert repr(info) == "PdfInfo(v1.4, 2 pages)"

    @pytest.mark.parametrize("title", ["a(b)c", "x\\", "))(", "t (x) \\ \\(", "\\101"])
    def test_title_with_parentheses_and_backslashes_reads_back_whole(self, title):
        assert pdf.pdf_info(writer_file(title=title)).title == title

    # Each of the reader's own markers, written as page text, heading and title, comes back whole
    # and adds no page.
    MARKER_TEXTS = [
        "before endobj after",
        "before endstream after",
        "a /Type /Page b",
        "a /Type/Pages b /Type /ObjStm c",
        "x stream y",
        "6 0 obj (x) \\",
        "/Contents 9 0 R /Filter /FlateDecode",
        "/Title <41> /Author (B) /Producer <43>",
        "caf\u00e9 endobj",
    ]

    @pytest.mark.parametrize("text", MARKER_TEXTS)
    def test_text_spelling_reader_markers_reads_back_whole(self, text):
        written = text
        data = writer_file(
            lambda p: (p.add_heading(text), p.add_text(text)), lambda p: p.add_text("second page"),
            title=text,
        )
        assert texts(data) == [(1, f"{written} {written}"), (2, "second page")]
        info = pdf.pdf_info(data)
        assert (info.page_count, info.title) == (2, written)

    def test_page_text_naming_a_later_object_keeps_that_object_its_own(self):
        # one font: the second page's content stream is object 8
        data = writer_file(lambda p: p.add_text("see 8 0 obj here"), lambda p: p.add_text("second"))
        assert texts(data) == [(1, "see 8 0 obj here"), (2, "second")]

    def test_title_spelling_an_object_stream_on_a_file_without_pages(self):
        info = pdf.pdf_info(writer_file(title="/Type /ObjStm"))
        assert (info.page_count, info.title) == (0, "/Type /ObjStm")


class TestScanning:
    @pytest.mark.parametrize(
        "content, text",
        [
            (b"[(Hel) -20 (lo)] TJ", "Hello"),  # a kern joins
            (b"(a\\n) Tj (b) Tj", "a\nb"),
            (b"(a\\\\) Tj (b) Tj", "a\\ b"),
            (b"(x \\101\\(y) Tj", "x A(y"),
            (b"(out (nested) back) Tj", "out (nested) back"),
            (b"<48656c6c6f> Tj 12 Tf /Name", "Hello"),
            (b"<48 65\n6C6c6F> Tj", "Hello"),  # white space between the digits
            (b"<414> Tj", "A@"),  # an odd last digit is followed by 0
            (b"[<48656c> -20 (lo)] TJ", "Hello"),
            (b"/Span << /MCID 0 >> BDC (x) Tj EMC", "x"),  # a dictionary is no string
            (b"<4g> (y) Tj", "y"),  # a byte that is no digit: no string
            (b"(a) Tj <> Tj (b) Tj", "a b"),
            (b"<4142", "AB"),
            (b"() Tj (a) Tj", "a"),
            (b"(a) Tj () Tj (b) Tj", "a b"),  # the empty string adds the one space
            (b"(unterminated", "unterminated"),
            (b"(\\t a \\r) Tj", "a"),
            (b"(caf\xc3\xa9 \xff) Tj", "caf\u00e9 \u00ff"),  # a byte that is not UTF-8 is read as WinAnsi
        ],
    )
    def test_stream_strings(self, content, text):
        assert texts(one_page(content)) == [(1, text)]

    @pytest.mark.parametrize(
        "content, text",
        [
            (b"(\\101\\1012\\7x) Tj", "AA2\x07x"),  # at most three octal digits
            (b"(a\\bb\\fc \\q) Tj", "a\bb\fc q"),  # \b, \f; a backslash before another byte is dropped
            (b"(line\\\ncontinued \\\r\nhere) Tj", "linecontinued here"),
            (b"(Caf\\351 na\\357ve \\227 5\\200) Tj", "Caf\u00e9 na\u00efve \u2014 5\u20ac"),  # WinAnsi
            (b"<436166E9> Tj", "Caf\u00e9"),
            (b"(\\201\\215) Tj", "\ufffd\ufffd"),  # codes WinAnsi leaves undefined
        ],
    )
    def test_every_escape_decoded_and_bytes_read_as_win_ansi(self, content, text):
        assert texts(one_page(content)) == [(1, text)]

    @pytest.mark.parametrize(
        "encoding",
        [b"/MacRomanEncoding", b"5 0 R", b"/WinAnsiEncoding"],
    )
    def test_font_encoding_of_the_string(self, encoding):
        pypdf = pytest.importorskip("pypdf")
        data = (
            b"%PDF-1.4\n1 0 obj\n<< /Type /Page /MediaBox [0 0 200 200] /Parent 9 0 R /Contents 2 0 R "
            b"/Resources << /Font << /F1 3 0 R /F2 4 0 R >> >> >>\nendobj\n"
            b"2 0 obj\n<< >>\nstream\nBT /F1 12 Tf 10 100 Td (\\216t\\351) Tj /F2 12 Tf (\\216t\\351) Tj ET\nendstream\nendobj\n"
            b"3 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding " + encoding + b" >>\nendobj\n"
            b"4 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>\nendobj\n"
            b"5 0 obj\n<< /Type /Encoding /BaseEncoding /MacRomanEncoding >>\nendobj\n"
            b"9 0 obj\n<< /Type /Pages /Kids [1 0 R] /Count 1 >>\nendobj\n"
            b"10 0 obj\n<< /Type /Catalog /Pages 9 0 R >>\nendobj\ntrailer\n<< /Root 10 0 R >>\nstartxref\n0\n%%EOF\n"
        )
        mac = encoding != b"/WinAnsiEncoding"
        expected = ("\u00e9t\u00c8" if mac else "\u017dt\u00e9") + " \u017dt\u00e9"  # the second font: WinAnsi
        assert texts(data) == [(1, expected)]
        # pypdf reads a standard font without /Encoding through its built-in encoding: only F1 compares
        assert pypdf.PdfReader(io.BytesIO(data)).pages[0].extract_text().startswith(expected.split()[0])

    def test_stream_inside_the_page_object(self):
        data = b"%PDF-1.4\n3 0 obj\n<< /Type /Page >>\nstream\n(inline)\nendstream\nendobj\n"
        assert texts(data) == [(1, "inline")]

    @pytest.mark.parametrize(
        "marker",
        [b"/Type /Page", b"/Type/Page", b"/Type\n/Page", b"/Type \r\n\t/Page"],
    )
    def test_page_marker_spacing(self, marker):
        data = one_page(b"(x) Tj").replace(b"/Type /Page", marker)
        assert texts(data) == [(1, "x")]
        assert pdf.pdf_info(data).page_count == 1

    @pytest.mark.parametrize("tree", [b"/Type /Pages", b"/Type /Pagesx", b"/Type/pages"])
    def test_page_tree_nodes_are_not_pages(self, tree):
        data = b"%PDF-1.4\n1 0 obj\n<< " + tree + b" >>\nendobj\n%%EOF\n"
        assert pdf.pdf_info(data).page_count == 0

    @pytest.mark.parametrize(
        "data",
        [
            b"%PDF-1.4\n<< /Type /Page >>\nendobj\n%%EOF\n",  # no " obj" before the marker
            b"%PDF-1.4\n1 0 obj\n<< /Type /Page >>\n%%EOF\n",  # no endobj after it
        ],
    )
    def test_marker_without_an_object_is_no_page(self, data):
        assert texts(data) == []

    @pytest.mark.parametrize("end", [b"", b"startxref\n9\n", b"%%EOF"])
    def test_file_without_pages_is_truncated_only_without_its_end(self, end):
        data = b"%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\n" + end
        if end:
            assert texts(data) == [] and pdf.pdf_info(data).page_count == 0
            return
        for fn in (pdf.pdf_extract_text, pdf.pdf_info):
            with pytest.raises(ValueError) as e:
                fn(data)
            assert str(e.value) == "parse error: the file is truncated: no page object, startxref or %%EOF"

    def test_contents_reference_finds_its_own_object_not_the_tail_of_a_longer_header(self):
        data = (
            b"%PDF-1.4\n11 0 obj\n<< >>\nstream\n(eleven)\nendstream\nendobj\n"
            b"5 0 obj\n<< /Type /Page /Contents 1 0 R >>\nendobj\n"
            b"1 0 obj\n<< >>\nstream\n(one)\nendstream\nendobj\n%%EOF\n"
        )
        assert texts(data) == [(1, "one")]

    @pytest.mark.parametrize(
        "contents",
        [b"/Contents 99 0 R", b"/Contents 99999999999999999999999 0 R", b"/Contents 2 1 R", b"/Contents (2 0 R)"],
    )
    def test_unresolved_contents_give_an_empty_page(self, contents):
        data = one_page(b"(x) Tj").replace(b"/Contents 2 0 R", contents)
        assert texts(data) == [(1, "")]

    def test_markers_in_one_object_share_its_text(self):
        data = one_page(b"(s) Tj").replace(b"/Type /Page", b"/Type /Page /Type /Page")
        assert texts(data) == [(1, "s"), (2, "s")]

    def test_information_entries(self):
        data = b"%PDF-1.4\n9 0 obj\n<< /Producer (p) /Author (A \xff) /Title (T) >>\nendobj\n%%EOF\n"
        info = pdf.pdf_info(data)
        assert (info.title, info.author) == ("T", "A \u00ff")  # PDFDocEncoding

    @pytest.mark.parametrize(
        "entries, title",
        [
            (b"/Title <48 69>", "Hi"),
            (b"/Title <4869 x", None),  # a byte that is no digit: no value
            (b"/Title << /X 1 >> /Title <4869>", "Hi"),  # a dictionary is no value
            (b"/Title <zz> /Title (later)", "later"),
            (b"/Title 5 0 R /Title (T)", "T"),
            (b"/Title <ff>", "\u00ff"),
        ],
    )
    def test_hexadecimal_information_entries(self, entries, title):
        data = b"%PDF-1.4\n9 0 obj\n<< " + entries + b" >>\nendobj\n%%EOF\n"
        assert pdf.pdf_info(data).title == title

    @pytest.mark.parametrize("tail", [b"/Title <4869", b"/Title (Hi", b"/Title (a(b)", b"/Title (a\\)"])
    def test_an_entry_never_closed_is_no_value(self, tail):
        assert pdf.pdf_info(b"%PDF-1.4\n" + tail + b"\n%%EOF\n").title is None


def info_file(entries):
    return b"%PDF-1.4\n9 0 obj\n<< " + entries + b" >>\nendobj\n%%EOF\n"


class TestTextStrings:
    # Title, Author and Producer are PDF text strings, literal or hexadecimal: UTF-16BE after
    # FE FF, UTF-8 after EF BB BF, PDFDocEncoding otherwise. Faulty UTF-16 gives U+FFFD.
    @pytest.mark.parametrize(
        "entry, title",
        [
            (b"<FEFF00E9>", "\u00e9"),
            (b"<FEFF65E5672C>", "\u65e5\u672c"),
            (b"(\\376\\377e\\345g\\054)", "\u65e5\u672c"),  # literal, octal escapes
            (b"<FEFFD83DDE00 0041>", "\U0001f600A"),  # a surrogate pair
            (b"<FEFFD83D0041>", "\ufffdA"),  # a high surrogate without its low one
            (b"<FEFFDE00D83D>", "\ufffd\ufffd"),  # a pair in the wrong order
            (b"<FEFFD83D>", "\ufffd"),  # a high surrogate at the end
            (b"<FEFF00E900>", "\u00e9\ufffd"),  # an odd last byte
            (b"<FEFFFFFE0041>", "\ufffeA"),  # no second byte-order mark is looked for
            (b"<FEFF>", ""),
            (b"<EFBBBFC3A9FF>", "\u00e9\ufffd"),
            (b"<E9>", "\u00e9"),
            (b"(caf\\351 \\(1\\) \\\\ \\q a\\\nb\\\r\nc)", "caf\u00e9 (1) \\ q abc"),  # escapes, line continuations
            (b"(x(y)z)", "x(y)z"),  # balanced parentheses need no escape
            (b"(\\101\\1012\\7)", "AA2\x07"),  # at most three octal digits
            (b"(a\r\nb\rc)", "a\nb\nc"),  # a line end in a literal is a line feed
            (b"<80 18 A0 7F 9F AD>", "\u2022\u02d8\u20ac\ufffd\ufffd\ufffd"),
        ],
    )
    def test_title(self, entry, title):
        assert pdf.pdf_info(info_file(b"/Title " + entry)).title == title

    def test_pdf_doc_encoding_matches_pypdf(self):
        generic = pytest.importorskip("pypdf.generic")
        # pypdf keeps bytes for these: PDFDocEncoding names no character at 0x7F, 0x9F and 0xAD,
        # and a C0 control stands for itself.
        unnamed = {0x00: "\x00", 0x16: "\x16", 0x7F: "\ufffd", 0x9F: "\ufffd", 0xAD: "\ufffd"}
        for b in range(256):
            decoded = generic.create_string_object(bytes([0x41, b, 0x42]))
            expected = str(decoded)[1] if isinstance(decoded, str) else unnamed[b]
            assert pdf.pdf_info(info_file(b"/Title <41%02X42>" % b)).title == f"A{expected}B", hex(b)

    @pytest.mark.parametrize(
        "text", ["\u00e9", "\u65e5\u672c", "\u2022\u2014\u02d8\u20ac \ufb01\u00ff", "\U0001f600 a(b)c\\", "\u0152uvre"]
    )
    def test_pypdf_metadata_reads_back(self, text):
        pypdf = pytest.importorskip("pypdf")
        writer = pypdf.PdfWriter()
        writer.add_blank_page(100, 100)
        writer.add_metadata({"/Title": text, "/Author": text[::-1]})
        out = io.BytesIO()
        writer.write(out)
        info = pdf.pdf_info(out.getvalue())
        assert (info.title, info.author) == (text, text[::-1])


class TestFonts:
    # A string shown in a composite (Type0) font holds multi-byte codes the reader cannot map: it
    # adds nothing to the page text. Simple fonts' strings, literal or hexadecimal, are read.
    CONTENT = (
        b"BT /F2 12 Tf (Hello) Tj /F1 12 Tf <00410042> Tj [<0043> -20 (\\000D)] TJ (E) '"
        b" /F10 12 Tf <576F726C64> Tj /F1 9 Tf <0044> Tj ET"
    )
    FONTS = (
        b"3 0 obj\n<< /Type /Font /Subtype /Type0 /BaseFont /Mincho /Encoding /Identity-H"
        b" /DescendantFonts [7 0 R] >>\nendobj\n"
        b"4 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>\nendobj\n"
        b"7 0 obj\n<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Mincho >>\nendobj\n"
    )

    @pytest.mark.parametrize(
        "resources, more",
        [
            (b"/Resources << /Font << /F1 3 0 R /F2 4 0 R /F10 4 0 R >> >>", b""),
            (b"/Resources << /Font 6 0 R >>", b"6 0 obj\n<< /F1 3 0 R /F2 4 0 R /F10 4 0 R >>\nendobj\n"),
            (b"/Resources 6 0 R", b"6 0 obj\n<< /Font <</F1 3 0 R/F2 4 0 R/F10 4 0 R>> >>\nendobj\n"),
            (b"/Resources << /Font << /F1 8 2 R /F2 4 0 R /F10 4 0 R >> >>", b"8 2 obj\n<</Subtype/Type0>>\nendobj\n"),
        ],
    )
    @pytest.mark.parametrize("flate", [False, True])
    def test_composite_font_strings_add_nothing(self, resources, more, flate):
        content, dictionary = (zlib.compress(self.CONTENT), b"/Filter /FlateDecode") if flate else (self.CONTENT, b"")
        data = (
            b"%PDF-1.4\n1 0 obj\n<< /Type /Page " + resources + b" /Contents 2 0 R >>\nendobj\n"
            b"2 0 obj\n<< " + dictionary + b" >>\nstream\n" + content + b"\nendstream\nendobj\n"
            + self.FONTS + more + b"%%EOF\n"
        )
        assert texts(data) == [(1, "Hello World")]


class TestFilters:
    CONTENT = b"BT /F1 12 Tf 72 700 Td (Hello) Tj [(Wor) 10 (ld)] TJ ET"

    @pytest.mark.parametrize(
        "dictionary, encode",
        [
            (b"/Filter /FlateDecode", zlib.compress),
            (b"/Filter /Fl", zlib.compress),
            (b"/Filter /ASCIIHexDecode", lambda b: b.hex().encode() + b">"),
            (b"/Filter /ASCII85Decode", lambda b: base64.a85encode(b) + b"~>"),
            (b"/Filter [/ASCII85Decode /FlateDecode]", lambda b: base64.a85encode(zlib.compress(b)) + b"~>"),
            (b"/Filter [ /AHx\n/Fl ]", lambda b: zlib.compress(b).hex().encode() + b">"),
            (b"/Length 5 /Filter/FlateDecode", zlib.compress),
            (b"/Filter [" + b" " * 2000 + b"/FlateDecode]", zlib.compress),  # the whole dictionary is read
        ],
    )
    def test_decoded_before_the_scan(self, dictionary, encode):
        assert texts(one_page(encode(self.CONTENT), dictionary)) == [(1, "Hello World")]

    @pytest.mark.parametrize(
        "dictionary, payload",
        [
            (b"/Filter /LZWDecode", b"(visible) Tj"),
            (b"/Filter [/FlateDecode /DCTDecode]", zlib.compress(b"(x) Tj")),
            (b"/Filter 7 0 R", b"(x) Tj"),
        ],
    )
    def test_other_filters_give_empty_text(self, dictionary, payload):
        assert texts(one_page(payload, dictionary)) == [(1, "")]

    def test_damaged_flate_keeps_what_was_decoded(self):
        packed = zlib.compress(b"(kept) Tj " + bytes(range(256)) * 40)
        assert texts(one_page(packed[: len(packed) // 2], b"/Filter /FlateDecode"))[0][1].startswith("kept")

    def test_pages_inside_object_streams_are_refused(self):
        data = b"%PDF-1.5\n4 0 obj\n<< /Type /ObjStm /N 3 /First 10 /Filter /FlateDecode >>\nstream\nxx\nendstream\nendobj\n"
        for fn in (pdf.pdf_info, pdf.pdf_extract_text):
            with pytest.raises(ValueError, match=r"^parse error: pages inside object streams are not read$"):
                fn(data)
        with pytest.raises(ValueError, match="^parse error: pages inside object streams"):
            pdf.pdf_merge([writer_file(lambda p: p.add_text("ok")), data])

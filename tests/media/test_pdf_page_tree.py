# tests/media/test_pdf_page_tree.py: pages come from the page tree (trailer or cross-reference
# stream -> catalog -> /Pages -> /Kids in order, each object's last definition) for extraction,
# information, merge and split alike; page contents are found through it; encrypted and truncated
# files are refused on every path; hostile trees fail with a clear ValueError. Headers inside a
# stream's data are its bytes (through merge and split too), the information dictionary is the
# newest trailer's, fonts in object streams are refused rather than guessed, and a simple font's
# /Differences name its codes' glyphs.
import io
import shutil
import subprocess

import pytest

import vorka._media

pdf = vorka._media.pdf
pypdf = pytest.importorskip("pypdf")
needs_qpdf = pytest.mark.skipif(shutil.which("qpdf") is None, reason="qpdf is not installed")


def texts(data):
    return [p.text for p in pdf.pdf_extract_text(data)]


def ours(*page_texts, title=None):
    doc = pdf.PdfDocument()
    if title is not None:
        doc.set_title(title)
    for text in page_texts:
        page = pdf.PdfPage()
        page.add_text(text)
        doc.add_page(page)
    return doc.generate()


def assemble(objects, root=1, trailer=b""):
    """A whole file with a correct cross-reference table: objects {number: body}, written in the
    order given (so file order and number order may differ)."""
    out = bytearray(b"%PDF-1.4\n")
    offsets = {}
    for n, body in objects.items():
        offsets[n] = len(out)
        out += b"%d 0 obj\n%s\nendobj\n" % (n, body)
    xref = len(out)
    size = max(objects) + 1
    out += b"xref\n0 %d\n0000000000 65535 f \n" % size
    for n in range(1, size):
        out += b"%010d 00000 n \n" % offsets[n] if n in offsets else b"0000000000 65535 f \n"
    out += b"trailer\n<< /Size %d /Root %d 0 R%s >>\nstartxref\n%d\n%%%%EOF\n" % (size, root, trailer, xref)
    return bytes(out)


def content(text):
    body = b"BT /F1 12 Tf 20 50 Td (%s) Tj ET" % text
    return b"<< /Length %d >>\nstream\n%s\nendstream" % (len(body), body)


FONT = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"


def page(contents, parent=2, extra=b""):
    return b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 200 100] /Contents %s /Resources << /Font << /F1 9 0 R >> >>%s >>" % (
        parent, contents, extra)


def reordered_file():
    """Pages A, B, C stand in the file in that order; /Kids shows C, A, B. Object 6 is a page no
    longer in the tree (an edit dropped it)."""
    return assemble({
        1: b"<< /Type /Catalog /Pages 2 0 R >>",
        3: page(b"13 0 R"), 13: content(b"A"),
        4: page(b"14 0 R"), 14: content(b"B"),
        5: page(b"15 0 R"), 15: content(b"C"),
        6: page(b"16 0 R"), 16: content(b"dropped"),
        2: b"<< /Type /Pages /Kids [5 0 R 3 0 R 4 0 R] /Count 3 >>",
        9: FONT,
    })


def pypdf_texts(data):
    return [p.extract_text() for p in pypdf.PdfReader(io.BytesIO(data)).pages]


def qpdf_check(data, tmp_path):
    if shutil.which("qpdf") is None:
        return
    path = tmp_path / "check.pdf"
    path.write_bytes(data)
    run = subprocess.run(["qpdf", "--check", str(path)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr


class TestPageTreeOrder:
    def test_kids_order_not_file_order(self, tmp_path):
        data = reordered_file()
        qpdf_check(data, tmp_path)
        assert texts(data) == pypdf_texts(data) == ["C", "A", "B"]
        assert pdf.pdf_info(data).page_count == 3
        assert texts(pdf.pdf_split(data, [1])) == ["C"]
        assert texts(pdf.pdf_split(data, [3, 2])) == ["B", "A"]
        merged = pdf.pdf_merge([data, ours("ours")])
        qpdf_check(merged, tmp_path)
        assert texts(merged) == pypdf_texts(merged) == ["C", "A", "B", "ours"]

    def test_nested_nodes_are_walked_depth_first(self):
        data = assemble({
            1: b"<< /Type /Catalog /Pages 2 0 R >>",
            2: b"<< /Type /Pages /Kids [7 0 R 5 0 R] /Count 3 >>",
            7: b"<< /Type /Pages /Parent 2 0 R /Kids [4 0 R 3 0 R] /Count 2 >>",
            3: page(b"13 0 R", parent=7), 13: content(b"two"),
            4: page(b"14 0 R", parent=7), 14: content(b"one"),
            5: page(b"15 0 R"), 15: content(b"three"),
            9: FONT,
        })
        assert texts(data) == pypdf_texts(data) == ["one", "two", "three"]

    def test_incremental_update_redefines_a_page(self, tmp_path):
        # pypdf appends the rotated page 2 as a new definition of its object, after the first %%EOF
        source = ours("one", "two", "three")
        writer = pypdf.PdfWriter(io.BytesIO(source), incremental=True)
        writer.pages[1].rotate(90)
        out = io.BytesIO()
        writer.write(out)
        data = out.getvalue()
        assert data.startswith(source) and data.count(b"/Type /Page\n") == 1
        assert texts(data) == ["one", "two", "three"]
        assert pdf.pdf_info(data).page_count == 3
        merged = pdf.pdf_merge([data])
        qpdf_check(merged, tmp_path)
        assert [p.rotation for p in pypdf.PdfReader(io.BytesIO(merged)).pages] == [0, 90, 0]
        assert texts(merged) == ["one", "two", "three"]
        (rotated,) = pypdf.PdfReader(io.BytesIO(pdf.pdf_split(data, [2]))).pages
        assert rotated.rotation == 90 and rotated.extract_text() == "two"

    def test_an_object_defined_again_is_read_from_its_last_definition(self):
        first = reordered_file()
        update = b"15 0 obj\n" + content(b"C again") + b"\nendobj\ntrailer\n<< /Root 1 0 R >>\nstartxref\n0\n%%EOF\n"
        assert texts(first + update) == ["C again", "A", "B"]

    @pytest.mark.parametrize("header", [b"13 0 obj", b"113 0 obj", b"x3 0 obj"])
    def test_an_object_is_found_only_at_a_token_start(self, header):
        # a header that ends in "3 0 obj" is no definition of object 3
        decoy = header + b"\n" + content(b"decoy") + b"\nendobj\n"
        data = b"%PDF-1.4\n" + decoy + b"3 0 obj\n" + content(b"real") + b"\nendobj\n" + (
            b"5 0 obj\n<< /Type /Page /Contents 3 0 R >>\nendobj\n%%EOF\n")
        assert texts(data) == ["real"]

    @needs_qpdf
    @pytest.mark.parametrize("compress", [0, 1])
    def test_linearized_file(self, compress, tmp_path):
        canvas = pytest.importorskip("reportlab.pdfgen.canvas")
        out = io.BytesIO()
        c = canvas.Canvas(out, pageCompression=compress)
        for n in range(3):
            c.drawString(72, 720, f"page {n + 1}")
            c.showPage()
        c.save()
        src, lin = tmp_path / "src.pdf", tmp_path / "lin.pdf"
        src.write_bytes(out.getvalue())
        subprocess.run(["qpdf", "--linearize", str(src), str(lin)], check=True, timeout=60)
        data = lin.read_bytes()
        assert b"/Linearized" in data
        assert texts(data) == pypdf_texts(data) == ["page 1", "page 2", "page 3"]
        assert texts(pdf.pdf_split(data, [3, 1])) == ["page 3", "page 1"]

    def test_scanned_only_without_a_catalog(self):
        # no trailer: the page objects are found by their /Type, in file order
        data = reordered_file()
        cut = data[: data.index(b"xref")]
        assert texts(cut) == ["A", "B", "C", "dropped"]
        broken_root = data.replace(b"/Root 1 0 R", b"/Root 99 0 R")
        assert texts(broken_root) == ["A", "B", "C", "dropped"]


class TestContentsArray:
    @pytest.mark.parametrize(
        "contents, more",
        [
            (b"[13 0 R 14 0 R]", {}),
            (b"20 0 R", {20: b"[13 0 R 14 0 R]"}),  # the array by reference
            (b"[13 0 R 99 0 R 14 0 R]", {}),  # a missing piece of a whole file adds nothing
        ],
    )
    def test_streams_are_joined_in_order(self, contents, more):
        # one content stream cut in two: the string and its operator in the first piece
        pieces = {13: b"<< >>\nstream\nBT /F1 12 Tf 20 50 Td (Hello) Tj\nendstream",
                  14: b"<< /Filter /ASCIIHexDecode >>\nstream\n" + b"(World) Tj ET".hex().encode() + b">\nendstream"}
        data = assemble({1: b"<< /Type /Catalog /Pages 2 0 R >>", 2: b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                         3: page(contents), 9: FONT, **pieces, **more})
        assert texts(data) == ["Hello World"]
        assert pypdf_texts(data) == ["HelloWorld"]  # pypdf joins two Tj without a move between


def encrypted_file():
    writer = pypdf.PdfWriter()
    for _ in range(3):
        writer.add_blank_page(100, 100)
    writer.encrypt("", "owner")
    out = io.BytesIO()
    writer.write(out)
    return out.getvalue()


EVERY_PATH = [
    pdf.pdf_extract_text,
    pdf.pdf_info,
    lambda d: pdf.pdf_merge([ours("x"), d]),
    lambda d: pdf.pdf_split(d, [1]),
]


class TestRefused:
    @pytest.mark.parametrize("call", EVERY_PATH)
    def test_encrypted_file(self, call):
        data = encrypted_file()
        assert pypdf.PdfReader(io.BytesIO(data)).is_encrypted
        with pytest.raises(ValueError) as e:
            call(data)
        assert str(e.value) == "parse error: the file is encrypted"

    @pytest.mark.parametrize("call", EVERY_PATH)
    def test_truncated_before_the_page_contents(self, call):
        canvas = pytest.importorskip("reportlab.pdfgen.canvas")
        out = io.BytesIO()
        c = canvas.Canvas(out, pageCompression=0)
        for n in range(2):
            c.drawString(72, 720, f"page {n + 1}")
            c.showPage()
        c.save()
        cut = out.getvalue()[:700]
        assert cut.count(b"/Type /Page\n") == 2 and b"stream" not in cut  # pages, but no contents
        if call is pdf.pdf_info:
            assert pdf.pdf_info(cut).page_count == 2  # information needs no contents
            return
        with pytest.raises(ValueError) as e:
            call(cut)
        assert str(e.value) == {
            pdf.pdf_extract_text: "parse error: the file is truncated: the contents of page 1 are not in it",
            EVERY_PATH[2]: "parse error: the file is truncated: page 1 of input 2 cannot be carried over: "
                           "object 7 0 R is not in the file",
            EVERY_PATH[3]: "parse error: the file is truncated: page 1 cannot be carried over: object 7 0 R is not in the file",
        }[call]


def tree(kids_of_2, more):
    return assemble({1: b"<< /Type /Catalog /Pages 2 0 R >>", 2: b"<< /Type /Pages /Kids %s /Count 1 >>" % kids_of_2,
                     9: FONT, 13: content(b"text"), **more})


class TestHostileTrees:
    @pytest.mark.parametrize(
        "data, message",
        [
            (tree(b"[2 0 R]", {}), "the page tree reaches object 2 0 R twice"),  # a node that is its own kid
            (tree(b"[4 0 R]", {4: b"<< /Type /Pages /Kids [5 0 R] >>", 5: b"<< /Type /Pages /Kids [4 0 R] >>"}),
             "the page tree reaches object 4 0 R twice"),
            (tree(b"[3 0 R 3 0 R]", {3: page(b"13 0 R")}), "the page tree reaches object 3 0 R twice"),
            (tree(b"[4 0 R]", {4: b"<< /Type /Pages /Kids [99 0 R] >>"}),
             "the page tree cannot be read: object 99 0 R is not in the file"),
        ],
    )
    @pytest.mark.timeout(30)
    def test_loops_and_holes_are_refused(self, data, message):
        for call in (pdf.pdf_extract_text, pdf.pdf_info, lambda d: pdf.pdf_split(d, [1]), lambda d: pdf.pdf_merge([d])):
            with pytest.raises(ValueError) as e:
                call(data)
            assert str(e.value) == "parse error: " + message

    @pytest.mark.timeout(30)
    def test_parent_loop(self):
        # the page takes its resources from its parent, whose parent is the page itself
        looped = page(b"13 0 R", parent=4).replace(b" /Resources << /Font << /F1 9 0 R >> >>", b"")
        data = tree(b"[3 0 R]", {3: looped, 4: b"<< /Type /Pages /Parent 3 0 R /Kids [] >>"})
        assert pdf.pdf_info(data).page_count == 1
        with pytest.raises(ValueError) as e:
            pdf.pdf_extract_text(data)
        assert str(e.value) == "parse error: page 1 cannot be read: its page tree loops"
        with pytest.raises(ValueError) as e:
            pdf.pdf_merge([data])
        assert str(e.value) == "parse error: page 1 of input 1 cannot be carried over: its page tree loops"

    @pytest.mark.parametrize(
        "contents, resources, kids, text",
        [
            (b"5 0 R", b"<< /Font << /F1 9 0 R >> >>", b"[3 0 R]", ""),  # contents: an object that is a reference to itself
            (b"5 0 R", b"6 0 R", b"[3 0 R]", ""),  # resources too
            (b"13 0 R", b"6 0 R", b"[3 0 R]", "text"),
            (b"13 0 R", b"<< /Font << /F1 9 0 R >> >>", b"7 0 R", "text"),  # Kids by reference ...
        ],
    )
    @pytest.mark.timeout(30)
    def test_objects_referring_to_themselves(self, contents, resources, kids, text):
        data = assemble({
            1: b"<< /Type /Catalog /Pages 2 0 R >>",
            2: b"<< /Type /Pages /Kids %s /Count 1 >>" % kids,
            3: b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 9 9] /Contents %s /Resources %s >>" % (contents, resources),
            5: b"5 0 R", 6: b"6 0 R", 7: b"[3 0 R]", 9: FONT, 13: content(b"text"),
        })
        assert texts(data) == [text]
        pdf.pdf_split(data, [1])

    def test_kids_that_refer_to_themselves(self):
        data = tree(b"7 0 R", {7: b"7 0 R", 3: page(b"13 0 R")})
        assert texts(data) == [] and pdf.pdf_info(data).page_count == 0

    @pytest.mark.timeout(60)
    def test_oversized_trees_stay_linear(self):
        # 200,000 kids naming one page: refused at the second; a chain of 100,000 nodes: walked
        wide = tree(b"[" + b"3 0 R " * 200_000 + b"]", {3: page(b"13 0 R")})
        with pytest.raises(ValueError, match=r"^parse error: the page tree reaches object 3 0 R twice$"):
            pdf.pdf_info(wide)
        chain = {100 + n: b"<< /Type /Pages /Kids [%d 0 R] >>" % (101 + n) for n in range(100_000)}
        chain[100 + 100_000] = page(b"13 0 R", parent=2)
        deep = tree(b"[100 0 R]", chain)
        assert texts(deep) == ["text"] and pdf.pdf_info(deep).page_count == 1


def one_page(body, font=FONT, more=None, trailer=b""):
    """A catalog, a one-page tree, the page's contents `body` shown in font F1 (object 9; none
    written for font None)."""
    objects = {
        1: b"<< /Type /Catalog /Pages 2 0 R >>",
        2: b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        3: b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 13 0 R "
           b"/Resources << /Font << /F1 9 0 R >> >> >>",
        13: b"<< /Length %d >>\nstream\n%s\nendstream" % (len(body), body),
        **({9: font} if font is not None else {}),
        **(more or {}),
    }
    return assemble(objects, trailer=trailer)


def pypdf_title(data):
    meta = pypdf.PdfReader(io.BytesIO(data)).metadata
    return meta.title if meta else None


class TestInformation:
    def test_an_update_that_sets_a_new_title(self):
        source = ours("one", "two", title="Old")
        writer = pypdf.PdfWriter(io.BytesIO(source), incremental=True)
        writer.add_metadata({"/Title": "New", "/Author": "Ann"})
        out = io.BytesIO()
        writer.write(out)
        data = out.getvalue()
        assert data.startswith(source)
        info = pdf.pdf_info(data)
        assert (info.title, info.author) == (pypdf_title(data), "Ann") == ("New", "Ann")
        split = pdf.pdf_split(data, [2])
        assert pdf.pdf_info(split).title == pypdf_title(split) == "New"
        assert pdf.pdf_info(pdf.pdf_merge([data])).title is None  # merge sets none

    @pytest.mark.parametrize(
        "objects, trailer, title",
        [
            # an outline item's /Title stands before the information dictionary
            ({6: b"<< /Title (Chapter 1) >>", 7: b"<< /Title (Report) >>"}, b" /Info 7 0 R", "Report"),
            ({6: b"<< /Title (Chapter 1) >>"}, b"", None),  # no /Info: no title
            ({7: b"<< /Title 8 0 R >>", 8: b"<FEFF00E9>"}, b" /Info 7 0 R", "\u00e9"),  # by reference, UTF-16
        ],
    )
    def test_the_dictionary_the_trailer_names(self, objects, trailer, title):
        data = one_page(b"BT /F1 9 Tf (x) Tj ET", more=objects, trailer=trailer)
        assert pdf.pdf_info(data).title == pypdf_title(data) == title

    def test_a_value_that_is_no_string_is_none(self):
        data = one_page(b"BT /F1 9 Tf (x) Tj ET", more={7: b"<< /Title /Name >>"}, trailer=b" /Info 7 0 R")
        assert pdf.pdf_info(data).title is None  # pypdf hands the name out as "/Name"

    def test_a_file_without_a_trailer_reads_its_first_entry(self):
        data = ours("text", title="Kept")
        cut = data[: data.index(b"xref")]
        assert pdf.pdf_info(cut).title == "Kept"


def object_stream_file():
    """Font F1 (object 9) is inside the object stream 8: it has no header of its own."""
    packed = b"9 0 " + FONT
    return one_page(b"BT /F1 12 Tf 20 50 Td (caf\\351) Tj ET", font=None, more={
        8: b"<< /Type /ObjStm /N 1 /First 4 /Length %d >>\nstream\n%s\nendstream" % (len(packed), packed)})


class TestObjectStreams:
    @pytest.mark.parametrize(
        "call, message",
        [
            (pdf.pdf_extract_text, "page 1 cannot be read: object 9 0 R is in an object stream, which is not read"),
            (lambda d: pdf.pdf_split(d, [1]),
             "page 1 cannot be carried over: object 9 0 R is in an object stream, which is not read"),
        ],
    )
    def test_a_font_in_an_object_stream_is_refused(self, call, message):
        data = object_stream_file()
        with pytest.raises(ValueError) as e:
            call(data)
        assert str(e.value) == "parse error: " + message
        assert pdf.pdf_info(data).page_count == 1  # information needs no font

    @pytest.mark.skipif(shutil.which("qpdf") is None, reason="qpdf is not installed")
    @pytest.mark.parametrize("opts", [["--object-streams=generate"], ["--linearize", "--object-streams=generate"]])
    def test_a_rewrite_with_object_streams(self, opts, tmp_path):
        font = simple_font(b"<< /BaseEncoding /WinAnsiEncoding /Differences [1 /filledbox] >>")
        src, out = tmp_path / "src.pdf", tmp_path / "out.pdf"
        src.write_bytes(one_page(b"BT /F1 12 Tf 20 50 Td (Hello caf\\351 \\001) Tj ET", font=font))
        subprocess.run(["qpdf", *opts, str(src), str(out)], check=True, timeout=60)
        data = out.read_bytes()
        assert pypdf_texts(data) == ["Hello café ■"]
        # without linearizing, qpdf moves the page itself into an object stream too
        with pytest.raises(ValueError, match=r"^parse error: (page 1 cannot be read: object \d+ 0 R is in an object stream, "
                                             r"which is not read|pages inside object streams are not read)$"):
            pdf.pdf_extract_text(data)


def simple_font(encoding, base=b"Helvetica"):
    return b"<< /Type /Font /Subtype /Type1 /BaseFont /%s /Encoding %s >>" % (base, encoding)


TO_UNICODE = b"""/CIDInit /ProcSet findresource begin 12 dict begin begincmap
1 begincodespacerange <00> <FF> endcodespacerange
1 beginbfchar <01> <0041> endbfchar endcmap end end"""


class TestDifferences:
    @pytest.mark.parametrize(
        "encoding, shown, text, peer",
        [
            (b"<< /Differences [1 /eacute /germandbls] >>", b"(\\001\\002)", "éß", True),
            (b"<< /BaseEncoding /WinAnsiEncoding /Differences [233 /egrave] >>", b"(caf\\351)", "cafè", True),
            (b"7 0 R", b"<0102>", "éß", True),  # the encoding dictionary by reference
            (b"<< /Differences [3 /quotedblleft /quotedblright] >>", b"(\\003x\\004)", "“x”", True),
            # the list's Omega is the ohm sign (pypdf: the Greek letter); pypdf spells the ligature out
            (b"<< /BaseEncoding /MacRomanEncoding /Differences [65 /Omega] >>", b"(A\\216B)", "\u2126\u00e9B", False),
            (b"<< /Differences [1 /fi] >>", b"(\\001x)", "\ufb01x", False),
        ],
    )
    def test_glyph_names_over_the_base_encoding(self, encoding, shown, text, peer):
        more = {7: b"<< /Differences [1 /eacute /germandbls] >>"}
        data = one_page(b"BT /F1 12 Tf 20 50 Td %s Tj ET" % shown, font=simple_font(encoding), more=more)
        assert texts(data) == [text]
        if peer:
            assert pypdf_texts(data) == [text]

    @pytest.mark.parametrize(
        "encoding, text",
        [
            (b"<< /Differences [1 /nosuchglyph /e#61cute] >>", "\ufffdé"),  # a name the list lacks; #xx escapes
            (b"<< /Differences [1 /dalethatafpatah 2 /a] >>", "\u05d3\u05b2a"),  # a name of two characters
            (b"<< /Differences [255 /a /b] >>", "a\x02"),  # no code past 255
        ],
    )
    def test_names_by_the_glyph_list(self, encoding, text):
        data = one_page(b"BT /F1 12 Tf 20 50 Td (\\001\\002) Tj ET".replace(b"\\001", b"\\377" if b"255" in encoding else b"\\001"),
                        font=simple_font(encoding))
        assert texts(data) == [text]

    def test_to_unicode_has_the_last_word(self):
        cmap = b"<< /Length %d >>\nstream\n%s\nendstream" % (len(TO_UNICODE), TO_UNICODE)
        font = simple_font(b"<< /Differences [1 /eacute /germandbls] >> /ToUnicode 8 0 R")
        data = one_page(b"BT /F1 12 Tf 20 50 Td (\\001\\002) Tj ET", font=font, more={8: cmap})
        assert texts(data) == pypdf_texts(data) == ["Aß"]

    def test_symbol_with_differences(self):
        # over the font's own encoding (pypdf reads the "b" as Latin)
        data = one_page(b"BT /F1 12 Tf 20 50 Td (ab) Tj ET",
                        font=simple_font(b"<< /Differences [97 /Euro] >>", base=b"Symbol"))
        assert texts(data) == ["€β"]


# Glyph names read by the glyph list's rules (fontTools' toUnicode is that rule: every row must
# agree with it), each given code 1 by /Differences and shown as "(\001)". `peer`: pypdf reads it
# the same; where not, the difference is ours on purpose (pypdf keeps a name it cannot read as
# its own text, reads "f_f" as the ligature U+FB00 and "a1" as "\x01").
GLYPH_NAMES = [
    ("uni20AC", "Helvetica", "€", True),
    ("u1F600", "Helvetica", "😀", True),
    ("u0041", "Helvetica", "A", True),
    ("uni0041", "Helvetica", "A", True),
    ("eacute", "Helvetica", "é", True),
    ("uni00410042", "Helvetica", "AB", False),  # groups of four
    ("uni20AC_uni20AC.alt", "Helvetica", "€€", False),
    ("eacute.sc", "Helvetica", "é", False),  # a suffix is dropped
    ("uni0041.sc", "Helvetica", "A", False),
    ("Euro.sc_f", "Helvetica", "€", False),  # everything after the first "." goes
    ("f_f", "Helvetica", "ff", False),  # a ligature name: its components
    ("f_f_i", "Helvetica", "ffi", False),
    ("eacute_", "Helvetica", "é", False),  # an empty component stands for nothing
    ("a1", "ZapfDingbats", "✁", False),  # the Zapf Dingbats list, in that font only
    ("a1_a2", "ZapfDingbats", "✁✂", False),
    ("a1.alt", "ZapfDingbats", "✁", False),
    ("a1_b", "ZapfDingbats", "✁b", False),
    ("a1", "Helvetica", "\ufffd", False),
    ("uni20ac", "Helvetica", "\ufffd", False),  # lower-case hex digits
    ("uni004", "Helvetica", "\ufffd", False),  # not groups of four
    ("uniD800", "Helvetica", "\ufffd", False),  # a surrogate
    ("uniDBFF0041", "Helvetica", "\ufffd", False),
    ("u110000", "Helvetica", "\ufffd", False),  # past U+10FFFF
    ("u0000041", "Helvetica", "\ufffd", False),  # more than six digits
    (".notdef", "Helvetica", "\ufffd", False),
    ("_", "Helvetica", "\ufffd", False),
]


# Codes outside /Differences (or with none) go through the base encoding: the one named, else the
# font's built-in one. Shown: "(\001 it\047s \140q\047 \341)" in font Helvetica unless said.
# `peer` False: the reading differs from pypdf's on purpose (said in the comment).
BASE_ENCODINGS = [
    (b"<< /Differences [1 /eacute] >>", "é it’s ‘q’ Æ", True),  # StandardEncoding, built in
    (b"<< /BaseEncoding /StandardEncoding /Differences [1 /eacute] >>", "é it’s ‘q’ Æ", True),
    (b"<< /BaseEncoding /StandardEncoding >>", "\x01 it’s ‘q’ Æ", True),
    (b"/StandardEncoding", "\x01 it’s ‘q’ Æ", True),
    (b"<< /Type /Encoding >>", "\x01 it’s ‘q’ Æ", True),
    (b"<< /BaseEncoding /WinAnsiEncoding /Differences [1 /eacute] >>", "é it's `q' á", True),
    (b"<< /BaseEncoding /MacRomanEncoding /Differences [1 /eacute] >>", "é it's `q' ·", True),
    # a font with no /Encoding keeps WinAnsi (and UTF-8 where its bytes are); pypdf: StandardEncoding
    (None, "\x01 it's `q' á", False),
]


class TestGlyphListRules:
    @pytest.mark.parametrize("name, base, text, peer", GLYPH_NAMES)
    def test_names(self, name, base, text, peer):
        agl = pytest.importorskip("fontTools.agl")
        assert (agl.toUnicode(name, isZapfDingbats=base == "ZapfDingbats") or "\ufffd") == text
        font = simple_font(b"<< /Differences [1 /%s] >>" % name.encode(), base=base.encode())
        data = one_page(b"BT /F1 12 Tf 20 50 Td (\\001) Tj ET", font=font)
        assert texts(data) == [text]
        assert texts(pdf.pdf_split(data, [1])) == [text]  # carried over with its font
        if peer:
            assert pypdf_texts(data) == [text]

    @pytest.mark.parametrize("encoding, text, peer", BASE_ENCODINGS)
    def test_base_encoding(self, encoding, text, peer):
        font = FONT if encoding is None else simple_font(encoding)
        data = one_page(b"BT /F1 12 Tf 20 50 Td (\\001 it\\047s \\140q\\047 \\341) Tj ET", font=font)
        assert texts(data) == [text]
        assert texts(pdf.pdf_merge([data, data])) == [text, text]
        if peer:
            assert pypdf_texts(data) == [text]

    @pytest.mark.parametrize("base", [b"Helvetica", b"Times-Roman", b"ABCDEF+Arial"])
    def test_standard_encoding_whole_table(self, base):
        # every code of StandardEncoding through a built-in encoding under /Differences, against pypdf;
        # a code the table leaves without a glyph is U+FFFD here (pypdf: the Latin-1 character)
        from pypdf._codecs.std import _std_encoding
        standard = pytest.importorskip("fontTools.encodings.StandardEncoding").StandardEncoding
        codes = [c for c in range(0x21, 0x100) if c not in (0x28, 0x29, 0x5C, 0x7F)]
        shown = b"(%s)" % b"".join(b"\\%03o" % c for c in codes)
        font = b"<< /Type /Font /Subtype /Type1 /BaseFont /%s /Encoding << /Differences [1 /eacute] >> >>" % base
        data = one_page(b"BT /F1 12 Tf 20 50 Td %s Tj ET" % shown, font=font)
        undefined = {c for c in codes if standard[c] == ".notdef"}
        expected = "".join("\ufffd" if c in undefined else _std_encoding[c] for c in codes)
        assert texts(data) == [expected]
        theirs = "".join(chr(c) if c in undefined else _std_encoding[c] for c in codes)
        assert pypdf_texts(data) == [theirs]


# One code read as a long text (a glyph name of 25,000 "uni" groups, a /ToUnicode target of 25,000
# characters) shown 100,000 times would make a 2.5 GB page from 500 KB: the page is refused at the
# bound on texts as it grows, in a child held to the address space it has plus 1.5 GiB (which the
# whole page would pass).
LONG_CODE_CHILD = r"""
import resource, sys
sys.path.insert(0, sys.argv[1])
from test_pdf_page_tree import one_page, simple_font, texts
size = next(int(l.split()[1]) * 1024 for l in open('/proc/self/status') if l.startswith('VmSize:'))
resource.setrlimit(resource.RLIMIT_AS, (size + (3 << 29), resource.RLIM_INFINITY))
body = b"BT /F1 12 Tf 20 50 Td (" + b"\\001" * 100000 + b") Tj ET"
if sys.argv[2] == "name":
    data = one_page(body, font=simple_font(b"<< /Differences [1 /uni%s] >>" % (b"0041" * 25000)))
else:
    cmap = b"1 begincodespacerange <00> <FF> endcodespacerange 1 beginbfchar <01> <%s> endbfchar" % (b"0041" * 25000)
    data = one_page(body, font=simple_font(b"/WinAnsiEncoding /ToUnicode 8 0 R"),
                    more={8: b"<< /Length %d >>\nstream\n%s\nendstream" % (len(cmap), cmap)})
try:
    print("ok", len(texts(data)[0]))
except Exception as e:
    print(type(e).__name__, e)
"""


@pytest.mark.no_sanitizer(reason="a sanitizer runtime reserves more address space than the child's bound")
@pytest.mark.parametrize("route", ["name", "to_unicode"])
def test_a_long_code_repeated_is_refused_as_the_page_grows(route):
    import pathlib
    import sys
    out = subprocess.run([sys.executable, "-c", LONG_CODE_CHILD, str(pathlib.Path(__file__).parent), route],
                         capture_output=True, text=True, timeout=300)
    assert (out.stdout or out.stderr).strip() == "ValueError parse error: text to lay out exceeds 268435456 bytes"


# A content string that spells an object header, a page tree node and its end: stream data, never
# an object, in the source and in every file merge and split write (whose numbers differ).
SPELLED = (b"BT /F1 12 Tf 20 50 Td (line one\n%d 0 obj\n<< /Type /Pages /Kids [%d 0 R] /Count 1 >>\nendobj\n) Tj ET")


class TestHeadersInsideStreams:
    @pytest.mark.parametrize("n", [3, 4, 5, 10])
    def test_copies_read_back(self, n, tmp_path):
        data = one_page(SPELLED % (n, n))
        expected = texts(data)
        assert len(expected) == 1 and expected[0].startswith("line one")
        assert pdf.pdf_info(data).page_count == 1
        for out in (pdf.pdf_merge([data, data]), pdf.pdf_split(data, [1, 1]), pdf.pdf_split(pdf.pdf_merge([data]), [1])):
            count = len(pypdf.PdfReader(io.BytesIO(out)).pages)
            assert texts(out) == expected * count and pdf.pdf_info(out).page_count == count

    def test_a_scanned_file_takes_no_page_from_a_stream(self):
        body = b"BT (x) Tj ET % 7 0 obj << /Type /Page /Contents 13 0 R >> endobj"
        data = one_page(body)
        cut = data[: data.index(b"xref")]  # no trailer: the pages are scanned
        assert texts(cut) == texts(data) == ["x"]
        assert pdf.pdf_info(cut).page_count == 1

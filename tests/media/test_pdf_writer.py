# tests/media/test_pdf_writer.py: the bytes PdfDocument.generate() writes: objects, layout, numbers.
import io
import re

import pypdf
import pytest

import vorka._media

pdf = vorka._media.pdf


def document(*pages, title=None, author=None):
    doc = pdf.PdfDocument()
    if title is not None:
        doc.set_title(title)
    if author is not None:
        doc.set_author(author)
    for page in pages:
        doc.add_page(page)
    return doc.generate()


def page_with(*calls):
    page = pdf.PdfPage()
    for name, *args in calls:
        getattr(page, name)(*args[0] if args and isinstance(args[0], tuple) else args)
    return page


def contents(data):
    """The content streams in file order."""
    return [m.group(1).decode("latin-1") for m in re.finditer(rb"stream\n(.*?)\nendstream", data, re.S)]


def objects(data):
    """Object number -> its text, and the order in which the objects stand."""
    found = [(int(m.group(1)), m.start()) for m in re.finditer(rb"(?m)^(\d+) 0 obj\n", data)]
    return found


def xref_offsets(data):
    start = int(data.rsplit(b"startxref\n", 1)[1].split(b"\n")[0])
    lines = data[start:].split(b"\n")
    assert lines[0] == b"xref"
    count = int(lines[1].split()[1])
    return start, count, [int(line[:10]) for line in lines[3 : 2 + count]]


class TestFileLayout:
    def test_document_without_pages(self):
        data = document()
        assert data.startswith(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
        assert b"1 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Name /F1 >>\nendobj\n" in data
        assert b"3 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n" in data
        assert b"4 0 obj\n<< /Producer (vorka-media) >>\nendobj\n" in data
        assert b"2 0 obj\n<< /Type /Catalog /Pages 3 0 R >>\nendobj\n" in data
        assert b"xref\n0 5\n0000000000 65535 f \n" in data
        assert data.endswith(b"%%EOF\n")
        assert b"trailer\n<< /Size 5 /Root 2 0 R /Info 4 0 R >>\nstartxref\n" in data

    def test_one_page_hello(self):
        data = document(page_with(("add_text", "Hello")))
        assert [n for n, _ in objects(data)] == [1, 6, 5, 3, 4, 2]
        assert contents(data) == ["BT\n0 0 0 rg\n/F1 12 Tf\n72 769.89 Td\n(Hello) Tj\n-72 -769.89 Td\nET\n"]
        assert b"<< /Length 64 >>" in data
        assert (
            b"5 0 obj\n<< /Type /Page /Parent 3 0 R /MediaBox [0 0 595.28 841.89] /Contents 6 0 R "
            b"/Resources << /Font << /F1 1 0 R >> >> >>\nendobj\n" in data
        )

    @pytest.mark.parametrize("pages", [0, 1, 3])
    def test_xref_offsets_point_at_their_objects(self, pages):
        data = document(*[page_with(("add_text", f"page {i}"), ("add_rule",)) for i in range(pages)])
        start, count, offsets = xref_offsets(data)
        assert count == 5 + 2 * pages  # objects 1 to N and the free entry
        for number, offset in enumerate(offsets, start=1):
            assert data[offset:].startswith(f"{number} 0 obj\n".encode())
        assert data[start:].startswith(b"xref\n")

    def test_fonts_numbered_in_order_of_first_use_and_named_on_every_page(self):
        first = page_with(("add_heading", "Title"), ("add_text", "body"))
        second = page_with(("add_text", "mono", 12.0, "courier"))
        data = document(first, second)
        assert b"1 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Name /F1 >>" in data
        assert b"2 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Name /F2 >>" in data
        assert b"3 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Courier /Name /F3 >>" in data
        assert data.count(b"/Resources << /Font << /F1 1 0 R /F2 2 0 R /F3 3 0 R >> >>") == 2
        first_content, second_content = contents(data)
        assert "/F1 24 Tf" in first_content and "/F2 12 Tf" in first_content
        assert "/F3 12 Tf" in second_content

    @pytest.mark.parametrize(
        "title, author, written",
        [
            ("a(b)c\\", None, b"<< /Title (a\\(b\\)c\\\\) /Producer (vorka-media) >>"),
            ("Report", "Ann", b"<< /Title (Report) /Author (Ann) /Producer (vorka-media) >>"),
            # a text that is not ASCII: UTF-16BE after its byte-order mark, which keeps every character
            (None, "caf\u00e9 \U0001f600", b"<< /Author <FEFF00630061006600E90020D83DDE00> /Producer (vorka-media) >>"),
        ],
    )
    def test_information_dictionary(self, title, author, written):
        assert written in document(title=title, author=author)

    def test_characters_of_win_ansi_are_written_as_their_byte(self):
        text = "caf\u00e9 5\u20ac Gr\u00fc\u00dfe \u201cq\u201d \u2014 \u65e5"
        data = document(page_with(("add_heading", "\u00c5"), ("add_text", text)))
        (content,) = contents(data)
        assert "(caf\u00e9 5\x80 Gr\u00fc\u00dfe \x93q\x94 \x97 ?) Tj" in content
        assert data.count(b" /Encoding /WinAnsiEncoding >>") == 2  # every font of the document
        read = pypdf.PdfReader(io.BytesIO(data))
        assert read.pages[0].extract_text().split("\n") == ["\u00c5", text[:-1] + "?"]
        # an ASCII document names no encoding: its bytes are what they always were
        assert b"/Encoding" not in document(page_with(("add_text", "cafe")))

    @pytest.mark.parametrize(
        "text, written",
        [
            ("before endobj after", "<6265666F726520656E646F626A206166746572>"),
            ("caf\u00e9 (stream)", "<636166E9202873747265616D29>"),
            ("a /Type /Page b", "<61202F54797065202F506167652062>"),
            ("a/Title b", "<612F5469746C652062>"),
            ("a /Typo /Pagination b", "(a /Typo /Pagination b)"),  # no marker: the literal form
        ],
    )
    def test_text_spelling_a_reader_marker_is_written_in_hexadecimal(self, text, written):
        data = document(page_with(("add_text", text), ("add_heading", text)), title=text, author=text)
        (content,) = contents(data)
        assert re.findall(r"\n(\(.*\)|<.*>) Tj\n", content) == [written, written]
        info = written if text.isascii() else "<FEFF" + text.encode("utf-16-be").hex().upper() + ">"
        assert f"/Title {info} /Author {info} /Producer (vorka-media)".encode() in data
        # the stream's length is still the bytes between the keywords
        length = int(re.search(rb"<< /Length (\d+) >>", data).group(1))
        assert length == len(content.encode("latin-1"))
        start, count, offsets = xref_offsets(data)
        for number, offset in enumerate(offsets, start=1):
            assert data[offset:].startswith(f"{number} 0 obj\n".encode())


class TestLayout:
    # "Hello" in 12 pt Helvetica is 27.336 wide (its metrics: 722 + 556 + 222 + 222 + 556)
    @pytest.mark.parametrize(
        "align, x",
        [("left", "72"), ("center", repr(72 + (451.28 - 27.336) * 0.5)), ("CENTER", repr(72 + (451.28 - 27.336) * 0.5)),
         ("right", repr(72 + 451.28 - 27.336)), ("centre", "72"), ("", "72")],
    )
    def test_alignment(self, align, x):
        (content,) = contents(document(page_with(("add_text", ("Hello", 12.0, "helvetica", None, align)))))
        assert f"\n{x} 769.89 Td\n(Hello) Tj\n-{x} -769.89 Td\n" in content

    @pytest.mark.parametrize("font, budget", [("helvetica", 72), ("courier", 62), ("Times-Bold", 72)])
    def test_line_budget(self, font, budget):
        words = " ".join(["x" * 9] * 40)  # 10 bytes per word with its space
        (content,) = contents(document(page_with(("add_text", (words, 12.0, font)))))
        lines = re.findall(r"\((x[x ]*)\) Tj", content)
        assert max(len(line) for line in lines) <= budget
        assert len(lines[0]) + 10 > budget  # the first line took all the words it could

    def test_lines_step_by_size_times_line_height(self):
        (content,) = contents(document(page_with(("add_text", "a\n\nb"))))
        y = 841.89 - 72
        steps = [y, y - 12 * 1.4, y - 12 * 1.4 - 12 * 1.4]  # unrounded, as the writer computes them
        assert re.findall(r"\n(\S+) (\S+) Td\n\((.*)\) Tj", content) == [
            ("72", repr(steps[0]), "a"), ("72", repr(steps[1]), ""), ("72", repr(steps[2]), "b")]

    @pytest.mark.parametrize(
        "text, lines",
        [
            ("   \t ", [""]),
            ("a  b\u3000c", ["a b c"]),
            ("", [""]),
            ("x\n", ["x", ""]),
            ("w" * 100 + " tail", ["w" * 52, "w" * 48 + " tail"]),  # a word wider than the line is cut
            ("caf\u00e9 (x) \\", ["caf\u00e9 \\(x\\) \\\\"]),
            ("\u65e5\u672c \u20ac", ["?? \x80"]),  # outside WinAnsi: "?"; the euro sign is its byte 0x80
        ],
    )
    def test_wrapping_and_escaping(self, text, lines):
        (content,) = contents(document(page_with(("add_text", text))))
        assert re.findall(r"\((.*)\) Tj", content) == lines

    def test_non_ascii_width_counts_written_bytes(self):
        (content,) = contents(document(page_with(("add_text", ("caf\u00e9", 12.0, "helvetica", None, "right")))))
        # the bytes written, by Helvetica's widths: 500 + 556 + 278 + 556 thousandths of 12 pt
        assert f"\n{(72 + 451.28) - 1890 * 12 / 1000!r} 769.89 Td\n(caf\u00e9) Tj" in content
        # wrapping counts the same widths: 67 e-acutes (6.672 each) to a line of 451.28
        (content,) = contents(document(page_with(("add_text", " ".join(["\u00e9" * 33] * 2 + ["\u00e9" * 70])))))
        assert re.findall(r"\((.*)\) Tj", content) == [" ".join(["\u00e9" * 33] * 2), "\u00e9" * 67, "\u00e9" * 3]

    def test_heading_levels(self):
        page = page_with(("add_heading", "H"), ("add_text", "after"))
        (content,) = contents(document(page))
        assert "/F1 24 Tf\n72 757.89 Td\n(H) Tj\nET\n" in content
        assert "\n72 724.29 Td\n(after) Tj" in content

    @pytest.mark.parametrize("level, size", [(0, "12"), (1, "24"), (2, "18"), (3, "14.399999999999999"), (4, "12"), (255, "12")])
    def test_heading_size_by_level(self, level, size):
        (content,) = contents(document(page_with(("add_heading", ("H", level)))))
        assert f"/F1 {size} Tf" in content

    def test_heading_is_wrapped_as_a_paragraph(self):
        # at its own size (24 pt for level 1), split at line feeds, lines 1.4 x 24 apart
        text = "a\nb " + "c" * 40
        (content,) = contents(document(page_with(("add_heading", text))))
        ys = [757.89]
        for _ in range(3):
            ys.append(ys[-1] - 1.4 * 24)  # unrounded, as the writer steps
        # Helvetica-Bold "c" is 556: 33 to a line of 451.28 at 24 pt
        assert re.findall(r"\n(\S+) (\S+) Td\n\((.*)\) Tj", content) == [
            ("72", repr(y), line) for y, line in zip(ys, ["a", "b", "c" * 33, "c" * 7])]

    BASE_FONTS = {"helvetica": "Helvetica", "helvetica-bold": "Helvetica-Bold", "helvetica-italic": "Helvetica-Oblique",
                  "times": "Times-Roman", "times-bold": "Times-Bold", "times-italic": "Times-Italic",
                  "courier": "Courier", "courier-bold": "Courier-Bold"}

    @pytest.mark.parametrize("font", list(BASE_FONTS))
    @pytest.mark.parametrize("align", ["left", "center", "right"])
    def test_nothing_is_placed_past_the_text_width(self, font, align):
        # every line measured by the font's published widths (reportlab's metrics as the oracle)
        pdfmetrics = pytest.importorskip("reportlab.pdfbase.pdfmetrics")
        heading = "Quarterly Report for the Northern Region Operations Committee 2026"
        capitals = " ".join(["\u00c4\u00d6\u00dcW\u00c9M"] * 30 + ["W" * 60])
        page = pdf.PdfPage()
        page.add_heading(heading, 1, 12.0, font)
        page.add_text(capitals, 14.0, font, None, align)
        (content,) = [m.group(1) for m in re.finditer(rb"stream\n(.*?)\nendstream", document(page), re.S)]
        size, lines = None, []
        for m in re.finditer(rb"/F\d+ (\S+) Tf|\n(\S+) \S+ Td\n\((.*)\) Tj", content):
            if m.group(1):
                size = float(m.group(1))
            else:
                text = re.sub(rb"\\(.)", rb"\1", m.group(3)).decode("cp1252")
                lines.append((float(m.group(2)), text, size))
        assert len([line for line in lines if line[2] == 24]) > 1  # the heading wraps
        assert "".join(t for _, t, s in lines if s == 24).replace(" ", "") == heading.replace(" ", "")
        for x, text, size in lines:
            width = pdfmetrics.stringWidth(text, self.BASE_FONTS[font], size)
            assert 72 - 1e-9 <= x and x + width <= 523.28 + 1e-9, (x, text, width)

    def test_rule(self):
        (content,) = contents(document(page_with(("add_rule", (2.5, (1, 0, 0))), ("add_text", "x"))))
        assert content.startswith("1 0 0 RG\n2.5 w\n72 764.89 m 523.28 764.89 l S\nBT\n")
        assert "\n72 759.89 Td\n" in content

    def test_negative_spacer_moves_up(self):
        (content,) = contents(document(page_with(("add_spacer", -20), ("add_text", "x"))))
        assert "\n72 789.89 Td\n" in content

    @pytest.mark.parametrize("size, margins", [(None, None), ((612, 792), (50, 60, 100, 40))])
    def test_text_past_the_bottom_margin_continues_on_a_new_page(self, size, margins):
        page = pdf.PdfPage()
        if size:
            page.set_size(*size)
            page.set_margins(*margins)
        page.add_heading("Title")
        for i in range(80):
            page.add_text(f"line {i}", 12.0, "times", (1, 0, 0))
            if i % 20 == 19:
                page.add_rule()
        page.add_text(" ".join(f"w{i}" for i in range(400)))
        data = document(page)
        width, height = size or (595.28, 841.89)
        top, right, bottom, left = margins or (72, 72, 72, 72)
        pages = contents(data)
        assert len(pages) > 2
        assert data.count(f"/MediaBox [0 0 {width:g} {height:g}]".encode()) == len(pages)
        lines = []
        for content in pages:
            ys = [float(y) for y in re.findall(r"\n\S+ (\S+) (?:Td\n[(<]|m )", content)]
            assert ys and min(ys) >= bottom and max(ys) <= height - top
            # a paragraph cut by the break starts again in its font and colour
            assert content.startswith("BT\n") or content.startswith("0 0 0 RG\n")
            lines += re.findall(r"\((line \d+|w[^)]*)\) Tj", content)
        assert lines[:80] == [f"line {i}" for i in range(80)]
        assert " ".join(lines[80:]).split() == [f"w{i}" for i in range(400)]
        assert "/F2 12 Tf" in pages[1] and "1 0 0 rg" in pages[1]
        expected = ["Title"] + [w for i in range(80) for w in ("line", str(i))] + [f"w{i}" for i in range(400)]
        assert " ".join(p.text for p in pdf.pdf_extract_text(data)).split() == expected
        read = pypdf.PdfReader(io.BytesIO(data))
        assert " ".join(p.extract_text() for p in read.pages).split() == expected

    def test_a_page_too_small_for_one_line_still_ends(self):
        page = pdf.PdfPage()
        page.set_size(100, 20)
        page.add_text("a b c", 12.0)
        page.add_heading("h")
        page.add_rule()
        assert len(contents(document(page))) == 5  # each line, the heading and the rule on a page of its own

    @pytest.mark.parametrize(
        "setup, expect",
        [
            # font size 0: the budget is unbounded, every source line stays whole
            (lambda p: p.add_text("a b c d", 0.0), ["a b c d"]),
            # no text width: one word per line
            (lambda p: (p.set_margins(72, 600, 72, 72), p.add_text("a b c")), ["a", "b", "c"]),
        ],
    )
    def test_degenerate_budgets(self, setup, expect):
        page = pdf.PdfPage()
        setup(page)
        (content,) = contents(document(page))
        assert re.findall(r"\((.*)\) Tj", content) == expect

    @pytest.mark.parametrize(
        "value, text",
        [(72.0, "72"), (595.28, "595.28"), (1e21, "1" + "0" * 21), (-0.0, "-0"), (1e-7, "0.0000001"),
         (float("nan"), "0"), (float("inf"), "0"), (float("-inf"), "0")],
    )
    def test_numbers(self, value, text):
        page = pdf.PdfPage()
        page.set_size(value, 100)
        assert f"/MediaBox [0 0 {text} 100]".encode() in document(page)

    def test_non_finite_colour_written_as_zero(self):
        (content,) = contents(document(page_with(("add_rule", (1.0, (float("nan"), 0.5, float("inf")))))))
        assert content.startswith("0 0.5 0 RG\n")

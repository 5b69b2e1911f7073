# tests/media/test_pdf_limits.py: hostile and damaged input stays linear, bounded and clean.
import zlib

import pytest

import vorka._media

pdf = vorka._media.pdf

MIB = 1 << 20


def writer_file():
    doc = pdf.PdfDocument()
    doc.set_title("Trunc")
    for text in ("first page (one)", "second \\ page"):
        page = pdf.PdfPage()
        page.add_heading("H")
        page.add_text(text)
        doc.add_page(page)
    return doc.generate()


def test_every_truncation_reads_without_fault():
    data = writer_file()
    for n in range(len(data) + 1):
        cut = data[:n]
        if n <= 8:
            with pytest.raises(ValueError, match="^not a valid PDF: "):
                pdf.pdf_info(cut)
            continue
        try:
            pages = pdf.pdf_extract_text(cut)
        except ValueError as e:
            # cut before its first whole page and before its end: said to be damaged, not empty
            assert str(e) == "parse error: the file is truncated: no page object, startxref or %%EOF"
            assert b"startxref" not in cut
            with pytest.raises(ValueError, match="^parse error: the file is truncated"):
                pdf.pdf_info(cut)
            continue
        assert len(pages) == pdf.pdf_info(cut).page_count <= 2
        assert b"/Type /Page " in cut or b"startxref" in cut


@pytest.mark.timeout(60)
def test_ten_mib_of_page_markers_without_endobj():
    data = b"%PDF-1.4\n1 0 obj\n" + b"/Type /Page " * (10 * MIB // 12) + b"\n%%EOF\n"
    assert pdf.pdf_info(data).page_count == 0
    assert pdf.pdf_extract_text(data) == []


@pytest.mark.timeout(60)
def test_ten_mib_of_markers_in_one_object_share_one_text():
    data = b"%PDF-1.4\n1 0 obj\n" + b"/Type/Page " * (10 * MIB // 11) + b"stream\n(t)\nendstream\nendobj\n"
    pages = pdf.pdf_extract_text(data)
    assert len(pages) == 10 * MIB // 11
    assert pages[0].text == pages[-1].text == "t"


@pytest.fixture(scope="module")
def shared_stream_file():
    """100,000 pages that all name one content stream of 1 MiB of text."""
    body = b"(" + b"w " * (MIB // 2) + b") Tj"
    parts = [b"%PDF-1.4\n2 0 obj\n<< >>\nstream\n", body, b"\nendstream\nendobj\n"]
    parts += [b"%d 0 obj\n<< /Type /Page /MediaBox [0 0 1 1] /Contents 2 0 R >>\nendobj\n" % (n + 3) for n in range(100_000)]
    return b"".join(parts)


def pages_sharing_flate_text(pages, text):
    """A few KiB: `pages` page objects that all name one Flate stream holding `text` as one string."""
    packed = zlib.compress(b"(" + text + b") Tj", 9)
    parts = [b"%PDF-1.4\n2 0 obj\n<< /Filter /FlateDecode >>\nstream\n", packed, b"\nendstream\nendobj\n"]
    parts += [b"%d 0 obj\n<< /Type /Page /MediaBox [0 0 1 1] /Contents 2 0 R >>\nendobj\n" % (n + 3) for n in range(pages)]
    return b"".join(parts)


@pytest.mark.timeout(120)
def test_text_handed_out_stops_at_the_cap(shared_stream_file):
    # 100,000 pages of one shared 1 MiB text would hand out 100 GiB.
    with pytest.raises(ValueError, match=r"^parse error: text to lay out exceeds \d+ bytes$"):
        pdf.pdf_extract_text(shared_stream_file)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("call", [lambda d: pdf.pdf_merge([d]), lambda d: pdf.pdf_split(d, list(range(1, 1001)) * 3)])
def test_merge_and_split_write_a_shared_stream_once(shared_stream_file, call):
    out = call(shared_stream_file)
    assert out.count(b"stream\n(w w ") == 1 and len(out) < len(shared_stream_file) + 100_000 * 100


def test_extraction_counts_each_page_of_a_shared_text():
    # 300 pages of one 1 MiB text: each page hands out the whole text, 300 MiB from 13 KiB.
    data = pages_sharing_flate_text(300, b"x" * MIB)
    with pytest.raises(ValueError, match=r"^parse error: text to lay out exceeds 268435456 bytes$"):
        pdf.pdf_extract_text(data)
    fits = pdf.pdf_extract_text(pages_sharing_flate_text(250, b"x" * MIB))
    assert len(fits) == 250 and repr(fits[-1]) == f"PageText(page=250, len={MIB})"


@pytest.mark.timeout(120)
def test_file_written_by_split_stops_at_the_cap():
    # every repeat of a page writes its page object again: 1 KiB asked for 300,000 times
    data = (b"%PDF-1.4\n1 0 obj\n<< /Type /Page /MediaBox [0 0 1 1] /X <" + b"00" * 1024 + b"> >>\nendobj\n%%EOF\n")
    with pytest.raises(ValueError, match=r"^parse error: output exceeds 268435456 bytes$"):
        pdf.pdf_split(data, [1] * 300_000)


@pytest.mark.timeout(60)
def test_deep_nesting_is_refused_not_recursed():
    data = b"%PDF-1.4\n1 0 obj\n<< /Type /Page /MediaBox [0 0 1 1] /X " + b"[" * 100_000 + b" >>\nendobj\n%%EOF\n"
    with pytest.raises(ValueError, match="^parse error: page 1 cannot be carried over: objects nest deeper than 256 levels$"):
        pdf.pdf_split(data, [1])


@pytest.mark.timeout(60)
def test_flate_bomb_stops_at_the_cap():
    packer = zlib.compressobj(9)
    packed = b"".join(packer.compress(b"\0" * MIB) for _ in range(300)) + packer.flush()
    data = (b"%PDF-1.4\n1 0 obj\n<< /Type /Page /Contents 2 0 R >>\nendobj\n2 0 obj\n<< /Filter /FlateDecode >>\nstream\n"
            + packed + b"\nendstream\nendobj\n")
    with pytest.raises(ValueError, match=r"^parse error: stream contents exceed 268435456 bytes$"):
        pdf.pdf_extract_text(data)
    assert pdf.pdf_info(data).page_count == 1  # information needs no stream


@pytest.mark.timeout(60)
def test_overlapping_streams_stop_at_the_cap():
    # Every page has its own "stream" keyword but all share the one endstream at the end: each
    # page's stream is a different suffix of the file, together far more text than the file. A
    # string in each dictionary spells a header, so the pass over the file cannot tell where a
    # dictionary ends and steps over no stream.
    page = b"%d 0 obj\n<< /Type /Page /X (0 0 obj) >>\nstream\n(" + b"x" * 60 + b")\n"
    data = b"%PDF-1.4\n" + b"".join(page % n for n in range(30_000)) + b"endstream\nendobj\n"
    with pytest.raises(ValueError, match=r"^parse error: stream contents exceed \d+ bytes$"):
        pdf.pdf_extract_text(data)


@pytest.mark.timeout(60)
def test_headers_inside_a_stream_are_its_data():
    # The same file with plain dictionaries: the first stream runs to the one endstream, and the
    # headers and pages inside it are its bytes, read once.
    page = b"%d 0 obj\n<< /Type /Page >>\nstream\n(" + b"x" * 60 + b")\n"
    data = b"%PDF-1.4\n" + b"".join(page % n for n in range(30_000)) + b"endstream\nendobj\n"
    (only,) = pdf.pdf_extract_text(data)
    assert only.text.startswith("x" * 60 + " ") and len(only.text) > 60 * 30_000


@pytest.mark.timeout(60)
def test_many_headers_and_references_stay_linear():
    headers = b"".join(b"%d 0 obj\n" % n for n in range(200_000))
    refs = b"".join(b"9%d 0 obj\n<< /Type /Page /Contents %d 0 R >>\nendobj\n" % (n, n) for n in range(50_000))
    pages = pdf.pdf_extract_text(b"%PDF-1.4\n" + headers + refs)
    assert len(pages) == 50_000 and all(p.text == "" for p in pages[:10])


@pytest.mark.timeout(60)
def test_composite_fonts_stay_linear():
    markers = b"/Subtype /Type0 " * (4 * MIB // 16)  # before any object
    fonts = b"3 0 obj\n<< /Subtype /Type0 " + b"/Subtype /Type0 " * (MIB // 16) + b">>\nendobj\n"
    refs = b"4 0 obj\n<< " + b"/F 3 0 R " * (2 * MIB // 9) + b">>\nendobj\n"
    content = b"/F 1 Tf <0041> Tj " * (2 * MIB // 18) + b"/G 1 Tf (x) Tj"
    page = b"5 0 obj\n<< /Type /Page >>\nstream\n" + content + b"\nendstream\nendobj\n"
    pages = pdf.pdf_extract_text(b"%PDF-1.4\n" + markers + fonts + refs + page)
    assert [p.text for p in pages] == ["x"]


@pytest.mark.timeout(60)
def test_markers_in_one_parsed_object_read_it_once():
    # 200,000 pages in one 2.4 MB dictionary: the object is parsed once, not once a page
    data = (b"%PDF-1.4\n1 0 obj\n<< " + b"/Type /Page " * 200_000 + b"/MediaBox [0 0 1 1] /Contents 2 0 R >>\nendobj\n"
            b"2 0 obj\n<< >>\nstream\n(t)\nendstream\nendobj\n%%EOF\n")
    pages = pdf.pdf_extract_text(data)
    assert len(pages) == 200_000 and pages[-1].text == "t"
    with pytest.raises(ValueError, match=r"^parse error: output exceeds \d+ bytes$"):
        pdf.pdf_merge([data])


@pytest.mark.timeout(60)
def test_lengths_that_refer_on_and_on():
    # 200,000 streams, each one's /Length the next stream (a string in each dictionary spells a
    # header, so each is read on demand): a length is looked up one object deep, not down the stack
    objects = b"".join(b"%d 0 obj\n<< /Length %d 0 R /X (9 0 obj) >>\nstream\n(t)\nendstream\nendobj\n" % (k, k + 1)
                       for k in range(1, 200_000))
    data = (b"%PDF-1.4\n" + objects + b"200000 0 obj\n3\nendobj\n"
            b"900000 0 obj\n<< /Type /Page /MediaBox [0 0 9 9] /Contents 1 0 R >>\nendobj\n%%EOF\n")
    assert [p.text for p in pdf.pdf_extract_text(data)] == ["t"]
    assert [p.text for p in pdf.pdf_extract_text(pdf.pdf_split(data, [1]))] == ["t"]


@pytest.mark.timeout(60)
def test_a_broken_font_many_pages_name_is_parsed_once():
    # 4,000 pages, each with resources of its own, name one 2.6 MB font object that does not parse:
    # it is read once for them all (each page read it again: minutes), and each page reads its text
    n = 4000
    pages = b"".join(b"%d 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 1 1] /Contents 4 0 R "
                     b"/Resources << /Font << /F1 5 0 R >> >> >> endobj\n" % (10 + k) for k in range(n))
    kids = b" ".join(b"%d 0 R" % (10 + k) for k in range(n))
    font = b"5 0 obj << /Type /Font " + b"/A [1 2 3] " * 240_000 + b"/B (unclosed \nendobj\n"
    data = (b"%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n2 0 obj << /Type /Pages /Kids [" + kids +
            b"] >> endobj\n4 0 obj << /Length 14 >> stream\n/F1 1 Tf (a) Tj\nendstream endobj\n" + pages + font +
            b"trailer << /Root 1 0 R >>\n%%EOF\n")
    pages = pdf.pdf_extract_text(data)
    assert len(pages) == n and {p.text for p in pages} == {"a"}

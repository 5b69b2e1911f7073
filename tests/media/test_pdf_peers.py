# tests/media/test_pdf_peers.py: other PDF tools read what the writer makes as it reads it:
# qpdf --check, pdftotext (poppler), pypdf; and reportlab files read by our reader.
import re
import shutil
import subprocess

import pytest

import vorka._media

pdf = vorka._media.pdf

needs_qpdf = pytest.mark.skipif(shutil.which("qpdf") is None, reason="qpdf is not installed")
needs_poppler = pytest.mark.skipif(shutil.which("pdftotext") is None, reason="poppler-utils is not installed")


def build(pages, title=None, author=None):
    doc = pdf.PdfDocument()
    if title is not None:
        doc.set_title(title)
    if author is not None:
        doc.set_author(author)
    for setup in pages:
        page = pdf.PdfPage()
        setup(page)
        doc.add_page(page)
    return doc.generate()


FONTS = ["helvetica", "helvetica-bold", "helvetica-italic", "times", "times-bold", "times-italic", "courier", "courier-bold"]


def every_element(page):
    page.add_heading("Heading (one)", 1)
    page.add_heading("Second", 2, 10.0, "times-bold")
    for i, font in enumerate(FONTS):
        page.add_text(f"{font} text {i}", 9.0, font, (0.1 * i, 0, 0), ["left", "center", "right"][i % 3])
    page.add_rule(0.5, (0, 0, 1))
    page.add_spacer(-10)
    page.add_text("after a negative spacer")


def reader_markers(page):
    page.add_heading("endobj /Type /Page")
    page.add_text("before endstream after 5 0 obj (x) \\ caf\u00e9")


DOCUMENTS = {
    "empty": lambda: build([]),
    "one page": lambda: build([lambda p: p.add_text("Hello")]),
    "thousand pages": lambda: build([lambda p: p.add_text("page")] * 1000),
    "every font and alignment": lambda: build([every_element], title="T (x) \\", author="caf\u00e9"),
    "non-finite numbers": lambda: build([lambda p: (p.set_size(float("nan"), float("inf")), p.add_text("x"))]),
    "merge": lambda: pdf.pdf_merge([build([every_element]), build([lambda p: p.add_text("x")] * 3)]),
    "split": lambda: pdf.pdf_split(build([every_element, lambda p: None], title="S"), [2, 1]),
    "reader markers": lambda: build([reader_markers, reader_markers], title="t endobj /Type /Page", author="stream"),
}


def tool(*args, data, tmp_path):
    path = tmp_path / "in.pdf"
    path.write_bytes(data)
    return subprocess.run([*args, str(path)] if args[0] != "pdftotext" else [*args, str(path), "-"],
                          capture_output=True, text=True, timeout=120)


@needs_qpdf
@pytest.mark.parametrize("name", DOCUMENTS)
def test_qpdf_check_is_clean(name, tmp_path):
    result = tool("qpdf", "--check", data=DOCUMENTS[name](), tmp_path=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "WARNING" not in result.stdout + result.stderr
    assert "No syntax or stream encoding errors found" in result.stdout


def poppler_pages(data, tmp_path):
    result = tool("pdftotext", "-layout", data=data, tmp_path=tmp_path)
    assert result.returncode == 0, result.stderr
    return [page.split() for page in result.stdout.split("\f")[:-1]]


@needs_poppler
@pytest.mark.parametrize(
    "pages",
    [
        [lambda p: p.add_text("Hello world"), lambda p: (p.add_heading("Title"), p.add_text("body " * 50))],
        [every_element],
        [lambda p: None, lambda p: p.add_text("a\n\nb   c", 14.0, "courier", None, "right")],
        [reader_markers, lambda p: p.add_text("second")],
    ],
)
def test_pdftotext_sees_the_same_words(pages, tmp_path):
    data = build(pages)
    ours = [p.text.split() for p in pdf.pdf_extract_text(data)]
    assert poppler_pages(data, tmp_path) == ours


@pytest.mark.parametrize(
    "name, title",
    [("one page", None), ("thousand pages", None), ("every font and alignment", "T (x) \\"), ("split", "S"),
     ("reader markers", "t endobj /Type /Page")],
)
def test_pypdf_page_count_and_title(name, title):
    pypdf = pytest.importorskip("pypdf")
    import io

    data = DOCUMENTS[name]()
    reader = pypdf.PdfReader(io.BytesIO(data), strict=True)
    info = pdf.pdf_info(data)
    assert len(reader.pages) == info.page_count
    assert (reader.metadata.title if reader.metadata else None) == info.title == title


def reportlab_file(compress):
    canvas = pytest.importorskip("reportlab.pdfgen.canvas")
    import io

    out = io.BytesIO()
    c = canvas.Canvas(out, pageCompression=compress)
    c.setTitle("Lab report")
    for n in range(3):
        c.drawString(72, 720, f"Page {n + 1} first line")
        c.drawString(72, 700, "second (paren) line")
        c.showPage()
    c.save()
    return out.getvalue()


@pytest.mark.parametrize("compress", [0, 1])
def test_reportlab_files(compress, tmp_path):
    data = reportlab_file(compress)
    if compress:
        assert b"/FlateDecode" in data
    pages = pdf.pdf_extract_text(data)
    assert [p.text.split() for p in pages] == [
        f"Page {n} first line second (paren) line".split() for n in (1, 2, 3)]
    info = pdf.pdf_info(data)
    assert (info.page_count, info.title) == (3, "Lab report")
    if shutil.which("pdftotext"):
        assert poppler_pages(data, tmp_path) == [p.text.split() for p in pages]


@needs_qpdf
@pytest.mark.parametrize(
    "options, pages",
    [
        (["--compress-streams=y"], 2),
        (["--compress-streams=n"], 2),
        (["--qdf"], 2),
        (["--stream-data=compress", "--normalize-content=n"], 2),
    ],
)
def test_qpdf_rewrites_read_the_same(options, pages, tmp_path):
    source = build([lambda p: p.add_text("alpha beta"), lambda p: p.add_text("gamma")], title="Q")
    src, out = tmp_path / "src.pdf", tmp_path / "out.pdf"
    src.write_bytes(source)
    subprocess.run(["qpdf", *options, str(src), str(out)], check=True, timeout=60)
    data = out.read_bytes()
    assert [p.text for p in pdf.pdf_extract_text(data)] == ["alpha beta", "gamma"]
    assert pdf.pdf_info(data).page_count == pages


@needs_qpdf
def test_qpdf_object_streams_are_refused_not_read_as_empty(tmp_path):
    src, out = tmp_path / "src.pdf", tmp_path / "out.pdf"
    src.write_bytes(build([lambda p: p.add_text("x")]))
    subprocess.run(["qpdf", "--object-streams=generate", str(src), str(out)], check=True, timeout=60)
    data = out.read_bytes()
    if re.search(rb"/Type\s*/Page[^s]", data):
        pytest.skip("this qpdf left the page objects outside the object stream")
    with pytest.raises(ValueError, match="^parse error: pages inside object streams are not read$"):
        pdf.pdf_info(data)


def reportlab_lines(lines, compress):
    canvas = pytest.importorskip("reportlab.pdfgen.canvas")
    import io

    out = io.BytesIO()
    c = canvas.Canvas(out, pageCompression=compress)
    for i, (font, line) in enumerate(lines):
        c.setFont(font, 12)
        c.drawString(72, 720 - 20 * i, line)
    c.showPage()
    c.save()
    return out.getvalue()


@pytest.mark.parametrize("compress", [0, 1])
def test_reportlab_text_outside_ascii_reads_as_pypdf_reads_it(compress):
    # reportlab writes WinAnsi bytes as octal escapes: every escape is decoded, the bytes read
    # through the font's encoding
    pypdf = pytest.importorskip("pypdf")
    import io

    data = reportlab_lines([("Helvetica", "Caf\u00e9 na\u00efve \u2014 \u201cq\u201d 5\u20ac \u0152uvre"),
                            ("Times-Roman", "(paren) back\\slash \u00a0\u00ff\u00bd")], compress)
    (page,) = pdf.pdf_extract_text(data)
    assert page.text.split() == pypdf.PdfReader(io.BytesIO(data)).pages[0].extract_text().split()
    assert page.text.startswith("Caf\u00e9 na\u00efve \u2014")


@pytest.mark.parametrize("compress", [0, 1])
def test_truncated_reportlab_file_is_refused_not_read_as_empty(compress):
    data = reportlab_lines([("Helvetica", "x")], compress)
    first_page = data.index(b"/Type /Page\n")
    for n in (9, 221, first_page, len(data) // 3):
        cut = data[:n]
        if b"startxref" in cut or n >= first_page and b"endobj" in cut[first_page:]:
            continue
        for fn in (pdf.pdf_extract_text, pdf.pdf_info):
            with pytest.raises(ValueError, match="^parse error: the file is truncated"):
                fn(cut)


def test_well_formed_files_without_pages_read_as_empty():
    pypdf = pytest.importorskip("pypdf")
    import io

    out = io.BytesIO()
    pypdf.PdfWriter().write(out)
    for data in (out.getvalue(), build([])):
        assert pdf.pdf_extract_text(data) == [] and pdf.pdf_info(data).page_count == 0

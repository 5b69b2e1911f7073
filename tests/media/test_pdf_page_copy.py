# tests/media/test_pdf_page_copy.py: pdf_merge and pdf_split copy each page's objects (contents,
# resources, fonts, images, page size) into the new file; qpdf --check and pypdf read the result.
import io
import re
import shutil
import subprocess

import pytest

import vorka._media

pdf = vorka._media.pdf
pypdf = pytest.importorskip("pypdf")


def reportlab_file(compress):
    """Two pages of different sizes: a filled rectangle, an image and text in two fonts."""
    canvas = pytest.importorskip("reportlab.pdfgen.canvas")
    from PIL import Image as Pil
    from reportlab.lib.utils import ImageReader

    out = io.BytesIO()
    c = canvas.Canvas(out, pagesize=(612, 792), pageCompression=compress)
    c.setTitle("Lab")
    c.setFillColorRGB(0.2, 0.4, 0.8)
    c.rect(100, 500, 200, 100, fill=1)
    img = Pil.frombytes("RGB", (4, 3), bytes(range(36)))
    c.drawImage(ImageReader(img), 320, 500, 40, 30)
    c.setFont("Times-Bold", 20)
    c.drawString(72, 720, "Caf\u00e9 first page")
    c.showPage()
    c.setPageSize((300, 400))
    c.setFont("Courier", 9)
    c.drawString(20, 300, "second page (small)")
    c.showPage()
    c.save()
    return out.getvalue()


def ours(*texts):
    doc = pdf.PdfDocument()
    for text in texts:
        page = pdf.PdfPage()
        page.set_size_letter()
        page.add_text(text, 20.0, "times")
        doc.add_page(page)
    return doc.generate()


def qpdf_check(data, tmp_path):
    if shutil.which("qpdf") is None:
        return
    path = tmp_path / "out.pdf"
    path.write_bytes(data)
    run = subprocess.run(["qpdf", "--check", str(path)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "No syntax or stream encoding errors" in run.stdout


def page_facts(page):
    """What a copied page must keep: size, decoded content, images, text."""
    return (
        [float(v) for v in page.mediabox],
        page.get_contents().get_data(),
        [(i.name, i.data) for i in page.images],
        page.extract_text(),
    )


@pytest.mark.parametrize("compress", [0, 1])
def test_merge_and_split_keep_pages_whole(compress, tmp_path):
    lab, mine = reportlab_file(compress), ours("one", "two")
    source = [page_facts(p) for p in pypdf.PdfReader(io.BytesIO(lab)).pages]
    source += [page_facts(p) for p in pypdf.PdfReader(io.BytesIO(mine)).pages]
    assert source[0][2] and source[0][0] == [0, 0, 612, 792] and source[1][0] == [0, 0, 300, 400]

    merged = pdf.pdf_merge([lab, mine])
    qpdf_check(merged, tmp_path)
    assert [page_facts(p) for p in pypdf.PdfReader(io.BytesIO(merged), strict=True).pages] == source
    assert [p.text for p in pdf.pdf_extract_text(merged)] == [p.text for p in pdf.pdf_extract_text(lab)] + ["one", "two"]
    assert pdf.pdf_info(merged).title is None

    split = pdf.pdf_split(lab, [2, 1, 2])
    qpdf_check(split, tmp_path)
    assert [page_facts(p) for p in pypdf.PdfReader(io.BytesIO(split), strict=True).pages] == [source[1], source[0], source[1]]
    assert pdf.pdf_info(split).title == "Lab"
    # what pages share is written once: the image and the fonts of the repeated page
    assert split.count(b"/Subtype /Image") == 1
    assert len(re.findall(rb"/BaseFont /Courier\b", split)) == 1


def inherited_file(extra=b""):
    """A page that takes its MediaBox, Resources and Rotate from its page tree node."""
    return (
        b"%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
        b"2 0 obj\n<< /Type /Pages /Kids [3 0 R 6 0 R] /Count 2 /MediaBox [0 0 200 100] /Rotate 90"
        b" /Resources << /Font << /F1 4 0 R >> >> >>\nendobj\n"
        b"3 0 obj\n<< /Type /Page /Parent 2 0 R /Contents 5 0 R" + extra + b" >>\nendobj\n"
        b"4 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>\nendobj\n"
        b"5 0 obj\n<< /Length 7 0 R >>\nstream\nBT /F1 12 Tf 10 50 Td (inherited) Tj ET\nendstream\nendobj\n"
        b"6 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 50 60] /Contents 5 0 R >>\nendobj\n"
        b"7 0 obj\n42\nendobj\n"
        b"trailer\n<< /Root 1 0 R >>\nstartxref\n0\n%%EOF\n"
    )


def test_attributes_inherited_from_the_page_tree_are_carried(tmp_path):
    # a link to the other page: that page is not taken along, the link's target becomes null
    link = b" /Annots [<< /Type /Annot /Subtype /Link /Rect [0 0 10 10] /Dest [6 0 R /Fit] /P 3 0 R >>]"
    out = pdf.pdf_split(inherited_file(link), [1])
    qpdf_check(out, tmp_path)
    (page,) = pypdf.PdfReader(io.BytesIO(out), strict=True).pages
    assert [float(v) for v in page.mediabox] == [0, 0, 200, 100] and page.rotation == 90
    assert page.extract_text() == "inherited"
    assert page["/Annots"][0].get_object()["/Dest"] == [pypdf.generic.NullObject(), "/Fit"]
    assert pdf.pdf_extract_text(out)[0].text == "inherited"
    second = pypdf.PdfReader(io.BytesIO(pdf.pdf_split(inherited_file(), [2]))).pages[0]
    assert [float(v) for v in second.mediabox] == [0, 0, 50, 60]


@pytest.mark.parametrize(
    "damage, message",
    [
        (lambda d: d.replace(b"/Contents 5 0 R" + b" >>", b"/Contents 9 0 R >>"),
         "parse error: page 1 cannot be carried over: object 9 0 R is not in the file"),
        (lambda d: d.replace(b" /MediaBox [0 0 200 100]", b""),
         "parse error: page 1 cannot be carried over: it has no MediaBox"),
        (lambda d: d.replace(b"/Font << /F1 4 0 R >>", b"/Font << /F1 4 0 R >"),
         "parse error: page 1 cannot be carried over: object 2 0 R does not parse: a dictionary key is not a name"),
        (lambda d: d.replace(b"/Parent 2 0 R /Contents 5", b"/Parent 3 0 R /Contents 5"),
         "parse error: page 1 cannot be carried over: its page tree loops"),
    ],
)
def test_a_page_that_cannot_be_carried_is_named(damage, message):
    data = damage(inherited_file())
    with pytest.raises(ValueError) as e:
        pdf.pdf_split(data, [1])
    assert str(e.value) == message
    with pytest.raises(ValueError) as e:
        pdf.pdf_merge([ours("x"), data])
    assert str(e.value) == message.replace("page 1", "page 1 of input 2")


def test_encrypted_file_is_refused():
    writer = pypdf.PdfWriter()
    writer.add_blank_page(100, 100)
    writer.encrypt("", "owner")
    out = io.BytesIO()
    writer.write(out)
    with pytest.raises(ValueError, match="^parse error: the file is encrypted$"):
        pdf.pdf_split(out.getvalue(), [1])


def test_pypdf_files_and_version_carried(tmp_path):
    writer = pypdf.PdfWriter()
    writer.add_blank_page(123, 456)
    writer.pdf_header = b"%PDF-1.7"
    out = io.BytesIO()
    writer.write(out)
    merged = pdf.pdf_merge([ours("a"), out.getvalue()])
    qpdf_check(merged, tmp_path)
    assert merged.startswith(b"%PDF-1.7\n")
    sizes = [[float(v) for v in p.mediabox] for p in pypdf.PdfReader(io.BytesIO(merged), strict=True).pages]
    assert sizes == [[0, 0, 612, 792], [0, 0, 123, 456]]

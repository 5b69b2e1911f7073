# tests/media/test_pdf_classes.py: PdfDocument, PdfPage, PageText and PdfInfo as Python sees them.
import errno
import inspect
import os
import re

import pytest

import vorka._media

pdf = vorka._media.pdf


def content_of(doc):
    return re.findall(rb"stream\n(.*?)\nendstream", doc.generate(), re.S)


class TestModule:
    def test_all_in_order(self):
        assert pdf.__all__ == ["PdfDocument", "PdfPage", "PdfInfo", "PageText",
                               "pdf_info", "pdf_extract_text", "pdf_split", "pdf_merge"]
        assert pdf.__name__ == "pdf"

    @pytest.mark.parametrize(
        "fn, signature, doc",
        [
            (pdf.PdfPage().add_text, "(text, font_size=12.0, font='helvetica', color=None, align='left')",
             "Add a text paragraph."),
            (pdf.PdfPage().add_heading, "(text, level=1, font_size=12.0, font='helvetica-bold')", "Add a heading."),
            (pdf.PdfPage().add_rule, "(thickness=1.0, color=None)", "Add a horizontal rule."),
            (pdf.PdfPage().add_spacer, "(height)", "Add vertical spacing."),
            (pdf.PdfPage().set_margins, "(top, right, bottom, left)", "Set the margins in points."),
            (pdf.PdfDocument().generate, "()", "Generate PDF bytes."),
            (pdf.PdfDocument().save, "(path)", "Write PDF to a file."),
            (pdf.PdfDocument().add_page, "(page)", "Add a page."),
            (pdf.pdf_merge, "(pdfs)", "Merge multiple PDFs."),
            (pdf.pdf_split, "(data, pages)", "Split PDF to specific pages."),
            (pdf.pdf_extract_text, "(data)", "Extract text from a PDF."),
            (pdf.pdf_info, "(data)", "Get info about a PDF."),
        ],
    )
    def test_signatures(self, fn, signature, doc):
        assert str(inspect.signature(fn)) == signature
        assert fn.__doc__.splitlines()[0] == doc

    @pytest.mark.parametrize("cls", [pdf.PageText, pdf.PdfInfo])
    def test_result_classes_have_no_constructor(self, cls):
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()

    @pytest.mark.parametrize("cls", [pdf.PdfDocument, pdf.PdfPage])
    def test_constructible_classes_take_no_arguments(self, cls):
        assert str(inspect.signature(cls)) == "()"
        with pytest.raises(TypeError):
            cls(1)


class TestPage:
    @pytest.mark.parametrize(
        "setup, shown",
        [
            (lambda p: None, "PdfPage(595x842, 0 elements)"),
            (lambda p: p.set_size_letter(), "PdfPage(612x792, 0 elements)"),
            (lambda p: p.set_size(100.5, 200.5), "PdfPage(100x200, 0 elements)"),
            (lambda p: p.set_size(101.5, -0.4), "PdfPage(102x-0, 0 elements)"),
            (lambda p: (p.set_size(1, 1), p.set_size_a4(), p.add_rule(), p.add_spacer(3)), "PdfPage(595x842, 2 elements)"),
        ],
    )
    def test_repr(self, setup, shown):
        page = pdf.PdfPage()
        setup(page)
        assert repr(page) == shown

    @pytest.mark.parametrize(
        "call, exc, message",
        [
            (lambda p: p.add_heading("h", 256), OverflowError, "out of range integral type conversion attempted"),
            (lambda p: p.add_heading("h", -1), OverflowError, "out of range integral type conversion attempted"),
            (lambda p: p.add_text("t", color=[0.5, 0.5]), ValueError, "expected a sequence of length 3 (got 2)"),
            (lambda p: p.add_text("t", color=5), TypeError, "argument 'color': 'int' object cannot be converted to 'Sequence'"),
            (lambda p: p.add_rule(color="abc"), TypeError, "argument 'color': "),
            (lambda p: p.add_text(5), TypeError, "argument 'text': 'int' object cannot be converted to 'PyString'"),
            (lambda p: p.add_text("t", font=None), TypeError, "argument 'font': "),
            (lambda p: p.set_size("1", 2), TypeError, "argument 'width': "),
            (lambda p: p.add_spacer(), TypeError, "PdfPage.add_spacer() missing 1 required positional argument: 'height'"),
        ],
    )
    def test_argument_errors_change_nothing(self, call, exc, message):
        page = pdf.PdfPage()
        with pytest.raises(exc) as e:
            call(page)
        assert str(e.value).startswith(message)
        assert repr(page) == "PdfPage(595x842, 0 elements)"

    @pytest.mark.parametrize(
        "font, base",
        [("Times-Bold", b"Times-Bold"), ("Arial", b"Helvetica"), ("TIMES", b"Times-Roman"),
         ("helvetica-italic", b"Helvetica-Oblique"), ("courier-bold", b"Courier-Bold"), ("times-italic", b"Times-Italic")],
    )
    def test_font_names(self, font, base):
        page = pdf.PdfPage()
        page.add_text("x", font=font)
        doc = pdf.PdfDocument()
        doc.add_page(page)
        assert b"/BaseFont /" + base + b" " in doc.generate()

    def test_colour_sequences(self):
        page = pdf.PdfPage()
        page.add_text("x", color=(1, 0, 0))
        page.add_rule(color=[0.25, 0.5, 0.75])
        doc = pdf.PdfDocument()
        doc.add_page(page)
        (content,) = content_of(doc)
        assert b"\n1 0 0 rg\n" in content and b"0.25 0.5 0.75 RG\n" in content

    def test_floats_taken_unchecked(self):
        page = pdf.PdfPage()
        page.set_uniform_margins(-5)
        page.add_text("x", font_size=float("nan"))
        doc = pdf.PdfDocument()
        doc.add_page(page)
        (content,) = content_of(doc)
        assert b"/F1 0 Tf\n-5 846.89 Td\n" in content


class TestDocument:
    def test_new_document(self):
        doc = pdf.PdfDocument()
        assert (doc.page_count, repr(doc)) == (0, "PdfDocument(0 pages)")
        assert pdf.pdf_info(doc.generate()).page_count == 0

    def test_add_page_copies(self):
        doc, page = pdf.PdfDocument(), pdf.PdfPage()
        page.add_text("first")
        doc.add_page(page)
        page.add_text("second")
        page.set_size_letter()
        doc.add_page(page)
        assert doc.page_count == 2 and repr(doc) == "PdfDocument(2 pages)"
        data = doc.generate()
        assert [p.text for p in pdf.pdf_extract_text(data)] == ["first", "first second"]
        assert data.count(b"/MediaBox [0 0 595.28 841.89]") == 1 and data.count(b"/MediaBox [0 0 612 792]") == 1

    def test_add_page_wants_a_page(self):
        with pytest.raises(TypeError, match="^argument 'page': 'PdfDocument' object cannot be converted to 'PdfPage'$"):
            pdf.PdfDocument().add_page(pdf.PdfDocument())

    def test_page_count_is_read_only(self):
        with pytest.raises(AttributeError):
            pdf.PdfDocument().page_count = 3

    def test_title_and_author_replace(self):
        doc = pdf.PdfDocument()
        doc.set_title("one")
        doc.set_title("Report")
        doc.set_author("Ann")
        info = pdf.pdf_info(doc.generate())
        assert (info.version, info.page_count, info.title, info.author) == ("1.4", 0, "Report", "Ann")

    def test_save(self, tmp_path):
        doc = pdf.PdfDocument()
        doc.add_page(pdf.PdfPage())
        path = tmp_path / "out.pdf"
        path.write_bytes(b"old content that is longer than nothing" * 100)
        assert doc.save(str(path)) is None
        assert path.read_bytes() == doc.generate()

    def test_save_into_missing_directory_names_the_file(self, tmp_path):
        path = tmp_path / "missing" / "out.pdf"
        with pytest.raises(ValueError) as e:
            pdf.PdfDocument().save(str(path))
        assert str(e.value) == f"{os.strerror(errno.ENOENT)} (os error 2): {path}"

    def test_save_wants_a_str(self, tmp_path):
        with pytest.raises(TypeError, match="^argument 'path': "):
            pdf.PdfDocument().save(tmp_path / "x.pdf")


class TestResults:
    def test_page_text(self):
        page = pdf.PdfPage()
        page.add_text("caf\u00e9")
        doc = pdf.PdfDocument()
        doc.add_page(page)
        (text,) = pdf.pdf_extract_text(doc.generate())
        assert (text.page_number, text.text, repr(text)) == (1, "caf\u00e9", "PageText(page=1, len=5)")
        with pytest.raises(AttributeError):
            text.text = "x"

    def test_page_text_length_in_bytes(self):
        data = b"%PDF-1.4\n1 0 obj\n<< /Type /Page >>\nstream\n(\xc3\xa9\xc3\xa9)\nendstream\nendobj\n"
        (text,) = pdf.pdf_extract_text(data)
        assert (text.text, repr(text)) == ("\u00e9\u00e9", "PageText(page=1, len=4)")

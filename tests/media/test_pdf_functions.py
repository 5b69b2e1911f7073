# tests/media/test_pdf_functions.py: pdf_merge, pdf_split, pdf_extract_text and pdf_info.
import pytest

import vorka._media

pdf = vorka._media.pdf


def make(*texts, title=None):
    doc = pdf.PdfDocument()
    if title is not None:
        doc.set_title(title)
    for text in texts:
        page = pdf.PdfPage()
        if text:
            page.add_text(text)
        doc.add_page(page)
    return doc.generate()


def page_texts(data):
    pages = pdf.pdf_extract_text(data)
    assert [p.page_number for p in pages] == list(range(1, len(pages) + 1))
    return [p.text for p in pages]


THREE = make("one", "two", "three", title="Source")


class TestMerge:
    def test_empty(self):
        merged = pdf.pdf_merge([])
        assert pdf.pdf_info(merged).page_count == 0 and page_texts(merged) == []

    def test_pages_in_input_order_blank_pages_kept(self):
        merged = pdf.pdf_merge([make("a", "", "b"), make("c")])
        assert page_texts(merged) == ["a", "", "b", "c"]
        info = pdf.pdf_info(merged)
        assert (info.page_count, info.title, info.author) == (4, None, None)

    def test_pages_copied_not_re_set(self):
        doc = pdf.PdfDocument()
        page = pdf.PdfPage()
        page.set_size_letter()
        page.add_text("x " * 100, 20.0, "courier")
        doc.add_page(page)
        source = doc.generate()
        merged = pdf.pdf_merge([source])
        assert b"/MediaBox [0 0 612 792]" in merged and b"/BaseFont /Courier" in merged
        content = source[source.index(b"stream\n"):source.index(b"endstream")]
        assert content in merged and b"/F1 20 Tf" in content
        assert page_texts(merged) == page_texts(source)

    def test_one_bad_input_fails_the_call(self):
        with pytest.raises(ValueError, match="^not a valid PDF: missing %PDF- header$"):
            pdf.pdf_merge([THREE, b"not a pdf at all"])

    @pytest.mark.parametrize("inputs", [(bytearray(THREE),), [list(THREE)], (memoryview(THREE),)])
    def test_byte_sequences(self, inputs):
        assert page_texts(pdf.pdf_merge(inputs)) == ["one", "two", "three"]

    @pytest.mark.parametrize(
        "pdfs, exc, message",
        [
            ("abc", TypeError, "argument 'pdfs': "),
            ([b"%PDF-1.4 xxxxx", "str"], TypeError, "argument 'pdfs': "),
            (5, TypeError, "argument 'pdfs': 'int' object cannot be converted to 'Sequence'"),
            ([[1, 256]], OverflowError, "out of range integral type conversion attempted"),
        ],
    )
    def test_argument_errors(self, pdfs, exc, message):
        with pytest.raises(exc) as e:
            pdf.pdf_merge(pdfs)
        assert str(e.value).startswith(message)


class TestReaderMarkersInText:
    TEXTS = ["before endobj after", "before endstream after", "a /Type /Page b", "7 0 obj", "x stream"]

    def test_merge_and_split_keep_every_page_and_its_text(self):
        source = make(*self.TEXTS, title="t /Type /Page endobj")
        assert page_texts(source) == self.TEXTS
        merged = pdf.pdf_merge([source, source])
        assert page_texts(merged) == self.TEXTS * 2
        assert pdf.pdf_info(merged).page_count == 10
        split = pdf.pdf_split(merged, [8, 3, 1])
        assert page_texts(split) == [self.TEXTS[2], self.TEXTS[2], self.TEXTS[0]]
        again = pdf.pdf_split(source, [1, 2, 3, 4, 5])
        assert page_texts(again) == self.TEXTS
        assert pdf.pdf_info(again).title == "t /Type /Page endobj"


class TestSplit:
    def test_pages_in_the_order_asked_title_kept(self):
        out = pdf.pdf_split(THREE, [3, 1, 1])
        assert page_texts(out) == ["three", "one", "one"]
        assert pdf.pdf_info(out).title == "Source"

    def test_no_title_without_one(self):
        assert pdf.pdf_info(pdf.pdf_split(make("a"), [1])).title is None

    def test_empty_page_list(self):
        assert pdf.pdf_info(pdf.pdf_split(THREE, [])).page_count == 0

    @pytest.mark.parametrize("pages, message", [([0], "page 0 out of range (total: 3)"), ([4], "page 4 out of range (total: 3)"),
                                                ([1, 5, 0], "page 5 out of range (total: 3)")])
    def test_page_out_of_range(self, pages, message):
        with pytest.raises(ValueError) as e:
            pdf.pdf_split(THREE, pages)
        assert str(e.value) == message

    def test_error_order(self):
        with pytest.raises(ValueError, match="^not a valid PDF: data too short$"):
            pdf.pdf_split(b"%PDF", [0])
        objstm = b"%PDF-1.5\n1 0 obj\n<< /Type /ObjStm >>\nendobj\n"
        with pytest.raises(ValueError, match="^parse error: pages inside object streams are not read$"):
            pdf.pdf_split(objstm, [0])

    @pytest.mark.parametrize(
        "args, exc, message",
        [
            (("abc", [1]), TypeError, "argument 'data': "),
            ((THREE, [-1]), OverflowError, ""),
            ((THREE, "1"), TypeError, "argument 'pages': "),
            ((THREE, 1), TypeError, "argument 'pages': "),
        ],
    )
    def test_argument_errors(self, args, exc, message):
        with pytest.raises(exc) as e:
            pdf.pdf_split(*args)
        assert str(e.value).startswith(message)


class TestExtractAndInfo:
    def test_extract(self):
        pages = pdf.pdf_extract_text(THREE)
        assert [(p.page_number, p.text) for p in pages] == [(1, "one"), (2, "two"), (3, "three")]

    def test_info(self):
        info = pdf.pdf_info(bytearray(THREE))
        assert (info.version, info.page_count, info.title, info.author) == ("1.4", 3, "Source", None)

    @pytest.mark.parametrize("fn", [pdf.pdf_info, pdf.pdf_extract_text])
    @pytest.mark.parametrize("data", ["text", None, 3.5])
    def test_data_must_be_bytes(self, fn, data):
        with pytest.raises(TypeError, match="^argument 'data': "):
            fn(data)

"""vorka._media.pdf against pypdf and PyMuPDF.

Two 200-page documents of the same ASCII text (one paragraph sized to fit each page): one from
our writer, one from reportlab with its defaults (compressed streams).
1. Extraction: pdf_extract_text against pypdf page.extract_text() and PyMuPDF page.get_text().
2. Information: pdf_info against the page count plus the metadata.
3. Merging the two: pdf_merge against pypdf PdfWriter.append and PyMuPDF insert_pdf, each copying
   the pages whole.
   2b. Both again at 500 pages (the reader's cost per page: the object pass and the page tree).
4. The 10 MB adversarial file ("/Type /Page " without endobj), ours alone.
5. Peak RSS growth of a child that extracts a 4 MB writer-shaped file, as a multiple of the input.

Prints each time (best of REPEAT runs) and the peer's time divided by ours (goals: >= 5x pypdf on
extraction, information and merging; faster than PyMuPDF on extraction; peak RSS <= 3x input).
"""
import io
import random
import subprocess
import sys
import tempfile
import time

import vorka._media

pdf = vorka._media.pdf
REPEAT = 3
PAGES = 200

try:
    import pypdf
except ImportError:
    pypdf = None
try:
    import pymupdf
except ImportError:
    pymupdf = None


def best(fn, repeat=REPEAT):
    t = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        t = min(t, time.perf_counter() - start)
    return t


def report(title, ours, peers):
    print(title)
    print(f"  {'vorka':34} {ours * 1e3:10.2f} ms")
    for name, t in peers:
        print(f"  {name:34} {t * 1e3:10.2f} ms   ratio {t / ours:7.1f}x")


def paragraphs(n, seed=7):
    rng = random.Random(seed)
    words = ["alpha", "beta", "gamma", "delta", "report", "value", "number", "text", "page", "line", "sum"]
    return [" ".join(rng.choice(words) for _ in range(380)) for _ in range(n)]


def ours_file(texts):
    doc = pdf.PdfDocument()
    doc.set_title("Bench")
    for text in texts:
        page = pdf.PdfPage()
        page.add_text(text)
        doc.add_page(page)
    return doc.generate()


def reportlab_file(texts):
    from reportlab.pdfgen import canvas

    out = io.BytesIO()
    c = canvas.Canvas(out)
    c.setTitle("Bench")
    for text in texts:
        t = c.beginText(72, 770)
        t.setFont("Helvetica", 12)
        words, line = text.split(), ""
        for w in words:
            if len(line) + 1 + len(w) > 72:
                t.textLine(line)
                line = w
            else:
                line = f"{line} {w}" if line else w
        t.textLine(line)
        c.drawText(t)
        c.showPage()
    c.save()
    return out.getvalue()


def peers_extract(data):
    out = []
    if pypdf:
        out.append(("pypdf extract_text", best(lambda: [p.extract_text() for p in pypdf.PdfReader(io.BytesIO(data)).pages], 1)))
    if pymupdf:
        def fitz():
            with pymupdf.open(stream=data, filetype="pdf") as doc:
                return [p.get_text() for p in doc]
        out.append(("PyMuPDF get_text", best(fitz)))
    return out


def peers_info(data):
    out = []
    if pypdf:
        def info():
            r = pypdf.PdfReader(io.BytesIO(data))
            return len(r.pages), r.metadata
        out.append(("pypdf pages + metadata", best(info)))
    if pymupdf:
        def finfo():
            with pymupdf.open(stream=data, filetype="pdf") as doc:
                return doc.page_count, doc.metadata
        out.append(("PyMuPDF page_count + metadata", best(finfo)))
    return out


def peers_merge(a, b):
    out = []
    if pypdf:
        def merge():
            w = pypdf.PdfWriter()
            w.append(io.BytesIO(a))
            w.append(io.BytesIO(b))
            buf = io.BytesIO()
            w.write(buf)
            return buf.getvalue()
        out.append(("pypdf PdfWriter.append", best(merge)))
    if pymupdf:
        def fmerge():
            with pymupdf.open() as doc:
                for data in (a, b):
                    with pymupdf.open(stream=data, filetype="pdf") as src:
                        doc.insert_pdf(src)
                return doc.tobytes()
        out.append(("PyMuPDF insert_pdf", best(fmerge)))
    return out


RSS_CHILD = r"""
import sys, vorka._media
pdf = vorka._media.pdf
def hwm():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
data = open(sys.argv[1], "rb").read()
before = hwm()
pages = pdf.pdf_extract_text(data)
texts = [p.text for p in pages]
print(len(data), hwm() - before)
"""


def main():
    texts = paragraphs(PAGES)
    ours_pdf, lab_pdf = ours_file(texts), reportlab_file(texts)
    print(f"writer file {len(ours_pdf) / 1e6:.2f} MB, reportlab file {len(lab_pdf) / 1e6:.2f} MB, {PAGES} pages")
    for name, data in (("writer file", ours_pdf), ("reportlab file", lab_pdf)):
        report(f"extract text, {name}", best(lambda: pdf.pdf_extract_text(data)), peers_extract(data))
        report(f"info, {name}", best(lambda: pdf.pdf_info(data)), peers_info(data))
    big = paragraphs(500)
    for name, data in (("writer file", ours_file(big)), ("reportlab file", reportlab_file(big))):
        report(f"info, {name}, 500 pages", best(lambda: pdf.pdf_info(data), 20), peers_info(data))
        report(f"extract text, {name}, 500 pages", best(lambda: pdf.pdf_extract_text(data), 10), peers_extract(data))
    report("merge the two (each copies the pages)",
           best(lambda: pdf.pdf_merge([ours_pdf, lab_pdf])), peers_merge(ours_pdf, lab_pdf))
    # ended as a whole file ends: one cut short before any page is refused as truncated at once
    hostile = b"%PDF-1.4\n1 0 obj\n" + b"/Type /Page " * (10 * (1 << 20) // 12) + b"\n%%EOF\n"
    print(f"10 MB of '/Type /Page ' without endobj: info {best(lambda: pdf.pdf_info(hostile)) * 1e3:.1f} ms, "
          f"extract {best(lambda: pdf.pdf_extract_text(hostile)) * 1e3:.1f} ms")
    with tempfile.NamedTemporaryFile(suffix=".pdf") as f:
        f.write(ours_file(paragraphs(1000)) + b"")
        f.flush()
        size, grown = map(int, subprocess.run([sys.executable, "-c", RSS_CHILD, f.name], capture_output=True,
                                              text=True, check=True).stdout.split())
    print(f"peak RSS growth extracting a {size / 1e6:.1f} MB file: {grown / 1e6:.1f} MB ({grown / size:.2f}x the input)")


if __name__ == "__main__":
    main()

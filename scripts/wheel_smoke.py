"""scripts/wheel_smoke.py: run by an installed vorka's interpreter (scripts/wheel_check.py runs it
in a fresh venv): every module imports, and one call of each component that needs no service
works. Prints one line per check; exits non-zero on the first failure."""
import asyncio
import importlib
import os
import socket
import subprocess
import sys
import tempfile
import textwrap
import time

STANDALONE = ["_agent", "_fetch", "_hive", "_qem", "_log", "_zardin", "_farsk", "_lumbra", "_garlo", "_tqdm", "_typer"]


def check_imports():
    import vorka

    for name in vorka.__all__:
        module = importlib.import_module(f"vorka.{name}") if name.startswith("_") else getattr(vorka, name)
        assert module.__name__ == name, (name, module)
    for name in STANDALONE:
        assert importlib.import_module(name).__name__ == name
    return f"{len(vorka.__all__)} submodules and aliases, {len(STANDALONE)} standalone modules"


# A validated route served by serve() in a child process, asked over a raw socket: a typed path
# parameter passes once and fails validation once.
API_APP = textwrap.dedent("""
    import sys
    from vorka import api
    app = api.ApiApp(title="smoke", version="1")
    app.register_route("GET", "/items/{n}", lambda r: {"n": r["path_params"]["n"]},
                       {"path_params": [{"name": "n", "type": {"type": "integer"}}]})
    app.serve("127.0.0.1", int(sys.argv[1]))
""")


def raw_get(port, path):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        chunks = []
        while chunk := s.recv(65536):
            chunks.append(chunk)
    head, _, body = b"".join(chunks).partition(b"\r\n\r\n")
    return int(head.split()[1]), body


def check_api():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    server = subprocess.Popen([sys.executable, "-c", API_APP, str(port)])
    try:
        deadline = time.monotonic() + 15
        while True:
            try:
                ok = raw_get(port, "/items/7")
                break
            except ConnectionRefusedError:
                assert server.poll() is None and time.monotonic() < deadline, "the server did not start"
                time.sleep(0.05)
        bad = raw_get(port, "/items/x")
    finally:
        server.terminate()
        server.wait(10)
    assert ok[0] == 200 and b'"n"' in ok[1], ok
    assert bad[0] == 422 and b"Validation error" in bad[1], bad
    return "GET /items/7 -> 200, GET /items/x -> 422"


def check_frame():
    from vorka import _frame as F

    data = {"name": ["a", "b,c", 'q"'], "n": [1, 2, 3], "x": [0.5, None, -2.25]}
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "t.csv")
        F.DataFrame(data).to_csv(path)
        back = F.read_csv_file(path).to_dict()
    assert back == data, back
    return "DataFrame -> CSV -> DataFrame"


def check_image():
    from vorka import _media

    Image, Fmt = _media.image.Image, _media.image.PixelFormat
    raw = bytes((x * 7 + y * 13 + c * 50) % 256 for y in range(9) for x in range(11) for c in range(3))
    image = Image.from_raw(raw, 11, 9, Fmt.Rgb)
    for codec in ("png", "webp", "bmp"):
        back = Image.decode(image.encode(codec))
        assert (back.width, back.height, back.data) == (11, 9, raw), codec
    jpeg = Image.decode(image.encode("jpeg"))
    assert (jpeg.width, jpeg.height) == (11, 9)
    return "png, webp, bmp lossless; jpeg decoded"


def check_pdf():
    from vorka._media import pdf

    doc = pdf.PdfDocument()
    page = pdf.PdfPage()
    page.add_text("Hello from the wheel")
    doc.add_page(page)
    pages = [(p.page_number, p.text) for p in pdf.pdf_extract_text(doc.generate())]
    assert len(pages) == 1 and "Hello from the wheel" in pages[0][1], pages
    return "one page written and its text read back"


def check_template():
    from vorka._text import template

    out = template.render_template("{% for i in items %}{{ i | upper }};{% endfor %}", items=["a", "é"])
    assert out == "A;É;", out
    return "loop and filter rendered"


def check_fetch():
    from vorka import _farsk, _fetch

    async def go():
        server = _farsk.TestServer()
        server.get("/users", {"a": [1, 2.5]})
        handle = await server.start()
        try:
            response = await _fetch.HttpClient().get(f"http://127.0.0.1:{handle.port}/users")
            return response.status_code, response.json()
        finally:
            handle.stop()

    status, body = asyncio.run(go())
    assert (status, body) == (200, {"a": [1, 2.5]}), (status, body)
    return "GET from a local test server"


def main():
    checks = (check_imports, check_api, check_frame, check_image, check_pdf, check_template, check_fetch)
    for check in checks:
        print(f"smoke {check.__name__.removeprefix('check_')}: {check()}", flush=True)
    # The closing line in the form test runners end with: CI's log ends here after `make wheel`.
    print(f"smoke: {len(checks)} passed, 0 failed")


if __name__ == "__main__":
    main()

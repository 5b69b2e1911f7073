# tests/frame/test_csv_differential.py: read_csv_file against a plain reader that takes one line
# at a time by the reader's rules, on generated files of the shapes people read (wide, a key of
# thousands of texts, distinct ids, a column of mixed kinds, long texts, texts of every
# cardinality) salted with quotes, delimiters inside quotes, CRLF, blank lines, white space,
# UTF-8 beyond ASCII, number-like texts and line feeds inside quotes across the reader's pieces
# and windows. Names, values and kinds must agree exactly, and so must errors.
import functools
import random
import re
import struct

import pytest

from vorka import _frame as F

# The reader's sizes, mirrored to place records over its seams (the test stays right, if less
# pointed, should they change): the first window ends at the last line feed in the first
# 512 KiB and is cut into a piece a thread (64 KiB on eight threads; with fewer, the seams
# between fall inside larger pieces), the next one reads 17 MiB from where the first stopped,
# and it is cut into pieces of 256 KiB (up to the next line feed).
FIRST_WINDOW = 512 << 10
FIRST_PIECE = 64 << 10
NEXT_WINDOW = 17 << 20
PIECE = 256 << 10
SIZE = (2 << 20) + (3 << 17)

# Unicode White_Space.
WHITE_SPACE = ("\t\n\x0b\x0c\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a"
               "\u2028\u2029\u202f\u205f\u3000")


class OracleError(Exception):
    pass


def trim(text):
    return text.strip(WHITE_SPACE)


INT = re.compile(r"[+-]?[0-9]+", re.ASCII)
FLOAT = re.compile(r"[+-]?(?:(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|inf|infinity|nan)", re.ASCII | re.I)
WORDS = {"true": True, "false": False}


@functools.lru_cache(maxsize=None)
def cell(text):
    """A field's value by its own text: empty Null, Int, Float, Bool (true/false in any ASCII
    case), else Str."""
    if not text:
        return None
    if INT.fullmatch(text) and -(2**63) <= int(text) < 2**63:
        return int(text)
    if FLOAT.fullmatch(text):
        return float(text)
    if text.isascii() and text.lower() in WORDS:
        return WORDS[text.lower()]
    return text


def column(fields):
    """A column's values from its fields (None where a record had none): Int when every value
    is an Int, Float when every one is a number, Bool when every one is a Bool, else every field
    its text as written."""
    values = [cell(f) if f else None for f in fields]
    found = {type(v) for v in values if v is not None}
    if found <= {int} or found == {bool}:
        return values
    if found <= {int, float}:
        return [None if v is None else float(v) for v in values]
    return [f if f else None for f in fields]


class Record:
    """One record's fields, fed a line at a time: a quote opening a field (white space before it
    aside) and still open at a line's end takes the line feed and the next line; a quote opened
    mid-field ends with its line. Outside quotes a quote opens one, inside it a doubled quote is
    one quote and a single one closes it; a field is trimmed once it ends, of the white space
    before its first quote and after its last (what lies between is its own)."""

    def __init__(self, delimiter):
        self.delimiter = delimiter
        self.fields, self.text = [], []
        self.quoted = self.at_start = self.quoted_in_field = False
        self.quote_line = 0

    def open(self):
        return self.quoted and self.at_start

    def end_field(self):
        text = "".join(self.text)
        if self.quoted_in_field:
            to = len(text) if self.quoted else self.quoted_to
            text = text[: self.quoted_from].lstrip(WHITE_SPACE) + text[self.quoted_from : to] + text[to:].rstrip(WHITE_SPACE)
        self.fields.append(trim(text) if not self.quoted_in_field else text)
        self.text = []
        self.quoted = self.at_start = self.quoted_in_field = False

    def feed(self, line, line_no, crlf=False):
        """True when the record is whole; `crlf`: the line ended with a CR LF, kept by a quoted
        field going on over it."""
        i, n = 0, len(line)
        while i < n:
            j = line.find('"', i)
            j = n if j < 0 else j
            if self.quoted:
                self.text.append(line[i:j])
            else:  # the delimiters up to the quote end fields
                first, *rest = line[i:j].split(self.delimiter)
                self.text.append(first)
                for part in rest:
                    self.end_field()
                    self.text.append(part)
            i = j
            if i == n:
                break
            if not self.quoted:
                self.quoted = True
                self.at_start = not self.quoted_in_field and not trim("".join(self.text))
                if not self.quoted_in_field:
                    self.quoted_from = len("".join(self.text))
                self.quoted_in_field = True
                self.quote_line = line_no
                i += 1
            elif line.startswith('""', i):
                self.text.append('"')
                i += 2
            else:
                self.quoted = self.at_start = False
                self.quoted_to = len("".join(self.text))
                i += 1
        if self.open():
            self.text.append("\r\n" if crlf else "\n")
            return False
        self.end_field()
        return True


def records(text, delimiter, header, whole=True):
    """The records of the text with the lines they begin on: each line ends at a line feed (a
    carriage return before it dropped; the text after the last one is a line too), lines blank
    after trimming are skipped between records but for a header's first line. A record still
    open at the end of a `whole` text is an error."""
    lines = text.split("\n")
    last = lines.pop()
    crlf = [x.endswith("\r") for x in lines] + [False]
    lines = [x[:-1] if x.endswith("\r") else x for x in lines] + ([last] if last else [])
    record, first, begins = Record(delimiter), header, 0
    for line_no, line in enumerate(lines, 1):
        if not record.open() and not first and not trim(line):
            continue
        first = False
        if '"' not in line and not record.open():
            yield line_no, [trim(f) for f in line.split(delimiter)]
            continue
        begins = begins if record.open() else line_no
        if record.feed(line, line_no, crlf[line_no - 1]):
            yield begins, record.fields
            record = Record(delimiter)
    if record.open() and whole:
        raise OracleError(f"IO error: quote opened on line {record.quote_line} is never closed")


def rows_checked(found, names):
    """The rows of the records after the first; one longer than the names is an error."""
    for line, fields in found:
        if len(fields) > len(names):
            word = "field" if len(names) == 1 else "fields"
            raise OracleError(f"IO error: expected {len(names)} {word} in line {line}, saw {len(fields)}")
        yield fields


def oracle_read(data, delimiter=",", header=True):
    """(names, columns) as the reader gives them, or the error text: the first a reading from
    the top meets."""
    data = data.removeprefix(b"\xef\xbb\xbf")  # one byte order mark
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        # The whole lines before the bad byte may hold a record too long.
        lines = data[: data.rfind(b"\n", 0, e.start) + 1].decode("utf-8")
        found = records(lines, delimiter, header, whole=False)
        first = next(found, None)
        if first is not None:
            for _ in rows_checked(found, first[1]):
                pass
        raise OracleError("IO error: stream did not contain valid UTF-8") from None
    found = records(text, delimiter, header)
    first = next(found, None)
    if first is None:
        return [], []
    first = first[1]
    names = first if header else [f"col_{i}" for i in range(len(first))]
    missing = [None] * len(names)
    rows = [] if header else [first]
    rows += rows_checked(found, names)
    fields = [list(fields) + missing[len(fields):] for fields in rows]
    return names, [column(c) for c in zip(*fields)] if fields else [[] for _ in names]


def kinds(values):
    """Values with their kinds, Floats by their bits (NaN's sign and payload included)."""
    return [(float, struct.pack("<d", v)) if type(v) is float else (type(v), v) for v in values]


def check_same(tmp_path, data, **kw):
    """The file of `data` read gives the oracle's frame, or its error (returned)."""
    path = tmp_path / "t.csv"
    path.write_bytes(data)
    try:
        names, columns = oracle_read(data, **kw)
    except OracleError as e:
        with pytest.raises(ValueError) as got:
            F.read_csv_file(str(path), **kw)
        assert str(got.value) == f"{e}: {path}"
        return str(e)
    df = F.read_csv_file(str(path), **kw)
    assert df.columns == names
    assert df.shape == (len(columns[0]) if columns else 0, len(names))
    seen = set()
    for name, values in zip(names, columns):
        if name not in seen:  # a name reaches its first column only
            seen.add(name)
            assert kinds(df[name].tolist()) == kinds(values), name


# The generated files. A row is a list of field texts as written; quirks go in as the rows are
# laid out, and records whose quoted fields hold many line feeds go over the seams.

VOCAB = ["steel", "Zürich", "Łódź", "東京", "café", "naïve", "😀 emoji", "oak", "mini", "pro", "Ärger", "kit",
         "cable", "ñandú", "Straße", "İzmir", "κόσμος", "мир", "desk"]
NUMBER_LIKE = ["007", "1e5", "+.5", "-0", "inf", "-NaN", "Infinity", "Yes", "no", "TRUE", "fAlSe", "1_000", "0x1F",
               "12:30", "1.5e+", ".", "-", "+-1", "9223372036854775808", "-9223372036854775809", "4.9e-324",
               "1e400", "nan(1)", "１２", "٣", "1.", ".5e-3", "null", "None", "1e", "2023-01-01", "00000000",
               "123456789012345678", "1,5", "12345678e"]
# Characters at a field's edge: White_Space is trimmed, the others kept.
WHITE_EDGES = [" ", "  ", "\t", "\u3000", "\u00a0", "\u2028", "\u0085"]
EDGES = WHITE_EDGES + ["\u180e", "\u200b", "\ufeff"]


def pick(rng, items):
    return items[int(rng.random() * len(items))]  # random.choice's exact draw is not needed


def salted(rng, field, delimiter, mixing):
    """The field as written, now and then quoted, padded, or holding quotes, delimiters or line
    feeds; where `mixing`, also replaced by a number-like text or turned from a number into a
    text, else keeping its kind."""
    k = int(rng.random() * 10)
    if k == 0:
        return '"' + field.replace('"', '""') + '"'
    if k == 2:
        return pick(rng, EDGES if mixing else WHITE_EDGES) + field + pick(rng, EDGES if mixing else WHITE_EDGES)
    if k == 3:
        return f' "{field}" '
    if not mixing and (k in (4, 8) or type(cell(field)) is not str):
        return field
    if k == 1:
        return f'"{field}{delimiter} ""{pick(rng, VOCAB)}"""'
    if k == 4:
        return pick(rng, NUMBER_LIKE)
    if k == 5:
        return f'"{field}\n{pick(rng, VOCAB)}{pick(rng, ["", chr(13)])}\n{delimiter}x"'
    if k == 6:
        return f'{field}"mid{delimiter}quote"{pick(rng, VOCAB)}'  # a quote opened mid-field, closed
    if k == 7 and rng.randrange(8) == 0:
        return f'{field} "open mid-field{delimiter} to the end'  # the rest of the line is this field
    if k == 8:
        return f'  "{pick(rng, NUMBER_LIKE)}"'
    return field


def seam_record(rng, width, row, delimiter):
    """A record of about `width` bytes whose first field is quoted and holds a line feed every
    few dozen bytes, the lines looking like records themselves (some with an open quote); the
    row's other fields after it."""
    kinds = [f"{rng.randrange(10**6)}{delimiter}{pick(rng, VOCAB)}", f'x{delimiter}""q""{delimiter}7',
             f'""open{delimiter}{rng.randrange(99)}', "", "  ", f"{rng.random()}{delimiter}yes"]
    lines, size = [], 0
    while size < width:
        lines.append(pick(rng, kinds))
        size += len(lines[-1].encode()) + 1
    return delimiter.join(['"' + "\n".join(lines) + '"'] + row[1:])


def whole_records(text, delimiter, width):
    """Whether the text's records all end in it and none has more than `width` fields."""
    try:
        return all(len(fields) <= width for _, fields in records(text, delimiter, False))
    except OracleError:
        return False


def lay_out(rng, header, rows, mixed, delimiter=",", size=SIZE, last_window=False, second_seams=True):
    """The file's bytes: the header and rows until `size` bytes, salted, with CRLF, blank and
    short or long lines now and then, and a seam record over each expected piece start of the
    first two windows (the second's only with `second_seams`) and over each window's end, the
    fourth piece's over the fifth whole. With `last_window`, the second window's end is a seam
    too. The columns in `mixed` are salted with fields of other kinds, the others only after the
    first window (the reader builds the columns of later windows the way the first one found
    them)."""
    out = [delimiter.join(header) + "\n"]
    at = len(out[0].encode())
    spanning = at + 4 * FIRST_PIECE
    seams = [at + k * FIRST_PIECE for k in range(1, FIRST_WINDOW // FIRST_PIECE) if k != 5] + [FIRST_WINDOW]
    margin = 1500
    while at < size:
        if seams and at >= seams[0] - margin:
            target = seams.pop(0)
            width = target + margin - at + (FIRST_PIECE if target == spanning else 0)
            if target == FIRST_WINDOW:  # the second window starts at this record
                if second_seams:
                    seams += [at + k * PIECE for k in range(1, 5)]
                if last_window:
                    seams.append(at + NEXT_WINDOW)
            line = seam_record(rng, width, next(rows), delimiter) + "\n"
        else:
            later = at > FIRST_WINDOW + 2 * margin
            fields = [salted(rng, f, delimiter, later or i in mixed) if rng.random() < 0.15 else f
                      for i, f in enumerate(next(rows))]
            k = int(rng.random() * 60)
            if k == 0:
                fields = fields[: rng.randrange(1, len(header) + 1)]
            elif k == 1:  # a delimiter inside quotes makes no field
                fields[-1] = '"' + fields[-1].replace('"', '""') + f'{delimiter}extra"'
            line = delimiter.join(fields) + pick(rng, ["\n"] * 6 + ["\r\n"])
            if k == 2:
                line += pick(rng, ["\n", "   \n", "\r\n", "\t\n", "\u3000\n", f"{delimiter}\n"])
            if not whole_records(line, delimiter, len(header)):
                continue  # salted into a longer record (refused), or one going on: another row instead
        out.append(line)
        at += len(line.encode())
    return "".join(out).encode()


def texts_of(rng, count, tag):
    return [f"{pick(rng, VOCAB)} {tag}{i}" for i in range(count)]


def wide_rows(rng):
    """20 Ints, 20 Floats, 20 Strs of ~1,000 values (some just past the 1,024 a piece keeps
    building during the split)."""
    vocab = [texts_of(rng, 900 + 30 * j, f"c{j}-") for j in range(20)]
    while True:
        yield ([str(int(rng.random() * 10**6)) for _ in range(20)] +
               [f"{rng.random() * 100:.5f}" for _ in range(20)] + [pick(rng, v) for v in vocab])


def product_rows(rng):
    vocab = texts_of(rng, 50_000, "p")
    while True:
        yield [pick(rng, vocab), f"{rng.lognormvariate(3, 1):.2f}", str(1 + int(rng.random() * 99))]


def id_rows(rng):
    i = 0
    while True:
        i += 1
        yield [str(int(rng.random() * 10**9)), f"{pick(rng, 'abcdefgh')}{i * 2654435761 % 36**8:08x}"[:9],
               repr(rng.gauss(0, 1))]


def contact_rows(rng):
    """E-mails, 16-hex-digit ids of which some spell numbers (digits, or digits round an 'e'),
    a Float, an Int."""
    i = 0
    while True:
        i += 1
        h = f"{rng.getrandbits(64):016x}"
        if rng.random() < 0.01:
            h = str(rng.randrange(10**15, 10**16))
            if rng.randrange(2):
                h = h[:5] + "e" + h[6:]
        yield [f"{pick(rng, VOCAB)}.{i}@example.com", h, repr(rng.random() * 100), str(int(rng.random() * 10**4))]


def long_text_rows(rng):
    """Texts of ~400 bytes, distinct by their number."""
    pool = [" ".join(pick(rng, VOCAB) for _ in range(22)) for _ in range(1000)]
    i = 0
    while True:
        i += 1
        yield [f"{i}: {pick(rng, pool)}; {pick(rng, pool)}", str(i)]


def cardinality_rows(rng):
    """Texts of 10, 300, 1,000, 5,000 and 100,000 values, and all distinct."""
    vocab = [texts_of(rng, n, f"v{n}-") for n in (10, 300, 1_000, 5_000, 100_000)]
    i = 0
    while True:
        i += 1
        yield [pick(rng, v) for v in vocab] + [f"d{i}"]


# name: (header, rows, the columns salted with other kinds from the start); the seam records'
# first field, a text, goes to the first column.
SHAPES = {
    "wide": ([f"i{j}" for j in range(20)] + [f"f{j}" for j in range(20)] + [f"s{j}" for j in range(20)], wide_rows,
             {0, 1, 20, 21, 40}),
    "products": (["product", "price", "qty"], product_rows, {1}),
    "ids": (["n", "id", "x"], id_rows, {0, 2}),
    "contacts": (["email", "hex", "score", "visits"], contact_rows, {2}),
    "long_texts": (["text", "n"], long_text_rows, {1}),
    "cardinalities": (["c10", "c300", "c1000", "c5000", "c100000", "distinct"], cardinality_rows, {1, 5}),
}


@functools.lru_cache(maxsize=None)
def make(shape, seed, **kw):
    header, rows, mixed = SHAPES[shape]
    rng = random.Random(seed)
    return lay_out(rng, header, rows(rng), mixed, **kw)


@pytest.mark.parametrize("shape", SHAPES)
def test_shapes_read_as_line_by_line(tmp_path, shape):
    assert check_same(tmp_path, make(shape, len(shape))) is None


@pytest.mark.parametrize(
    "shape, delimiter, header",
    [
        ("contacts", ";", False),
        ("wide", "\t", True),
        ("cardinalities", "\u00a6", True),  # two bytes: no line goes the one-pass way
        ("ids", " ", False),
    ],
)
def test_other_delimiters_and_no_header(tmp_path, shape, delimiter, header):
    data = make(shape, 7, delimiter=delimiter, size=FIRST_WINDOW + PIECE)
    if not header:
        data = data[data.index(b"\n") + 1:]
    assert check_same(tmp_path, data, delimiter=delimiter, header=header) is None


@pytest.mark.parametrize("shape", ["wide", "products", "cardinalities"])
def test_last_window_without_seams(tmp_path, shape):
    # Every piece of the last window starts at a record: its columns of few texts are built as
    # its pieces finish, and those builds are kept.
    assert check_same(tmp_path, make(shape, 5, second_seams=False)) is None


def test_past_the_second_window(tmp_path):
    assert check_same(tmp_path, make("long_texts", 3, size=FIRST_WINDOW + NEXT_WINDOW + (1 << 20), last_window=True)) is None


def test_columns_over_many_windows(tmp_path):
    # Pieces of a few thousand rows, over three windows: Ints with Nulls, Floats and Bools, a
    # column of Ints that turns to Floats halfway through the third window, distinct texts with
    # Nulls that take a number now and then from there on, and rows shorter in the third window
    # (more rows than the rate of the first two promised).
    rng = random.Random(9)
    lines = [",".join([f"i{j}" for j in range(6)] + ["f", "b", "late", "t", "pad"])]
    at, row = 0, 0
    while at < FIRST_WINDOW + 2 * NEXT_WINDOW:
        later = at >= FIRST_WINDOW + NEXT_WINDOW * 3 // 2
        fields = ["" if rng.random() < 0.01 else str(rng.randrange(-10**6, 10**6)) for _ in range(6)]
        text = "" if rng.random() < 0.01 else "5" if later and row % 50 == 0 else f"t{row}-{pick(rng, VOCAB)}"
        fields += [f"{rng.random():.4f}", pick(rng, ["true", "False", "yes"]), f"{row}.5" if later else str(row), text,
                   "x" * (300 if at < FIRST_WINDOW + NEXT_WINDOW else 60)]
        lines.append(",".join(fields))
        at += len(lines[-1].encode()) + 1
        row += 1
    assert check_same(tmp_path, ("\n".join(lines) + "\n").encode()) is None


def at_character(data, at):
    while data[at] & 0xC0 == 0x80:
        at += 1
    return at


@pytest.mark.parametrize(
    "at, insert, fails",
    [
        pytest.param(3, b"\xff", True, id="bad-byte-in-the-header"),
        pytest.param(FIRST_WINDOW // 2, b"\xe6\x9d", True, id="cut-character-in-the-first-window"),
        pytest.param(FIRST_WINDOW - 40, b"\xc3", True, id="cut-character-quoted-over-the-first-window-end"),
        pytest.param(-3, b"\xed\xa0\x80", True, id="surrogate-in-the-last-line"),
        pytest.param(-1, b"\xf0\x9f\x98", True, id="cut-character-at-the-end"),
        pytest.param(None, b'\n "never closed\nx,1\n', True, id="quote-open-from-the-last-lines"),
        pytest.param(None, b'\n"open\n\xff\n', True, id="bad-byte-after-an-open-quote"),
        pytest.param(FIRST_PIECE // 2, b"\n1,2,3\n", True, id="longer-record-in-the-first-piece"),
        pytest.param(FIRST_WINDOW + 5000, b"\n1,2,3\n", True, id="longer-record-in-the-second-window"),
        pytest.param(None, b"\n1,2,3", True, id="longer-record-last"),
        pytest.param(FIRST_PIECE // 2, b"\n1,2,3\n\xff\n", True, id="longer-record-then-a-bad-byte"),
        pytest.param(FIRST_PIECE // 2, b"\n\xff\n1,2,3\n", True, id="bad-byte-then-a-longer-record"),
        pytest.param(FIRST_PIECE // 2, b'\n"stray', False, id="stray-quote-in-the-first-piece"),
        pytest.param(FIRST_WINDOW + 100, b'\n"stray', "longer", id="stray-quote-over-the-first-window-end"),
    ],
)
def test_faults_as_line_by_line(tmp_path, at, insert, fails):
    # A stray quote at a field's start takes the lines after it up to the next quote (the record
    # it makes may then be longer than the header: "longer").
    data = make("long_texts", 11)
    at = len(data) if at is None else at_character(data, at % len(data))
    data = data[:at] + insert + data[at:]
    error = check_same(tmp_path, data)
    assert (error is not None) == bool(fails)
    if b"1,2,3" in insert and not insert.startswith(b"\n\xff") or fails == "longer":
        assert error.startswith("IO error: expected 2 fields in line "), error

# tests/frame/test_csv.py: DataFrame.to_csv and read_csv_file: the written text, the splitting
# and cell rules of the reader, round trips, errors and hostile files.
import math
import os
import random
import struct
import subprocess
import sys
import textwrap

import pytest

from vorka import _frame as F

IN = "in.csv"  # read_text's file, named by the reader's errors


def write(df, tmp_path, **kw):
    p = tmp_path / "out.csv"
    assert df.to_csv(str(p), **kw) is None
    return p.read_bytes()


def read_text(tmp_path, text, **kw):
    p = tmp_path / IN
    p.write_bytes(text.encode() if isinstance(text, str) else text)
    return F.read_csv_file(str(p), **kw)


def cells(df):
    return df.to_dict()


def read_through_pipe(tmp_path, data, **kw):
    """read_csv_file of a FIFO that a child process fills with `data` (bytes)."""
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    copy = f"import sys\ndata = sys.stdin.buffer.read()\nwith open({str(fifo)!r}, 'wb') as f:\n    f.write(data)"
    writer = subprocess.Popen([sys.executable, "-c", copy], stdin=subprocess.PIPE)
    try:
        writer.stdin.write(data)
        writer.stdin.close()
        return F.read_csv_file(str(fifo), **kw)
    finally:
        writer.kill()
        writer.wait(timeout=30)


class TestWriter:
    @pytest.mark.parametrize(
        "data, kw, expected",
        [
            ({}, {}, b"\n"),
            ({"a": [], "b": []}, {}, b"a,b\n"),
            ({"a": [], "b": []}, {"header": False}, b""),
            ({"a": ['a"b']}, {"header": False}, b'"a""b"\n'),
            ({"a": ["a;b", "a,b"]}, {"delimiter": ";", "header": False}, b'"a;b"\na,b\n'),
            ({"a": ["a;b", "a,b"]}, {"header": False}, b'a;b\n"a,b"\n'),
            # A carriage return ends a line too: a text holding one is quoted; so is White_Space at a
            # text's end (the reader trims unquoted fields) and the empty text.
            ({"a": ["x\ry", "  lead", "tab\t", "", "a b"]}, {"header": False},
             b'"x\ry"\n"  lead"\n"tab\t"\n""\na b\n'),
            ({"a": ["line\nfeed"]}, {"header": False}, b'"line\nfeed"\n'),
            ({"a": [None], "b": [1]}, {}, b"a,b\n,1\n"),
            ({"f": [3.0, float("nan"), -0.0, float("inf"), -float("inf"), 2.5, 0.1]}, {"header": False},
             b"3.0\nNaN\n-0.0\ninf\n-inf\n2.5\n0.1\n"),
            ({"f": [1e21, 1e-7, 123456789.125]}, {"header": False},
             b"1000000000000000000000.0\n0.0000001\n123456789.125\n"),
            ({"i": [-7, 2**63 - 1], "b": [True, False]}, {}, b"i,b\n-7,true\n9223372036854775807,false\n"),
            ({"x": ["é"]}, {"delimiter": "é"}, b'x\n"\xc3\xa9"\n'),
            ({"a": [1], "b": [2]}, {"delimiter": "\u00a7"}, "a\u00a7b\n1\u00a72\n".encode()),
        ],
    )
    def test_text(self, tmp_path, data, kw, expected):
        assert write(F.DataFrame(data), tmp_path, **kw) == expected

    @pytest.mark.parametrize("delimiter", [",", ";", "é"])
    def test_one_kind_columns_write_as_mixed_ones(self, tmp_path, delimiter):
        # The same cells, once in columns of one kind and once in columns that also held a cell
        # of another kind (a last row, dropped again), give the same bytes.
        data = {
            "i": [-(2**63), None, 0, 2**63 - 1, 7],
            "f": [float("nan"), -0.0, 1e21, None, 0.1],
            "b": [True, None, False, True, False],
            "s": ['a"b', "x;y", "l\nf", None, "é,é"],
            "r": ["same", "same", None, "same", "same"],
        }
        typed = F.DataFrame(data)
        mixed = F.DataFrame({k: v + [1 if k in ("s", "r") else "other"] for k, v in data.items()}).head(5)
        assert repr(cells(mixed)) == repr(cells(typed))
        assert write(mixed, tmp_path, delimiter=delimiter) == write(typed, tmp_path, delimiter=delimiter)

    @pytest.mark.parametrize(
        "name, line",
        [("a,b", b'"a,b"'), ('q"', b'"q"""'), ("l\nf", b'"l\nf"'), ("plain", b"plain")],
    )
    def test_header_names_quoted_like_cells(self, tmp_path, name, line):
        assert write(F.DataFrame({name: [1]}), tmp_path) == line + b"\n1\n"

    def test_truncates_existing_file(self, tmp_path):
        p = tmp_path / "out.csv"
        p.write_bytes(b"x" * 10000)
        F.DataFrame({"a": [1]}).to_csv(str(p))
        assert p.read_bytes() == b"a\n1\n"

    def test_large_frame_streams_whole(self, tmp_path):
        n = 200_000
        df = F.DataFrame({"i": range(n), "s": ["v"] * n})
        data = write(df, tmp_path)
        assert data.count(b"\n") == n + 1
        assert data.endswith(b"199999,v\n")

    @pytest.mark.parametrize(
        "kw, exc, message",
        [
            ({"delimiter": ";;"}, ValueError, "expected a string of length 1"),
            ({"delimiter": ""}, ValueError, "expected a string of length 1"),
            ({"delimiter": 1}, TypeError, "argument 'delimiter': "),
            ({"delimiter": None}, TypeError, "argument 'delimiter': "),
            ({"header": None}, TypeError, "argument 'header': "),
            ({"header": 1}, TypeError, "argument 'header': "),
        ],
    )
    def test_bad_arguments_touch_no_file(self, tmp_path, kw, exc, message):
        p = tmp_path / "never.csv"
        with pytest.raises(exc) as e:
            F.DataFrame({"a": [1]}).to_csv(str(p), **kw)
        assert str(e.value).startswith(message)
        assert not p.exists()

    def test_path_must_be_str(self, tmp_path):
        with pytest.raises(TypeError, match="^argument 'path': "):
            F.DataFrame({"a": [1]}).to_csv(tmp_path / "x.csv")

    @pytest.mark.parametrize(
        "path, message",
        [
            ("{tmp}/missing/dir/x.csv", "IO error: No such file or directory (os error 2): {tmp}/missing/dir/x.csv"),
            ("{tmp}", "IO error: Is a directory (os error 21): {tmp}"),
            ("{tmp}/a\0b", "IO error: file name contained an unexpected NUL byte"),
        ],
    )
    def test_io_errors(self, tmp_path, path, message):
        with pytest.raises(ValueError) as e:
            F.DataFrame({"a": [1]}).to_csv(path.format(tmp=tmp_path))
        assert str(e.value) == message.format(tmp=tmp_path)

    def test_numpy_bool_header(self, tmp_path):
        np = pytest.importorskip("numpy")
        assert write(F.DataFrame({"a": [1]}), tmp_path, header=np.bool_(False)) == b"1\n"


class TestSplitting:
    """Field splitting as the reader applies it: one line, header off."""

    @pytest.mark.parametrize(
        "line, fields",
        [
            ("a, b ,c", ["a", "b", "c"]),
            ('"x,y",z', ["x,y", "z"]),
            ('"a""b"', ['a"b']),
            ("a,", ["a", None]),
            (",,", [None, None, None]),
            ('x "open, rest', ["x open, rest"]),  # opened mid-field: the rest of its line only
            ('ab"c,d"e', ["abc,de"]),
            ('"  padded  "', ["  padded  "]),  # White_Space inside quotes is the field's own
            ("\u3000wide\u00a0", ["wide"]),
            ("\u00e9\u2003,\u2029\u6771,\u1680x\u0085,\U0001f600 \u00e9", ["\u00e9", "\u6771", "x", "\U0001f600 \u00e9"]),
            ('x,"",y', ["x", None, "y"]),
            ('"a""b",c', ['a"b', "c"]),
            ('"a""b","c""d""",e', ['a"b', 'c"d"', "e"]),  # two unescaped fields on one line
            ('"a""b"x,"c"', ['a"bx', "c"]),  # unescaped, then not closed before a delimiter
            ('" a "" b ",c', [' a " b ', "c"]),
            ('"""","x""""y"', ['"', 'x""y']),
            ('"x" ,y', ["x", "y"]),
            ('"a"b,c', ["ab", "c"]),
            (' "y",z', ["y", "z"]),
            ('"x"\r', ["x"]),
            ('a,"b"\r', ["a", "b"]),
            ('"a" "b",c', ["a b", "c"]),
        ],
    )
    @pytest.mark.parametrize("after_header", [False, True])  # a first record goes to the splitter
    def test_fields(self, tmp_path, line, fields, after_header):
        names = ",".join(f"col_{i}" for i in range(len(fields)))
        text = (names + "\n" if after_header else "") + line + "\n"
        got = cells(read_text(tmp_path, text, header=after_header))
        assert [got[f"col_{i}"][0] for i in range(len(got))] == fields

    @pytest.mark.parametrize("last_feed", [True, False])
    def test_fields_of_every_width(self, tmp_path, last_feed):
        # Delimiters, quotes and line feeds at every offset of the blocks lines are indexed by,
        # and lines ending less than a block before the end of the text.
        widths = range(150)
        lines = [f'{"x" * w},"q,{"y" * (w % 7)}",{w}' for w in widths]
        got = cells(read_text(tmp_path, "\n".join(lines) + ("\n" if last_feed else ""), header=False))
        assert got["col_0"] == ["x" * w or None for w in widths]
        assert got["col_1"] == ["q," + "y" * (w % 7) for w in widths]
        assert got["col_2"] == list(widths)

    @pytest.mark.parametrize("delimiter, shown", [('"', "'\"'"), ("\r", "'\\r'"), ("\n", "'\\n'")])
    @pytest.mark.parametrize("entry", ["to_csv", "read_csv_file", "read_csv_file pipe"])
    def test_quote_and_line_ends_refused_as_delimiter(self, tmp_path, delimiter, shown, entry):
        # A quote always opens a quoted field and CR or LF always ends a line: written with one as
        # the delimiter, `i"s` would read back as the one column `is`.
        p = tmp_path / IN
        with pytest.raises(ValueError) as e:
            if entry == "to_csv":
                F.DataFrame({"i": [1, 2], "s": ["a", "b c"]}).to_csv(str(p), delimiter=delimiter)
            elif entry == "read_csv_file":
                p.write_text('i"s\n1"a\n')
                F.read_csv_file(str(p), delimiter=delimiter)
            else:
                read_through_pipe(tmp_path, b'i"s\n1"a\n', delimiter=delimiter)
        assert str(e.value) == f"delimiter {shown} cannot separate fields: it is a quote or a line end"
        assert entry != "to_csv" or not p.exists()

    def test_space_delimiter_gives_empty_fields(self, tmp_path):
        got = cells(read_text(tmp_path, "1  2\n", header=False, delimiter=" "))
        assert got == {"col_0": [1], "col_1": [None], "col_2": [2]}

    def test_tab_line_is_blank(self, tmp_path):
        got = cells(read_text(tmp_path, "a\tb\n\t\t\n1\t2\n", delimiter="\t"))
        assert got == {"a": [1], "b": [2]}


class TestCells:
    @pytest.mark.parametrize(
        "text, value",
        [
            ("1", 1),
            ("0", 0),
            (" 42 ", 42),
            ('"42"', 42),
            ("007", 7),
            ("-0", 0),
            ("+5", 5),
            ("9223372036854775807", 2**63 - 1),
            ("-9223372036854775808", -(2**63)),
            ("9223372036854775808", "9223372036854775808"),
            ("-9223372036854775809", "-9223372036854775809"),
            ("18446744073709551616", "18446744073709551616"),
            ("-00000000000000000000000000042", -42),
            ("1e400", math.inf),
            ("-1e400", -math.inf),
            ("1e-400", 0.0),
            ("4.9e-324", 5e-324),
            (".5", 0.5),
            ("5.", 5.0),
            ("1E+3", 1000.0),
            ("0.1", 0.1),
            ("inf", math.inf),
            ("-Infinity", -math.inf),
            ("TRUE", True),
            ("Yes", "Yes"),  # only true and false are Bools
            ("no", "no"),
            ("FALSE", False),
            ("y", "y"),
            ("t", "t"),
            ("null", "null"),
            ("NA", "NA"),
            ("None", "None"),
            ("1_000", "1_000"),
            ("0x10", "0x10"),
            ("1 000", "1 000"),
            ("+", "+"),
            ("+-5", "+-5"),
            ("-", "-"),
            ("1e", "1e"),
            ("e5", "e5"),
            ("nan(abc)", "nan(abc)"),
            (".", "."),
            ("1.2.3", "1.2.3"),
            ("-.5", -0.5),
            ("+.5", 0.5),
            ("1.e2", 100.0),
            ("-1.5E-1", -0.15),
            ("+inf", math.inf),
            ("1.5e+", "1.5e+"),
            ("1e5x", "1e5x"),
            (".e5", ".e5"),
            ("-.", "-."),
            ("12:30", "12:30"),
            ("12345678", 12345678),
            ("00000000", 0),
            ("123456789", 123456789),
            ("2023-01-01", "2023-01-01"),
            ("2023-01-01T00:00:00", "2023-01-01T00:00:00"),
            ("1234567e", "1234567e"),
            ("0123abcd:45", "0123abcd:45"),
            ("-infinity", -math.inf),
            ("+Infinityx", "+Infinityx"),
            ("infinit", "infinit"),
            ("-+inf", "-+inf"),
            ("\u212aelvin", "\u212aelvin"),
        ],
    )
    def test_inference(self, tmp_path, text, value):
        got = cells(read_text(tmp_path, f"h\n{text}\n"))["h"][0]
        assert type(got) is type(value) and got == value

    @pytest.mark.parametrize("text, sign", [("NaN", 1), ("-nan", -1), ("-0.0", -1), ("0.0", 1)])
    def test_signs_kept(self, tmp_path, text, sign):
        got = cells(read_text(tmp_path, f"h\n{text}\n"))["h"][0]
        assert type(got) is float and math.copysign(1.0, got) == sign

    def test_decimals_read_correctly_rounded(self, tmp_path):
        # Plain decimals either side of every limit of an exact read (2^53 as the digits, 19
        # digits, 22 places), and random ones with the point anywhere: bit for bit Python's.
        edges = ["9007199254740992.0", "9007199254740993.0", "900719925474099.3", "900719925474099.5",
                 "0.9007199254740993", "1234567890123456789.", "12345678901234567890.", ".1234567890123456789",
                 "0.0000000000000000000001", "0.00000000000000000000001", "1.0000000000000000000001",
                 "-0.000", "000000000000000000000.5", "-.0", "99999999999999999.99", "0.00000002119648894394244"]
        rng = random.Random(5)
        randoms = []
        for _ in range(3000):
            digits = "".join(rng.choice("0123456789") for _ in range(rng.randint(1, 21)))
            point = rng.randint(0, len(digits))
            randoms.append(rng.choice(["", "-", "+"]) + digits[:point] + "." + digits[point:])
        texts = edges + randoms
        got = cells(read_text(tmp_path, "h\n" + "\n".join(texts) + "\n"))["h"]
        assert [struct.pack("<d", v) for v in got] == [struct.pack("<d", float(t)) for t in texts]

    def test_digit_runs_of_every_length(self, tmp_path):
        # Runs of 1 to 20 digits (those past 64 bits are texts as written), some with a sign and
        # some with one byte that is no digit at any place: as Python reads them.
        rng = random.Random(6)
        texts = []
        for _ in range(3000):
            digits = "".join(rng.choice("0123456789") for _ in range(rng.randint(1, 20)))
            if rng.random() < 0.2:
                at = rng.randrange(len(digits))
                digits = digits[:at] + rng.choice(":/x") + digits[at + 1:]
            texts.append(rng.choice(["", "", "-", "+"]) + digits)

        def expected(t):
            if not t.lstrip("+-").isdigit():
                return t
            return int(t) if -(2**63) <= int(t) < 2**63 else t

        # Each in a column of its own: a column of texts beside numbers would be all texts.
        names = [f"h{i}" for i in range(len(texts))]
        got = cells(read_text(tmp_path, ",".join(names) + "\n" + ",".join(texts) + "\n"))
        assert [(type(got[n][0]), got[n][0]) for n in names] == [(type(expected(t)), expected(t)) for t in texts]

    def test_a_column_of_several_kinds_is_texts(self, tmp_path):
        got = cells(read_text(tmp_path, 'v\n1\n2.5\nyes\nx\n\n""\n'))
        assert got == {"v": ["1", "2.5", "yes", "x", None]}


class TestReaderShape:
    @pytest.mark.parametrize("header", [True, False])
    def test_empty_file(self, tmp_path, header):
        assert read_text(tmp_path, "", header=header).shape == (0, 0)

    def test_header_only(self, tmp_path):
        df = read_text(tmp_path, "a,b\n")
        assert (df.shape, df.columns) == ((0, 2), ["a", "b"])

    def test_blank_header_is_one_unnamed_column(self, tmp_path):
        df = read_text(tmp_path, "\n1\n3\n")
        assert df.to_dict() == {"": [1, 3]}

    def test_without_header_first_line_counts(self, tmp_path):
        df = read_text(tmp_path, "\n  \n1,2\n3,4\n6\n", header=False)
        assert df.to_dict() == {"col_0": [1, 3, 6], "col_1": [2, 4, None]}

    def test_repeated_and_empty_names_kept(self, tmp_path):
        df = read_text(tmp_path, "a,,a\n1,2,3\n")
        assert df.columns == ["a", "", "a"]

    def test_crlf_reads_like_lf(self, tmp_path):
        # A CR inside a quoted field stays in it; CR LF is one line end.
        lf = read_text(tmp_path, 'a,b\n1,"x\r y"\n2,z\n').to_dict()
        crlf = read_text(tmp_path, 'a,b\r\n1,"x\r y"\r\n2,z\r\n').to_dict()
        cr = read_text(tmp_path, 'a,b\r1,"x\r y"\r2,z\r').to_dict()
        assert lf == crlf == cr == {"a": [1, 2], "b": ["x\r y", "z"]}

    @pytest.mark.parametrize(
        "text, expected",
        [
            ("a,b\r1,x\r2,y", {"a": [1, 2], "b": ["x", "y"]}),
            ("a,b\r1,x\r\r\r2,y\r", {"a": [1, 2], "b": ["x", "y"]}),  # blank lines skipped
            ("a,b\n1,x\r2,y\r\n3,z\n", {"a": [1, 2, 3], "b": ["x", "y", "z"]}),  # ends mixed
            ('a,b\r1,"p\rq"\r2,"r\r\ns"\r', {"a": [1, 2], "b": ["p\rq", "r\r\ns"]}),  # quoted: kept
            ('a,b\r1,x"y\r2,z\r', {"a": [1, 2], "b": ['xy', "z"]}),  # a quote mid-field ends with its line
            ('a,b\r1, "x\ry",3\r', None),  # the quoted field goes on: three fields
            ("\ufeffa;b\r1;2\r", {"a": [1], "b": [2]}),
        ],
    )
    def test_lone_cr_ends_a_line(self, tmp_path, text, expected):
        sep = ";" if ";" in text else ","
        if expected is None:
            with pytest.raises(ValueError, match="^IO error: expected 2 fields in line 2, saw 3"):
                read_text(tmp_path, text, delimiter=sep)
            return
        assert read_text(tmp_path, text, delimiter=sep).to_dict() == expected

    def test_lone_cr_file_through_a_pipe(self, tmp_path):
        # A pipe cannot be read again: the lone CR is met in the first window, before anything is
        # parsed, and the rest of the pipe joins it.
        text = ("a,b\r" + "".join(f"{i},x{i}\r" for i in range(300_000))).encode()
        df = read_through_pipe(tmp_path, text)
        assert df.shape == (300_000, 2)
        assert df.to_dict()["b"][-1] == "x299999"

    @pytest.mark.parametrize("lead_rows", [0, 3, 200_000])  # the lone CR in the first window, or later
    def test_lone_cr_files_match_pandas(self, tmp_path, lead_rows):
        pd = pytest.importorskip("pandas")
        rng = random.Random(lead_rows)
        rows = [f"{i},{rng.uniform(-1e3, 1e3)!r},w{rng.randrange(50)}" for i in range(lead_rows)]
        text = "i,f,s\n" + "".join(r + "\n" for r in rows)
        text += "".join(f"{lead_rows + i},{rng.random()!r},\"q\rz{i}\"\r" for i in range(500))
        p = tmp_path / "cr.csv"
        p.write_bytes(text.encode())
        ours = F.read_csv_file(str(p)).to_dict()
        theirs = pd.read_csv(p).to_dict("list")
        assert len(ours["i"]) == lead_rows + 500
        assert ours == theirs

    @pytest.mark.parametrize("rows", [2, 400_000])  # read into a buffer; mapped, in pieces
    @pytest.mark.parametrize(
        "text, header, first",
        [
            ("\ufeffa,b\n", True, "a"),
            ("\ufeff\ufeffa,b\n", True, "\ufeffa"),  # one mark only
            ('\ufeff"a\nb",c\n', True, "a\nb"),
            ("\ufeffa,b\n", False, "a"),
            ("\n\ufeffa,b\n", False, "\ufeffa"),  # not at the start: text
        ],
    )
    def test_one_leading_byte_order_mark_skipped(self, tmp_path, text, header, first, rows):
        # Spreadsheet programs start their files with one.
        df = read_text(tmp_path, text + "".join(f"{i},x\n" for i in range(rows)), header=header)
        assert (df.columns[0] if header else df["col_0"].tolist()[0]) == first
        assert df.shape == (rows + (0 if header else 1), 2)

    def test_last_line_without_feed(self, tmp_path):
        assert read_text(tmp_path, "a\n1\n2").to_dict() == {"a": [1, 2]}

    def test_line_longer_than_a_block(self, tmp_path):
        big = "x" * (3 << 20)
        assert read_text(tmp_path, f"a,b\n{big},1\n").to_dict() == {"a": [big], "b": [1]}


class TestRecordsOverLines:
    def test_quoted_line_feed_comes_back_whole(self, tmp_path):
        df = read_text(tmp_path, 'a,b\n"one\ntwo",1\n"x\n\ny",2\n')
        assert df.to_dict() == {"a": ["one\ntwo", "x\n\ny"], "b": [1, 2]}

    def test_quoted_header_name_with_line_feed(self, tmp_path):
        assert read_text(tmp_path, '"a\nb",c\n1,2\n').to_dict() == {"a\nb": [1], "c": [2]}

    def test_crlf_inside_quotes_is_kept(self, tmp_path):
        # Only a CR LF that ends a record is a line end.
        assert read_text(tmp_path, 'a\r\n"p\r\nq"\r\n').to_dict() == {"a": ["p\r\nq"]}

    def test_mid_field_quote_stays_on_its_line(self, tmp_path):
        df = read_text(tmp_path, 'a,b\n5" screen,1\n2,3\n')
        assert df.to_dict() == {"a": ["5 screen,1", "2"], "b": [None, 3]}

    @pytest.mark.parametrize(
        "text, kw, line",
        [
            ('a,b\n"oops,2\n3,4\n5,6\n', {}, 2),
            ('a\n"never closed\nmore', {}, 2),
            ('"a\nb,c\n1,2\n', {}, 1),
            ('a\r\n\r\n  \r\n1\r\nx,"y\r\n', {}, 5),
            ('a\n"x\ny"\n1\n"z\n', {}, 5),
            ('1,2\n"p\n', {"header": False}, 2),
            ('"open, rest\n', {"header": False}, 1),
        ],
    )
    def test_quote_open_at_the_end_is_an_error(self, tmp_path, text, kw, line):
        # It would take the rest of the file into one cell, silently.
        with pytest.raises(ValueError) as e:
            read_text(tmp_path, text, **kw)
        assert str(e.value) == f"IO error: quote opened on line {line} is never closed: {tmp_path / IN}"

    def test_mid_field_quote_on_the_last_line_is_text(self, tmp_path):
        assert read_text(tmp_path, 'a\n5" screen').to_dict() == {"a": ["5 screen"]}

    def test_blank_line_inside_quotes_is_text(self, tmp_path):
        assert read_text(tmp_path, 'a\n"x\n   \ny"\n').to_dict() == {"a": ["x\n   \ny"]}


class TestRoundTrip:
    def test_written_then_read(self, tmp_path):
        df = F.DataFrame({
            "n": [3.0, -0.0, 0.1, 1e21, 2**63 - 1, None],
            "s": ["42", "Yes", "", "  pad ", "multi\nline", 'q"uote'],
            "a,b": [True, False, None, 1, "x", 2.5],
        })
        p = tmp_path / "rt.csv"
        df.to_csv(str(p))
        back = F.read_csv_file(str(p))
        assert back.columns == ["n", "s", "a,b"]
        # Numbers of both kinds read as Floats, a column of several other kinds as texts; the
        # empty text reads as Null.
        assert back.to_dict() == {
            "n": [3.0, -0.0, 0.1, 1e21, float(2**63 - 1), None],
            "s": ["42", "Yes", None, "  pad ", "multi\nline", 'q"uote'],
            "a,b": ["true", "false", None, "1", "x", "2.5"],
        }

    def test_duplicate_names_write_each_column(self, tmp_path):
        p = tmp_path / "dup.csv"
        p.write_text("a,a\n1,2\n")
        df = F.read_csv_file(str(p))
        assert write(df, tmp_path) == b"a,a\n1,2\n"

    @pytest.mark.parametrize("delimiter", [",", ";", "\t", "|", "\u00a7", " "])
    def test_delimiters(self, tmp_path, delimiter):
        df = F.DataFrame({"x y": ["a b", "c", None], "z": [1.5, -2.0, None], "b": [True, None, False]})
        p = tmp_path / "d.csv"
        df.to_csv(str(p), delimiter=delimiter)
        assert F.read_csv_file(str(p), delimiter=delimiter).to_dict() == df.to_dict()

    def test_float_bits_survive(self, tmp_path):
        values = [struct.unpack("<d", os.urandom(8))[0] for _ in range(2000)]
        values = [v for v in values if math.isfinite(v)]
        p = tmp_path / "f.csv"
        F.DataFrame({"f": values}).to_csv(str(p))
        back = F.read_csv_file(str(p)).to_dict()["f"]
        assert [struct.pack("<d", float(v)) for v in back] == [struct.pack("<d", v) for v in values]


class TestReaderErrors:
    @pytest.mark.parametrize("bad_line_first", [True, False])
    def test_invalid_utf8_anywhere(self, tmp_path, bad_line_first):
        lines = [b"a", b"1", b"2"] * 1000
        lines.insert(1 if bad_line_first else len(lines), b"\xff\xfe")
        with pytest.raises(ValueError) as e:
            read_text(tmp_path, b"\n".join(lines))
        assert str(e.value) == f"IO error: stream did not contain valid UTF-8: {tmp_path / IN}"

    # A bad or cut sequence at every place in and around the reader's blocks of ASCII bytes.
    @pytest.mark.parametrize("bad", [b"\xff", b"\xc3", b"\xe2\x82", b"\xc0\xaf", b"\xed\xa0\x80",
                                     b"\xf4\x90\x80\x80", b"\x80", b"\xe0\x80\xaf", b"\xe6\x9d", b"\xe6\x9dx",
                                     b"\xf0\x9f\x98"])
    def test_invalid_utf8_at_every_offset(self, tmp_path, bad):
        for at in range(40):
            text = b"h\n" + b"x" * at + bad + b"y" * (40 - at) + b"\n"
            with pytest.raises(ValueError, match="stream did not contain valid UTF-8"):
                read_text(tmp_path, text)
            with pytest.raises(ValueError, match="stream did not contain valid UTF-8"):
                read_text(tmp_path, text[:-(41 - at)])  # the sequence ends the file

    # The first record fixes the columns: its bytes used to be trimmed before they were checked,
    # and a lone continuation byte or a lead byte cut short by a field's end decoded as White_Space
    # past the text's end (an internal error, not a ValueError).
    @pytest.mark.parametrize("text", [
        b"a,\xac\n1,2\n", *(b"a,%c\n1,2\n" % c for c in [*range(0x89, 0x8E), *range(0xA9, 0xAE)]),
        b" \xc9,b\n1,2\n", b"\xe2 ,b\n1,2\n", b"a,\xe2\x85\n1,2\n", b"\xac", b"a,\xe2",  # a file of one record
        b"\n\n \xc9\n1\n",  # after blank lines
        b'"\n\xac",b\n1,2\n', b'a," \n\n \xc9"\n1,2\n',  # a quoted field over lines
    ])
    @pytest.mark.parametrize("header", [True, False])
    def test_invalid_utf8_in_the_first_record(self, tmp_path, text, header):
        with pytest.raises(ValueError) as e:
            read_text(tmp_path, text, header=header)
        assert str(e.value) == f"IO error: stream did not contain valid UTF-8: {tmp_path / IN}"

    # A first record over the first window (read at 256 KiB, half a megabyte) and past the size a
    # file is mapped from: a quoted field of spaces ending in a cut character.
    @pytest.mark.parametrize("field_bytes", [262_143, 262_144, 524_287, 524_288, 1_200_000])
    def test_invalid_utf8_ending_a_long_first_record(self, tmp_path, field_bytes):
        text = b'"' + b" " * (field_bytes - 1) + b'\xc9",b\n' + b"1,2\n" * 1000
        with pytest.raises(ValueError) as e:
            read_text(tmp_path, text)
        assert str(e.value) == f"IO error: stream did not contain valid UTF-8: {tmp_path / IN}"
        good = text.replace(b"\xc9", b"\xc3\xa9")
        # The quoted field keeps its spaces; beside it, the Ints of its column read as texts.
        assert cells(read_text(tmp_path, good, header=False))["col_0"][:2] == [" " * (field_bytes - 1) + "\u00e9", "1"]

    def test_valid_utf8_at_every_offset(self, tmp_path):
        for at in range(40):
            for ch in ["\u0080", "\u00e9", "\u07ff", "\u0800", "\u1000", "\u6771", "\ud7ff", "\ue000", "\uffff",
                       "\U00010000", "\U0001f600", "\U0010ffff"]:
                text = "x" * at + ch + "y" * (40 - at)
                assert cells(read_text(tmp_path, f"h\n{text}\n{ch}\n")) == {"h": [text, ch]}

    @pytest.mark.parametrize(
        "text, kw, line, columns, fields",
        [
            ("id,name\n1,a\n2,b,SURPLUS\n", {}, 3, 2, 3),
            ('id,name\n1,"a\nb\nc"\n2,b,SURPLUS\n', {}, 5, 2, 3),  # lines inside quotes count
            ('a,b\n1,"x\ny",z\n', {}, 2, 2, 3),  # the line the record begins on
            ('a,b\n1," x\n",2,3\n', {}, 2, 2, 4),
            ("a,b\r\n\r\n  \r\n1,2,3\r\n", {}, 4, 2, 3),  # blank lines count
            ("a,b\n1,2\n3,4,5", {}, 3, 2, 3),  # the last line without a feed
            ("a,b\n,,\n", {}, 2, 2, 3),  # a line of delimiters only
            ('a,b\n1,"2",""\n', {}, 2, 2, 3),  # a quoted empty field is a field
            ("\ufeffa\n1\n2,3\n", {}, 3, 1, 2),
            ("\n1,2\n", {}, 2, 1, 2),  # a blank header is one column
            ("1,2\n3,4,5\n", {"header": False}, 2, 2, 3),
            ("\n\n1\n2,3\n", {"header": False}, 4, 1, 2),
            ("a\u00a7b\n1\u00a72\u00a73\n", {"delimiter": "\u00a7"}, 2, 2, 3),  # the splitter's path only
            ("a\tb\n1\t2\t3\n", {"delimiter": "\t"}, 2, 2, 3),
        ],
    )
    def test_record_longer_than_the_header_is_refused(self, tmp_path, text, kw, line, columns, fields):
        # Its surplus fields used to be dropped without a word.
        with pytest.raises(ValueError) as e:
            read_text(tmp_path, text, **kw)
        word = "field" if columns == 1 else "fields"
        assert str(e.value) == f"IO error: expected {columns} {word} in line {line}, saw {fields}: {tmp_path / IN}"

    def test_shorter_records_and_quoted_delimiters_are_not_refused(self, tmp_path):
        got = read_text(tmp_path, 'a,b,c\n1\n"x,y",2,3\n4,"p\nq,r"\n').to_dict()
        assert got == {"a": ["1", "x,y", "4"], "b": [None, "2", "p\nq,r"], "c": [None, 3, None]}

    @pytest.mark.parametrize(
        "path, message",
        [
            # The file's errors name it (a name with a NUL byte is never opened).
            ("{tmp}/missing.csv", "IO error: No such file or directory (os error 2): {tmp}/missing.csv"),
            ("{tmp}", "IO error: Is a directory (os error 21): {tmp}"),
            ("{tmp}/a\0b", "IO error: file name contained an unexpected NUL byte"),
        ],
    )
    def test_io_errors(self, tmp_path, path, message):
        with pytest.raises(ValueError) as e:
            F.read_csv_file(path.format(tmp=tmp_path))
        assert str(e.value) == message.format(tmp=tmp_path)

    @pytest.mark.parametrize(
        "kw, exc, message",
        [
            ({"delimiter": "ab"}, ValueError, "expected a string of length 1"),
            ({"delimiter": ""}, ValueError, "expected a string of length 1"),
            ({"delimiter": None}, TypeError, "argument 'delimiter': "),
            ({"header": None}, TypeError, "argument 'header': "),
        ],
    )
    def test_bad_arguments(self, tmp_path, kw, exc, message):
        p = tmp_path / "x.csv"
        p.write_text("a\n1\n")
        with pytest.raises(exc) as e:
            F.read_csv_file(str(p), **kw)
        assert str(e.value).startswith(message)

    def test_path_object_refused(self, tmp_path):
        p = tmp_path / "x.csv"
        p.write_text("a\n1\n")
        with pytest.raises(TypeError, match="^argument 'path': "):
            F.read_csv_file(p)

    def test_signature(self):
        import inspect

        assert str(inspect.signature(F.read_csv_file)) == "(path, delimiter=',', header=True)"
        assert F.__all__[:4] == ["Series", "DataFrame", "GroupBy", "read_csv_file"]

    @pytest.mark.no_sanitizer(reason="a sanitizer build cannot load under an address-space limit")
    def test_wide_header_over_many_short_lines_is_memory_error(self, tmp_path):
        # A 2 MB header and 64 KB of one-byte lines ask for billions of Null cells; under a 1 GiB
        # address-space limit the reader must stop with MemoryError, not be killed.
        p = tmp_path / "wide.csv"
        p.write_bytes(b",".join([b"c"] * 1_000_000) + b"\n" + b"1\n" * 32_000)
        script = textwrap.dedent(f"""
            import resource
            resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
            from vorka import _frame
            try:
                _frame.read_csv_file({str(p)!r})
            except MemoryError:
                print("MemoryError")
        """)
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                             env=os.environ)
        assert out.stdout.strip() == "MemoryError", out.stderr


class TestMemory:
    def test_wide_header_over_one_field_rows_is_memory_error(self, tmp_path, run_capped):
        # 2.4 MB: 200,000 names over 20,000 one-field rows ask for 4 billion cells (64 GB).
        p = tmp_path / "wide.csv"
        p.write_bytes(b",".join(b"c%d" % i for i in range(200_000)) + b"\n" + b"1\n" * 20_000)
        out = run_capped(f"""
            from vorka import _frame
            try:
                _frame.read_csv_file({str(p)!r})
            except MemoryError:
                print("MemoryError")
        """, room=1 << 30)
        assert out == "MemoryError"

    def test_endless_line_is_refused(self, run_capped):
        # /dev/zero is one line that never ends: the reader stops at the line cap, within memory.
        out = run_capped("""
            from vorka import _frame
            try:
                _frame.read_csv_file("/dev/zero")
            except (ValueError, MemoryError) as e:
                print(type(e).__name__, e)
        """, room=3 << 30)
        assert out == "ValueError IO error: line 1 is longer than 1073741824 bytes: /dev/zero"

    def test_columns_in_freed_big_blocks_are_written_whole(self, tmp_path):
        # A column of 32 MB or more is a mapping of its own, kept a moment once freed and handed
        # to the next column of its size as it was left. The file is read, its rows put in another
        # order (columns of the same sizes holding other values) and freed, and read again into
        # those blocks, through CSV and the columnar file: every row must be written again.
        n = 4_300_000  # Ints and Floats of 34 MB, texts of 43 MB (with their offsets, 34 MB)
        src, out, col = tmp_path / "a.csv", tmp_path / "out.csv", tmp_path / "a.vrkf"
        with open(src, "w") as f:
            f.write("i,f,t\n")
            for a in range(0, n, 100_000):
                f.write("".join(f"{'' if r % 11 == 0 else r * 7919 % 1000003 - 500000},"
                                f"{'' if r % 13 == 0 else f'{r % 99991}.5'},{'' if r % 17 == 0 else f'r{r}'}\n"
                                for r in range(a, min(n, a + 100_000))))
        F.read_csv_file(str(src)).to_columnar(str(col))
        for read in (lambda: F.read_csv_file(str(src)), lambda: F.DataFrame.from_columnar(str(col))):
            first = read()
            shuffled = first.sort_values("f")
            del first, shuffled
            read().to_csv(str(out))
            assert out.read_bytes() == src.read_bytes()


class TestPandasPeers:
    pd = pytest.importorskip("pandas")

    def test_numeric_file_matches_pandas(self, tmp_path):
        import random

        rng = random.Random(7)
        rows = ["i,f,g"] + [
            f"{rng.randint(-10**12, 10**12)},{rng.uniform(-1e6, 1e6)!r},{rng.random() * 10 ** rng.randint(-300, 300)!r}"
            for _ in range(3000)
        ]
        p = tmp_path / "num.csv"
        p.write_text("\n".join(rows) + "\n")
        ours = F.read_csv_file(str(p)).to_dict()
        theirs = self.pd.read_csv(p).to_dict("list")
        assert ours == theirs

    def test_pandas_reads_ours(self, tmp_path):
        df = F.DataFrame({
            "a,b": ["x\ny", 'q"', "plain"],
            "f": [-0.0, 0.1 + 0.2, 1e21],
            "i": [1, -2, 3],
        })
        p = tmp_path / "ours.csv"
        df.to_csv(str(p))
        theirs = self.pd.read_csv(p)
        assert list(theirs.columns) == ["a,b", "f", "i"]
        assert theirs["a,b"].tolist() == ["x\ny", 'q"', "plain"]
        assert [struct.pack("<d", v) for v in theirs["f"]] == [struct.pack("<d", v) for v in [-0.0, 0.1 + 0.2, 1e21]]
        assert theirs["i"].tolist() == [1, -2, 3]

    def test_we_read_pandas(self, tmp_path):
        frame = self.pd.DataFrame({"s": ["a\nb", 'c"d', "e,f"], "n": [1.25, -3.0, 7.0]})
        p = tmp_path / "theirs.csv"
        frame.to_csv(p, index=False, lineterminator="\r\n")
        assert F.read_csv_file(str(p)).to_dict() == {"s": ["a\nb", 'c"d', "e,f"], "n": [1.25, -3, 7]}


def as_read(values):
    """A column written by to_csv as the reader gives it back: one kind as a whole (Ints and
    Floats as Floats; texts beside other kinds make every field a text, as written)."""
    kinds = {type(v) for v in values if v is not None}
    if kinds <= {int} or kinds in ({bool}, {str}):
        return values
    if kinds <= {int, float}:
        return [None if v is None else float(v) for v in values]
    written = {True: "true", False: "false"}
    return [None if v is None else written[v] if type(v) is bool else str(v) for v in values]


def tricky_texts(n, seed):
    """Str cells that come back as written: each holds a letter and no edge white space, and many
    hold line feeds, quotes and delimiters, with lines inside them that look like records."""
    import random

    rng = random.Random(seed)
    parts = ["x", "1,2,3", '"q', 'q"', "", "Łódź, \"7\"", " mid ", "東京", "yes", "4.5"]
    out = []
    for i in range(n):
        k = rng.randrange(4)
        if k == 0:
            out.append(f"t{i % 997}")
        else:
            out.append("x" + "\n".join(rng.choice(parts) for _ in range(rng.randrange(1, 6))) + "z")
    return out


class TestPieces:
    """Files larger than one piece (256 KiB) and one window (16 MiB) of the reader: pieces are
    read side by side, each as if a record began at its first line, and checked afterwards."""

    @pytest.mark.parametrize("rows", [30_000, 400_000])
    def test_records_over_lines_across_pieces(self, tmp_path, rows):
        texts = tricky_texts(rows, rows)
        df = F.DataFrame({"s": texts, "n": list(range(rows)), "t": texts[::-1]})
        p = tmp_path / "t.csv"
        df.to_csv(str(p))
        back = F.read_csv_file(str(p))
        assert back.to_dict() == df.to_dict()

    def test_kinds_change_between_pieces(self, tmp_path):
        # Each piece builds its columns on its own; joined, every column takes one kind as a
        # whole, whichever piece saw a column's first value or its first of another kind.
        rows = 60_000  # about 1 MiB: several pieces
        half = rows // 2
        data = {
            "late": [None] * half + list(range(half)),
            "ints_then_floats": list(range(half)) + [i + 0.5 for i in range(half)],
            "text_at_the_end": list(range(rows - 1)) + ["x"],
            "one_value": [None] * half + [5] + [None] * (half - 1),
            "missing": [None] * rows,
            "repeated": [f"t{i % 1000}" for i in range(rows)],
            "runs": [f"g{i // 1000}" for i in range(rows)],
            "ints_then_a_run_of_text": list(range(half)) + ["z"] * half,
            "bools": [None] * (rows - 1) + [True],
        }
        p = tmp_path / "t.csv"
        F.DataFrame(data).to_csv(str(p))
        back = F.read_csv_file(str(p)).to_dict()
        for name, values in data.items():
            assert [(type(v), v) for v in back[name]] == [(type(v), v) for v in as_read(values)], name

    def test_kinds_change_after_the_first_window(self, tmp_path):
        # The pieces after the first megabyte build each column the way the pieces before found
        # it (few texts after the split, mostly distinct ones into an arena, numbers at once):
        # later fields of other kinds turn the column to texts from the next window on (the
        # rows before read again), and Nulls, quoted and multi-line texts keep their values.
        rows = 200_000  # several megabytes: windows after the first
        half = rows // 2
        data = {
            "few_then_mixed": [f'q"{i % 50}' for i in range(half)] + [i if i % 3 else None for i in range(half)],
            "distinct_then_few": [f"id-{i}" for i in range(half)] + [f"x{i % 3}" for i in range(half)],
            "distinct_then_floats": [f"id,{i}" for i in range(half)] + [i + 0.25 for i in range(half)],
            "missing_then_distinct": [None] * half + [f"late {i}" for i in range(half)],
            "distinct_with_nulls": [None if i % 10 == 0 else f"n{i}" for i in range(rows)],
            "few_then_distinct": [None if i % 13 == 0 else f"f{i % 5}" if i < 5000 else f"d{i}" for i in range(rows)],
            "ints_with_nulls": [None if i % 7 == 0 else i for i in range(rows)],
            "few_over_lines": [f"a\n{i % 7}" if i % 5 else None for i in range(rows)],
        }
        p = tmp_path / "t.csv"
        F.DataFrame(data).to_csv(str(p))
        assert p.stat().st_size > 4 << 20
        back = F.read_csv_file(str(p)).to_dict()
        for name, values in data.items():
            assert [(type(v), v) for v in back[name]] == [(type(v), v) for v in as_read(values)], name

    def test_few_texts_over_many_windows(self, tmp_path):
        # Columns of a few thousand texts are built from each window's field tables while the next
        # window is split: their rows stay in order across windows, quoted fields unquoted, and a
        # column that turns mostly distinct or numeric in a later window keeps every value.
        rows = 1_200_000
        third = rows // 3
        data = {
            "few": [f"w{i // 2 % 3000}" for i in range(rows)],
            "quoted": [f'q"{i // 2 % 2500}",x' if i % 11 else None for i in range(rows)],
            "few_then_distinct": [f"c{i // 2 % 2800}" if i < third else f"id-{i}" for i in range(rows)],
            "few_then_ints": [f"k{i // 2 % 2200}" if i < third else i for i in range(rows)],
            "n": list(range(rows)),
        }
        p = tmp_path / "t.csv"
        F.DataFrame(data).to_csv(str(p))
        assert p.stat().st_size > 40 << 20  # the first window and more than two after it
        back = F.read_csv_file(str(p)).to_dict()
        for name, values in data.items():
            assert [(type(v), v) for v in back[name]] == [(type(v), v) for v in as_read(values)], name

    def test_texts_new_in_later_windows(self, tmp_path):
        # A column of thousands of texts whose later windows bring texts not seen before: each
        # window's parts are looked up in the dictionary merged so far, side by side, and the
        # texts it lacks added after.
        rows = 1_200_000
        growing = [f"g{i * 7919 % (2000 + i // 100)}" for i in range(rows)]
        p = tmp_path / "t.csv"
        F.DataFrame({"g": growing, "pad": ["x" * 32] * rows}).to_csv(str(p))
        assert p.stat().st_size > 40 << 20
        assert F.read_csv_file(str(p))["g"].tolist() == growing

    def test_wide_rows_of_repeated_texts(self, tmp_path):
        # Pieces of a wide file hold a thousand rows or so: a column of a few hundred texts is then
        # built after the split, a run of pieces at a time; every value comes back in order, a
        # later number or a Null in such a column included.
        rows = 150_000
        data = {f"t{j}": [f"w{j}-{(i * 7919 + j) % (300 + 40 * j)}" for i in range(rows)] for j in range(24)}
        data["t0"][100_000] = 17
        data["t1"][120_000] = None
        data["quoted"] = [f'"q,{i * 31 % 500}"' for i in range(rows)]
        data.update({f"n{j}": [i * (j + 1) for i in range(rows)] for j in range(8)})
        p = tmp_path / "t.csv"
        F.DataFrame(data).to_csv(str(p))
        assert p.stat().st_size > 34 << 20  # the first window and two after it
        back = F.read_csv_file(str(p)).to_dict()
        for name, values in data.items():
            assert [(type(v), v) for v in back[name]] == [(type(v), v) for v in as_read(values)], name

    def test_texts_turning_to_arenas(self, tmp_path):
        # 100,000 texts over a million rows: the first window's pieces keep distinct dictionaries,
        # the runs after give theirs up (most texts new), and the join lays the arenas one after
        # another, the codes of each moved past the texts before.
        rows = 1_000_000
        draw = random.Random(5).randrange
        many = [f"item {draw(100_000)} on the shelf" for _ in range(rows)]
        p = tmp_path / "t.csv"
        F.DataFrame({"many": many}).to_csv(str(p))
        back = F.read_csv_file(str(p))["many"]
        assert back.tolist() == many
        assert back.unique() == list(dict.fromkeys(many))

    def test_first_row_without_header_joins_the_rest(self, tmp_path):
        # Without a header the first record is read alone, before the pieces.
        text = "a,1,x\n" + "a,2.5,1\n" * 50_000
        got = read_text(tmp_path, text, header=False).to_dict()
        assert got["col_0"] == ["a"] * 50_001
        assert [type(v) for v in got["col_1"][:2]] == [float, float]
        assert got["col_2"][:3] == ["x", "1", "1"]

    def test_one_field_longer_than_a_window(self, tmp_path):
        field = "x" + "\n1,2\n\"\"" * (4 << 20) + "z"  # 24 MiB of lines in one quoted field
        text = 'a,b\n1,"' + field + '"\n2,y\n'
        assert read_text(tmp_path, text).to_dict() == {"a": [1, 2], "b": [field.replace('""', '"'), "y"]}

    def test_same_frame_on_one_thread(self, tmp_path, run_kernel_threads):
        texts = tricky_texts(100_000, 5)
        p = tmp_path / "t.csv"
        F.DataFrame({"s": texts, "f": [i / 3 for i in range(100_000)]}).to_csv(str(p))
        source = ("import hashlib\nfrom vorka import _frame\n"
                  f"print(hashlib.sha256(repr(_frame.read_csv_file({str(p)!r}).to_dict()).encode()).hexdigest())")
        assert run_kernel_threads(source, 1) == run_kernel_threads(source, None)

    def test_pipe_reads_like_the_file(self, tmp_path):
        # A pipe has no size and cannot be mapped: its text goes through the buffer, window by
        # window, with records over lines across the windows' ends. The reader runs in a child
        # with a time limit (a pipe nobody writes would block its open).
        texts = tricky_texts(300_000, 9)
        src = tmp_path / "t.csv"
        F.DataFrame({"s": texts, "n": list(range(300_000)), "pad": ["p" * 60] * 300_000}).to_csv(str(src))
        assert src.stat().st_size > 20 << 20  # over one window
        fifo = tmp_path / "pipe"
        os.mkfifo(fifo)
        copy = f"import shutil\nwith open({str(src)!r}, 'rb') as a, open({str(fifo)!r}, 'wb') as b:\n    shutil.copyfileobj(a, b)"
        digest = ("import hashlib, sys\nfrom vorka import _frame\n"
                  "print(hashlib.sha256(repr(_frame.read_csv_file(sys.argv[1]).to_dict()).encode()).hexdigest())")
        writer = subprocess.Popen([sys.executable, "-c", copy])
        try:
            through_pipe = subprocess.run([sys.executable, "-c", digest, str(fifo)], capture_output=True, text=True,
                                          timeout=120)
        finally:
            writer.kill()
            writer.wait(timeout=30)
        from_file = subprocess.run([sys.executable, "-c", digest, str(src)], capture_output=True, text=True, timeout=120)
        assert through_pipe.returncode == 0, through_pipe.stderr
        assert through_pipe.stdout == from_file.stdout

    @pytest.mark.parametrize(
        "before, open_lines",
        [
            pytest.param(300_000, 10, id="late-piece"),
            pytest.param(100, 3_000_000, id="open-over-windows"),
            pytest.param(9_000_000, 5, id="late-window"),
        ],
    )
    def test_quote_never_closed_names_its_line(self, tmp_path, before, open_lines):
        text = "a\n" + "1\n" * before + '"open\n' + "more,2\n" * open_lines
        with pytest.raises(ValueError) as e:
            read_text(tmp_path, text)
        assert str(e.value) == f"IO error: quote opened on line {before + 2} is never closed: {tmp_path / IN}"

    @pytest.mark.parametrize("before", [100, 150_000, 1_500_000])  # first piece, late piece, late window
    def test_longer_record_names_its_line(self, tmp_path, before):
        # Records over two lines before it, so a piece's own line count must add up; the first of
        # two longer records is named.
        text = "a,b\n" + 'x,"two\nlines"\n' * before + "1,2\n" * 5 + "3,4,5\n" + "6,7\n" * 40_000 + "8,9,10,11\n"
        with pytest.raises(ValueError) as e:
            read_text(tmp_path, text)
        assert str(e.value) == f"IO error: expected 2 fields in line {2 * before + 7}, saw 3: {tmp_path / IN}"

    @pytest.mark.parametrize("before", [10, 150_000, 1_500_000])
    @pytest.mark.parametrize("longer_first", [True, False])
    def test_longer_record_and_invalid_utf8_in_file_order(self, tmp_path, before, longer_first):
        # A few lines apart, in one piece: the one met first from the top is the error, however
        # the text is cut into pieces.
        longer, bad = b"1,2,3\n", b"\xff,1\n"
        text = b"a,b\n" + b"1,2\n" * before + (longer + b"4,5\n" + bad if longer_first else bad + b"4,5\n" + longer)
        with pytest.raises(ValueError) as e:
            read_text(tmp_path, text + b"6,7\n" * 1000)
        expected = (f"expected 2 fields in line {before + 2}, saw 3" if longer_first
                    else "stream did not contain valid UTF-8")
        assert str(e.value) == f"IO error: {expected}: {tmp_path / IN}"

    def test_longer_record_through_a_pipe(self, tmp_path):
        # A pipe is read through the buffer, window by window.
        fifo = tmp_path / "pipe"
        os.mkfifo(fifo)
        text = "a,b\n" + 'x,"two\nlines"\n' * 1_500_000 + "1,2,3\n"
        copy = f"import sys\nwith open({str(fifo)!r}, 'w') as f:\n    f.write(sys.stdin.read())"
        read = ("from vorka import _frame\ntry:\n    _frame.read_csv_file(" + repr(str(fifo)) +
                ")\nexcept ValueError as e:\n    print(e)")
        writer = subprocess.Popen([sys.executable, "-c", copy], stdin=subprocess.PIPE, text=True)
        try:
            reader = subprocess.Popen([sys.executable, "-c", read], stdout=subprocess.PIPE, text=True)
            writer.communicate(text, timeout=120)
            out, _ = reader.communicate(timeout=120)
        finally:
            writer.kill()
            writer.wait(timeout=30)
        assert out.strip() == f"IO error: expected 2 fields in line 3000002, saw 3: {fifo}"

    @pytest.mark.parametrize("at", [1_000_000, 9_000_000])
    @pytest.mark.parametrize("inside_quotes", [False, True])
    def test_invalid_utf8_in_a_late_piece(self, tmp_path, at, inside_quotes):
        bad = b'"a\n\xff\nb"\n' if inside_quotes else b"\xff\n"
        text = b"a\n" + b"1\n" * at + bad + b"2\n" * 1000
        with pytest.raises(ValueError) as e:
            read_text(tmp_path, text)
        assert str(e.value) == f"IO error: stream did not contain valid UTF-8: {tmp_path / IN}"


def typed(values):
    """Values with their kinds, Floats by their bits (NaN and -0.0 told apart)."""
    return [(float, struct.pack("<d", v)) if type(v) is float else (type(v), v) for v in values]


class TestColumnKinds:
    """A column takes one kind as a whole: Int when every value is an Int, Float when every one
    is a number, Bool when every one is true or false (any case), else every field as written."""

    @pytest.mark.parametrize(
        "text, expected",
        [
            ("country,n\nNO,1\nSE,2\nDK,3\n", {"country": ["NO", "SE", "DK"], "n": [1, 2, 3]}),
            ('country\n"NO"\nSE\n', {"country": ["NO", "SE"]}),
            ("answer\nyes\nno\nmaybe\n", {"answer": ["yes", "no", "maybe"]}),
            ("answer\nyes\nno\n", {"answer": ["yes", "no"]}),
            ("code\n007\nAB1\n", {"code": ["007", "AB1"]}),
            ("code\n007\n010\n", {"code": [7, 10]}),
            ("v\n1\n2.50\n-3\n", {"v": [1.0, 2.5, -3.0]}),
            ("v\n1\nnan\ninf\n", {"v": [1.0, math.nan, math.inf]}),
            ("v\n1\n12345678901234567890\n", {"v": ["1", "12345678901234567890"]}),
            ("v\n1.5\n12345678901234567890\n", {"v": [1.5, 1.2345678901234567e19]}),
            ("b\nTRUE\nfalse\nTrue\n", {"b": [True, False, True]}),
            ("b\ntrue\n1\n", {"b": ["true", "1"]}),
            ("v\n1.50\n+2\nx\n -0 \n", {"v": ["1.50", "+2", "x", "-0"]}),
            ("v,w\n1,\n,\nx,2\n", {"v": ["1", None, "x"], "w": [None, None, 2]}),
        ],
    )
    def test_kinds(self, tmp_path, text, expected):
        assert typed_dict(read_text(tmp_path, text).to_dict()) == typed_dict(expected)

    @pytest.mark.parametrize(
        "text",
        ["country,n\nNO,1\nSE,2\nDK,3\n", "answer\nyes\nno\nmaybe\n", "code\n007\nAB1\n", "code\n007\n010\n",
         "v\n1\n2.50\n-3\n", "b\nTRUE\nfalse\nTrue\n", "v\n1.50\n+2\nx\n"],
    )
    def test_as_pandas(self, tmp_path, text):
        pd = pytest.importorskip("pandas")
        p = tmp_path / IN
        p.write_text(text)
        theirs = pd.read_csv(p, dtype=None, keep_default_na=False).to_dict("list")
        assert typed_dict(F.read_csv_file(str(p)).to_dict()) == typed_dict(theirs)

    @pytest.mark.parametrize("at", [0, 1_000, 150_000, 299_999])
    def test_kind_changing_late_reads_every_field_as_written(self, tmp_path, at):
        # Over several windows: the rows before the change are read again, as texts.
        rows = 300_000
        codes = [f"{i:07d}" for i in range(rows)]
        codes[at] = "AB1"
        p = tmp_path / IN
        p.write_text("code,n\n" + "".join(f"{c},{i}\n" for i, c in enumerate(codes)))
        back = F.read_csv_file(str(p)).to_dict()
        assert back["code"] == codes
        assert back["n"] == list(range(rows))

    @pytest.mark.parametrize("rows", [300_000, 2_500_000])  # two windows; over 16 MiB: several
    def test_kind_changing_late_through_a_pipe(self, tmp_path, rows):
        # A pipe cannot be read again: its bytes are kept for the rows read before the change,
        # window by window, and read again in the same windows.
        codes = [f"{i:07d}" for i in range(rows)]
        codes[-1] = "x"
        text = ("code\n" + "".join(f"{c}\n" for c in codes)).encode()
        assert read_through_pipe(tmp_path, text).to_dict()["code"] == codes


def typed_dict(d):
    return {k: typed(v) for k, v in d.items()}


# Frames of every kind, one column and several: what to_csv writes reads back the same (the
# empty text as Null: the format cannot tell them apart).
TEXTS = ["a,b", "a;b", 'say "hi"', "cr\rx", "lf\nx", "crlf\r\nx", "\r\n", " lead", "trail ", "\tboth\u00a0",
         "  ", "", None, "plain", "é東京", "007", "true", "1.5", "NaN"]
ROUND_TRIPS = {
    "ints": {"v": [1, None, -3, 2**63 - 1, -(2**63)]},
    "ints, one Null": {"v": [None]},
    "floats": {"v": [1.5, None, 3.0]},
    "whole floats": {"v": [1.0, 2.0, -0.0, 1e21, 2.0**53]},
    "nan and infinities": {"v": [math.nan, 1.0, math.inf, -math.inf, None]},
    "bools": {"v": [True, None, False]},
    "texts": {"v": TEXTS},
    "several": {"t": TEXTS, "i": list(range(len(TEXTS))), "f": [i / 4 for i in range(len(TEXTS))],
                "b": [i % 2 == 0 for i in range(len(TEXTS))]},
    "several with a row of Nulls": {"a": [1, None, 3], "b": ["x", None, ""], "c": [0.5, None, 2.0]},
}


class TestRoundTripKinds:
    @pytest.mark.parametrize("delimiter", [",", ";", "\t", " "])
    @pytest.mark.parametrize("name", ROUND_TRIPS)
    def test_read_back_as_written(self, tmp_path, name, delimiter):
        data = ROUND_TRIPS[name]
        p = tmp_path / "rt.csv"
        F.DataFrame(data).to_csv(str(p), delimiter=delimiter)
        back = F.read_csv_file(str(p), delimiter=delimiter)
        assert back.columns == list(data)
        assert back.shape == (len(next(iter(data.values()))), len(data))
        assert typed_dict(back.to_dict()) == typed_dict({k: [None if v == "" else v for v in col] for k, col in data.items()})

    # pandas has no Null apart from NaN (its Int and Bool columns with one turn Float or object):
    # both compare as one here. Texts are read with "" alone as missing (their "NaN" is a text).
    @pytest.mark.parametrize("name, kw", [
        ("floats", {}), ("whole floats", {}), ("nan and infinities", {}),
        ("texts", {"keep_default_na": False, "na_values": [""]}),
    ])
    def test_pandas_reads_the_same(self, tmp_path, name, kw):
        pd = pytest.importorskip("pandas")
        p = tmp_path / "rt.csv"
        F.DataFrame(ROUND_TRIPS[name]).to_csv(str(p))

        def norm(col):
            return typed([None if v is None or (type(v) is float and math.isnan(v)) else v for v in col])

        theirs = {k: norm(v) for k, v in pd.read_csv(p, **kw).to_dict("list").items()}
        assert {k: norm(v) for k, v in F.read_csv_file(str(p)).to_dict().items()} == theirs


def generated_file(rng, delimiter, rows, change_at):
    """A CSV text of `rows` rows whose kinds change at row `change_at` (an Int column turning
    Float, an Int column and a Bool column meeting a text, a text column meeting numbers and
    words), with Floats missing now and then,
    quoted texts holding the delimiter, doubled quotes, LF and CR LF, and records ended by LF or
    CR LF at random; returns the text and the rows as pandas should read them."""
    names = ["i", "i_then_f", "i_then_s", "b_then_s", "s_then_n", "f", "q", "s"]
    words = ["NO", "SE", "007", "1.5", "é東京", "plain text", "x" * 40]
    quoted = ["a{d}b", 'say "hi"', "two\nlines", "cr lf\r\nend", '"', "{d}lead", "trail{d}", "x{d}\n{d}y"]
    lines = [delimiter.join(names)]
    for r in range(rows):
        late = r >= change_at
        i = rng.randrange(-10**12, 10**12)
        f = None if rng.random() < 0.05 else rng.uniform(-1e6, 1e6)
        q = rng.choice(quoted).format(d=delimiter)
        b = rng.choice(["true", "false", "True", "FALSE"])
        row = {
            "i": i,
            "i_then_f": rng.uniform(-10, 10) if r == change_at or (late and r % 3 == 0) else r,
            "i_then_s": "n/a" if r == change_at else str(r),
            "b_then_s": "maybe" if r == change_at else b,
            "s_then_n": rng.choice(["12", "true", "nan", "1e5", "-0", "NO"]) if late else rng.choice(["NO", "SE"]),
            "f": f,
            "q": q,
            "s": rng.choice(words),
        }
        fields = [str(row["i"]), repr(row["i_then_f"]) if type(row["i_then_f"]) is float else str(row["i_then_f"]),
                  row["i_then_s"], row["b_then_s"], row["s_then_n"], "" if f is None else repr(f), '"' + q.replace('"', '""') + '"',
                  row["s"]]
        lines.append(delimiter.join(fields) + rng.choice(["\n", "\r\n"]))
    return lines[0] + "\n" + "".join(lines[1:])


class TestGeneratedAgainstPandas:
    """Generated files over the reader's first window (half a megabyte) against pandas' reader:
    kinds that change after the first window, quoted fields holding the delimiter and line ends,
    records ended by LF or CR LF, several delimiters, from a path and from a pipe. pandas reads
    empty fields as NaN (here None); an Int column never has one, so its kinds agree."""

    pd = pytest.importorskip("pandas")

    @pytest.mark.parametrize("delimiter", [",", ";", "\t", "|"])
    @pytest.mark.parametrize("change", [0.6, 1.0])  # a row past the first window, or the last row
    @pytest.mark.parametrize("source", ["path", "pipe"])
    def test_same_as_pandas(self, tmp_path, delimiter, change, source):
        rows = 20_000
        rng = random.Random(f"{delimiter}{change}")
        text = generated_file(rng, delimiter, rows, min(rows - 1, int(rows * change)))
        data = text.encode()
        assert len(data) > (1 << 20)  # past the first window, and mapped when read from a path
        p = tmp_path / "gen.csv"
        p.write_bytes(data)
        theirs = self.pd.read_csv(p, sep=delimiter, keep_default_na=False, na_values=[""], low_memory=False)
        theirs = {c: [None if isinstance(v, float) and math.isnan(v) else v for v in theirs[c].tolist()]
                  for c in theirs.columns}
        ours = F.read_csv_file(str(p), delimiter=delimiter) if source == "path" else read_through_pipe(
            tmp_path, data, delimiter=delimiter)
        assert typed_dict(ours.to_dict()) == typed_dict(theirs)


class TestFloatText:
    np = pytest.importorskip("numpy")

    def test_shortest_plain_digits_as_numpy(self, tmp_path):
        # Every finite Float is written by its shortest digits that read back, placed without an
        # exponent, and ".0" when whole: numpy's unique positional form. Random bit patterns,
        # everyday magnitudes, the edges of 2^53 and values that need all 17 digits.
        np = self.np
        rng = np.random.default_rng(5)
        bits = rng.integers(0, 2**63, 40_000, dtype=np.uint64).view(np.float64)
        values = np.concatenate([
            bits[np.isfinite(bits)], rng.standard_normal(20_000) * 1000, rng.uniform(0, 100, 20_000).round(4),
            np.ldexp(rng.random(20_000), rng.integers(-80, 80, 20_000)),
            np.array([2.0**53, 2.0**53 - 1, -(2.0**53) + 0.5, 2.0**53 + 2, 1e16, 1e15 + 0.5, 5e-324, 0.1, -0.0, 0.0]),
            # Up to eight places, the neighbours of six-place values, and the edges of 2^32.
            *[(rng.uniform(-1, 1, 4_000) * 10.0 ** rng.integers(0, 11, 4_000)).round(k) for k in range(9)],
            np.nextafter(rng.integers(-10**6, 10**6, 4_000) / 1e6, np.inf),
            np.nextafter(rng.integers(-10**6, 10**6, 4_000) / 1e6, -np.inf),
            np.array([2.0**32, 2.0**32 - 1e-6, -(2.0**32) + 0.5, 4294967295.999999, 1e-6, 5e-7, 3e-6, 0.3]),
        ])
        p = tmp_path / "f.csv"
        F.DataFrame({"f": values.tolist()}).to_csv(str(p))
        lines = p.read_text().splitlines()[1:]
        assert lines == [np.format_float_positional(v, unique=True, trim="0") for v in values]


class TestTextQuoting:
    @pytest.mark.parametrize("delimiter", [",", ";", "\u00a7"])
    @pytest.mark.parametrize("special", ['"', "\n", "\r", "DELIM", None])
    def test_long_and_short_texts_quoted_as_needed(self, tmp_path, delimiter, special):
        # Texts of every length up to 80 with the character that needs quotes at every place:
        # short and long texts are looked through differently.
        mark = delimiter if special == "DELIM" else special
        texts = []
        for n in range(1, 81):
            for at in {0, n // 2, n - 1} if mark else {0}:
                t = "x" * n
                texts.append(t[:at] + mark + t[at + 1:] if mark else t)
        texts = [t for t in texts if t.strip() == t]
        p = tmp_path / "t.csv"
        F.DataFrame({"t": texts, "n": list(range(len(texts)))}).to_csv(str(p), delimiter=delimiter)

        def field(t):
            quote = any(c in t for c in '"\n\r') or delimiter in t
            return '"' + t.replace('"', '""') + '"' if quote else t

        want = f"t{delimiter}n\n" + "".join(f"{field(t)}{delimiter}{i}\n" for i, t in enumerate(texts))
        assert p.read_bytes() == want.encode()


class TestFloatColumnFieldsLate:
    """A column of Floats so far reads its later fields straight as Floats: every number form
    gives the value and kind the field rule gives it in the first window."""

    NUMBERS = ["-0", "-0.0", "+0", "-.5", "-5", "-1e5", "-1E+5", "-inf", "-Infinity", "-nan", "+nan", "nan",
               "-12345678901234567890", "-1e400", "-1e-400", "-4.9e-324", "-1.7976931348623157e308", "+.5",
               "-2867.179445800653", "5.", "-5.", "1e-5", "-0e0", "0.000", "-0.000", "+12.50", "42.63110",
               "0.9007199254740992", "0.9007199254740993", "-123456789.123456789", "1234567890123456789.0",
               "12345678901234567890.5", "9007199254740992.0", "-.0000000000000000001"]
    WORDS = ["--5", "-", "+-5", "-+5", "-1_000", "-0x10", "-nan(1)", "- 5", "-1e", "-e5", ".", "-."]

    @pytest.mark.parametrize("word", [None] + WORDS)
    def test_late_fields_as_in_the_first_window(self, tmp_path, word):
        tokens = self.NUMBERS + ([word] if word else [])
        lead = [f"{-i - 0.25!r}" for i in range(60_000)]  # past the first window: Floats, negatives
        early, late = tmp_path / "early.csv", tmp_path / "late.csv"
        early.write_text("v\n" + "".join(f"{t}\n" for t in tokens))
        late.write_text("v\n" + "".join(f"{t}\n" for t in lead + tokens))
        want = F.read_csv_file(str(early)).to_dict()["v"]
        got = F.read_csv_file(str(late)).to_dict()["v"]
        assert typed(got[len(lead):]) == typed(want)
        assert (word is None) == all(type(v) is float for v in want)

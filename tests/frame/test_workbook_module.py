# tests/frame/test_workbook_module.py: the Workbook class, the module's reshaping and columnar
# functions, and the module's population.
import os
import pathlib

import pytest

from vorka import _frame as F


@pytest.fixture
def df():
    return F.DataFrame({"k": ["a", "b", "a", "b"], "c": ["x", "x", "y", "y"], "v": [1, 2, 3, 4],
                        "s_1": [1, 2, 3, 4], "s_2": [5, 6, 7, 8]})


class TestWorkbook:
    def test_new(self):
        w = F.Workbook()
        assert (w.nsheets, w.sheet_names, w.to_string()) == (0, [], "")
        assert repr(w) == str(w) == "Workbook(nsheets=0, sheets=[])"

    def test_put_replaces_in_place(self):
        w = F.Workbook()
        f1, f2, f3 = F.DataFrame({"a": [1]}), F.DataFrame({"b": [2]}), F.DataFrame({"c": [3.5]})
        assert w.add_sheet("a", f1) is None
        w.add_sheet("b", f2)
        w.add_sheet(name="a", df=f3)
        assert (w.nsheets, w.sheet_names) == (2, ["a", "b"])
        assert w.get_sheet("a").to_dict() == {"c": [3.5]}
        w.add_sheet("A", f1)
        assert w.sheet_names == ["a", "b", "A"]

    def test_sheets_are_copies(self):
        w = F.Workbook()
        s = F.Series([1, 2], name="n")
        w.add_sheet("a", F.DataFrame({"n": s.tolist()}))
        got = w.get_sheet("a")
        col = got["n"]
        col.name = "changed"
        assert w.get_sheet("a")["n"].name == "n"
        assert w.get_sheet("a") is not got

    @pytest.mark.parametrize(
        "names, text",
        [
            (["q1", "q2"], 'Workbook(nsheets=2, sheets=["q1", "q2"])'),
            (['a"b'], 'Workbook(nsheets=1, sheets=["a\\"b"])'),
            (["t\tn\n\\"], 'Workbook(nsheets=1, sheets=["t\\tn\\n\\\\"])'),
            (["it's"], 'Workbook(nsheets=1, sheets=["it\'s"])'),
            (["e\u0301\x7f"], 'Workbook(nsheets=1, sheets=["e\\u{301}\\u{7f}"])'),
        ],
    )
    def test_repr(self, names, text):
        w = F.Workbook()
        for n in names:
            w.add_sheet(n, F.DataFrame({}))
        assert repr(w) == text

    def test_round_trips(self, tmp_path):
        w = F.Workbook()
        w.add_sheet("one", F.DataFrame({"a": [1, None, 2.5], "b": ["x", "y,z", 'q"']}))
        w.add_sheet("two", F.DataFrame({"t": [True, False]}))
        back = F.Workbook.from_string(w.to_string())
        p = tmp_path / "book.txt"
        assert w.save(str(p)) is None
        loaded = F.Workbook.load(path=str(p))
        for other in (back, loaded):
            assert other.sheet_names == ["one", "two"]
            assert other.get_sheet("one").to_dict() == w.get_sheet("one").to_dict()
            assert other.get_sheet("two").to_dict() == {"t": [True, False]}
        assert p.read_text() == w.to_string()

    # The name line is split at every comma and each name trimmed; quotes mean nothing there, so
    # names with quotes come back as they are, and a name line that would read as a sheet header
    # line is kept a name line.
    @pytest.mark.parametrize("names", [
        ['a"b', '"q"', '"', "", "a\rb", "x\ty", "é—ü"],
        ["---SHEET:x---"],
        ["---SHEET:a", "b---"],
        ["---SHEET:---", "v"],
    ])
    def test_column_names_round_trip(self, tmp_path, names):
        w = F.Workbook()
        w.add_sheet("s", F.DataFrame({n: [i, "t"] for i, n in enumerate(names)}))
        w.add_sheet("after", F.DataFrame({"z": [9]}))
        p = tmp_path / "book.txt"
        w.save(str(p))
        for back in (F.Workbook.from_string(w.to_string()), F.Workbook.load(str(p))):
            assert back.sheet_names == ["s", "after"]
            # A column of an Int and a text reads back as texts, as written.
            assert back.get_sheet("s").to_dict() == {n: [str(i), "t"] for i, n in enumerate(names)}
            assert back.get_sheet("after").to_dict() == {"z": [9]}

    # A name the name line cannot keep used to come back as other columns with the cells shifted,
    # cut, or as text that does not parse: refused, naming the column and its sheet, before any
    # file is written.
    @pytest.mark.parametrize("name, shown, why", [
        ("a,b", '"a,b"', "holds a comma"),
        (",", '","', "holds a comma"),
        ('a"\nb', '"a\\"\\nb"', "holds a line feed"),
        ('"q\n,"', '"\\"q\\n,\\""', "holds a comma"),
        ("a\r\nb", '"a\\r\\nb"', "holds a line feed"),
        ("\n---SHEET:x---", '"\\n---SHEET:x---"', "holds a line feed"),
        (" a", '" a"', "starts or ends with white space"),
        ("a ", '"a "', "starts or ends with white space"),
        ("a\r", '"a\\r"', "starts or ends with white space"),
        ("\u00a0a", '"\\u{a0}a"', "starts or ends with white space"),
        (" ", '" "', "starts or ends with white space"),
    ])
    def test_column_names_it_cannot_keep(self, tmp_path, name, shown, why):
        w = F.Workbook()
        w.add_sheet("first", F.DataFrame({"ok": [1]}))
        w.add_sheet("s\u00e9", F.DataFrame({"ok": [1], name: [2]}))
        text = f"invalid operation: column name {shown} of sheet \"s\u00e9\" {why}, which a workbook's name line cannot keep"
        p = tmp_path / "book.txt"
        for call in (w.to_string, lambda: w.save(str(p))):
            with pytest.raises(ValueError) as e:
                call()
            assert str(e.value) == text
        assert not p.exists()

    # The sheet line is taken whole between its marks, so any name without a line feed comes
    # back as it was, however much it looks like a mark or a name line.
    def test_sheet_names_round_trip(self, tmp_path):
        names = ["", "-", "---", "a\rb", "x---\r", "\r", "a,b", " spaced ", "---SHEET:x---", '"q', "\t", "null", "\x00"]
        w = F.Workbook()
        for i, n in enumerate(names):
            w.add_sheet(n, F.DataFrame({"a": [i]}))
        p = tmp_path / "book.txt"
        w.save(str(p))
        for back in (F.Workbook.from_string(w.to_string()), F.Workbook.load(str(p))):
            assert back.sheet_names == names
            assert [back.get_sheet(n).to_dict() for n in names] == [{"a": [i]} for i in range(len(names))]

    # A line feed in a sheet name used to end the sheet line early: the rest read as the first
    # sheet's rows and the sheet's other columns were lost. Refused, naming the sheet, before
    # any file is made or emptied.
    @pytest.mark.parametrize("name, shown", [
        ("bad\nname", '"bad\\nname"'),
        ("\n", '"\\n"'),
        ("a\r\nb", '"a\\r\\nb"'),
        ("x---\n---SHEET:y", '"x---\\n---SHEET:y"'),
    ])
    def test_sheet_names_it_cannot_keep(self, tmp_path, name, shown):
        w = F.Workbook()
        w.add_sheet("first", F.DataFrame({"a": [1, 2]}))
        w.add_sheet(name, F.DataFrame({"a": [3, 4], "b": ["x", "y"]}))
        text = f"invalid operation: sheet name {shown} holds a line feed, which a workbook's sheet line cannot keep"
        new, old = tmp_path / "new.txt", tmp_path / "old.txt"
        old.write_text("kept")
        for call in (w.to_string, lambda: w.save(str(new)), lambda: w.save(str(old))):
            with pytest.raises(ValueError) as e:
                call()
            assert str(e.value) == text
        assert not new.exists()
        assert old.read_text() == "kept"

    def test_one_kind_columns_write_as_mixed_ones(self):
        # Cells in columns of one kind, and the same cells in columns that also held a cell of
        # another kind (a last row, dropped again): one text, read back to the same kinds.
        data = {"i": [3, None, -1], "f": [0.5, float("inf"), None], "b": [True, None, False],
                "s": ["---SHEET:x---", 'q"', None], "t": ["a,b", "a,b", "c"]}
        typed = F.DataFrame(data)
        mixed = F.DataFrame({k: v + [1 if k in ("s", "t") else "other"] for k, v in data.items()}).head(3)
        texts = []
        for frame in (typed, mixed):
            w = F.Workbook()
            w.add_sheet("one", frame)
            texts.append(w.to_string())
        assert texts[0] == texts[1]
        back = F.Workbook.from_string(texts[0]).get_sheet("one").to_dict()
        assert {k: [(type(v), v) for v in vs] for k, vs in back.items()} == \
            {k: [(type(v), v) for v in vs] for k, vs in data.items()}

    # A row whose first line reads as a sheet line only up to a line feed in a later cell, or
    # with the carriage return before its line feed dropped, stays a row.
    @pytest.mark.parametrize("row", [["---SHEET:", "---\ny"], ["---SHEET:a", "---\r\nz"], ["---SHEET:b", "---\r"]])
    def test_row_like_a_sheet_line_round_trips(self, row):
        w = F.Workbook()
        w.add_sheet("one", F.DataFrame({"a": [row[0]], "b": [row[1]]}))
        back = F.Workbook.from_string(w.to_string())
        assert back.sheet_names == ["one"]
        assert back.get_sheet("one").nrows == 1

    def test_blank_lines_of_old_files_are_skipped(self):
        text = "---SHEET:one---\na\n\n1\n \n\r\n3\n\n---SHEET:two---\na,b\n\n1,x\n\n"
        back = F.Workbook.from_string(text)
        assert back.get_sheet("one").to_dict() == {"a": [1, 3]}
        assert back.get_sheet("two").to_dict() == {"a": [1], "b": ["x"]}

    @pytest.mark.parametrize("text", ["", "a,b\n1,2\n", "no header here"])
    def test_text_without_sheets(self, text, tmp_path):
        assert F.Workbook.from_string(text).nsheets == 0
        p = tmp_path / "t"
        p.write_text(text)
        assert F.Workbook.load(str(p)).nsheets == 0

    def test_save_truncates(self, tmp_path):
        p = tmp_path / "b"
        p.write_text("x" * 10000)
        F.Workbook().save(str(p))
        assert p.read_bytes() == b""

    @pytest.mark.parametrize(
        "call, exc, text",
        [
            (lambda w, d: w.get_sheet("nope"), ValueError, "sheet 'nope' not found"),
            (lambda w, d: w.save(str(d / "no" / "such")), ValueError,
             "IO error: No such file or directory (os error 2): {d}/no/such"),
            (lambda w, d: F.Workbook.load(str(d / "missing")), ValueError,
             "IO error: No such file or directory (os error 2): {d}/missing"),
            (lambda w, d: w.save(d / "p"), TypeError, "argument 'path'"),
            (lambda w, d: F.Workbook.load(d / "p"), TypeError, "argument 'path'"),
            (lambda w, d: w.add_sheet("a", {"a": [1]}), TypeError,
             "argument 'df': 'dict' object cannot be converted to 'DataFrame'"),
            (lambda w, d: w.add_sheet(1, F.DataFrame({})), TypeError, "argument 'name'"),
            (lambda w, d: w.to_string(1), TypeError, None),
            (lambda w, d: F.Workbook(1), TypeError, None),
            (lambda w, d: F.Workbook.from_string(None), TypeError, "argument 's'"),
            # The OS would cut the path at the NUL and write or read another file.
            (lambda w, d: w.save(f"{d}/a\0b"), ValueError, "IO error: file name contained an unexpected NUL byte"),
            (lambda w, d: F.Workbook.load(f"{d}/a\0b"), ValueError,
             "IO error: file name contained an unexpected NUL byte"),
        ],
    )
    def test_errors(self, tmp_path, call, exc, text):
        w = F.Workbook()
        w.add_sheet("keep", F.DataFrame({"a": [1]}))
        with pytest.raises(exc) as e:
            call(w, tmp_path)
        if text:
            text = text.replace("{d}", str(tmp_path))
            assert str(e.value) == text or text in str(e.value)
        assert w.sheet_names == ["keep"]
        assert not (tmp_path / "a").exists()

    @pytest.mark.parametrize(
        "text, line",
        [
            # The open quote used to take the next sheet into a cell of this one.
            ('---SHEET:a---\nx\n"oops\n---SHEET:b---\ny\n1\n', 3),
            ('---SHEET:a---\nx,y\n"p\nq",1\n---SHEET:b---\ny\n2,"open', 7),
        ],
    )
    def test_quote_open_at_the_end_is_an_error(self, text, line):
        with pytest.raises(ValueError) as e:
            F.Workbook.from_string(text)
        assert str(e.value) == f"IO error: quote opened on line {line} is never closed"

    @pytest.mark.parametrize(
        "text, message",
        [
            ("---SHEET:s---\nx,y\n1,2,3\n", "expected 2 fields in line 3, saw 3"),
            ("---SHEET:a---\nv\n1\n---SHEET:s---\nx,y\n1,2\n\n\"p\nq\",2,,\n", "expected 2 fields in line 8, saw 4"),
            ("---SHEET:s---\nx\n1,\n", "expected 1 field in line 3, saw 2"),
        ],
    )
    def test_surplus_fields_are_refused(self, tmp_path, text, message):
        # As the CSV reader refuses them: a surplus field dropped is data lost unseen.
        p = tmp_path / "w.txt"
        p.write_text(text)
        for read, named in ((lambda: F.Workbook.from_string(text), ""), (lambda: F.Workbook.load(str(p)), f": {p}")):
            with pytest.raises(ValueError) as e:
                read()
            assert str(e.value) == f"IO error: {message}{named}"
        csv = tmp_path / "s.csv"
        csv.write_text(text.split("---SHEET:s---\n")[1])
        with pytest.raises(ValueError, match="^IO error: expected .* fields? in line .*, saw "):
            F.read_csv_file(str(csv))

    def test_many_sheets_keep_order_and_replace_in_place(self):
        names = [f"s{i}" for i in range(20_000)]
        text = "".join(f"---SHEET:{n}---\nv\n{i}\n" for i, n in enumerate(names))
        text += "---SHEET:s7---\nv\nlast\n"
        w = F.Workbook.from_string(text)
        assert w.sheet_names == names
        assert w.get_sheet("s7").to_dict() == {"v": ["last"]}
        assert w.get_sheet("s19999").to_dict() == {"v": [19999]}

    def test_endless_file_is_memory_error(self, run_capped):
        out = run_capped("""
            from vorka import _frame
            try:
                _frame.Workbook.load("/dev/zero")
            except MemoryError:
                print("MemoryError")
        """, room=1 << 30)
        assert out == "MemoryError"

    def test_load_refuses_bad_utf8(self, tmp_path):
        p = tmp_path / "bad"
        p.write_bytes(b"---SHEET:a---\nx\n\xff\xfe\n")
        with pytest.raises(ValueError) as e:
            F.Workbook.load(str(p))
        assert str(e.value) == f"IO error: stream did not contain valid UTF-8: {p}"

    def test_load_directory(self, tmp_path):
        with pytest.raises(ValueError) as e:
            F.Workbook.load(str(tmp_path))
        assert str(e.value) == f"IO error: Is a directory (os error 21): {tmp_path}"

    def test_docs(self):
        assert F.Workbook.__doc__.splitlines()[0] == "Python wrapper for Workbook (multi-sheet CSV)."
        assert F.Workbook.__text_signature__ == "()"
        assert F.Workbook.add_sheet.__text_signature__ == "($self, name, df)"
        assert F.Workbook.load.__text_signature__ == "(path)"
        assert F.Workbook.from_string.__doc__.splitlines()[0] == "Deserialize workbook from string."
        assert F.Workbook.nsheets.__doc__.splitlines()[0] == "Number of sheets."


# A one-column sheet's Null row used to be written as a blank line, which reading skips: the row
# was lost. Each column kind alone, with Nulls first, inside and last.
ONE_COLUMN = {
    "int": [None, 1, None, -3, None],
    "float": [None, 0.5, None, float("inf"), None],
    "text": [None, "x", None, "---SHEET:y---", None],
    "bool": [None, True, None, False, None],
    "null": [None, None],
    # A column takes one kind as a whole: texts that spell numbers or Bools beside others stay texts.
    "number-like texts": [None, "1", "x", "true", "2.5", None],
}


class TestOneColumnNullRows:
    @pytest.mark.parametrize("kind", ONE_COLUMN)
    def test_round_trip(self, tmp_path, kind):
        values = ONE_COLUMN[kind]
        w = F.Workbook()
        w.add_sheet("s", F.DataFrame({"a": values}))
        w.add_sheet("after", F.DataFrame({"z": [None]}))
        p = tmp_path / "book.txt"
        w.save(str(p))
        for back in (F.Workbook.from_string(w.to_string()), F.Workbook.load(str(p))):
            assert back.sheet_names == ["s", "after"]
            got = back.get_sheet("s").to_dict()["a"]
            assert [(type(v), v) for v in got] == [(type(v), v) for v in values]
            assert back.get_sheet("after").to_dict() == {"z": [None]}

    def test_written_as_an_empty_quoted_field(self):
        w = F.Workbook()
        w.add_sheet("s", F.DataFrame({"a": [None, 1, None]}))
        w.add_sheet("two", F.DataFrame({"a": [None], "b": [None]}))
        assert w.to_string() == '---SHEET:s---\na\n""\n1\n""\n---SHEET:two---\na,b\n,\n'

    # Blank texts are quoted, so they keep their rows and their White_Space; the empty text reads
    # as Null, as it does beside other columns.
    def test_blank_texts_keep_their_rows(self):
        w = F.Workbook()
        w.add_sheet("s", F.DataFrame({"a": ["", " ", "\r", "\u00a0", "x"]}))
        assert F.Workbook.from_string(w.to_string()).get_sheet("s").to_dict() == {"a": [None, " ", "\r", "\u00a0", "x"]}

    def test_many_sheets_round_trip(self, tmp_path):
        w = F.Workbook()
        sheets = {}
        for i in range(300):
            kind = list(ONE_COLUMN)[i % len(ONE_COLUMN)]
            values = ONE_COLUMN[kind][i % 2:] + [None] * (i % 3)
            sheets[f"{kind}{i}"] = {"a": values} if i % 4 else {"a": values, "b": list(range(len(values)))}
            w.add_sheet(f"{kind}{i}", F.DataFrame(sheets[f"{kind}{i}"]))
        p = tmp_path / "book.txt"
        w.save(str(p))
        back = F.Workbook.load(str(p))
        assert back.sheet_names == list(sheets)
        assert {n: back.get_sheet(n).to_dict() for n in sheets} == sheets


class TestSheetColumnKinds:
    """A sheet's column takes one kind as a whole, as a CSV column does."""

    @pytest.mark.parametrize(
        "rows, expected",
        [
            ("a,b,c\n007,true,12345678901234567890\nAB1,maybe,x\n",
             {"a": ["007", "AB1"], "b": ["true", "maybe"], "c": ["12345678901234567890", "x"]}),
            ("a,b,c\n007,TRUE,12345678901234567890\n010,false,1\n",
             {"a": [7, 10], "b": [True, False], "c": ["12345678901234567890", "1"]}),
            ("a\n1.5\n12345678901234567890\n", {"a": [1.5, 1.2345678901234567e19]}),
            ("a,b\nyes,1\nno,null\n", {"a": ["yes", "no"], "b": [1, None]}),
            ('a,b\n" x ",\n"p\r\nq",2.5\n', {"a": [" x ", "p\r\nq"], "b": [None, 2.5]}),
        ],
    )
    def test_from_string(self, rows, expected):
        for end in ("\n", "\r\n"):
            text = ("---SHEET:s---\n" + rows + "---SHEET:t---\nz\n1\n").replace("\n", end)
            if end == "\r\n":  # the CR LF inside the quoted field stays as it was
                text = text.replace("p\r\r\nq", "p\r\nq")
            book = F.Workbook.from_string(text)
            got = book.get_sheet("s").to_dict()
            assert {k: [(type(v), v) for v in c] for k, c in got.items()} == {
                k: [(type(v), v) for v in c] for k, c in expected.items()}
            assert book.get_sheet("t").to_dict() == {"z": [1]}

    def test_round_trip_of_every_kind(self):
        data = {"t": ["a,b", 'q"', "cr\rx", "crlf\r\nx", " lead", "trail ", "", None, "007", "true"],
                "f": [1.0, 2.5, -0.0, float("inf"), None, 3.0, 0.1, 1e21, 2.0, 4.0],
                "i": [1, None, 3, 4, 5, 6, 7, 8, 9, 10],
                "b": [True, False, None, True, True, True, True, True, True, False]}
        w = F.Workbook()
        w.add_sheet("s", F.DataFrame(data))
        w.add_sheet("one", F.DataFrame({"v": [1.5, None, 3.0]}))
        back = F.Workbook.from_string(w.to_string())
        want = dict(data, t=[None if v == "" else v for v in data["t"]])  # the empty text reads as Null
        got = back.get_sheet("s").to_dict()
        assert {k: [(type(v), repr(v)) for v in c] for k, c in got.items()} == {
            k: [(type(v), repr(v)) for v in c] for k, c in want.items()}
        assert back.get_sheet("one").to_dict() == {"v": [1.5, None, 3.0]}


class TestModuleFunctions:
    @pytest.mark.parametrize(
        "function, method",
        [
            (lambda d: F.pivot_table(d, "v", "k", "c"), lambda d: d.pivot_table("v", "k", "c")),
            (lambda d: F.pivot_table(d, "v", "k", "c", aggfunc="last"), lambda d: d.pivot_table("v", "k", "c", "last")),
            (lambda d: F.cross_tab(d, "k", "c"), lambda d: d.cross_tab("k", "c")),
            (lambda d: F.stack(d, ("s_1", "s_2")), lambda d: d.stack(["s_1", "s_2"])),
            (lambda d: F.unstack(d, "k", "c", "v"), lambda d: d.unstack_col("k", "c", "v")),
            (lambda d: F.wide_to_long(d, ["s"], "v", "n"), lambda d: d.wide_to_long(["s"], "v", "n", "_")),
            (lambda d: F.wide_to_long(df=d, stub_names=("s",), i="v", j="n", sep="_"),
             lambda d: d.wide_to_long(["s"], "v", "n")),
        ],
    )
    def test_same_as_the_methods(self, df, function, method):
        before = df.to_dict()
        got = function(df)
        want = method(df)
        assert got.columns == want.columns and got.to_dict() == want.to_dict()
        assert df.to_dict() == before
        assert function(df) is not got

    @pytest.mark.parametrize("aggfunc", ["Sum", "SUM", "avg", "median", ""])
    def test_unknown_aggfunc(self, df, aggfunc):
        text = f"unknown aggfunc: '{aggfunc}'. Valid: sum, mean, count, min, max, first, last"
        with pytest.raises(ValueError) as e:
            F.pivot_table(df, "nope", "nope", "nope", aggfunc)
        assert str(e.value) == text
        # The method keeps its own shorter text.
        with pytest.raises(ValueError) as e:
            df.pivot_table("v", "k", "c", aggfunc)
        assert str(e.value) == f"unknown aggfunc: '{aggfunc}'"

    @pytest.mark.parametrize(
        "call, exc, text",
        [
            (lambda d: F.pivot_table({"a": [1]}, "v", "k", "c"), TypeError,
             "argument 'df': 'dict' object cannot be converted to 'DataFrame'"),
            (lambda d: F.pivot_table(d, 1, 2, 3, aggfunc=4), TypeError, "argument 'values'"),
            (lambda d: F.stack(None, ["a"]), TypeError, "argument 'df'"),
            (lambda d: F.stack(d, 5), TypeError, "argument 'columns'"),
            (lambda d: F.wide_to_long(d, 5, "v", "n"), TypeError, "argument 'stub_names'"),
            (lambda d: F.wide_to_long(d, [1], "v", "n"), TypeError, "argument 'stub_names'"),
            (lambda d: F.wide_to_long(d, ["s"], "v", "n", sep=None), TypeError, "argument 'sep'"),
            (lambda d: F.wide_to_long(d, [], "v", "n"), ValueError, "invalid operation: stub_names must not be empty"),
            (lambda d: F.wide_to_long(d, ["zz"], "v", "n"), ValueError,
             "invalid operation: no matching columns found for stub names"),
            (lambda d: F.unstack(d, "k", "c", "nope"), ValueError, "column not found: nope"),
            (lambda d: F.cross_tab(d, "nope", "c"), ValueError, "column not found: nope"),
            (lambda d: F.cross_tab(d, "k"), TypeError, None),
            (lambda d: F.cross_tab(d, "k", "c", "x"), TypeError, None),
            (lambda d: F.cross_tab(d, "k", columns="c", extra=1), TypeError, None),
            (lambda d: F.save_columnar(d, pathlib.Path("x")), TypeError, "argument 'path'"),
            (lambda d: F.load_columnar(pathlib.Path("x")), TypeError, "argument 'path'"),
        ],
    )
    def test_errors(self, df, call, exc, text):
        with pytest.raises(exc) as e:
            call(df)
        if text:
            assert str(e.value) == text or text in str(e.value)

    def test_columnar_round_trip(self, df, tmp_path):
        p = str(tmp_path / "f.vrkf")
        assert F.save_columnar(df, p) is None
        back = F.load_columnar(p)
        assert back.columns == df.columns and back.to_dict() == df.to_dict()
        assert F.DataFrame.from_columnar(p).to_dict() == df.to_dict()

    @pytest.mark.parametrize(
        "content, text",
        [
            (b"hello world", "invalid operation: not a valid columnar file (bad magic)"),
            (b"VRKF\x07", "invalid operation: unsupported version: 7"),
            (None, "IO error: No such file or directory (os error 2): {p}"),
        ],
    )
    def test_load_columnar_errors(self, tmp_path, content, text):
        p = tmp_path / "f"
        if content is not None:
            p.write_bytes(content)
        with pytest.raises(ValueError) as e:
            F.load_columnar(str(p))
        assert str(e.value) == text.replace("{p}", str(p))

    def test_docs(self):
        assert F.pivot_table.__text_signature__ == '(df, values, index, columns, aggfunc="sum")'
        assert F.pivot_table.__doc__.splitlines()[0] == "Pivot table function."
        assert F.wide_to_long.__text_signature__ == '(df, stub_names, i, j, sep="_")'
        assert F.load_columnar.__doc__.splitlines()[0] == "Load a DataFrame from columnar format."
        assert F.stack.__doc__.splitlines()[0] == "Stack: pivot columns to rows."


class TestPopulation:
    NAMES = ["Series", "DataFrame", "GroupBy", "read_csv_file", "pivot_table", "stack", "unstack", "wide_to_long",
             "cross_tab", "Expanding", "Ewm", "Rolling", "MultiIndex", "Workbook", "save_columnar", "load_columnar"]

    def test_all_in_order(self):
        assert F.__all__ == self.NAMES
        for name in self.NAMES:
            member = getattr(F, name)
            assert member.__name__ == name

    def test_shared_objects_and_no_doc(self):
        assert F.Workbook is F.Workbook
        assert F.read_csv_file.__name__ == "read_csv_file"
        assert F.__doc__ is None

    def test_window_types_are_the_module_classes(self):
        s = F.Series([1.0])
        assert type(s.rolling(1)) is F.Rolling
        assert type(s.expanding()) is F.Expanding
        assert type(s.ewm(span=2)) is F.Ewm
        assert type(F.Workbook.from_string("")) is F.Workbook

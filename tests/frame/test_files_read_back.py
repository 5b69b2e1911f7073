# tests/frame/test_files_read_back.py: what the frame files write reads back as it was, what they
# read from hand-written text is what pandas reads, columns made one a key keep their keys apart,
# and a failed file operation names its file.
import math

import pytest

from vorka import _frame as F

pd = pytest.importorskip("pandas")


def same(a, b):
    """Lists equal value for value, kinds included, NaN equal to NaN."""
    def key(v):
        return (type(v), "nan") if isinstance(v, float) and math.isnan(v) else (type(v), v)
    return [key(v) for v in a] == [key(v) for v in b]


def read_csv_text(tmp_path, text, name="in.csv"):
    p = tmp_path / name
    p.write_text(text)
    return p, F.read_csv_file(str(p))


def sheet_of(rows):
    return F.Workbook.from_string("---SHEET:s---\n" + rows).get_sheet("s")


class TestIntegersPast64Bits:
    """An integer past 64 bits has no Int and a Float would round it: a column of integers with
    one such is read as texts exactly as written (pandas keeps every digit too, as uint64 or
    Python ints); beside a number with a fraction the column is Float, as in pandas."""

    @pytest.mark.parametrize(
        "rows",
        [
            "9007199254740993\n9223372036854775808\n42\n",
            "-1\n9223372036854775808\n",
            "1\n99999999999999999999\n",
            "99999999999999999999\n",
            "-99999999999999999999\n7\n",
            "12\n\n18446744073709551616\n",
        ],
    )
    def test_integers_read_as_written(self, tmp_path, rows):
        p, ours = read_csv_text(tmp_path, "id\n" + rows)
        theirs = pd.read_csv(p)["id"].dropna().tolist()
        expected = [t for t in rows.split("\n") if t]
        assert [str(int(v)) for v in theirs] == expected
        assert ours["id"].tolist() == expected
        assert sheet_of("id\n" + rows)["id"].tolist() == expected

    @pytest.mark.parametrize(
        "rows", ["1.5\n99999999999999999999\n", "1e5\n99999999999999999999\n", "0.25\n3\n-18446744073709551617\n",
                 "-1.5\n18446744073709551616\n7\n"]
    )
    def test_beside_a_fraction_the_column_is_float(self, tmp_path, rows):
        p, ours = read_csv_text(tmp_path, "v\n" + rows)
        theirs = pd.read_csv(p)["v"].tolist()
        assert same(ours["v"].tolist(), theirs)
        assert same(sheet_of("v\n" + rows)["v"].tolist(), theirs)

    def test_wherever_the_fraction_stands(self, tmp_path):
        # pandas reads texts when the fraction comes after; the column's kind is its values' as a
        # whole here, whatever their order.
        _, ours = read_csv_text(tmp_path, "v\n99999999999999999999\n1e5\n")
        assert same(ours["v"].tolist(), [1e20, 1e5])

    def test_kept_as_written(self, tmp_path):
        # The text as written, sign and leading zeros too (unquoted fields are trimmed).
        _, ours = read_csv_text(tmp_path, "v\n +0099999999999999999999 \n1\n")
        assert ours["v"].tolist() == ["+0099999999999999999999", "1"]

    @pytest.mark.parametrize(
        "late, expected_kind",
        [("99999999999999999999\n", str), ("99999999999999999999\n2.5\n", float)],
        ids=["texts", "floats"],
    )
    @pytest.mark.parametrize("early", [False, True], ids=["late", "early"])
    def test_across_windows(self, tmp_path, early, late, expected_kind):
        # Some megabytes of Ints: the reader's later windows, and the kind settled at the end.
        ints = [str(i * 7919) for i in range(300_000)]
        body = ("99999999999999999999\n" if early else "") + "\n".join(ints) + "\n" + late
        p, ours = read_csv_text(tmp_path, "v\n" + body)
        got = ours["v"].tolist()
        written = [t for t in body.split("\n") if t]
        assert {type(v) for v in got} == {expected_kind}
        if expected_kind is str:
            assert got == written
            assert got == [str(int(v)) for v in pd.read_csv(p)["v"].tolist()]
        else:
            assert same(got, [float(t) for t in written])

    def test_write_reads_back(self, tmp_path):
        df = F.DataFrame({"v": ["1", "99999999999999999999"], "f": [1.5, 1e20]})
        df.to_csv(str(tmp_path / "o.csv"))
        assert F.read_csv_file(str(tmp_path / "o.csv")).to_dict() == df.to_dict()


class TestDelimiterInNumberText:
    """A number or a Bool whose text holds the delimiter is quoted, so what is written reads back
    (and pandas reads it the same)."""

    DATA = {
        "f": [1.5, -0.0, math.nan, math.inf, -2.0, 1e21, 0.0001],
        "i": [10, -20, 0, 7, -1, 123, 2**63 - 1],
        "b": [True, False, True, False, True, False, None],
        "s": ["x.y", "1-2", "e", "t1", "N", "a,b", None],
    }

    @pytest.mark.parametrize("delimiter", [".", "-", "e", "E", "1", "0", "9", "t", "f", "a", "N", "n", "i", "s", "+"])
    def test_reads_back(self, tmp_path, delimiter):
        p = str(tmp_path / "d.csv")
        F.DataFrame(self.DATA).to_csv(p, delimiter=delimiter)
        ours = F.read_csv_file(p, delimiter=delimiter).to_dict()
        theirs = pd.read_csv(p, sep=delimiter)
        for name, values in self.DATA.items():
            assert same(ours[name], values), name
        for name in ("f", "i"):
            assert same(ours[name], theirs[name].tolist()), name

    @pytest.mark.parametrize("delimiter", [".", "t"])
    def test_mixed_column_reads_back(self, tmp_path, delimiter):
        # A column of several kinds writes its cells one by one: the same quoting.
        p = str(tmp_path / "m.csv")
        F.DataFrame({"m": [1.5, "x", True], "n": [1, 2, 3]}).to_csv(p, delimiter=delimiter)
        assert F.read_csv_file(p, delimiter=delimiter).to_dict() == {"m": ["1.5", "x", "true"], "n": [1, 2, 3]}

    def test_comma_writes_no_quotes(self, tmp_path):
        p = tmp_path / "c.csv"
        F.DataFrame({"f": [1.5], "i": [-3], "b": [True]}).to_csv(str(p))
        assert p.read_text() == "f,i,b\n1.5,-3,true\n"


class TestWorkbookNullText:
    """A bare null is a workbook's Null; the text "null" is written quoted and reads back as the
    text, as a hand-written quoted "null" does."""

    def test_text_null_reads_back(self, tmp_path):
        data = {"s": ["null", None, "NULL", "x"], "n": [1, None, 3, 4]}
        book = F.Workbook()
        book.add_sheet("t", F.DataFrame(data))
        assert book.to_string() == '---SHEET:t---\ns,n\n"null",1\n,\nNULL,3\nx,4\n'
        assert F.Workbook.from_string(book.to_string()).get_sheet("t").to_dict() == data
        book.save(str(tmp_path / "b.txt"))
        back = F.Workbook.load(str(tmp_path / "b.txt")).get_sheet("t").to_dict()
        # pandas keeps the frame's values as they are.
        assert back == data == pd.DataFrame(data).astype(object).where(pd.DataFrame(data).notna(), None).to_dict("list")

    @pytest.mark.parametrize(
        "rows, expected",
        [
            ('a\nnull\n"null"\n', [None, "null"]),
            ('a\n null \n" null"\n', [None, " null"]),
            ('a,b\n"null",1\nnull,x\n', [["null", None], ["1", "x"]]),
        ],
    )
    def test_hand_written(self, rows, expected):
        got = sheet_of(rows).to_dict()
        assert list(got.values()) == (expected if isinstance(expected[0], list) else [expected])

    def test_mixed_column_with_null_text(self):
        book = F.Workbook()
        book.add_sheet("t", F.DataFrame({"m": [1, "null", None]}))
        assert F.Workbook.from_string(book.to_string()).get_sheet("t").to_dict() == {"m": ["1", "null", None]}


class TestKeyColumnNames:
    """Columns named by keys of different kinds keep them apart: a text key whose text another
    key's name is gets its quoted text (pandas keeps 1 and '1' apart), so no column is lost."""

    DATA = {"c": ["a", "a", "b", "b", "a", "b"], "k": [1, 1, "1", "null", 2, None], "v": [1.0, 2.0, 8.0, 4.0, 5.0, 16.0]}

    def test_pivot_table_against_pandas(self):
        got = F.DataFrame(self.DATA).pivot_table("v", "c", "k").to_dict()
        assert list(got) == ["c", "null", "1", "2", '"1"', '"null"']
        assert got["null"] == [None, 16.0]
        # pandas drops the None key; the others' sums are its.
        theirs = pd.DataFrame(self.DATA).pivot_table(values="v", index="c", columns="k", aggfunc="sum")
        names = {1: "1", 2: "2", "1": '"1"', "null": '"null"'}
        for key, name in names.items():
            assert same(got[name], [None if math.isnan(x) else x for x in theirs[key].tolist()]), key

    def test_cross_tab_against_pandas(self):
        got = F.DataFrame(self.DATA).cross_tab("c", "k").to_dict()
        assert list(got) == ["c", "null", "1", "2", '"1"', '"null"']
        theirs = pd.crosstab(pd.Series(self.DATA["c"]), pd.Series(self.DATA["k"], dtype=object))
        for key, name in {1: "1", 2: "2", "1": '"1"', "null": '"null"'}.items():
            assert [x or 0.0 for x in got[name]] == [float(x) for x in theirs[key].tolist()], key
        assert got["null"] == [None, 1.0]

    def test_unstack_keeps_keys_apart(self):
        df = F.DataFrame({"i": [0, 0, 1], "var": [True, "true", "true"], "x": [1, 2, 3]})
        assert df.unstack_col("i", "var", "x").to_dict() == {"i": [0, 1], "true": [1, None], '"true"': [2, 3]}

    def test_names_that_do_not_meet_stay_plain(self):
        df = F.DataFrame({"c": ["a", "b"], "k": ["x", 2], "v": [1.0, 2.0]})
        assert df.pivot_table("v", "c", "k").columns == ["c", "2", "x"]

    def test_quoted_name_meeting_a_text(self):
        # The text '"1"' itself beside 1 and "1": every key a name of its own.
        df = F.DataFrame({"c": ["a"] * 3, "k": [1, "1", '"1"'], "v": [1.0, 2.0, 4.0]})
        got = df.pivot_table("v", "c", "k").to_dict()
        assert len(got) == 4 and sorted(v[0] for k, v in got.items() if k != "c") == [1.0, 2.0, 4.0]


class TestFileErrorsNameTheFile:
    """Every failed operation on a frame file names the file, its class kept."""

    @pytest.mark.parametrize(
        "call",
        [
            lambda p: F.DataFrame({"a": [1]}).to_csv(p),
            lambda p: F.read_csv_file(p),
            lambda p: F.DataFrame({"a": [1]}).to_columnar(p),
            lambda p: F.save_columnar(F.DataFrame({"a": [1]}), p),
            lambda p: F.DataFrame.from_columnar(p),
            lambda p: F.load_columnar(p),
            lambda p: F.Workbook().save(p),
            lambda p: F.Workbook.load(p),
        ],
        ids=["to_csv", "read_csv_file", "to_columnar", "save_columnar", "from_columnar", "load_columnar",
             "Workbook.save", "Workbook.load"],
    )
    def test_missing_directory(self, tmp_path, call):
        p = str(tmp_path / "nodir" / "x")
        with pytest.raises(ValueError) as e:
            call(p)
        assert str(e.value) == f"IO error: No such file or directory (os error 2): {p}"

    def test_bad_content_names_the_file(self, tmp_path):
        p = tmp_path / "w.txt"
        p.write_text('---SHEET:s---\nx\n"open\n')
        with pytest.raises(ValueError) as e:
            F.Workbook.load(str(p))
        assert str(e.value) == f"IO error: quote opened on line 3 is never closed: {p}"


class TestKindKnownFromTheFirstWindow:
    """Past the first window a column of Floats or of Bools so far reads its fields straight as
    that kind: the values are those the column as a whole takes, whatever the window."""

    ROWS = 200_000  # some megabytes: the fields below lie in a later window

    def read_late(self, tmp_path, first, late):
        p = tmp_path / "late.csv"
        p.write_text("v\n" + (first + "\n") * self.ROWS + "\n".join(late) + "\n")
        return F.read_csv_file(str(p))["v"].tolist()[self.ROWS:]

    def test_floats(self, tmp_path):
        late = ["3", "-0", "+5", "1e5", "-inf", "NaN", "99999999999999999999", ".5", "5.", "-0.0", "1E-2"]
        expected = [3.0, 0.0, 5.0, 1e5, -math.inf, math.nan, 1e20, 0.5, 5.0, -0.0, 0.01]
        got = self.read_late(tmp_path, "1.5", late)
        assert same(got, expected)
        assert [math.copysign(1, x) for x in got] == [math.copysign(1, x) for x in expected]  # -0.0 and 0.0

    @pytest.mark.parametrize("odd", ["+-1", "nan(x)", "1e", "0x10", "true", "1_000", "infinityx"])
    def test_floats_meeting_a_text(self, tmp_path, odd):
        assert self.read_late(tmp_path, "1.5", ["2", odd, "-0"]) == ["2", odd, "-0"]

    def test_bools(self, tmp_path):
        assert self.read_late(tmp_path, "true", ["FALSE", "True", "tRuE"]) == [False, True, True]

    @pytest.mark.parametrize("odd", ["yes", "1", "truex", "t"])
    def test_bools_meeting_another_kind(self, tmp_path, odd):
        assert self.read_late(tmp_path, "true", ["false", odd]) == ["false", odd]

    def test_ints(self, tmp_path):
        late = ["-5", "+7", "007", "-0", "1234567890123456", "-1234567890123456", "12345678901234567",
                "9223372036854775807", "-9223372036854775808", "-00000000000000000000042"]
        assert self.read_late(tmp_path, "12", late) == [int(t) for t in late]

    @pytest.mark.parametrize(
        "odd, expected",
        [("1.5", [2.0, 1.5, 0.0]), ("x", ["2", "x", "-0"]), ("99999999999999999999", ["2", "99999999999999999999", "-0"]),
         ("-", ["2", "-", "-0"]), ("1-2", ["2", "1-2", "-0"])],
    )
    def test_ints_meeting_another_kind(self, tmp_path, odd, expected):
        got = self.read_late(tmp_path, "12", ["2", odd, "-0"])
        assert same(got, expected)

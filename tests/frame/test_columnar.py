# tests/frame/test_columnar.py: the columnar file: exact bytes, kinds, round trips, limits and
# hostile files.
import math
import os
import struct
import subprocess
import sys
import textwrap

import random

import pytest

import columnar_cases as cc
from vorka import _frame as F


def header(ncols, nrows, version=1):
    return b"VRKF" + bytes([version]) + struct.pack("<IQ", ncols, nrows)


def cell(v):
    """A mixed section's cell: its kind byte and value."""
    if v is None:
        return b"\x00"
    if isinstance(v, bool):
        return b"\x01" + bytes([v])
    if isinstance(v, int):
        return b"\x02" + struct.pack("<q", v)
    if isinstance(v, float):
        return b"\x03" + struct.pack("<d", v)
    raw = v.encode()
    return b"\x04" + struct.pack("<I", len(raw)) + raw


def mixed(name, values):
    validity = bytearray((len(values) + 7) // 8)
    for i, v in enumerate(values):
        if v is not None:
            validity[i // 8] |= 1 << (i % 8)
    return section(name, 5, bytes(validity), b"".join(cell(v) for v in values))


def section(name, tag, validity=b"", values=b""):
    raw = name.encode()
    return struct.pack("<H", len(raw)) + raw + bytes([tag]) + validity + values


def save(df, tmp_path):
    p = tmp_path / "f.vrkf"
    assert df.to_columnar(str(p)) is None
    return p.read_bytes()


def load_bytes(tmp_path, data):
    p = tmp_path / "in.vrkf"
    p.write_bytes(data)
    return F.DataFrame.from_columnar(str(p))


def shape_or_memory_error(run_capped, path, room):
    """The shape of the frame read from path in a child with room bytes to spare, or MemoryError."""
    return run_capped(f"""
        from vorka import _frame
        try:
            print(_frame.DataFrame.from_columnar({str(path)!r}).shape)
        except MemoryError:
            print("MemoryError")
    """, room=room)


class TestBytes:
    @pytest.mark.parametrize(
        "data, expected",
        [
            ({"a": [1, None, 3]},
             header(1, 3) + section("a", 2, b"\x05", struct.pack("<qqq", 1, 0, 3))),
            ({"b": [True, None, False]}, header(1, 3) + section("b", 1, b"\x05", b"\x01")),
            ({"n": [None, None]}, header(1, 2) + section("n", 0, b"\x00")),
            ({"x": [], "y": []}, header(2, 0) + section("x", 0) + section("y", 0)),
            ({"f": [1.0, 2.5]}, header(1, 2) + section("f", 3, b"\x03", struct.pack("<dd", 1.0, 2.5))),
            ({"s": ["ab", None, ""]}, header(1, 3) + section("s", 4, b"\x05", b"\x02\0\0\0ab" + b"\0\0\0\0" * 2)),
            # Kinds mixed in a column: a mixed section, each cell its kind byte and value, in a
            # version 2 file (the typed column beside it as ever).
            ({"f": [1, 2.5]}, header(1, 2, 2) + mixed("f", [1, 2.5])),
            ({"i": [True, 7]}, header(1, 2, 2) + section("i", 5, b"\x03", b"\x01\x01\x02" + struct.pack("<q", 7))),
            ({"s": ["ab", None, "", 1.5, True], "t": [1, 2, 3, 4, 5]},
             header(2, 5, 2) + section("s", 5, b"\x1d", b"\x04\x02\0\0\0ab\x00\x04\0\0\0\0\x03" +
                                       struct.pack("<d", 1.5) + b"\x01\x01") +
             section("t", 2, b"\x1f", struct.pack("<5q", 1, 2, 3, 4, 5))),
            ({"é": list(range(9))},
             header(1, 9) + section("é", 2, b"\xff\x01", struct.pack("<9q", *range(9)))),
        ],
    )
    def test_written_bytes(self, tmp_path, data, expected):
        assert save(F.DataFrame(data), tmp_path) == expected

    def test_empty_frame(self, tmp_path):
        assert save(F.DataFrame({}), tmp_path) == header(0, 0)

    @pytest.mark.parametrize(
        "values",
        [
            [1, None, -(2**63), 7],
            [math.nan, -0.0, None, 5e-324],
            [True, None, False, True],
            ["é", None, "", "é"],
        ],
        ids=["int", "float", "bool", "str"],
    )
    def test_one_kind_stored_typed_or_mixed_writes_the_same(self, tmp_path, values):
        # An extra row of another kind keeps the column's cells mixed; once it is cut off the
        # rows are of one kind again, as in the column built from them directly.
        mixed = F.DataFrame({"c": values + [1 if isinstance(values[0], str) else "x"]}).head(len(values))
        assert save(mixed, tmp_path) == save(F.DataFrame({"c": values}), tmp_path)


class TestRoundTrip:
    @pytest.mark.parametrize(
        "data, back",
        [
            ({"a": [1, None, 3]}, {"a": [1, None, 3]}),
            ({"m": [1, 2.5, None]}, {"m": [1, 2.5, None]}),
            ({"m": [True, 2]}, {"m": [True, 2]}),
            ({"m": ["t", 1, 2.0, False, None]}, {"m": ["t", 1, 2.0, False, None]}),
            ({"m": [2**53 + 1, 0.5]}, {"m": [2**53 + 1, 0.5]}),
            ({"s": ["", None, "é\n\0"]}, {"s": ["", None, "é\n\0"]}),
            ({"n": [None]}, {"n": [None]}),
            ({"b": [False, True, None]}, {"b": [False, True, None]}),
        ],
    )
    def test_kinds(self, tmp_path, data, back):
        p = tmp_path / "rt.vrkf"
        F.DataFrame(data).to_columnar(str(p))
        got = F.DataFrame.from_columnar(str(p)).to_dict()
        assert got == back
        assert [type(v) for v in got[next(iter(got))]] == [type(v) for v in back[next(iter(back))]]

    def test_float_bits(self, tmp_path):
        odd_nan = struct.unpack("<d", struct.pack("<Q", 0xFFF4_0000_0000_0001))[0]
        p = tmp_path / "bits.vrkf"
        F.DataFrame({"f": [odd_nan, -0.0, 5e-324, math.inf]}).to_columnar(str(p))
        got = F.DataFrame.from_columnar(str(p)).to_dict()["f"]
        assert [struct.pack("<d", v) for v in got] == [struct.pack("<d", v) for v in [odd_nan, -0.0, 5e-324, math.inf]]

    def test_duplicate_names_keep_their_own_columns(self, tmp_path):
        p = tmp_path / "d.csv"
        p.write_text("a,a\n1,x\n")
        df = F.read_csv_file(str(p))
        q = tmp_path / "d.vrkf"
        df.to_columnar(str(q))
        back = F.DataFrame.from_columnar(str(q))
        assert back.columns == ["a", "a"]
        assert back["a"].tolist() == [1]
        q2 = tmp_path / "d.csv2"
        back.to_csv(str(q2))
        assert q2.read_text() == "a,a\n1,x\n"

    def test_large(self, tmp_path):
        n = 100_000
        df = F.DataFrame({"i": range(n), "f": [i / 7 for i in range(n)], "s": [str(i) for i in range(n)]})
        p = tmp_path / "big.vrkf"
        df.to_columnar(str(p))
        assert F.DataFrame.from_columnar(str(p)).to_dict() == df.to_dict()

    def test_number_columns_copied_in_runs(self, tmp_path):
        # Columns of 2^19 rows and more are copied in runs of 2^18 rows side by side: the rows at
        # either side of a run's edge, Nulls among them, keep their values and bits.
        n = 600_003
        edges = {r + d for r in (1 << 18, 1 << 19) for d in range(-9, 10)}
        ints = [None if i in edges and i % 3 == 0 else i * 7 - n for i in range(n)]
        floats = [None if i in edges and i % 2 else -0.0 if i % 5 == 0 else i / 3 for i in range(n)]
        p = tmp_path / "runs.vrkf"
        F.DataFrame({"i": ints, "f": floats}).to_columnar(str(p))
        back = F.DataFrame.from_columnar(str(p))
        assert back["i"].tolist() == ints
        assert [None if v is None else struct.pack("<d", v) for v in back["f"].tolist()] == \
            [None if v is None else struct.pack("<d", v) for v in floats]


DATA = os.path.join(os.path.dirname(__file__), "data", "columnar_v1")


def kinds_and_bits(d):
    """Every cell with its kind, floats by their bits."""
    return {c: [(type(v).__name__, struct.pack("<d", v) if isinstance(v, float) else v) for v in vs]
            for c, vs in d.items()}


class TestMixedSections:
    @pytest.mark.parametrize("name", list(cc.homogeneous_frames()))
    def test_homogeneous_frames_write_the_files_they_always_did(self, tmp_path, name):
        # Files written before mixed sections existed: byte for byte the same, and read alike.
        with open(os.path.join(DATA, f"{name}.vrkf"), "rb") as f:
            before = f.read()
        df = cc.homogeneous_frame(name, F)
        assert save(df, tmp_path) == before
        assert kinds_and_bits(load_bytes(tmp_path, before).to_dict()) == kinds_and_bits(df.to_dict())

    @pytest.mark.parametrize("seed", range(12))
    def test_generated_mixed_frames_round_trip(self, tmp_path, seed):
        rng = random.Random(seed)
        data = cc.mixed_frame_data(rng, rng.choice([0, 1, 7, 8, 9, 100, 3000]))
        df = F.DataFrame(data)
        raw = save(df, tmp_path)
        assert raw[4] == 2  # a mixed column makes a version 2 file
        back = F.DataFrame.from_columnar(str(tmp_path / "f.vrkf"))
        assert back.columns == df.columns
        assert kinds_and_bits(back.to_dict()) == kinds_and_bits(data)
        # What comes back writes the same bytes again.
        assert save(back, tmp_path) == raw

    def test_a_csv_file_comes_back_unchanged(self, tmp_path):
        p = tmp_path / "in.csv"
        p.write_text("id,v\n1,2.5\nN/A,x\n3,\n2.0,true\n")
        df = F.read_csv_file(str(p))
        q = tmp_path / "out.vrkf"
        df.to_columnar(str(q))
        back = F.load_columnar(str(q)).to_dict()
        assert kinds_and_bits(back) == kinds_and_bits(df.to_dict())
        # Columns of texts beside numbers and Bools read as texts, as written.
        assert back == {"id": ["1", "N/A", "3", "2.0"], "v": ["2.5", "x", None, "true"]}


class TestReaderErrors:
    @pytest.mark.parametrize(
        "data, message",
        [
            (b"VRK", "IO error: failed to fill whole buffer"),
            (b"", "IO error: failed to fill whole buffer"),
            (b"PK\x03\x04" + b"\0" * 20, "invalid operation: not a valid columnar file (bad magic)"),
            (b"VRKF\x03" + b"\0" * 12, "invalid operation: unsupported version: 3"),
            (b"VRKF\x00" + b"\0" * 12, "invalid operation: unsupported version: 0"),
            # A tag the reader does not know has values it cannot step over: refused, not Nulls.
            (header(1, 3) + section("a", 7, b"\x07") + b"\x01\x02", "invalid operation: unknown column tag 7"),
            (header(1, 1, 2) + section("a", 6, b"\x01"), "invalid operation: unknown column tag 6"),
            (header(1, 1) + mixed("a", [1]), "invalid operation: unknown column tag 5"),  # version 1 has no tag 5
            (header(2, 1, 2) + mixed("a", [1]) + section("b", 255, b"\x01"), "invalid operation: unknown column tag 255"),
            # A mixed cell's kind byte: one of the five, and Null exactly where the bitmap says so.
            (header(1, 1, 2) + section("a", 5, b"\x01", b"\x05"), "invalid operation: invalid cell tag 5 in row 0"),
            (header(1, 2, 2) + section("a", 5, b"\x01", b"\x01\x01\x02" + b"\0" * 8),
             "invalid operation: invalid cell tag 2 in row 1"),
            (header(1, 1, 2) + section("a", 5, b"\x01", b"\x00"), "invalid operation: invalid cell tag 0 in row 0"),
            (header(1, 2, 2) + section("a", 5, b"\x03", b"\x02\0\0"), "IO error: failed to fill whole buffer"),
            (header(1, 2, 2) + section("a", 5, b"\x03", b"\x04\x09\0\0\0abc"), "IO error: failed to fill whole buffer"),
            (header(1, 2**40, 2) + section("a", 5, b"\xff" * 16), "IO error: failed to fill whole buffer"),
            (header(1, 1, 2) + section("a", 5, b"\x01", b"\x04\x03\0\0\0ab\xff"),
             "IO error: invalid utf-8 sequence of 1 bytes from index 2"),
            (header(1, 3), "IO error: failed to fill whole buffer"),
            (header(1, 3) + section("a", 2, b"\x07", b"\0" * 23), "IO error: failed to fill whole buffer"),
            (header(2, 0) + section("a", 0), "IO error: failed to fill whole buffer"),
            (header(1, 1) + section("a", 4, b"\x01", b"\xff\xff\xff\xff"), "IO error: failed to fill whole buffer"),
            (header(1, 2**61) + section("a", 2, b""), "IO error: failed to fill whole buffer"),
            (header(1, 1) + struct.pack("<H", 2) + b"\xc3\x28" + b"\x00\x00",
             "IO error: invalid utf-8 sequence of 1 bytes from index 0"),
            (header(1, 1) + section("a", 4, b"\x01", b"\x03\0\0\0ab\xff"),
             "IO error: invalid utf-8 sequence of 1 bytes from index 2"),
            (header(1, 1) + section("a", 4, b"\x01", b"\x03\0\0\0a\xe2\x82"),
             "IO error: incomplete utf-8 byte sequence from index 1"),
            (header(1, 1) + section("a", 4, b"\x01", b"\x04\0\0\0\xf0\x9f\x98x"),
             "IO error: invalid utf-8 sequence of 3 bytes from index 0"),
            # A text column's invalid text comes before a bad name after it; a good one does not.
            (header(2, 1) + section("a", 4, b"\x01", b"\x03\0\0\0ab\xff") + struct.pack("<H", 2) + b"\xc3\x28",
             "IO error: invalid utf-8 sequence of 1 bytes from index 2"),
            (header(2, 1) + section("a", 4, b"\x01", b"\x01\0\0\0a") + struct.pack("<H", 2) + b"\xc3\x28",
             "IO error: invalid utf-8 sequence of 1 bytes from index 0"),
        ],
    )
    def test_messages(self, tmp_path, data, message):
        with pytest.raises(ValueError) as e:
            load_bytes(tmp_path, data)
        # An IoError names the file.
        assert str(e.value) == (f"{message}: {tmp_path / 'in.vrkf'}" if message.startswith("IO error") else message)

    @pytest.mark.parametrize(
        "data, expected",
        [
            (header(0, 5), {}),
            (header(2, 2, 2) + mixed("a", [None, "x"]) + section("b", 0, b"\x00"), {"a": [None, "x"], "b": [None, None]}),
            (header(1, 2, 2) + section("a", 5, b"\x03", b"\x01\x07\x02" + struct.pack("<q", -1)), {"a": [True, -1]}),
            (header(1, 1) + section("a", 2, b"\x01", struct.pack("<q", -5)) + b"trailing", {"a": [-5]}),
            (header(1, 2) + section("a", 4, b"\x02", b"\x02\0\0\0\xff\xfe\x01\0\0\0z"), {"a": [None, "z"]}),
        ],
    )
    def test_accepted(self, tmp_path, data, expected):
        assert load_bytes(tmp_path, data).to_dict() == expected

    def test_header_only_frame_has_no_rows(self, tmp_path):
        assert load_bytes(tmp_path, header(0, 5)).shape == (0, 0)

    def test_from_pipe_is_read_in_bounded_steps(self, tmp_path):
        # A pipe has no size to check against: a count of 2^40 rows must end at the pipe's end.
        fifo = tmp_path / "pipe"
        os.mkfifo(fifo)
        script = textwrap.dedent(f"""
            data = {header(1, 2**40) + section("a", 2, b"")!r}
            with open({str(fifo)!r}, "wb") as f:
                f.write(data)
        """)
        writer = subprocess.Popen([sys.executable, "-c", script])
        try:
            with pytest.raises((ValueError, MemoryError)) as e:
                F.DataFrame.from_columnar(str(fifo))
        finally:
            writer.wait(timeout=30)
        if e.type is ValueError:
            assert str(e.value) == f"IO error: failed to fill whole buffer: {fifo}"

    @pytest.mark.no_sanitizer(reason="a sanitizer build cannot load under an address-space limit")
    def test_null_bitmaps_cannot_amplify(self, tmp_path):
        # 24 MB of bitmaps announce 3 GB of Null cells; under a 2 GiB address-space limit the
        # reader must stop with MemoryError, not be killed.
        n = 16_000_000
        bitmap = b"\0" * (n // 8)
        data = header(12, n) + b"".join(section(f"c{i}", 0, bitmap) for i in range(12))
        p = tmp_path / "amp.vrkf"
        p.write_bytes(data)
        script = textwrap.dedent(f"""
            import resource
            resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
            from vorka import _frame
            try:
                _frame.DataFrame.from_columnar({str(p)!r})
            except MemoryError:
                print("MemoryError")
        """)
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
        assert out.stdout.strip() == "MemoryError", out.stderr

    @pytest.mark.parametrize("ncols, shown", [(1, "(8388608, 1)"), (8, "MemoryError")])
    def test_null_columns_are_charged_before_they_are_built(self, tmp_path, run_capped, ncols, shown):
        # A 1 MB bitmap stands for 128 MiB of Null cells: one such column fits in 512 MiB more
        # than the process holds, eight do not.
        n = 1 << 23
        p = tmp_path / "nulls.vrkf"
        p.write_bytes(header(ncols, n) + b"".join(section(f"c{i}", 0, b"\0" * (n // 8)) for i in range(ncols)))
        out = shape_or_memory_error(run_capped, p, 512 << 20)
        assert out == shown

    @pytest.mark.parametrize(
        "path, message",
        [
            ("{tmp}/missing.vrkf", "IO error: No such file or directory (os error 2): {tmp}/missing.vrkf"),
            ("{tmp}/a\0b", "IO error: file name contained an unexpected NUL byte"),
        ],
    )
    def test_io_errors(self, tmp_path, path, message):
        with pytest.raises(ValueError) as e:
            F.DataFrame.from_columnar(path.format(tmp=tmp_path))
        assert str(e.value) == message.format(tmp=tmp_path)
        with pytest.raises(ValueError) as e:
            F.DataFrame({"a": [1]}).to_columnar(path.format(tmp=tmp_path).replace("missing", "no/dir/x"))
        assert str(e.value).startswith("IO error: ")


class TestWriterLimits:
    def test_long_name_refused_before_the_file(self, tmp_path):
        p = tmp_path / "never.vrkf"
        with pytest.raises(ValueError) as e:
            F.DataFrame({"x" * 65536: [1]}).to_columnar(str(p))
        assert str(e.value) == "invalid operation: column name longer than 65535 bytes: column 0"
        assert not p.exists()

    def test_longest_name_allowed(self, tmp_path):
        name = "y" * 65535
        p = tmp_path / "ok.vrkf"
        F.DataFrame({name: [1]}).to_columnar(str(p))
        assert F.DataFrame.from_columnar(str(p)).columns == [name]

    def test_path_must_be_str(self, tmp_path):
        with pytest.raises(TypeError, match="^argument 'path': "):
            F.DataFrame({"a": [1]}).to_columnar(tmp_path / "x")
        with pytest.raises(TypeError, match="^argument 'path': "):
            F.DataFrame.from_columnar(tmp_path / "x")


class TestLargeTextColumns:
    """Text columns over several row ranges (at least 131,072 rows each), made side by side."""

    def test_round_trip(self, tmp_path):
        n = 300_000
        texts = [None if i % 11 == 0 else f"Łódź {i % 5000}" if i % 3 else f"t{i}" for i in range(n)]
        df = F.DataFrame({"s": texts, "i": [None if i % 7 == 0 else i for i in range(n)], "u": texts[::-1]})
        p = tmp_path / "big.vrkf"
        df.to_columnar(str(p))
        assert F.DataFrame.from_columnar(str(p)).to_dict() == df.to_dict()

    @pytest.mark.parametrize(
        "text",
        [lambda i: f"k{(i * 7919) % 1000}", lambda i: f"k{(i * 7919) % 200_000}",
         lambda i: f"k{i % 100}" if i < 150_000 else f"d{i}"],
        ids=["few", "past-the-dictionary-cap", "few-then-distinct"],
    )
    def test_read_columns_behave_as_built_ones(self, tmp_path, text):
        # Texts read in several ranges end under one dictionary: sorting and grouping see each
        # text once, as in the column built from the same values; so too when the first range
        # alone holds more texts than a dictionary keeps distinct, and the later ones repeat them,
        # and when the later ranges' dictionaries give up their tables after the first kept its.
        n = 300_000
        df = F.DataFrame({"s": [None if i % 13 == 0 else text(i) for i in range(n)], "v": [i % 5 for i in range(n)]})
        p = tmp_path / "g.vrkf"
        df.to_columnar(str(p))
        back = F.DataFrame.from_columnar(str(p))
        assert back.groupby(["s"]).sum().to_dict() == df.groupby(["s"]).sum().to_dict()
        assert back.sort_values("s").to_dict() == df.sort_values("s").to_dict()

    @staticmethod
    def text_section(name, rows, bad_at=None, bad=b"\xff"):
        validity = b"\xff" * (rows // 8)
        values = b"".join(struct.pack("<I", len(bad)) + bad if i in (bad_at or ()) else b"\x01\0\0\0a"
                          for i in range(rows))
        return section(name, 4, validity, values)

    @pytest.mark.parametrize(
        "columns",
        [
            pytest.param(lambda s: [s("a", 262_144, bad_at={200_000})], id="late-range"),
            pytest.param(lambda s: [s("a", 262_144, bad_at={150_000}), s("b", 262_144)[:-9]], id="before-a-cut-column"),
            pytest.param(lambda s: [s("a", 262_144, bad_at={100})[:-9]], id="before-the-cut-in-its-column"),
            pytest.param(lambda s: [s("a", 262_144, bad_at={250_000}), s("b", 262_144, bad_at={5}, bad=b"a\xe2\x82")],
                         id="earlier-column-over-an-earlier-row"),
        ],
    )
    @pytest.mark.parametrize("threads", [None, 2])
    def test_invalid_text_comes_first(self, tmp_path, columns, threads):
        # The error one pass from the top meets first, whichever range a thread reads first; with
        # two threads each text column is walked in a round of its own while the one before it
        # is decoded.
        sections = columns(self.text_section)
        p = tmp_path / "bad.vrkf"
        p.write_bytes(header(len(sections), 262_144) + b"".join(sections))
        if threads is None:
            with pytest.raises(ValueError) as e:
                F.DataFrame.from_columnar(str(p))
            message = str(e.value)
        else:
            script = f"from vorka import _frame\ntry:\n    _frame.DataFrame.from_columnar({str(p)!r})\nexcept ValueError as e:\n    print(e)"
            env = {**os.environ, "VORKA_KERNEL_THREADS": str(threads)}
            message = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                                     env=env).stdout.strip()
        assert message == f"IO error: invalid utf-8 sequence of 1 bytes from index 0: {p}"


class TestDistinctTextColumns:
    """Columns whose first texts all differ: their rows go straight into one arena, in parts."""

    @staticmethod
    def write(path, rows, texts=None, nulls=()):
        # Row i holds texts.get(i, b"row-i"); a Null row keeps whatever bytes it is given.
        texts = texts or {}
        validity = bytearray(b"\xff" * ((rows + 7) // 8))
        for i in nulls:
            validity[i >> 3] &= ~(1 << (i & 7))
        values = b"".join(struct.pack("<I", len(t)) + t
                          for t in (texts.get(i, b"row-%d" % i) for i in range(rows)))
        path.write_bytes(header(1, rows) + section("s", 4, bytes(validity), values))

    @pytest.mark.parametrize("n", [5_000, 300_000])
    def test_round_trip(self, tmp_path, n):
        # Nulls, empty texts, texts on either side of the short-copy width, non-ASCII, in one
        # part or several; the read column sorts and groups as the built one does.
        texts = [None if i % 17 == 0 else "" if i % 19 == 0 else
                 f"Zürich-{i}-" + "x" * (i % 50) if i % 3 else f"{i:x}東京" for i in range(n)]
        df = F.DataFrame({"s": texts, "k": [i % 4 for i in range(n)]})
        p = tmp_path / "d.vrkf"
        df.to_columnar(str(p))
        back = F.DataFrame.from_columnar(str(p))
        assert back.to_dict() == df.to_dict()
        assert back.sort_values("s").to_dict() == df.sort_values("s").to_dict()
        assert back.groupby(["s"]).count().to_dict() == df.groupby(["s"]).count().to_dict()

    def test_rows_longer_than_the_first(self, tmp_path):
        # The first texts are short and the later ones long: the arena outgrows what the first
        # rows promised, and the texts still come back whole.
        n = 200_000
        texts = [f"{i}" if i < 50_000 else f"{i}-" + "long text " * 12 for i in range(n)]
        p = tmp_path / "grow.vrkf"
        F.DataFrame({"s": texts}).to_columnar(str(p))
        assert F.DataFrame.from_columnar(str(p))["s"].tolist() == texts

    @pytest.mark.parametrize("room, shown", [(64 << 20, "MemoryError"), (256 << 20, "(400000, 1)")])
    def test_arena_past_the_memory_left(self, tmp_path, run_capped, room, shown):
        # 40 MB of texts, mapped: their arena fits in 256 MiB more than the process holds; in
        # 64 MiB beside the mapping it is a MemoryError, not a crash.
        n = 400_000
        p = tmp_path / "big.vrkf"
        self.write(p, n, {i: b"%07d" % i + b"x" * 93 for i in range(n)})
        out = shape_or_memory_error(run_capped, p, room)
        assert out == shown

    def test_from_pipe(self, tmp_path):
        n = 140_000
        src = tmp_path / "d.vrkf"
        self.write(src, n, nulls=range(0, n, 9))
        fifo = tmp_path / "pipe"
        os.mkfifo(fifo)
        writer = subprocess.Popen([sys.executable, "-c", f"open({str(fifo)!r}, 'wb').write(open({str(src)!r}, 'rb').read())"])
        try:
            got = F.DataFrame.from_columnar(str(fifo))["s"].tolist()
        finally:
            writer.wait(timeout=30)
        assert got == [None if i % 9 == 0 else f"row-{i}" for i in range(n)]

    def test_null_rows_bytes_are_ignored(self, tmp_path):
        # A Null row's bytes are not read as text, valid or not; the rows after it keep theirs.
        n = 140_000
        p = tmp_path / "d.vrkf"
        self.write(p, n, texts={5: b"\xff\xfe", 70_000: b"\xc3", 70_001: b"q" * 169}, nulls={5, 70_000})
        got = F.DataFrame.from_columnar(str(p))["s"].tolist()
        assert got[4:7] == ["row-4", None, "row-6"]
        assert got[69_999:70_003] == ["row-69999", None, "q" * 169, "row-70002"]
        assert got[-1] == f"row-{n - 1}"

    @pytest.mark.parametrize(
        "texts, message",
        [
            # A text cut inside a character, the next length's first byte able to finish it.
            ({200_000: b"abcde\xc3", 200_001: b"q" * 169}, "incomplete utf-8 byte sequence from index 5"),
            ({200_000: b"\xa9abc"}, "invalid utf-8 sequence of 1 bytes from index 0"),
            # Two halves of one character in two rows: their bytes side by side are valid.
            ({200_000: b"x\xc3", 200_001: b"\xa9y"}, "incomplete utf-8 byte sequence from index 1"),
            ({150_000: b"ok\xe2\x82", 250_000: b"\xff"}, "incomplete utf-8 byte sequence from index 2"),
            ({3: b"\xed\xa0\x80"}, "invalid utf-8 sequence of 1 bytes from index 0"),
            # The same among rows of one length (row-200000 on), copied eight at a time.
            ({200_003: b"\xa9" + b"x" * 9}, "invalid utf-8 sequence of 1 bytes from index 0"),
            ({200_002: b"row-20000\xc3", 200_003: b"\xa9" + b"y" * 9}, "incomplete utf-8 byte sequence from index 9"),
        ],
        ids=["cut-before-a-length", "starts-mid-character", "split-character", "first-of-two", "surrogate",
             "starts-mid-character-among-one-length", "split-character-among-one-length"],
    )
    def test_first_invalid_row_is_reported(self, tmp_path, texts, message):
        p = tmp_path / "bad.vrkf"
        self.write(p, 262_144, texts)
        with pytest.raises(ValueError) as e:
            F.DataFrame.from_columnar(str(p))
        assert str(e.value) == f"IO error: {message}: {p}"

    @pytest.mark.parametrize("prefix", [0, 29, 31], ids=lambda k: f"after-{k}")
    @pytest.mark.parametrize(
        "raw, valid",
        [
            (b"\xc2\x80\xdf\xbf", True), (b"\xe0\xa0\x80\xef\xbf\xbf", True), (b"\xed\x9f\xbf\xee\x80\x80", True),
            (b"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", True),
            (b"\xc0\xaf", False), (b"\xc1\xbf", False), (b"\xe0\x9f\xbf", False), (b"\xf0\x8f\xbf\xbf", False),
            (b"\xed\xa0\x80", False), (b"\xed\xbf\xbf", False), (b"\xf4\x90\x80\x80", False), (b"\xf5\x80\x80\x80", False),
            (b"\xf8\x88\x80\x80\x80", False), (b"\xff", False), (b"\x80", False), (b"\xc3\xa9\xa9", False),
            (b"\xe2\x82", False), (b"\xe2\x82z", False), (b"\xf0\x9f\x98", False), (b"\xf0\x9f\x98z", False),
        ],
    )
    def test_utf8_edges(self, tmp_path, raw, valid, prefix):
        # The edges of each sequence length, at several places against the 32-byte blocks the
        # arena is checked in.
        n = 70_000
        text = b"p" * prefix + raw + b"q"
        p = tmp_path / "edge.vrkf"
        self.write(p, n, {1500: text, 60_000: text + b"!"})
        if valid:
            got = F.DataFrame.from_columnar(str(p))["s"].tolist()
            assert (got[1500], got[60_000]) == (text.decode(), text.decode() + "!")
        else:
            with pytest.raises(ValueError, match="^IO error: (invalid|incomplete) utf-8"):
                F.DataFrame.from_columnar(str(p))

    def test_invalid_text_before_a_cut_column(self, tmp_path):
        p = tmp_path / "bad.vrkf"
        self.write(p, 262_144, {180_000: b"x\xff"})
        cut = TestLargeTextColumns.text_section("b", 262_144)[:-9]
        p.write_bytes(header(2, 262_144) + p.read_bytes()[len(header(1, 0)):] + cut)
        with pytest.raises(ValueError) as e:
            F.DataFrame.from_columnar(str(p))
        assert str(e.value) == f"IO error: invalid utf-8 sequence of 1 bytes from index 1: {p}"

    @pytest.mark.parametrize("threads", [None, 2])
    def test_invalid_text_before_a_cut_column_past_its_arena_estimate(self, tmp_path, run_kernel_threads, threads):
        # Its first rows are short, so the arena they promise is too small and is made again once
        # the column is walked; meanwhile (two threads: a round for each column) the cut column
        # after it is walked. The invalid text comes first all the same.
        n = 262_144
        p = tmp_path / "bad.vrkf"
        texts = {i: b"%d-" % i + b"long text " * 8 for i in range(2_000, n)}
        self.write(p, n, {**texts, 180_000: b"x\xff"})
        cut = TestLargeTextColumns.text_section("b", n)[:-9]
        p.write_bytes(header(2, n) + p.read_bytes()[len(header(1, 0)):] + cut)
        source = (f"from vorka import _frame\ntry:\n    _frame.DataFrame.from_columnar({str(p)!r})\n"
                  "except ValueError as e:\n    print(e)")
        assert run_kernel_threads(source, threads) == [f"IO error: invalid utf-8 sequence of 1 bytes from index 1: {p}"]

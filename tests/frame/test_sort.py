# tests/frame/test_sort.py: DataFrame.sort_values: the cell order, stability both ways, the
# one-kind fast paths against pandas, and argument errors.
import math
import random
import struct

import pytest

from vorka import _frame as F

NAN = float("nan")
NEG_NAN = struct.unpack("<d", struct.pack("<Q", 0xFFF8_0000_0000_0000))[0]


def order(keys, ascending=True):
    df = F.DataFrame({"k": keys, "row": list(range(len(keys)))})
    return df.sort_values("k", ascending=ascending)["row"].tolist()


class TestOrder:
    @pytest.mark.parametrize(
        "keys, asc, desc",
        [
            ([], [], []),
            ([5], [0], [0]),
            ([2, 1, 2, 1], [1, 3, 0, 2], [0, 2, 1, 3]),
            ([2.0, 1.0, 2.0, 1.0], [1, 3, 0, 2], [0, 2, 1, 3]),
            (["b", "a", "b", "a"], [1, 3, 0, 2], [0, 2, 1, 3]),
            ([None, 3, None, 1], [0, 2, 3, 1], [1, 3, 0, 2]),
            ([2.5, None, 1.5, None], [1, 3, 2, 0], [0, 2, 1, 3]),
            ([1.5, 2, 2.5], [0, 1, 2], [2, 1, 0]),
            ([1, 1.0, 1, 1.0], [0, 1, 2, 3], [0, 1, 2, 3]),
            ([True, 0, False, None], [3, 2, 0, 1], [1, 0, 2, 3]),
            (["a", "ab", "B", "é", "A"], [4, 2, 0, 1, 3], [3, 1, 0, 2, 4]),
            ([NAN, math.inf, -math.inf, NEG_NAN, -0.0, 0.0], [3, 2, 4, 5, 1, 0], [0, 1, 5, 4, 2, 3]),
            ([-(2**63), 2**63 - 1, 0, -1], [0, 3, 2, 1], [1, 2, 3, 0]),
            (["a", 2, None, NAN, True, -math.inf, 1, 1.0, False],
             [2, 8, 4, 5, 6, 7, 1, 3, 0], [0, 3, 1, 6, 7, 5, 4, 8, 2]),
        ],
    )
    def test_rows(self, keys, asc, desc):
        assert order(keys) == asc
        assert order(keys, ascending=False) == desc

    def test_beyond_two_to_53_stays_sound(self):
        # Int 2^53+1 == Float 2^53 == Int 2^53 < Int 2^53+1: no total order, yet every row stays.
        big = 2**53
        keys = [big + 1, float(big), big, big + 1, float(big)] * 400
        rows = order(keys)
        assert sorted(rows) == list(range(len(keys)))

    def test_result_is_a_new_table(self):
        df = F.DataFrame({"k": [3, 1, 2], "s": ["c", "a", "b"]})
        out = df.sort_values("k")
        assert out.to_dict() == {"k": [1, 2, 3], "s": ["a", "b", "c"]}
        assert df.to_dict() == {"k": [3, 1, 2], "s": ["c", "a", "b"]}

    def test_first_column_of_a_name_is_the_key(self, tmp_path):
        p = tmp_path / "d.csv"
        p.write_text("k,k\n2,1\n1,2\n")
        df = F.read_csv_file(str(p)).sort_values("k")
        q = tmp_path / "o.csv"
        df.to_csv(str(q))
        assert q.read_text() == "k,k\n1,2\n2,1\n"

    def test_no_rows(self):
        out = F.DataFrame({"a": [], "b": []}).sort_values("a")
        assert (out.shape, out.columns) == ((0, 2), ["a", "b"])

    @pytest.mark.parametrize(
        "by, kw, exc, message",
        [
            ("zz", {}, ValueError, "column not found: zz"),
            ([1], {}, TypeError, "argument 'by': "),
            (["k", "zz"], {}, ValueError, "column not found: zz"),
            ("k", {"ascending": 1}, TypeError, "argument 'ascending': "),
            ("k", {"ascending": None}, TypeError, "argument 'ascending': "),
        ],
    )
    def test_errors(self, by, kw, exc, message):
        with pytest.raises(exc) as e:
            F.DataFrame({"k": [1]}).sort_values(by, **kw)
        assert str(e.value).startswith(message)


class TestAgainstPandas:
    pd = pytest.importorskip("pandas")

    @pytest.mark.parametrize("ascending", [True, False])
    @pytest.mark.parametrize("by", [["a"], ["a", "b"], ["b", "a"], ["a", "b", "c"], ["c", "a"]])
    def test_names_as_a_list(self, by, ascending):
        # A list of names orders by each in turn, the first first, as every other name argument.
        rng = random.Random(5)
        data = {"a": [rng.randint(0, 3) for _ in range(300)], "b": [rng.choice("xyz") for _ in range(300)],
                "c": [rng.uniform(-1, 1) for _ in range(300)]}
        got = F.DataFrame(data).sort_values(by, ascending=ascending).to_dict()
        want = self.pd.DataFrame(data).sort_values(by, ascending=ascending, kind="stable").to_dict("list")
        assert got == want
        if len(by) == 1:
            assert got == F.DataFrame(data).sort_values(by[0], ascending=ascending).to_dict()

    @pytest.mark.parametrize("kind", ["int", "float", "str"])
    @pytest.mark.parametrize("ascending", [True, False])
    def test_one_kind_columns(self, kind, ascending):
        rng = random.Random(11)
        n = 5000
        if kind == "int":
            keys = [rng.choice([None, rng.randint(-50, 50), rng.randint(-(2**63), 2**63 - 1)]) for _ in range(n)]
        elif kind == "float":
            keys = [rng.choice([None, rng.uniform(-1e3, 1e3), float(rng.randint(-5, 5)), math.inf]) for _ in range(n)]
        else:
            keys = [rng.choice([None, "".join(rng.choices("abAB", k=rng.randint(0, 3)))]) for _ in range(n)]
        ours = order(keys, ascending)
        frame = self.pd.DataFrame({"k": self.pd.Series(keys, dtype="object" if kind == "str" else None)})
        if kind == "int":
            frame = self.pd.DataFrame({"k": self.pd.array(keys, dtype="Int64")})
        theirs = frame.sort_values("k", kind="stable", ascending=ascending,
                                   na_position="first" if ascending else "last").index.tolist()
        assert ours == theirs


class TestLongTexts:
    # A few texts repeated (a dictionary), and mostly distinct ones in a column of 150,000 rows (an
    # arena, its runs of shared first bytes longer than the radix-sorted ones): the texts share
    # long prefixes, are prefixes of each other and hold NUL bytes.
    @pytest.mark.parametrize("rows, spread", [(500, 3), (150_000, 10**6)], ids=["repeated", "mostly distinct"])
    @pytest.mark.parametrize("ascending", [True, False])
    def test_shared_prefixes_and_nul_bytes(self, ascending, rows, spread):
        rng = random.Random(9)
        pool = ["common_prefix_" + rng.choice(["a", "b", "ab", ""]) + str(rng.randint(0, spread))
                for _ in range(20 if spread < 10 else rows)]
        pool += ["a", "a\0", "a\0\0", "", "é", "commo", "common_prefix_", "common_prefix_a", None]
        keys = [rng.choice(pool) for _ in range(rows)]
        got = order(keys, ascending)
        present = [i for i, k in enumerate(keys) if k is not None]
        nulls = [i for i, k in enumerate(keys) if k is None]
        ranked = sorted(present, key=lambda i: keys[i].encode())
        if not ascending:
            # Stable descending: equal keys keep their input order.
            ranked = sorted(present, key=lambda i: [-b for b in keys[i].encode()] + [1])
        assert got == (nulls + ranked if ascending else ranked + nulls)


def cell(v):
    """A cell with its kind and exact bits (NaN signs, -0.0), so two results compare kind by kind."""
    return ("float", struct.pack("<d", v)) if isinstance(v, float) else (type(v).__name__, v)


def random_keys(kind, n, distinct, rng):
    if kind == "int-small":
        pool = [None] + list(range(-1000, 1000))
    elif kind == "int-wide":
        pool = [None, -(2**63), 2**63 - 1, 2**53, 2**53 + 1, -1, 0] + [rng.randint(-(2**63), 2**63 - 1) for _ in range(500)]
    elif kind == "bool":
        pool = [None, True, False]
    elif kind == "float-outliers":
        # Nearly every key in [1, 2) under one huge one: the top digits leave one big bucket.
        pool = [None, 1e300] + [rng.uniform(1, 2) for _ in range(distinct)]
    elif kind == "float":
        pool = [None, NAN, NEG_NAN, math.inf, -math.inf, 0.0, -0.0, 5e-324, -1.0, 1.0]
        pool += [rng.gauss(0, 1) for _ in range(distinct)]
    else:
        # Long shared prefixes, texts that are prefixes of others, NULs, empty and non-ASCII texts.
        pool = [None, "", "a", "a\0", "é", "东京"]
        pool += [rng.choice(["common prefix ", "common prefiy", "b"]) + str(i) for i in range(distinct)]
    return [rng.choice(pool) for _ in range(n)]


def from_columnar(data, tmp_path):
    # Read back from a file: the texts of a column shared by address, as after read_csv_file.
    F.DataFrame(data).to_columnar(str(tmp_path / "t.vrkf"))
    return F.DataFrame.from_columnar(str(tmp_path / "t.vrkf"))


class TestFastPathsAgainstMergeSort:
    """The one-kind radix paths (on a column built from lists, or read from a file with its texts
    shared) against the general merge sort: the same keys plus one cell of another kind (dropped
    from the result) must give the same rows, cells and kinds."""

    OTHER = {"int-small": "zz", "int-wide": "zz", "bool": "zz", "float": "zz", "float-outliers": "zz", "str": 0}

    @pytest.mark.parametrize("build", [lambda data, _: F.DataFrame(data), from_columnar], ids=["lists", "file"])
    @pytest.mark.parametrize(
        "kind, n, distinct",
        [
            ("int-small", 70_000, 0),
            ("int-wide", 70_000, 0),
            ("bool", 70_000, 0),
            ("float", 70_000, 5000),
            ("float", 300, 20),
            ("float-outliers", 70_000, 5000),
            ("str", 70_000, 300),
            ("str", 300, 40),
            ("str", 80_000, 70_000),
            # More distinct texts than a column's dictionary dedupes: later ones may repeat in it.
            ("str", 150_000, 150_000),
        ],
    )
    @pytest.mark.parametrize("ascending", [True, False])
    def test_same_order(self, build, kind, n, distinct, ascending, tmp_path):
        keys = random_keys(kind, n, distinct, random.Random(n + distinct))
        typed = build({"k": keys, "row": list(range(n))}, tmp_path)
        mixed = F.DataFrame({"k": keys + [self.OTHER[kind]], "row": list(range(n + 1))})
        fast = typed.sort_values("k", ascending=ascending).to_dict()
        slow = mixed.sort_values("k", ascending=ascending).to_dict()
        extra = slow["row"].index(n)
        del slow["row"][extra], slow["k"][extra]
        assert fast["row"] == slow["row"]
        assert [cell(k) for k in fast["k"]] == [cell(k) for k in slow["k"]]
        assert [cell(k) for k in typed["k"].sort_values(ascending=ascending).tolist()] == [cell(k) for k in fast["k"]]

    @pytest.mark.parametrize("ascending", [True, False])
    def test_few_rows_of_a_large_dictionary(self, ascending):
        # head() keeps the column's whole dictionary of texts for its few rows.
        keys = random_keys("str", 2000, 500, random.Random(5))
        typed = F.DataFrame({"k": keys, "row": list(range(2000))}).head(40)
        mixed = F.DataFrame({"k": keys + [0], "row": list(range(2001))}).head(40)
        assert typed.sort_values("k", ascending=ascending).to_dict() == \
            mixed.sort_values("k", ascending=ascending).to_dict()

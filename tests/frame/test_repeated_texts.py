# tests/frame/test_repeated_texts.py: columns read from files keep one copy of each distinct
# text, columns built from sequences one per str object; the values must read back exactly,
# below and past the point where a column stops sharing (65,536 distinct texts), and whatever
# addresses the items' objects take.
import random

import pytest

from vorka import _frame as F


def texts(distinct, rows):
    rng = random.Random(distinct)
    pool = [f"t{i}" if i % 3 else f"Łódź, \"{i}\" 東京" for i in range(distinct)]
    # Every distinct text once first, then repeats in random order, so each text is met again
    # after the column may have stopped sharing.
    return pool + [rng.choice(pool) for _ in range(rows - distinct)]


def from_csv(values, tmp_path):
    df = F.DataFrame({"s": values, "n": list(range(len(values)))})
    df.to_csv(str(tmp_path / "t.csv"))
    return F.read_csv_file(str(tmp_path / "t.csv"))


def from_columnar(values, tmp_path):
    F.DataFrame({"s": values}).to_columnar(str(tmp_path / "t.vrkf"))
    return F.DataFrame.from_columnar(str(tmp_path / "t.vrkf"))


BUILDS = [
    pytest.param(from_csv, id="csv"),
    pytest.param(from_columnar, id="columnar"),
]


class FreshTexts:
    """A sequence making a new str on every access: freed items leave their addresses to later ones."""

    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        if i >= self.n:
            raise IndexError(i)
        return "".join(["v", str(i % 7919)])


class TestRepeatedTexts:
    @pytest.mark.parametrize("build", BUILDS)
    @pytest.mark.parametrize("distinct", [1, 1000, 70_000])
    def test_values_read_back(self, build, distinct, tmp_path):
        values = texts(distinct, distinct + 20_000)
        df = build(values, tmp_path)
        assert df.to_dict()["s"] == values

    def test_equal_texts_group_and_join_as_one_key(self, tmp_path):
        # Cells of a column read from a file share a text; a frame built from lists has its own copies.
        (tmp_path / "k.csv").write_text("k,v\na,1\nb,2\na,3\n")
        shared = F.read_csv_file(str(tmp_path / "k.csv"))
        separate = F.DataFrame({"k": ["a", "b", "a"], "w": [10, 20, 30]})
        assert shared.groupby(["k"]).sum().to_dict() == {"k": ["a", "b"], "v": [4.0, 2.0]}
        assert shared.join(separate, ["k"], "inner").to_dict() == {
            "k": ["a", "a", "b", "a", "a"], "v": [1, 1, 2, 3, 3], "w_right": [10, 30, 20, 10, 30]}

    @pytest.mark.parametrize("items", [
        pytest.param(lambda: texts(5000, 50_000), id="same-objects"),
        pytest.param(lambda: [str(i % 100) + "x" for i in range(50_000)], id="equal-objects"),
        pytest.param(lambda: FreshTexts(50_000), id="fresh-objects"),
    ])
    def test_sequences_build_their_texts(self, items):
        values = items()
        assert F.DataFrame({"s": values}).to_dict()["s"] == list(values)

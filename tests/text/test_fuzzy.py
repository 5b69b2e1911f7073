"""_text.fuzzy: distances, FuzzySearcher and the one-shot searches, checked against rapidfuzz."""
import math
import random

import pytest

from vorka._text import fuzzy as f


@pytest.mark.parametrize("a, b, lev, norm, osa, jw, ham", [
    ("", "", 0, 1.0, 0, 1.0, 0),
    ("", "abc", 3, 0.0, 3, 0.0, None),
    ("flaw", "lawn", 2, 0.5, 2, None, 4),
    ("A", "a", 1, 0.0, 1, 0.0, 1),
    ("ab", "ba", 2, 0.0, 1, None, 2),
    ("ca", "abc", 3, 0.0, 3, None, None),
    ("abc", "abd", 1, None, 1, None, 1),
    ("é", "e", 1, 0.0, 1, 0.0, 1),
    ("abc", "bca", 2, None, 2, 0.0, 3),
])
def test_measures(a, b, lev, norm, osa, jw, ham):
    assert f.levenshtein(a, b) == lev
    assert f.damerau_levenshtein(a, b) == osa
    assert f.hamming(a, b) == ham
    if norm is not None:
        assert f.levenshtein_normalized(a, b) == norm
    if jw is not None:
        assert f.jaro_winkler(a, b) == jw


@pytest.mark.parametrize("a, b, weight, expected", [
    ("MARTHA", "MARHTA", 0.1, 0.9611),
    ("martha", "marhta", 0.25, 0.9861),
    ("martha", "marhta", 0.0, 0.9444),
    ("martha", "marhta", math.nan, 0.9861),
    ("dixon", "dicksonx", 0.1, 0.8133),
    ("hello", "jello", 0.1, 0.8667),
])
def test_jaro_winkler(a, b, weight, expected):
    assert f.jaro_winkler(a, b, weight) == pytest.approx(expected, abs=1e-4)


class TestPrefixWeightRange:
    @pytest.mark.parametrize("weight, shown", [(-10, "-10.0"), (-0.1, "-0.1"), (0.25000001, "0.25000001"),
                                               (0.5, "0.5"), (math.inf, "inf")])
    def test_outside_the_range_is_refused(self, weight, shown):
        with pytest.raises(ValueError) as e:
            f.jaro_winkler("martha", "marhta", prefix_weight=weight)
        assert str(e.value) == f"prefix_weight must be between 0 and 0.25, got {shown}"

    @pytest.mark.parametrize("weight", [0.0, 0.1, 0.25])
    def test_scores_stay_within_zero_and_one(self, weight):
        for a, b in [("martha", "marhta"), ("abcd", "abcx"), ("", "a"), ("x", "y")]:
            assert 0.0 <= f.jaro_winkler(a, b, weight) <= 1.0


def random_words(seed, count, longest):
    rng = random.Random(seed)
    return ["".join(rng.choice("abcdeé中") for _ in range(rng.randrange(longest))) for _ in range(count)]


def test_distances_match_rapidfuzz():
    distance = pytest.importorskip("rapidfuzz.distance")
    words = random_words(8, 300, 90)
    for a, b in zip(words, words[1:]):
        assert f.levenshtein(a, b) == distance.Levenshtein.distance(a, b)
        assert f.damerau_levenshtein(a, b) == distance.OSA.distance(a, b)
        if len(a) == len(b):
            assert f.hamming(a, b) == distance.Hamming.distance(a, b)

    # rapidfuzz halves the transposition count with integer division; ours keeps the half. Over
    # two letters the count is always even, so there both must agree.
    pairs = random_words(11, 300, 40)
    for a, b in zip(pairs, pairs[1:]):
        a, b = a.replace("b", "a").replace("c", "é"), b.replace("b", "a").replace("c", "é")
        a, b = "".join(ch for ch in a if ch in "aé"), "".join(ch for ch in b if ch in "aé")
        jaro = distance.Jaro.similarity(a, b)
        prefix = 0
        while prefix < min(4, len(a), len(b)) and a[prefix] == b[prefix]:
            prefix += 1
        assert f.jaro_winkler(a, b) == pytest.approx(jaro + 0.1 * prefix * (1 - jaro), abs=1e-12)


def test_odd_transpositions_count_half():
    # matched 中éa against a中é: three transpositions, 1.5 of them counted
    assert f.jaro_winkler("中éaéa中", "a中é", 0.0) == pytest.approx(((3 - 1.5) / 3 + 1 + 0.5) / 3)


def test_long_strings_match_rapidfuzz():
    distance = pytest.importorskip("rapidfuzz.distance")
    a, b = random_words(9, 2, 3000)
    a, b = a * 3, b * 2
    assert f.levenshtein(a, b) == distance.Levenshtein.distance(a, b)
    assert f.damerau_levenshtein(a[:700], b[:500]) == distance.OSA.distance(a[:700], b[:500])


class TestSearcher:
    def test_default_search_is_case_insensitive_and_keeps_case(self):
        s = f.FuzzySearcher(["Apple", "apply", "banana"])
        result = s.search("APPLE")
        assert [(m.text, m.score, m.index) for m in result] == [("Apple", 1.0, 0), ("apply", 0.8, 1)]
        assert repr(result[0]) == "FuzzyMatch(text='Apple', score=1, index=0)"
        assert repr(s) == "FuzzySearcher(items=3)" and s.len == 3
        with pytest.raises(TypeError):
            len(s)

    def test_ties_and_duplicates_keep_index_order(self):
        s = f.FuzzySearcher(["abd", "abc", "abe", "abc"], threshold=0)
        assert [m.index for m in s.search("abc")] == [1, 3, 0, 2]

    @pytest.mark.parametrize("threshold, texts", [
        (1.5, ["abc"]), (-1, ["abc", "abd", "xyz"]), (math.nan, []), (0.5, ["abc", "abd"]),
    ])
    def test_threshold_clamping(self, threshold, texts):
        s = f.FuzzySearcher(["abc", "abd", "xyz"], threshold=threshold)
        assert [m.text for m in s.search("ABC")] == texts

    def test_metrics(self):
        for name in ("jaro_winkler", "jaro-winkler"):
            s = f.FuzzySearcher(["MARHTA"], metric=name, threshold=0, prefix_weight=0.5)
            assert s.best_match("martha").score == pytest.approx(0.9861, abs=1e-4)
        with pytest.raises(ValueError) as e:
            f.FuzzySearcher([], metric="Levenshtein")
        assert str(e.value) == "Unknown metric: Levenshtein. Use 'levenshtein' or 'jaro_winkler'"

    def test_conversion_errors_come_before_the_metric_check(self):
        with pytest.raises(TypeError, match="argument 'items'"):
            f.FuzzySearcher(["a", 1], metric="nope")

    def test_empty_top_n_and_add(self):
        s = f.FuzzySearcher([])
        assert s.search("x") == [] and s.best_match("x") is None and s.len == 0
        s.add_item("x")
        s.add_item("x")
        assert [m.index for m in s.search_top_n("x", 5)] == [0, 1] and s.search_top_n("x", 0) == []
        with pytest.raises(OverflowError):
            s.search_top_n("x", -1)

    def test_final_sigma_lowercasing(self):
        s = f.FuzzySearcher(["ΟΔΟΣ"], threshold=1.0)
        assert [m.text for m in s.search("οδος")] == ["ΟΔΟΣ"]

    def test_search_matches_rapidfuzz_extract(self):
        process = pytest.importorskip("rapidfuzz.process")
        distance = pytest.importorskip("rapidfuzz.distance")
        words = random_words(10, 400, 12)
        s = f.FuzzySearcher(words)
        for q in words[:20]:
            theirs = process.extract(q.lower(), [w.lower() for w in words], scorer=distance.Levenshtein.normalized_similarity,
                                     score_cutoff=0.6, limit=None)
            ours = s.search(q)
            assert sorted((m.index, round(m.score, 12)) for m in ours) == sorted((i, round(sc, 12)) for _, sc, i in theirs)


@pytest.mark.parametrize("call, name", [
    (lambda: f.levenshtein(1, "a"), "a"),
    (lambda: f.fuzzy_search("a", "abc"), "candidates"),
    (lambda: f.extract("a", (c for c in "ab")), "candidates"),
    (lambda: f.jaro_winkler("a", "b", "x"), "prefix_weight"),
    (lambda: f.extract("a", ["a"], limit=1.5), "limit"),
])
def test_argument_errors(call, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        call()


def test_one_shot_searches():
    assert [m.text for m in f.fuzzy_search("abc", ["abc", "abd", "xyz"], threshold=0.5)] == ["abc", "abd"]
    assert len(f.extract("q", ["a", "b", "c", "d", "e", "f"])) == 5
    assert f.extract("q", ["a"], limit=0) == []
    assert f.extract_one("q", []) is None
    one = f.extract_one("abc", ["xyz"])
    assert one.text == "xyz" and one.score == 0.0
    with pytest.raises(OverflowError):
        f.extract("a", ["a"], limit=-1)
    with pytest.raises(TypeError, match="No constructor defined for FuzzyMatch"):
        f.FuzzyMatch()
    assert f.__all__[:3] == ["FuzzyMatch", "FuzzySearcher", "levenshtein"] and f.__all__[-2:] == ["extract_one", "extract"]

"""BM25Okapi and TfIdf, checked against rank_bm25, bm25s and scikit-learn."""
import math
import random

import pytest

from vorka._text import rank

BM25Okapi, TfIdf = rank.BM25Okapi, rank.TfIdf


def zipf_corpus(seed, docs, length, vocab):
    rng = random.Random(seed)
    weights = [1 / (k + 1) for k in range(vocab)]
    words = [f"w{k}" for k in range(vocab)]
    return [rng.choices(words, weights, k=rng.randrange(1, length)) for _ in range(docs)]


class TestBm25:
    def test_idf_floor_and_half_split(self):
        idx = BM25Okapi([["a", "b"], ["b", "c"], ["c", "d"]])
        assert idx.get_idf("a") == pytest.approx(math.log(2.5 / 1.5))
        assert idx.get_idf("b") == 0.25
        assert idx.get_idf("A") is None
        half = BM25Okapi([["x"], ["y"]])
        assert half.get_idf("x") == 0.0 and half.get_scores(["x", "y"]) == [0.0, 0.0]

    @pytest.mark.parametrize("corpus, avgdl, text", [
        ([], 0.0, "BM25Okapi(corpus_size=0, avgdl=0)"),
        ([["a", "b", "c"], ["d"]], 2.0, "BM25Okapi(corpus_size=2, avgdl=2)"),
        ([["a", "b"], ["d"]], 1.5, "BM25Okapi(corpus_size=2, avgdl=1.5)"),
    ])
    def test_repr_and_avgdl(self, corpus, avgdl, text):
        idx = BM25Okapi(corpus)
        assert idx.avgdl == avgdl and repr(idx) == text and idx.corpus_size == len(corpus)

    def test_empty_corpus_and_documents(self):
        assert BM25Okapi([]).get_scores(["a"]) == [] and BM25Okapi([]).get_top_n(["a"], 5) == []
        assert BM25Okapi([[], []]).get_scores(["a"]) == [0.0, 0.0]
        five = BM25Okapi([["a"], ["b"], ["c"], ["d"], ["e"]])
        assert five.get_scores([]) == [0.0] * 5 and five.get_top_n([], 3) == [0, 1, 2]

    def test_repeated_query_token_counts_twice_and_ties_keep_order(self):
        idx = BM25Okapi([["a", "x"], ["b"], ["a", "y"], ["c"], ["d"]])
        assert idx.get_scores(["a", "a"]) == [2 * s for s in idx.get_scores(["a"])]
        assert idx.get_top_n(["a"], 10) == [0, 2, 1, 3, 4]

    def test_add_refreshes_every_term(self):
        idx = BM25Okapi([["a"], ["b"]])
        idx.add_document(["c"])
        assert idx.get_idf("c") == idx.get_idf("a") == pytest.approx(math.log(2.5 / 1.5))
        idx.add_document([])
        assert idx.doc_lengths() == [1, 1, 1, 0] and idx.avgdl == 0.75

    def test_remove(self):
        idx = BM25Okapi([["a", "a", "b"], ["b"], ["c"]])
        assert idx.doc_lengths() == [3, 1, 1]
        assert idx.remove_document(5) is False
        before = idx.get_scores(["b"])
        assert idx.remove_document(0) is True
        assert idx.doc_lengths() == [1, 1] and len(idx.get_scores(["b"])) == 2 and before
        assert idx.get_idf("a") is None
        idx.remove_document(0)
        idx.remove_document(0)
        assert idx.get_idf("c") is None and idx.avgdl == 0.0

    @pytest.mark.parametrize("call, name, exc", [
        (lambda: BM25Okapi("abc"), "corpus", TypeError),
        (lambda: BM25Okapi(["ab", "cd"]), "corpus", TypeError),
        (lambda: BM25Okapi([["a"]], k1=None), "k1", TypeError),
        (lambda: BM25Okapi([["a"]]).get_top_n(["a"], 2.5), "n", TypeError),
        (lambda: BM25Okapi([["a"]]).get_scores([1]), "query", TypeError),
        (lambda: BM25Okapi([["a"]]).get_scores(iter(["a"])), "query", TypeError),
    ])
    def test_argument_errors_name_the_parameter(self, call, name, exc):
        with pytest.raises(exc, match=f"argument '{name}': "):
            call()

    def test_negative_index_is_overflow(self):
        with pytest.raises(OverflowError):
            BM25Okapi([["a"]]).remove_document(-1)

    def test_matches_rank_bm25_with_a_constant_floor(self):
        rank_bm25 = pytest.importorskip("rank_bm25")

        class Floor(rank_bm25.BM25Okapi):
            def _calc_idf(self, nd):
                for word, freq in nd.items():
                    v = math.log(self.corpus_size - freq + 0.5) - math.log(freq + 0.5)
                    self.idf[word] = 0.25 if v < 0 else v

        corpus = zipf_corpus(1, 300, 30, 400)
        ours, peer = BM25Okapi(corpus), Floor(corpus)
        rng = random.Random(2)
        for _ in range(20):
            q = [f"w{rng.randrange(400)}" for _ in range(4)]
            for x, y in zip(ours.get_scores(q), peer.get_scores(q)):
                assert x == pytest.approx(y, rel=1e-12, abs=1e-300)

    def test_matches_bm25s_on_rare_terms(self):
        bm25s = pytest.importorskip("bm25s")
        corpus = zipf_corpus(3, 200, 30, 400)
        ours = BM25Okapi(corpus)
        peer = bm25s.BM25(method="atire", idf_method="robertson", dtype="float64")
        peer.index([list(d) for d in corpus], show_progress=False)
        df = {}
        for d in corpus:
            for t in set(d):
                df[t] = df.get(t, 0) + 1
        rare = [t for t, c in df.items() if c <= len(corpus) // 2]
        rng = random.Random(4)
        for _ in range(20):
            q = rng.sample(rare, 3)
            theirs = peer.get_scores(q).tolist()
            for x, y in zip(ours.get_scores(q), theirs):
                assert x == pytest.approx(y, rel=1e-12, abs=1e-300)


class TestTfIdf:
    def test_idf_and_scores(self):
        idx = TfIdf([["a", "b"], ["b", "c"]])
        assert idx.get_idf("a") == pytest.approx(math.log(2)) and idx.get_idf("b") == 0.0
        assert idx.get_scores(["a"]) == [pytest.approx(math.log(2)), 0.0]
        assert idx.get_scores(["b"]) == [0.0, 0.0]

    @pytest.mark.parametrize("log_tf, factor", [(False, 3.0), (True, 1 + math.log(3))])
    def test_term_frequency_modes(self, log_tf, factor):
        idx = TfIdf([["a", "a", "a", "b"], ["b"]], use_log_tf=log_tf)
        assert idx.get_scores(["a"])[0] == pytest.approx(factor * math.log(2))

    def test_changes_refresh_every_term(self):
        idx = TfIdf([["a"], ["b"]])
        idx.add_document(["c"])
        assert idx.get_idf("c") == idx.get_idf("a") == pytest.approx(math.log(3))
        idx = TfIdf([["a"], ["b"]])
        assert idx.remove_document(0) and idx.get_idf("a") is None and idx.get_idf("b") == 0.0 == TfIdf([["b"]]).get_idf("b")
        assert idx.remove_document(0) and idx.get_idf("b") is None and not idx.remove_document(0)

    def test_empty_and_repr(self):
        idx = TfIdf([])
        assert repr(idx) == "TfIdf(corpus_size=0)" and idx.get_scores(["a"]) == [] and idx.get_top_n(["a"], 3) == []
        assert TfIdf([["a"]]).get_scores(["a"]) == [0.0]
        assert TfIdf([["x"], ["y"], ["z"]]).get_top_n(["q"], 2) == [0, 1]

    @pytest.mark.parametrize("flag", [1, 0, "yes", None])
    def test_use_log_tf_must_be_bool(self, flag):
        with pytest.raises(TypeError, match="argument 'use_log_tf': "):
            TfIdf([["a"]], use_log_tf=flag)

    def test_matches_scikit_learn(self):
        text = pytest.importorskip("sklearn.feature_extraction.text")
        corpus = zipf_corpus(5, 150, 25, 200)
        for log_tf in (False, True):
            vec = text.TfidfVectorizer(analyzer=lambda d: d, smooth_idf=False, norm=None, sublinear_tf=log_tf)
            matrix = vec.fit_transform(corpus).toarray()
            ours = TfIdf(corpus, use_log_tf=log_tf)
            for term, col in list(vec.vocabulary_.items())[:60]:
                assert ours.get_idf(term) == pytest.approx(vec.idf_[col] - 1, rel=1e-12, abs=1e-15)
                # sklearn weights every term by idf + 1; take off the extra tf part to compare.
                tf = [d.count(term) for d in corpus]
                w = [(1 + math.log(c) if log_tf else c) if c else 0 for c in tf]
                expected = [m - x for m, x in zip(matrix[:, col], w)]
                for x, y in zip(ours.get_scores([term]), expected):
                    assert x == pytest.approx(y, rel=1e-9, abs=1e-12)


class TestChangedIndexEqualsAFreshBuild:
    """After any add or remove, every score and IDF is that of an index built over the documents left."""

    @staticmethod
    def assert_same(changed, fresh, docs, vocab):
        assert changed.corpus_size == fresh.corpus_size == len(docs)
        for term in vocab:
            assert changed.get_idf(term) == fresh.get_idf(term), term
            assert changed.get_scores([term]) == fresh.get_scores([term]), term
        assert changed.get_scores(vocab[:7]) == fresh.get_scores(vocab[:7])

    @pytest.mark.parametrize("build", [
        pytest.param(lambda docs: BM25Okapi(docs), id="bm25"),
        pytest.param(lambda docs: BM25Okapi(docs, k1=1.2, b=0.5), id="bm25-k1-b"),
        pytest.param(lambda docs: TfIdf(docs), id="tfidf"),
        pytest.param(lambda docs: TfIdf(docs, use_log_tf=True), id="tfidf-log"),
    ])
    def test_random_adds_and_removes(self, build):
        rng = random.Random(105)
        pool = zipf_corpus(5, 60, 12, 40)
        vocab = [f"w{k}" for k in range(40)] + ["absent"]
        changed, docs = build([]), []
        for _ in range(120):
            if docs and rng.random() < 0.35:
                k = rng.randrange(len(docs))
                assert changed.remove_document(k) is True
                del docs[k]
            else:
                doc = rng.choice(pool + [[]])
                changed.add_document(doc)
                docs.append(doc)
            self.assert_same(changed, build(docs), docs, vocab)

    @pytest.mark.parametrize("cls, idf, top", [
        (BM25Okapi, math.log(2.5 / 1.5), [0, 1, 2]),
        (TfIdf, math.log(3), [0, 1, 2]),
    ])
    def test_rare_term_built_one_document_at_a_time(self, cls, idf, top):
        docs = [["rare", "x"], ["x", "y"], ["x", "y"]]
        one_by_one = cls([])
        for d in docs:
            one_by_one.add_document(d)
        assert one_by_one.get_idf("rare") == pytest.approx(idf)
        assert one_by_one.get_top_n(["rare", "y"], 3) == cls(docs).get_top_n(["rare", "y"], 3) == top

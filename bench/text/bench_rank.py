"""vorka._text.rank against rank_bm25, bm25s and scikit-learn.

Corpus: 100,000 documents of 50 tokens drawn from a Zipf distribution over 50,000 words;
1,000 queries of five tokens (100 for rank_bm25, which scans every document per query).
1. Build: BM25Okapi against rank_bm25.BM25Okapi and bm25s.BM25.index; TfIdf against
   scikit-learn's TfidfVectorizer.fit_transform.
2. get_scores per query against rank_bm25.get_scores and bm25s.get_scores(q).tolist().
3. get_top_n(q, 10) per query against rank_bm25.get_top_n and bm25s.retrieve(k=10, n_threads=1).
4. 1,000 add_document calls on the full index and on a 10,000-document one (adds do not
   depend on the corpus size).
Prints times and the peer's time divided by ours (goals: >= 20x rank_bm25 per query, >= 1x
bm25s, TfIdf build >= 1x scikit-learn).
"""
import random
import time

import numpy as np

import vorka

rank = vorka._text.rank
DOCS, LENGTH, VOCAB, QUERIES = 100_000, 50, 50_000, 1_000


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def report(title, ours, peers, unit="ms", scale=1e3):
    print(title)
    print(f"  {'vorka':34} {ours * scale:12.3f} {unit}")
    for name, t in peers:
        print(f"  {name:34} {t * scale:12.3f} {unit}   ratio {t / ours:8.1f}x")


def zipf_corpus(seed, docs):
    rng = np.random.default_rng(seed)
    ranks = np.arange(1, VOCAB + 1)
    p = 1.0 / ranks
    p /= p.sum()
    ids = rng.choice(VOCAB, size=(docs, LENGTH), p=p)
    return [[f"w{i}" for i in row] for row in ids]


def main():
    import bm25s
    import rank_bm25
    from sklearn.feature_extraction.text import TfidfVectorizer

    corpus = zipf_corpus(1, DOCS)
    rng = random.Random(2)
    queries = [[f"w{rng.randrange(VOCAB // 10)}" for _ in range(5)] for _ in range(QUERIES)]

    t_ours, index = timed(lambda: rank.BM25Okapi(corpus))
    t_rb, peer = timed(lambda: rank_bm25.BM25Okapi(corpus))
    retriever = bm25s.BM25(method="atire", idf_method="robertson", dtype="float64")
    t_bs, _ = timed(lambda: retriever.index(corpus, show_progress=False))
    report("build BM25 (100,000 documents)", t_ours, [("rank_bm25", t_rb), ("bm25s.index", t_bs)])
    t_tf, _ = timed(lambda: rank.TfIdf(corpus))
    t_sk, _ = timed(lambda: TfidfVectorizer(analyzer=lambda d: d, smooth_idf=False, norm=None).fit_transform(corpus))
    report("build TfIdf", t_tf, [("TfidfVectorizer.fit_transform", t_sk)])

    t_ours, _ = timed(lambda: [index.get_scores(q) for q in queries])
    t_rb, _ = timed(lambda: [peer.get_scores(q) for q in queries[:100]])
    t_bs, _ = timed(lambda: [retriever.get_scores(q).tolist() for q in queries])
    report("get_scores, per query", t_ours / QUERIES, [("rank_bm25", t_rb / 100), ("bm25s .tolist()", t_bs / QUERIES)])

    t_ours, _ = timed(lambda: [index.get_top_n(q, 10) for q in queries])
    t_rb, _ = timed(lambda: [peer.get_top_n(q, corpus, 10) for q in queries[:100]])
    t_bs, _ = timed(lambda: [retriever.retrieve([q], k=10, n_threads=1, show_progress=False) for q in queries])
    report("get_top_n(q, 10), per query", t_ours / QUERIES, [("rank_bm25", t_rb / 100), ("bm25s.retrieve", t_bs / QUERIES)])

    extra = zipf_corpus(3, 1_000)
    t_big, _ = timed(lambda: [index.add_document(d) for d in extra])
    small = rank.BM25Okapi(corpus[:10_000])
    t_small, _ = timed(lambda: [small.add_document(d) for d in extra])
    print(f"1,000 add_document: {t_big * 1e3:.2f} ms on 100,000 documents, {t_small * 1e3:.2f} ms on 10,000")


if __name__ == "__main__":
    main()

"""vorka._text.fuzzy against rapidfuzz.

1. FuzzySearcher.search over 100,000 words, 100 queries, with each metric, against
   rapidfuzz.process.extract(query, words, scorer=..., score_cutoff=0.6, limit=None) on
   pre-lowered strings (normalized Levenshtein similarity; Jaro-Winkler similarity).
2. One call of levenshtein and of jaro_winkler on 10-character pairs.
3. levenshtein on two 5,000-character strings; damerau_levenshtein on two 3,000-character
   strings against rapidfuzz's OSA.
Prints times and rapidfuzz's time divided by ours (goal >= 1x on each).
"""
import random
import time

from rapidfuzz import distance, process

import vorka

f = vorka._text.fuzzy


def per_call(fn, count):
    start = time.perf_counter()
    for _ in range(count):
        fn()
    return (time.perf_counter() - start) / count


def report(title, ours, peer, unit="ms", scale=1e3):
    print(f"{title}\n  {'vorka':28} {ours * scale:10.3f} {unit}\n  {'rapidfuzz':28} {peer * scale:10.3f} {unit}"
          f"   ratio {peer / ours:6.2f}x")


def main():
    rng = random.Random(5)
    letters = "abcdefghijklmnopqrstuvwxyz"
    words = ["".join(rng.choice(letters) for _ in range(rng.randrange(4, 12))) for _ in range(100_000)]
    lowered = [w.lower() for w in words]
    queries = [rng.choice(words) for _ in range(100)]
    for metric, scorer in (("levenshtein", distance.Levenshtein.normalized_similarity),
                           ("jaro_winkler", distance.JaroWinkler.similarity)):
        searcher = f.FuzzySearcher(words, metric=metric, threshold=0.6)
        ours = per_call(lambda: [searcher.search(q) for q in queries], 1) / len(queries)
        peer = per_call(lambda: [process.extract(q.lower(), lowered, scorer=scorer, score_cutoff=0.6, limit=None)
                                 for q in queries], 1) / len(queries)
        report(f"search, {metric}, 100,000 words, per query", ours, peer)

    a, b = "kitten sit", "sitting ki"
    report("levenshtein, 10 characters", per_call(lambda: f.levenshtein(a, b), 200_000),
           per_call(lambda: distance.Levenshtein.distance(a, b), 200_000), "ns", 1e9)
    report("jaro_winkler, 10 characters", per_call(lambda: f.jaro_winkler(a, b), 200_000),
           per_call(lambda: distance.JaroWinkler.similarity(a, b), 200_000), "ns", 1e9)
    long_a = "".join(rng.choice(letters) for _ in range(5_000))
    long_b = "".join(rng.choice(letters) for _ in range(5_000))
    report("levenshtein, 5,000 characters", per_call(lambda: f.levenshtein(long_a, long_b), 20),
           per_call(lambda: distance.Levenshtein.distance(long_a, long_b), 20))
    report("damerau_levenshtein, 3,000 characters", per_call(lambda: f.damerau_levenshtein(long_a[:3000], long_b[:3000]), 5),
           per_call(lambda: distance.OSA.distance(long_a[:3000], long_b[:3000]), 5))


if __name__ == "__main__":
    main()

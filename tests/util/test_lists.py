"""List helpers of vorka._util, with more-itertools as the oracle where they agree."""
import random

import more_itertools as mi
import pytest

from vorka import _util as u


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: u.interleave([1, 2, 3], [9]), [1, 9, 2, 3]),
        (lambda: u.interleave([], [1, 2]), [1, 2]),
        (lambda: u.every_nth([1, 2, 3, 4, 5], 2), [1, 3, 5]),
        (lambda: u.every_nth([1, 2, 3, 4, 5], 10), [1]),
        (lambda: u.every_nth([1, 2, 3], 0), []),
        (lambda: u.every_nth([], 3), []),
        (lambda: u.flatten([[1, [2]], (3,)]), [1, [2], 3]),
        (lambda: u.flatten([]), []),
        (lambda: u.flatten([[], []]), []),
        (lambda: u.flatten([range(2), b"ab"]), [0, 1, 97, 98]),
        (lambda: u.partition([1, 2, 3, 4], lambda x: x % 2), ([1, 3], [2, 4])),
        (lambda: u.partition([], 42), ([], [])),
        (lambda: u.pairwise([1]), []),
        (lambda: u.pairwise([1, 2, 3]), [(1, 2), (2, 3)]),
        (lambda: u.one([7]), 7),
        (lambda: u.first([]), None),
        (lambda: u.first((4, 5)), 4),
        (lambda: u.windowed([1, 2, 3], 2), [[1, 2], [2, 3]]),
        (lambda: u.windowed([1, 2, 3], 3), [[1, 2, 3]]),
        (lambda: u.windowed([1, 2, 3], 4), []),
        (lambda: u.windowed([1, 2, 3], 0), []),
        (lambda: u.chunked([1, 2, 3, 4, 5], 2), [[1, 2], [3, 4], [5]]),
        (lambda: u.chunked([], 3), []),
        (lambda: u.chunked(range(4), 4), [[0, 1, 2, 3]]),
    ],
)
def test_results(call, expected):
    assert call() == expected


def test_elements_keep_their_identity():
    item = object()
    assert u.first([item]) is item
    assert u.chunked([item], 1)[0][0] is item
    assert u.pairwise([item, item])[0][1] is item


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: u.one([]), ValueError, "expected one element, got zero"),
        (lambda: u.one([1, 2, 3]), ValueError, "expected one element, got 3"),
        (lambda: u.chunked([], 0), ValueError, "chunk size must be non-zero"),
        (lambda: u.chunked([1], 0), ValueError, "chunk size must be non-zero"),
        (lambda: u.every_nth([1], -1), OverflowError, None),
        (lambda: u.windowed([1], 2**64), OverflowError, None),
        (lambda: u.first("ab"), TypeError, "argument 'data'"),
        (lambda: u.first({1: 2}), TypeError, "argument 'data'"),
        (lambda: u.first(iter([1])), TypeError, "argument 'data'"),
        (lambda: u.flatten([[1], 2]), TypeError, "argument 'data'"),
        (lambda: u.flatten([["a"], "b"]), TypeError, "argument 'data'"),
        (lambda: u.interleave([1], 5), TypeError, "argument 'b'"),
        (lambda: u.chunked([1], "2"), TypeError, "argument 'chunk_size'"),
        (lambda: u.pairwise(), TypeError, None),
    ],
)
def test_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    if message:
        assert message in str(info.value)


def test_chunk_size_zero_is_an_ordinary_exception():
    try:
        u.chunked([1, 2], 0)
    except Exception as e:  # must not slip past a handler for Exception
        assert type(e) is ValueError


def test_partition_stops_at_the_predicate_error():
    seen = []

    def predicate(x):
        seen.append(x)
        if x == 2:
            raise KeyError("boom")
        return True

    with pytest.raises(KeyError, match="boom"):
        u.partition([1, 2, 3], predicate)
    assert seen == [1, 2]


def test_partition_passes_truth_test_errors():
    class Bad:
        def __bool__(self):
            raise RuntimeError("no truth")

    with pytest.raises(RuntimeError, match="no truth"):
        u.partition([1], lambda x: Bad())


def test_matches_more_itertools_on_random_lists():
    rng = random.Random(7)
    for _ in range(200):
        a = [rng.randrange(100) for _ in range(rng.randrange(12))]
        b = [rng.randrange(100) for _ in range(rng.randrange(12))]
        size = rng.randrange(1, 6)
        assert u.chunked(a, size) == list(mi.chunked(a, size))
        assert u.pairwise(a) == list(mi.pairwise(a))
        assert u.interleave(a, b) == list(mi.interleave_longest(a, b))
        nested = [a[i : i + 3] for i in range(0, len(a), 3)]
        assert u.flatten(nested) == list(mi.flatten(nested))
        if size <= len(a):
            assert u.windowed(a, size) == [list(w) for w in mi.windowed(a, size)]


def test_module_population_order():
    assert u.__all__ == [
        "intcomma", "intcomma_f64", "intword", "ordinal", "apnumber", "naturaltime", "naturaldelta", "naturalsize",
        "chunked", "windowed", "first", "one", "pairwise", "partition", "flatten", "every_nth", "interleave",
        "LruCache",
    ]
    assert u.__doc__ is None

"""LruCache of vorka._util, with cachetools as the oracle for plain LRU runs."""
import gc
import random
import time

import cachetools
import pytest

from vorka._util import LruCache


def test_capacity_zero_holds_one():
    c = LruCache(0)
    assert c.capacity == 1
    c.put("a", 1)
    c.put("b", 2)
    assert len(c) == 1 and c.get("a") is None and c.get("b") == 2


def test_recently_read_key_survives():
    c = LruCache(2)
    c.put("first", 1)
    c.put("second", 2)
    assert c.get("first") == 1
    assert c.put("third", 3) is None
    assert [c.contains_key(k) for k in ("first", "second", "third")] == [True, False, True]


def test_put_existing_returns_old_and_evicts_nothing():
    c = LruCache(2)
    c.put("a", 1)
    c.put("b", 2)
    assert c.put("a", 10) == 1
    assert len(c) == 2 and c.get("b") == 2


def test_none_values_and_absent_keys():
    c = LruCache(3)
    c.put("n", None)
    assert c.get("n") is None and c.get("missing") is None
    assert c.contains_key("n") and not c.contains_key("missing")
    assert c.remove("n") is None and c.remove("n") is None and len(c) == 0


def test_clear_and_purge_return_none():
    c = LruCache(3, ttl_secs=10)
    c.put("a", 1)
    assert c.purge_expired() is None
    assert c.clear() is None
    assert len(c) == 0 and c.capacity == 3


def test_str_subclass_is_the_same_key():
    class S(str):
        pass

    c = LruCache(2)
    c.put(S("k"), 1)
    assert c.get("k") == 1


def sleep_past(seconds):
    time.sleep(seconds + 0.02)


class Clocked:
    """Puts with their times, so a "still live" check is made only when it must hold: a loaded
    machine may sleep longer than asked, and the test then checks what it still can."""

    def __init__(self, cache, ttl):
        self.cache, self.ttl, self.stored = cache, ttl, {}

    def put(self, key, value):
        old = self.cache.put(key, value)
        self.stored[key] = time.monotonic()
        return old

    def surely_live(self, key):
        return time.monotonic() - self.stored[key] < self.ttl * 0.8


class TestTimeToLive:
    def test_expired_entry_counts_until_dropped(self):
        c = LruCache(4, ttl_secs=0.05)
        c.put("a", 1)
        sleep_past(0.05)
        assert not c.contains_key("a")
        assert len(c) == 1
        assert c.get("a") is None
        assert len(c) == 0

    def test_remove_returns_expired_value(self):
        c = LruCache(4, ttl_secs=0)
        c.put("a", 1)
        sleep_past(0)
        assert c.remove("a") == 1

    def test_put_on_expired_key_returns_it_and_restarts(self):
        c = Clocked(LruCache(4, ttl_secs=0.5), 0.5)
        c.put("a", 1)
        sleep_past(0.5)
        assert c.put("a", 2) == 1
        hit = c.cache.get("a")
        if c.surely_live("a"):
            assert hit == 2

    def test_get_does_not_restart_the_clock(self):
        c = Clocked(LruCache(4, ttl_secs=0.5), 0.5)
        c.put("a", 1)
        time.sleep(0.2)
        hit = c.cache.get("a")
        if c.surely_live("a"):
            assert hit == 1
        time.sleep(0.35)
        assert c.cache.get("a") is None  # 0.55 s after the put, whatever the reads

    def test_full_cache_drops_expired_before_evicting_live(self):
        c = Clocked(LruCache(2, ttl_secs=0.5), 0.5)
        c.put("old", 1)
        sleep_past(0.5)
        c.put("live", 2)
        c.put("new", 3)
        assert not c.cache.contains_key("old")
        if c.surely_live("live"):
            assert len(c.cache) == 2
            assert c.cache.get("live") == 2 and c.cache.get("new") == 3

    def test_purge_removes_only_expired(self):
        c = Clocked(LruCache(4, ttl_secs=0.5), 0.5)
        c.put("a", 1)
        sleep_past(0.5)
        c.put("b", 2)
        c.cache.purge_expired()
        if c.surely_live("b"):
            assert len(c.cache) == 1 and c.cache.get("b") == 2
        assert c.cache.remove("a") is None


@pytest.mark.parametrize(
    "ttl, message",
    [
        (-1, "cannot convert float seconds to Duration: value is negative"),
        (float("nan"), "cannot convert float seconds to Duration: value is either too big or NaN"),
        (float("inf"), "cannot convert float seconds to Duration: value is either too big or NaN"),
        (2.0**64, "cannot convert float seconds to Duration: value is either too big or NaN"),
    ],
)
def test_bad_ttl_is_value_error(ttl, message):
    with pytest.raises(ValueError) as info:
        LruCache(2, ttl)
    assert str(info.value) == message


def test_negative_zero_and_huge_ttl_are_fine():
    assert LruCache(1, -0.0).capacity == 1
    c = LruCache(1, 1e18)
    c.put("a", 1)
    assert c.contains_key("a")


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda c: c.put(1, 2), TypeError),
        (lambda c: c.get(b"a"), TypeError),
        (lambda c: c.put("\ud800", 1), UnicodeEncodeError),
        (lambda c: c.contains_key("\udfff"), UnicodeEncodeError),
        (lambda c: LruCache(-1), OverflowError),
        (lambda c: LruCache("3"), TypeError),
        (lambda c: LruCache(1, "x"), TypeError),
    ],
)
def test_argument_errors_leave_cache_unchanged(call, exc):
    c = LruCache(2)
    c.put("a", 1)
    with pytest.raises(exc):
        call(c)
    assert len(c) == 1 and c.get("a") == 1


def test_finaliser_calling_back_is_refused_not_crashing():
    c = LruCache(1)
    seen = []

    class Reentrant:
        def __del__(self):
            for op in (lambda: c.put("x", 1), lambda: c.contains_key("x"), lambda: len(c)):
                try:
                    op()
                except RuntimeError as e:
                    seen.append(str(e))

    c.put("a", Reentrant())
    c.put("b", 2)  # evicts a, whose finaliser runs inside put
    gc.collect()
    assert seen == ["Already borrowed", "Already mutably borrowed", "Already mutably borrowed"]
    assert c.get("b") == 2


def test_class_surface():
    assert LruCache.__text_signature__ == "(max_size, ttl_secs=None)"
    assert LruCache.put.__text_signature__ == "($self, key, value)"
    assert LruCache.capacity.__doc__ == "Return the max capacity."
    with pytest.raises(TypeError):
        type("Sub", (LruCache,), {})
    assert repr(LruCache(1)).startswith("<builtins.LruCache object at")


@pytest.mark.parametrize("capacity", [1, 3, 16, 200])
def test_matches_cachetools_lru(capacity):
    rng = random.Random(capacity)
    ours, theirs = LruCache(capacity), cachetools.LRUCache(capacity)
    keys = [f"k{i}" for i in range(2 * capacity)]
    for step in range(3000):
        key = rng.choice(keys)
        op = rng.randrange(4)
        if op == 0:
            old = theirs.get(key)
            theirs[key] = step
            assert ours.put(key, step) == old
        elif op == 1:
            assert ours.get(key) == theirs.get(key)
        elif op == 2:
            assert ours.remove(key) == theirs.pop(key, None)
        else:
            assert ours.contains_key(key) == (key in theirs)
        assert sorted(k for k in keys if ours.contains_key(k)) == sorted(theirs.keys())

# tests/schema/test_patterns.py: pattern constraints against an oracle that spells out the
# Unicode word characters, word boundaries and white space for Python's re.
import functools
import re
import threading
import time
import unicodedata

import pytest

# Alphabetic characters that are neither letters, Nl nor marks (the circled and squared letters).
OTHER_ALPHABETIC_SYMBOLS = ((0x24B6, 0x24E9), (0x1F130, 0x1F149), (0x1F150, 0x1F169), (0x1F170, 0x1F189))
WHITE_SPACE = r"\t-\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000"


def is_word(cp):
    category = unicodedata.category(chr(cp))
    return (
        category[0] in "LM"
        or category in ("Nl", "Nd", "Pc")
        or cp in (0x200C, 0x200D)
        or any(lo <= cp <= hi for lo, hi in OTHER_ALPHABETIC_SYMBOLS)
    )


def is_white_space(cp):
    return re.fullmatch(f"[{WHITE_SPACE}]", chr(cp)) is not None


@functools.cache
def word_body(word=True):
    """Alphabetic, marks, Nd, Pc and Join_Control (or every other code point) as the body of an
    re character class."""
    return class_body(is_word, word)


@functools.cache
def class_body(member, inside_is=True):
    """The code points where member(cp) == inside_is, as the body of an re character class."""
    parts, start = [], None
    for cp in range(0x110001):
        inside = cp < 0x110000 and member(cp) == inside_is
        if inside and start is None:
            start = cp
        elif not inside and start is not None:
            parts.append(f"\\U{start:08x}-\\U{cp - 1:08x}")
            start = None
    return "".join(parts)


def oracle_pattern(pattern):
    """The pattern for re: \\w \\W \\s \\S \\b \\B spelt out, $ the end of the text only."""
    w = f"[{word_body()}]"
    spelt = {
        "w": w,
        "W": f"[^{word_body()}]",
        "s": f"[{WHITE_SPACE}]",
        "S": f"[^{WHITE_SPACE}]",
        "b": f"(?:(?<={w})(?!{w})|(?<!{w})(?={w}))",
        "B": f"(?:(?<={w})(?={w})|(?<!{w})(?!{w}))",
    }
    out, i, in_class = [], 0, False
    while i < len(pattern):
        c = pattern[i]
        if c == "\\":
            d = pattern[i + 1]
            if in_class and d in "wW":
                out.append(word_body(d == "w"))
            elif in_class and d == "s":
                out.append(WHITE_SPACE)
            elif in_class and d == "S":
                # re's \S leaves out \x1c-\x1f, which are no White_Space.
                out.append(class_body(is_white_space, False))
            elif not in_class and d in spelt:
                out.append(spelt[d])
            else:
                out.append(pattern[i : i + 2])
            i += 2
            continue
        if c == "[" and not in_class:
            in_class = True
        elif c == "]" and in_class and pattern[i - 1] != "[":
            in_class = False
        out.append("\\Z" if c == "$" and not in_class else c)
        i += 1
    return "".join(out)


def oracle(pattern, text):
    return re.search(oracle_pattern(pattern), text) is not None


@pytest.fixture
def matches(schema):
    def run(pattern, text):
        try:
            schema.validate(text, {"type": "string", "constraints": {"pattern": pattern}})
        except schema.ValidationError as e:
            assert str(e) == f"String does not match pattern: {pattern}"
            return False
        return True

    return run


TEXTS = [
    "", "foo", "éfoo", "日foo", "é foo", "fooé", "foo٣", "é-foo-é", "(foo)", "x foo.", "é5", "5é", "-5",
    "é -5 é", "é-5", "日5", "éSmith", "日Smith", "Mr. Smith", "Dr.Smith", "Smith", "é", "é-", "-", " ",
    "aé", " é", "éa", "xé", "x-", "xa", "x ", "Xé", "e\u0301", "e\u0301-", "a\u200db", "\u24b6x", "\u24b6-",
    "foo\nbar", "\né", "ß", "日本", "٣٤", "a_b", "é_", "-é-", "- !", "\u3000é", "é\u3000", "x\u0301é",
]

# The patterns, where a \b or \B has a side that may be either, and more of the kind.
OPEN_SIDES = [
    r"^.*\bfoo\b.*$", r"\b-?\d+\b", r"(Mr|Dr)?\.?\s?\bSmith\b", r"^\w*\b", r"a?\bé", r"x\B.",
    r".\b.", r"(?:a|-)\b", r"\b(?:a|-)", r".\B", r"[^a]\b", r"(?:é|-)+\b\d", r"\b.{2}\b", r"(?s).\b.",
    r"x?\B", r"^(?:\w|-)+\b$", r"\b(?:foo|bar)?\b", r"(\b.)+", r"(?:a\b)*é", r"[\w-]+\b", r"\b\S+\b",
    r"(?i)X\B.", r"^.?\b.?$", r"(?:\s|\w)\b\w", r"\B.\B", r"é*\b",
]
# Sides the pattern fixes (rewritten for RE2), as before.
FIXED_SIDES = [r"\bfoo\b", r"\bé", r"é\b", r"\w+\b", r"\B", r"\b", r"\Bé", r"a\b-", r"^\b"]
# Repeated classes RE2 would write out by the thousand ranges (the values also run long).
REPEATED_CLASSES = [
    r"\w{1,100}!", r"[\w.+-]{1,64}@[\w-]{1,63}\.\w{2,24}", r"^\w{1,300}$", r"^\w{1,399}$", r"^[\w\s]{0,1000}$",
    r"^\w{2,24}\b", r"\b\w{3,30}\b", r"^[^\W\d]{2,40}$", r"^\W{1,30}$", r"^(?:\w+\s){1,20}\w+$",
]
LONG_TEXTS = [
    "é" * 100 + "!", "日" * 99 + "!", "é" * 300, "é" * 301, "a" * 300, "a" * 301, "é" * 399, "é" * 400,
    "josé@exämple.com", "a@b.co", "x@y.z", "é" * 64 + "@b.cc", "é" * 65 + "@b.cc", "a b c é", "- - -" * 10,
]


class TestUnicodeWords:
    @pytest.mark.parametrize("pattern", OPEN_SIDES + FIXED_SIDES + REPEATED_CLASSES)
    def test_agrees_with_the_oracle(self, matches, pattern):
        wrong = [text for text in TEXTS + LONG_TEXTS if matches(pattern, text) != oracle(pattern, text)]
        assert wrong == []

    # The cases, answered as the Unicode definition (and pydantic) answers them.
    @pytest.mark.parametrize(
        "pattern, text, matched",
        [
            (r"^.*\bfoo\b.*$", "éfoo", False),
            (r"^.*\bfoo\b.*$", "日foo", False),
            (r"\b-?\d+\b", "é5", False),
            (r"(Mr|Dr)?\.?\s?\bSmith\b", "éSmith", False),
            (r"^\w*\b", "é", True),
            (r"a?\bé", "é", True),
            (r"x\B.", "xé", True),
        ],
    )
    def test_open_sides(self, matches, pattern, text, matched):
        assert matches(pattern, text) is matched

    def test_long_values_stay_linear(self, matches):
        # One pass per character whatever the pattern: a backtracking engine would take minutes.
        assert matches(r"^.*\bfoo\b.*$", "é" * 100_000 + " foo")
        assert not matches(r"^.*\bfoo\b.*$", "é" * 100_000 + "foo")
        assert not matches(r"^(?:\w|-)+\b!$", "é-" * 50_000)
        assert not matches(r"\w{1,100}!", "é" * 100_000)


class TestPatternSize:
    PATTERN = r"^\p{L}{1,1000}$"

    def test_too_large_says_so(self, failure):
        assert failure("x", {"type": "string", "constraints": {"pattern": self.PATTERN}}) == (
            f"Invalid regex pattern: {self.PATTERN} (pattern too large: the compiled form exceeds the size limit of 8 MiB)"
        )

    def test_other_threads_run_while_a_pattern_compiles(self, schema, releases_lock):
        # A pattern no other test uses, slow to compile (RE2 writes the class out 300 times).
        pattern = r"^(?:\p{Greek}|\p{Cyrillic}|\p{Han}){1,300}x$"
        assert releases_lock(lambda: schema.validate("αx", {"type": "string", "constraints": {"pattern": pattern}}))


# Each class escape, alone, in brackets and in a negated bracket class, with and without (?i),
# on a plain pattern (one RE2 program) and on one whose counted repetition sends ASCII texts to
# the ASCII program (where U+017F and U+212A once folded onto s and k).
CLASS_ESCAPES = [r"\w", r"\W", r"\d", r"\D", r"\s", r"\S"]
ESCAPE_PATTERNS = [
    f"{flags}^{form.format(e)}{repeat}$"
    for e in CLASS_ESCAPES
    for form in ("{}", "[{}]", "[^{}]", "[x{}]")
    for flags in ("", "(?i)")
    for repeat in ("+", "{10,12}")
] + [f"{flags}{b}" for flags in ("", "(?i)") for b in (r"k\b", r"\bs", r"\bK{3}\b", r".\b.", r"\B.")]
ESCAPE_TEXTS = [
    c * n
    for c in ["k", "K", "s", "S", "x", "\u017f", "\u212a", "!", "_", "5", "\u0663", " ", "\x1c", "\u3000", "é", "日", "ß"]
    for n in (1, 10)
] + ["kS!", "é k", "kkk é", "KKK", "- s", "x\u017f"]


class TestClassEscapes:
    @pytest.mark.parametrize("pattern", ESCAPE_PATTERNS)
    def test_agrees_with_the_oracle(self, matches, pattern):
        wrong = [text for text in ESCAPE_TEXTS if matches(pattern, text) != oracle(pattern, text)]
        assert wrong == []

    @pytest.mark.parametrize("pattern", [r"(?i)^[\W]{10,12}$", r"(?i)^[\W]+$"])
    def test_folding_brings_no_word_character_in(self, matches, pattern):
        assert [t for t in ("k" * 10, "K" * 10, "s" * 10, "S" * 10) if matches(pattern, t)] == []


def cost_values(n):
    # Each ends in, or holds, the punctuation the patterns require: no prefilter decides them.
    mixed = ("hello wörld 日本語 bar-baz - . ! @ abc_12 " * (n // 40 + 1))[:n]
    return {"a": "a" * n + " .!@", "é": "é" * n + " .!@", "mixed": mixed}


# Counted repetitions a client cannot make expensive: the time per character of value stays
# that of a table lookup, whatever the counts (some nanoseconds). An NFA took from 10 to 200
# microseconds a character on these; the bound leaves a loaded machine a hundredfold margin.
COSTLY_PATTERNS = [r"(?:\w{1,100}\s?){1,10}\.", r"\w{1,1000}!", r"^(\w+\s?){1,50}$", r"[\w.+-]{1,64}@[\w-]{1,63}\.\w{2,24}"]
SECONDS_PER_CHAR = 2e-6


class TestCostPerCharacter:
    N = 100_000

    def timed(self, run, pattern):
        run(pattern, "a")  # compiled first: compiling is paid once per pattern
        spent = {}
        for name, value in cost_values(self.N).items():
            # The best of two: the first may also make the matcher's states for these values.
            best = float("inf")
            for _ in range(2):
                start = time.perf_counter()
                run(pattern, value)
                best = min(best, time.perf_counter() - start)
            spent[name] = best / self.N
        return spent

    @pytest.mark.parametrize("pattern", COSTLY_PATTERNS)
    def test_validate(self, matches, pattern, sanitizer_time_scale):
        spent = self.timed(matches, pattern)
        assert {k: v for k, v in spent.items() if v > SECONDS_PER_CHAR * sanitizer_time_scale} == {}

    @pytest.mark.parametrize("pattern", COSTLY_PATTERNS)
    def test_validate_value(self, pattern, sanitizer_time_scale):
        import vorka

        def run(pattern, value):
            try:
                vorka._api.validate_value({"s": value}, {"properties": {"s": {"type": "string", "pattern": pattern}}})
            except ValueError:
                pass

        spent = self.timed(run, pattern)
        assert {k: v for k, v in spent.items() if v > SECONDS_PER_CHAR * sanitizer_time_scale} == {}

    def test_answers_stay_right(self, matches):
        n = self.N
        assert matches(r"\w{1,1000}!", "é" * n + "!")
        assert not matches(r"^\w{1,100}!$", "é" * n + "!")
        assert matches(r"(?:\w{1,100}\s?){1,10}\.", "é" * n + " a.")
        assert matches(r"^(\w+\s?){1,50}$", "é" * n)
        assert not matches(r"^(\w+\s?){1,50}$", "é " * 51)
        assert matches(r"^(\w+\s?){1,50}$", "é " * 50)


class TestPatternLimits:
    def test_a_large_allow_list(self, matches):
        words = [f"w{i}x" for i in range(40_000)]
        pattern = "^(?:" + "|".join(words) + ")$"
        assert len(pattern) > 64 * 1024
        assert matches(pattern, "w39999x") and matches(pattern, "w0x")
        assert not matches(pattern, "w40000x") and not matches(pattern, "w1")

    def test_an_oversized_pattern_is_refused_before_it_is_read(self, failure, sanitizer_time_scale):
        pattern = "a" * (9 << 20)
        # This thread's processor time (the check runs on it): a busy machine's turns taken by
        # other processes do not count; reading and compiling the pattern is what the bound keeps out.
        start = time.thread_time()
        message = failure("a", {"type": "string", "constraints": {"pattern": pattern}})
        assert time.thread_time() - start < 1.0 * sanitizer_time_scale
        assert message.endswith("(pattern too large: the compiled form exceeds the size limit of 8 MiB)")

    @pytest.mark.parametrize("inner", [r".\b.", r"\w{1,100}!"])
    def test_deep_groups_around_what_needs_the_tree(self, failure, inner):
        pattern = "(" * 201 + inner + ")" * 201
        assert failure("é-", {"type": "string", "constraints": {"pattern": pattern}}) == (
            f"Invalid regex pattern: {pattern} (pattern too complex: groups nest deeper than 200 around a word "
            "boundary or a counted repetition)"
        )

    def test_deep_groups_around_fixed_sides_still_work(self, matches):
        pattern = "(" * 201 + "é" + ")" * 201
        assert matches(pattern, "xé")


# Long values (past the 8 KiB read in place) decided early, late or at their end, on the
# patterns RE2 answers alone and on those of the own matcher: the same answers as the oracle
# (patterns it would backtrack on for long are left out).
LONG_VALUE_PATTERNS = [
    r"^[a-z0-9]+(?:-[a-z0-9]+)*$",
    r"^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}$",
    r"^[\w.+-]+@[\w-]+\.[\w.-]+$",
    r"^.*\bfoo\b.*$",
    r".\b.",
    r"(?i)^[a-z]+$",
]


def long_values():
    n = 100_000
    out = [
        "a" * n, "é" * n, "a" * n + "!", "é" * n + " foo", "a" * n + "-b", "a" * n + "@b.cd",
        "a" * 5_000 + "é" + "a" * n, "a" * 20_000 + "-" + "b" * n, "A" * n, "a" * 70_000 + "@b.cd" + "é" * n,
        "foo " + "é" * n, "é" * n + "\nx-12", "x-1\n" + "é" * n,
    ]
    mixed = "hello wörld 日本語 bar-baz - . ! @ abc_12 "
    return out + [(mixed * (n // len(mixed) + 1))[:n]]


@pytest.mark.parametrize("pattern", LONG_VALUE_PATTERNS)
def test_long_values_agree_with_the_oracle(matches, pattern):
    wrong = [(len(v), v[:12], v[-12:]) for v in long_values() if matches(pattern, v) is not oracle(pattern, v)]
    assert wrong == []


# Anchored patterns RE2 answers alone, on long values they refuse within a few characters: the
# own DFA decides them in place (some microseconds). A copy and a search without the lock took
# 0.1 to 0.4 ms a call.
MIXED_LONG = "hello wörld 日本語 bar-baz - . ! @ abc_12 " * 25_000


@pytest.mark.parametrize(
    "pattern, value",
    [(p, v) for p in LONG_VALUE_PATTERNS[:2] for v in ("é" * 1_000_000, MIXED_LONG)] + [(LONG_VALUE_PATTERNS[2], MIXED_LONG)],
    ids=["slug-é", "slug-mixed", "email-é", "email-mixed", "word-email-mixed"],
)
def test_long_values_refused_early_cost_no_copy(failure, pattern, value):
    desc = {"type": "string", "constraints": {"pattern": pattern}}
    short = value[:1_000]  # read in place whatever is done with long values
    assert failure(value, desc) and failure(short, desc)  # compiled, and the own DFA's states made
    best = {value: float("inf"), short: float("inf")}
    for _ in range(10):
        for v in best:
            start = time.perf_counter()
            failure(v, desc)
            best[v] = min(best[v], time.perf_counter() - start)
    # As cheap as the short value's refusal (a copy of the long one costs 40 to 100 times that).
    assert best[value] < 5 * best[short], best


class TestLongSearchLock:
    # Patterns without a literal end (one with it reads the value back from its "!" at once).
    @pytest.mark.parametrize("pattern", [r"\w+!\w*", r"\w{1,1000}!\w*"])
    def test_other_threads_run_while_a_long_value_is_searched(self, schema, pattern, releases_lock):
        desc = {"type": "string", "constraints": {"pattern": pattern}}
        schema.validate("a!", desc)  # compiled first: a compile releases the lock anyway
        value = "é" * 4_000_000 + " !"  # the "!" found: the whole value is searched

        def call():
            with pytest.raises(schema.ValidationError):
                schema.validate(value, desc)

        assert releases_lock(call)


# The bit-parallel simulation takes four words of 64 instructions at a time with AVX2, one
# without: the bound of a program of the same size differs by the machine's class.
WIDE_WORDS = "avx2" in open("/proc/cpuinfo").read()


def test_a_pattern_whose_states_explode_is_refused(failure):
    # Its DFA can reach 2^50000 states, and the bit-parallel simulation that reads on where the
    # DFA keeps making them would cost more than 0.5 us a character (782 words a set).
    pattern = r"\w*a\w{50000}!"
    assert failure("ab!", {"type": "string", "constraints": {"pattern": pattern}}) == (
        f"Invalid regex pattern: {pattern} (pattern too costly: its matcher cannot keep a bounded cost per character)"
    )


# The bound on a character's cost is computed from the program: with AVX2, \w*a\w{19150}!
# holds 19,156 instructions (300 words a set) and its bound is 0.498 us, \w*a\w{19200}! 19,206
# (301 words) and 0.501 us; without, \w*a\w{8800}! 0.492 us and \w*a\w{9000}! 0.501 us. The
# one just under is taken and reads random "a" and "b" within twice the limit (a loaded
# machine); the one just past is refused.
class TestComputedBound:
    UNDER, PAST = (19_150, 19_200) if WIDE_WORDS else (8_800, 9_000)

    def test_just_past_is_refused(self, failure):
        pattern = rf"\w*a\w{{{self.PAST}}}!"
        assert failure("ab!", {"type": "string", "constraints": {"pattern": pattern}}) == (
            f"Invalid regex pattern: {pattern} (pattern too costly: its matcher cannot keep a bounded cost per character)"
        )

    def test_just_under_is_taken_and_answered_in_time(self, matches, sanitizer_time_scale):
        import random

        pattern = rf"\w*a\w{{{self.UNDER}}}!"
        rng = random.Random(4)
        value = "".join(rng.choice("ab") for _ in range(100_000)) + "!"
        assert matches(pattern, value) is (value[-self.UNDER - 2] == "a")
        best = float("inf")
        for _ in range(3):
            start = time.perf_counter()
            matches(pattern, value)
            best = min(best, time.perf_counter() - start)
        assert best / len(value) < 1e-6 * sanitizer_time_scale

    # A counted repetition of a two-way alternation: some 600 groups of jumps. Anchored and
    # without loops, a pass reads only the words where threads can be after as many characters
    # as it has read; not anchored, its DFA is closed over every class when it is compiled (a
    # lookup a character) where the simulation's bound would pass the limit.
    def test_jumps_are_bounded_by_the_words_threads_can_be_in(self, matches, pydantic_matches):
        values = ["ab" * 300, "ab" * 301, "abcd" * 75 + "cd" * 150, "ab" * 299 + "ac", "cd" * 10, "", "ab" * 150 + "x"]
        for pattern in (r"^(?:ab|cd){1,300}$", r"(?:ab|cd){1,300}!"):
            texts = values + [v + "!" for v in values] + ["x" + v + "!" for v in values]
            assert [matches(pattern, v) for v in texts] == [pydantic_matches(pattern, v) for v in texts]



# Patterns RE2 would answer alone, whose classes are written out rather than counted: its DFA
# can reach 2^n states and, past its memory, RE2 steps its NFA over the whole program for each
# byte (4 us a character at 300 copies, 16 us at 2,100, a pattern past 4 KiB). The Unicode
# matcher answers them on every value, short ones too, within its bound per character (0.5 us;
# twice that allowed on a loaded machine).
class TestWrittenOutRepetitionsBounded:
    PATTERNS = ["[ab]*a" + "[ab]" * 300 + r"(?:!|\?)", "[ab]*a" + "[ab]" * 2100 + r"(?:!|\?)"]

    @staticmethod
    def values(n, count, seed):
        rng = __import__("random").Random(seed)
        return ["".join(rng.choice("ab") for _ in range(n)) + "!" for _ in range(count)]

    @pytest.mark.parametrize("pattern", PATTERNS, ids=["300-copies", "2100-copies-past-4KiB"])
    def test_answered_as_pydantic(self, matches, pydantic_matches, pattern):
        values = self.values(3_000, 6, 1) + ["a" + "b" * 2101 + "!", "a" + "b" * 2100 + "?", "b" * 2200 + "!"]
        wrong = [(len(v), v[-8:]) for v in values if matches(pattern, v) is not pydantic_matches(pattern, v)]
        assert wrong == []

    @pytest.mark.parametrize("pattern", PATTERNS, ids=["300-copies", "2100-copies-past-4KiB"])
    def test_short_values_answered_within_the_bound(self, matches, pattern, sanitizer_time_scale):
        values = self.values(8_000, 10, 2)
        matches(pattern, values[0])  # compiled
        best = float("inf")
        for _ in range(3):
            start = time.perf_counter()
            for v in values:
                matches(pattern, v)
            best = min(best, time.perf_counter() - start)
        assert best / 80_010 < 1e-6 * sanitizer_time_scale

# Patterns whose DFA can reach exponentially many states, on values that make it meet new ones
# (characters outside any fixed probe set, two-character sequences, classes of other scripts):
# the bit-parallel simulation reads where the DFA keeps making states, with the same answers.
def churning(parts, n, tail, seed=3):
    import random

    rng = random.Random(seed)
    out = "".join(rng.choice(parts) * rng.randint(1, 3) for _ in range(n))
    return out[:n] + tail


CHURNING = [
    (r"\w*a\w{200}!", ("a", "b")), (r"\w*ж\w{150}!", ("ж", "a")), (r"\w*xy\w{150}!", ("xy", "a", "x")),
    (r".*ж.{300}!", ("ж", "a")), (r"\p{Greek}*α\p{Greek}{200}\.", ("α", "β")), (r"[a-z]*a[a-z]{300}!", ("a", "b")),
    (r"(?:\w|-)*a\b.{100}!", ("a", "-", "b ")),
    # The literal end met everywhere, inside what the pattern's start takes: read back from
    # each occurrence within a budget, then forward.
    (r".*ж.{300}!", ("ж", "a", "!")), (r"\w*a\w{200}!", ("a", "b", "!")), (r"(?s).*a.{50}a!", ("a!", "b", "\n")),
    # Optional copies of one class, each one instruction with its way out.
    (r"a\S{0,300}!", ("a", "b", " ", "!")), (r"\w*a\w{2,150}b\.", ("a", "b", "b.")),
    (r"(?:s{3,40}z){20}\.", ("s", "sss", "z")),
]


@pytest.mark.parametrize("pattern, parts", CHURNING, ids=[f"{p}-{len(parts)}" for p, parts in CHURNING])
def test_churning_patterns_answer_as_pydantic(matches, pydantic_matches, pattern, parts):
    tail = "." if pattern.endswith(".") else "!"
    values = [churning(parts, n, t, seed) for n in (50, 400, 30_000) for t in (tail, "", parts[0] * 2 + tail)
              for seed in (1, 2)]
    wrong = [(len(v), v[-8:]) for v in values if matches(pattern, v) is not pydantic_matches(pattern, v)]
    assert wrong == []


class TestLongSearchesOfContainers:
    DESC = {"type": "list", "items": {"type": "string", "constraints": {"pattern": r"\w{1,1000}!"}}}

    def test_every_long_item_is_searched(self, failure):
        # Each searched without the lock, the checks run again with the answers.
        items = ["é" * 100_000 + "!"] * 20 + ["a" * 70_000 + "!" + str(i) for i in range(20)]
        assert failure(items, self.DESC) is None
        items[30] = "a" * 100_000
        assert failure(items, self.DESC) == "[30]: String does not match pattern: \\w{1,1000}!"

    def test_items_replaced_meanwhile(self, schema):
        # While a long item is searched without the lock, another thread replaces the items.
        items = ["é" * 200_000 + "!" for _ in range(8)]
        stop = threading.Event()

        def replace():
            i = 0
            while not stop.is_set():
                items[i % len(items)] = ("a" if i % 2 else "é") * 200_000 + ("!" if i % 3 else "")
                i += 1
                time.sleep(0)

        thread = threading.Thread(target=replace)
        thread.start()
        try:
            for _ in range(20):
                try:
                    schema.validate(items, self.DESC)
                except schema.ValidationError as e:
                    assert "String does not match pattern" in str(e)
        finally:
            stop.set()
            thread.join()


# A literal every match holds is looked for before the search; these hold one, or seem to.
@pytest.mark.parametrize(
    "pattern, text, matched",
    [
        (r"\bfoo\b", "é foo", True),
        (r"\bfoo\b", "éfoo", False),
        (r"fo+x", "fooox", True),
        (r"fo*x", "fx", True),
        (r"ab{0,2}c", "ac", True),
        (r"ab{0}c", "abc", False),
        (r"(?i)FOO", "foo", True),
        (r"(?i:F)oo", "foo", True),
        (r"x|foo", "x", True),
        (r"(?:ab)?cd", "cd", True),
        (r"\Qa.b\E+", "a.bbb", True),
        (r"\Qa.b\E", "axb", False),
        (r"日本", "x日本", True),
        (r"\x41\x{42}", "xAB", True),
        (r"a^b", "ab", False),
        ("(?m)a$\nb", "a\nb", True),
        (r"é{2,}!", "éé!", True),
        (r"é{2,}!", "é!", False),
        # Its first character everywhere: the scan turns to a two-way search.
        (r"\bfoox\b", "fo" * 50_000 + " foox", True),
        (r"\bfoox\b", "fo" * 50_000 + " foo", False),
        (r"fff!", "f" * 100_000 + "!", True),
    ],
)
def test_required_literals(matches, pattern, text, matched):
    assert matches(pattern, text) is matched


# A str against a string description is checked once and its failures kept for the message: the
# message must be the one the full path gives, for values decided in place, for long ones searched
# without the lock and checked again, and for a pattern met for the first time (compiled meanwhile).
LONG_FAILING = "é" * 100_000 + " x"


@pytest.mark.parametrize(
    "value, desc, expected",
    [
        ("ab", {"type": "optional", "inner": {"type": "string", "constraints": {"pattern": r"^\d+(?:x)?$"}}},
         r"String does not match pattern: ^\d+(?:x)?$"),
        (None, {"type": "optional", "inner": {"type": "string", "constraints": {"pattern": r"^\d+(?:y)?$"}}}, None),
        ("ab", {"type": "string", "constraints": {"min_length": 5, "pattern": r"^\d+(?:z)?$"}},
         "Validation failed:\n- String must be at least 5 characters (got 2)\n"
         r"- String does not match pattern: ^\d+(?:z)?$"),
        ("- ab", {"type": "string", "constraints": {"pattern": r"^\d+$"}}, r"String does not match pattern: ^\d+$"),
        (LONG_FAILING, {"type": "string", "constraints": {"pattern": r"\w+!(?:a)?"}},
         r"String does not match pattern: \w+!(?:a)?"),
        (LONG_FAILING + "!", {"type": "string", "constraints": {"pattern": r"\w+!(?:b)?"}}, None),
        ("é" * 100_000, {"type": "string", "constraints": {"pattern": r"^[\w-]{3,64}(?:c)?$"}},
         r"String does not match pattern: ^[\w-]{3,64}(?:c)?$"),
        ("é" * 100_000, {"type": "string", "constraints": {"pattern": r"^[\w-]{3,64}(?:c)?$", "max_length": 10}},
         "Validation failed:\n- String must be at most 10 characters (got 100000)\n"
         r"- String does not match pattern: ^[\w-]{3,64}(?:c)?$"),
        (5, {"type": "string", "constraints": {"pattern": r"^\d+$"}}, "Expected string, got integer"),
    ],
    ids=["optional", "optional-none", "two-failures", "dash-text", "long-searched", "long-passes",
         "long-in-place", "long-two-failures", "not-a-str"],
)
def test_a_str_checked_once_reports_as_the_full_path(failure, value, desc, expected):
    for _ in range(2):  # the first call may compile the pattern
        assert failure(value, desc) == expected


def test_a_str_without_utf8_raises_as_the_full_path(schema):
    with pytest.raises(UnicodeEncodeError):
        schema.validate("a\ud800", {"type": "string", "constraints": {"pattern": r"^a"}})


# A pattern whose every match spans the whole text, with counted repetitions only (^\w{1,100}!$),
# refuses a text too long for it unread; one that a longer text can match must still search it.
WHOLE_TEXT_CASES = [
        (r"^\w{1,3}$", "aaa", True),
        (r"^\w{1,3}$", "a" * 13, False),
        (r"^.{1,1000}.{1,1000}.{1,1000}$", "😀" * 3000, True),  # 4 bytes a character, at the bound
        (r"^.{1,1000}.{1,1000}.{1,1000}$", "😀" * 3001, False),
        (r"^.{1,1000}.{1,1000}.{1,1000}$", "a" * 3000, True),
        (r"^.{1,1000}.{1,1000}.{1,1000}$", "a" * 3001, False),
        (r"^\w{1,5}", "a" * 100_000, True),
        (r"\w{1,5}$", "é" * 100_000, True),
        (r"^\w{1,5}$|x", "a" * 100_000 + "x", True),
        (r"(?m)^\w{1,5}$", "é" * 100_000 + "\nab", True),
        (r"^(?:\w{1,5}$|\w+)", "a" * 100_000, True),
        (r"^\w{1,5}$\n?", "a" * 100_000, False),
        (r"\A\w{1,5}\z", "é" * 100_000, False),
        (r"\A\w{1,5}\z", "ab", True),
        (r"^\b\w{1,100}\b$", "é" * 100, True),
        (r"^\b\w{1,100}\b$", "é" * 100_000, False),
        (r"^(?:ab|\w{1,2}c)$", "é" * 30_000, False),
]


@pytest.mark.parametrize(
    "pattern, text, expected", WHOLE_TEXT_CASES, ids=[f"{p}-{t[:1]}{len(t)}" for p, t, _ in WHOLE_TEXT_CASES]
)
def test_whole_text_patterns_refuse_longer_texts(matches, pattern, text, expected):
    assert matches(pattern, text) is expected
    assert matches(pattern, text) is expected  # the own DFA's states made


# A quantifier applies to the character before it across tokens that consume nothing (an empty
# \Q\E, a flag group): that character is no required literal. Each pattern is answered as the
# same pattern inside a group answers it (no literal is looked for there).
QUANTIFIERS = ["*", "?", "{0}", "{0,2}", "+", "{2}", "*?"]
EMPTY_TOKENS = [r"\Q\E", "(?s)", "(?i)", "(?-i)", r"\Q\E(?m)\Q\E"]
PREFILTER_PATTERNS = [f"{head}{empty}{q}{tail}" for head in ("ab", "x", "a") for empty in EMPTY_TOKENS
                      for q in QUANTIFIERS for tail in ("c", "", "b$")]
PREFILTER_TEXTS = ["", "a", "b", "c", "y", "ab", "ac", "bc", "abc", "abbc", "xy", "x", "xxc", "ab" * 3, "aab", "Abc"]


@pytest.mark.parametrize(
    "pattern, text",
    [(r"ab\Q\E*c", "ac"), (r"ab(?i)?c", "ac"), (r"x\Q\E{0}y", "y"), (r"a\Q\E*b", "b")],
)
def test_a_quantifier_after_empty_tokens_keeps_the_match(matches, pattern, text):
    assert matches(pattern, text)


@pytest.mark.parametrize("pattern", PREFILTER_PATTERNS)
def test_the_literal_prefilter_refuses_no_match(matches, pattern):
    wrong = [t for t in PREFILTER_TEXTS if matches(pattern, t) != matches(f"(?:{pattern})", t)]
    assert wrong == []


@pytest.fixture(scope="module")
def pydantic_matches():
    """An oracle that stays linear where re backtracks (Rust's engine, as pydantic runs it)."""
    import pydantic
    from typing import Annotated

    def run(pattern, text):
        adapter = pydantic.TypeAdapter(Annotated[str, pydantic.StringConstraints(pattern=pattern)])
        try:
            adapter.validate_python(text)
        except pydantic.ValidationError:
            return False
        return True

    return run


# Patterns anchored at the end only are answered from the end: a long value is decided in place
# within some characters, with no copy searched without the lock (which lets other threads run).
END_ANCHORED = [r"\S+@\S{1,64}\.com$", r"\S+@\S{1,100}\.com$", r"[a-z]+\.com\z", r"\w+!$", r"(?:ab|c)+$"]
END_VALUES = [
    "a@b" * 400_000 + " x.com", "a@b" * 400_000 + "x.com", "é" * 100_000 + "!", "a" * 100_000 + "!",
    "x" * 100_000 + "a.com", "x!" * 50_000, "ab" * 50_000, "ab" * 50_000 + "cab", "ab" * 50_000 + "x",
    "a@b" * 30_000 + "\nx.com", "a" * 100_000 + ".com\n",
]


@pytest.mark.parametrize("pattern", END_ANCHORED)
def test_end_anchored_patterns_agree_with_the_oracle(matches, pydantic_matches, pattern):
    wrong = [(len(v), v[-12:]) for v in END_VALUES if matches(pattern, v) is not pydantic_matches(pattern, v)]
    assert wrong == []


@pytest.mark.parametrize("pattern, value", [(END_ANCHORED[0], END_VALUES[0]), (END_ANCHORED[1], END_VALUES[1]),
                                            (END_ANCHORED[3], END_VALUES[2])], ids=["email-64", "email-100", "words"])
def test_end_anchored_patterns_read_long_values_from_the_end(matches, pydantic_matches, pattern, value, releases_lock):
    expected = pydantic_matches(pattern, value)
    assert matches(pattern, value) is expected  # compiled, the backward matcher made

    def call():
        assert matches(pattern, value) is expected

    assert not releases_lock(call)


# Syntax beyond RE2's that schemas in use write: counts above 1,000, \uXXXX and \u{...}, \p{ASCII};
# answered as pydantic answers them.
REAL_WORLD_PATTERNS = [
    r"^.{0,2048}$", r"^[a-zA-Z_][a-zA-Z0-9_]{1,1024}$", r"^[\P{M}\p{M}]{0,10000}$", r"^[\u0020-\u007E]+$",
    r"[^\u0000-\u001F\u007F]+", r"^\p{ASCII}*$", r"^[\p{ASCII}é]+$", r"^\P{ASCII}+$", r"^[^\p{ASCII}]+$",
    r"^\u{1F600}+$", r"^[\u{41}-\u{5A}]{2}$", r"^[0-9a-f]{1001}$", r"^(?:ab){1500,}$", r"^a{0,1200}?b$",
    r"^[a-z]{1,1500}\.[a-z]{2,3000}$", r"\u00e9{2}", r"^\d{4}-\d{2}\u002D\d{2}$",
]
REAL_WORLD_TEXTS = [
    "", "a", "abc", "a" * 1001, "a" * 1024, "a" * 1025, "_" + "a" * 1024, "é" * 2048, "é" * 2049, "e\u0301" * 5000,
    "\U0001F600" * 3, "\U0001F600x", "AZ", "az", "A", "ab" * 1500, "ab" * 1499, "a" * 1200 + "b", "a" * 1201 + "b",
    "a" * 1500 + "." + "b" * 3000, "a.bb", "éé", "2024-01-02", "2024-01\u201302", "tab\there", "\x7f", "x\x1fy",
    "日本", "é", "~ !",
]


@pytest.mark.parametrize("pattern", REAL_WORLD_PATTERNS)
def test_real_world_syntax_answered_as_pydantic(matches, pydantic_matches, failure, pattern):
    if pattern == r"^[\P{M}\p{M}]{0,10000}$" and not WIDE_WORDS:
        # 157 words a set, one at a time without AVX2: a bound of 0.55 us a character.
        assert failure("a", {"type": "string", "constraints": {"pattern": pattern}}).endswith("(pattern too costly: its matcher cannot keep a bounded cost per character)")
        return
    wrong = [(len(t), t[:8]) for t in REAL_WORLD_TEXTS if matches(pattern, t) is not pydantic_matches(pattern, t)]
    assert wrong == []


@pytest.mark.parametrize("pattern", [r"a{2000,1500}", r"\u12", r"\u{}", r"\u{110000}", r"\p{ASCI}", r"a{1001}{2}"])
def test_malformed_extended_syntax_is_refused(failure, pattern):
    assert failure("a", {"type": "string", "constraints": {"pattern": pattern}}) == f"Invalid regex pattern: {pattern}"


# Long values searched without the lock are looked up by their text: many distinct ones that
# differ near their end or in their middle, and the same one many times, each get their answer.
def test_many_long_values_get_their_answers(failure):
    desc = {"type": "list", "items": {"type": "string", "constraints": {"pattern": r"^[a-z0-9]+$"}}}
    base = "a" * 70_000
    items = [base + f"{i:06d}" for i in range(300)] + [base[:35_000] + f"{i:04d}" + base[:35_000] for i in range(50)]
    items += [items[0]] * 20
    assert failure(items, desc) is None
    items[123] = base + "-"
    items[320] = base[:35_000] + "-" + base[:35_000]
    message = failure(items, desc)
    assert message == ("Validation failed:\n- [123]: String does not match pattern: ^[a-z0-9]+$\n"
                       "- [320]: String does not match pattern: ^[a-z0-9]+$")


# A high and a low surrogate written as two \uXXXX escapes are the one astral character they
# encode, as JSON Schema patterns (ECMA-262) write them; a surrogate escaped alone stands for no
# character a str can hold, and is refused as pydantic refuses it.
class TestSurrogateEscapes:
    @pytest.mark.parametrize("pattern, text, expected", [
        (r"^\uD83D\uDE00$", "\U0001F600", True),
        (r"^\uD83D\uDE00$", "\U0001F601", False),
        (r"^x\uD83D\uDE00{2}y$", "x\U0001F600\U0001F600y", True),
        (r"^[\uD83D\uDE00-\uD83D\uDE4F]+$", "\U0001F600\U0001F64F", True),
        (r"^[\uD83D\uDE00-\uD83D\uDE4F]+$", "\U0001F600\U0001F650", False),
        (r"^[\ud83d\ude00a]+$", "a\U0001F600", True),
    ])
    def test_a_pair_is_one_character(self, matches, pattern, text, expected):
        assert matches(pattern, text) is expected

    @pytest.mark.parametrize("pattern", [
        r"\uD83D", r"\uDE00", r"a\uDBFFb", r"[\u{D800}-\u{DFFF}]", r"\u{D83D}\u{DE00}", r"\x{DC00}",
        r"\uDE00\uD83D", r"\uD83D\u0041", r"[\uD83D]",
    ])
    def test_a_lone_surrogate_is_refused(self, failure, pattern):
        assert failure("a", {"type": "string", "constraints": {"pattern": pattern}}) == (
            f"Invalid regex pattern: {pattern} (hexadecimal literal is not a Unicode scalar value)"
        )


# Values that a forward DFA of few states reads at a lookup a character, read no slower by the
# readers from the end: some milliseconds per 10^6 characters where pydantic takes microseconds
# (they took 16 to 20), at most twice pydantic's time where it reads every character too (they
# took 3.5 to 4 times it), timed in turns.
class TestLinearPathsStayFast:
    @pytest.mark.parametrize("pattern, value, expected, limit", [
        (r"a[\w!]*!", "b!" * 500_000 + "a", False, "5 ms"),
        (r"[a-z]*a[a-z]{1000}!", ("a" * 999 + "!") * 1000, False, "2.5x pydantic"),
        (r"\b\w+$", "a" * 1_000_000, True, "2.5x pydantic"),
    ], ids=["literal-end-everywhere", "literal-end-each-1000", "end-anchored-run"])
    def test_per_million_characters(self, matches, pattern, value, expected, limit, sanitizer_time_scale):
        import pydantic
        from typing import Annotated

        adapter = pydantic.TypeAdapter(Annotated[str, pydantic.StringConstraints(pattern=pattern)])

        def peer():
            try:
                adapter.validate_python(value)
            except pydantic.ValidationError:
                pass

        assert matches(pattern, value) is expected  # compiled, the matchers' states made
        ours = theirs = float("inf")
        # This thread's processor time: both read on it alone, and a busy machine's turns taken by
        # other processes do not count (a run longer than a turn was cut more often than the peer's).
        for _ in range(5):
            start = time.thread_time()
            matches(pattern, value)
            ours = min(ours, time.thread_time() - start)
            start = time.thread_time()
            peer()
            theirs = min(theirs, time.thread_time() - start)
        assert ours < (5e-3 if limit == "5 ms" else 2.5 * theirs) * sanitizer_time_scale, (ours, theirs)


# A pattern whose every match starts with one literal character: a search waiting for a match
# skips to the next byte that character starts with. "è", "ê" and "é" share their first byte.
@pytest.mark.parametrize("pattern", [r"é\w*!", r"a[\w!]*!", r"é(?:x|[bè ]{2,300})!$"])
def test_skips_to_where_a_match_can_start(matches, pydantic_matches, pattern):
    rng = __import__("random").Random(6)
    body = "".join(rng.choice(["è", "ê", "b", "!", " ", "a"]) for _ in range(20_000))
    values = [body, body + "é!", body + "éx!", "é" + body, body[:9_000] + "éé!" + body[9_000:], body + "a!", "a!" + body]
    assert [matches(pattern, v) for v in values] == [pydantic_matches(pattern, v) for v in values]


# Patterns pydantic takes, which the Unicode matcher takes too (repetitions nested past RE2's
# 1,000 copies, optional copies of one class by the thousand), answered as pydantic answers them.
class TestPatternsPydanticTakes:
    PATTERNS = [r"(s{3,40}z){200}", r"\x{73}(?:\S{2,2000}|\p{Lu}+\x{1D400})\u{53}", r"a\S{0,3000}!",
                r"[a-z]*a[a-z]{1000}!"]

    @staticmethod
    def values(pattern):
        rng = __import__("random").Random(5)
        parts = {0: ("sss", "s" * 40, "z", "s"), 1: ("s", "S", "a", " ", "\U0001D400", "Q")}.get(
            TestPatternsPydanticTakes.PATTERNS.index(pattern), ("a", "b", "!", " "))
        out = ["", "sssz" * 200, ("s" * 41 + "z") * 200, "s" + "a" * 2000 + "S", "s" + "a" * 2001 + "S", "sQQ\U0001D400S",
               "a" + "b" * 3000 + "!", "a" + "b" * 3001 + "!", "a" * 1001 + "!", "b" * 1001 + "!"]
        for n in (100, 5_000, 9_000):
            out.append("".join(rng.choice(parts) for _ in range(n)))
        return out

    @pytest.mark.parametrize("pattern", PATTERNS)
    def test_accepted_and_answered_as_pydantic(self, matches, pydantic_matches, pattern):
        wrong = [(len(v), v[:12]) for v in self.values(pattern) if matches(pattern, v) is not pydantic_matches(pattern, v)]
        assert wrong == []

    def test_a_literal_end_decides_short_values(self, matches, sanitizer_time_scale):
        # Values shorter than a long one are read back from the "!" too: a forward DFA would make
        # a new state at nearly every character of these.
        rng = __import__("random").Random(9)
        values = ["".join(rng.choice("ab") for _ in range(8_000)) for _ in range(10)]
        pattern = self.PATTERNS[3]
        assert [matches(pattern, v) for v in values] == [False] * 10
        values = [v + "!" for v in values]
        best = float("inf")
        for _ in range(3):  # the best of three: a busy machine may stop a run for longer than it takes
            start = time.perf_counter()
            for v in values:
                matches(pattern, v)
            best = min(best, time.perf_counter() - start)
        assert best / 80_000 < 2e-8 * sanitizer_time_scale


# Readers from the end whose DFA keeps making states (a loop read first, then a count after each
# "a") read on with the bit-parallel simulation, with the same answers.
@pytest.mark.parametrize("pattern, tail", [(r"x[ab]{150}a[ab]*$", ""), (r"x[ab]{100}a[ab]*!", "!")])
def test_readers_from_the_end_past_their_budget_answer_as_pydantic(matches, pydantic_matches, pattern, tail):
    import random

    rng = random.Random(11)
    body = "".join(rng.choice("ab") for _ in range(60_000))
    values = [body[:at] + "x" + body[at:] + tail for at in (0, 100, 30_000, 59_800, 59_900, 60_000)]
    values += [body + tail, "x" + "b" * 151 + "a" + tail, "x" + "a" * 150 + "a" + body + tail]
    wrong = [i for i, v in enumerate(values) if matches(pattern, v) is not pydantic_matches(pattern, v)]
    assert wrong == []


# Patterns people write every day: a list of allowed words, codes, dates, numbers or names
# with a count up to a few hundred (a counted repetition of an alternation, whose threads are
# few at any character). Each is taken, under a bound from its program (the simulation's
# moves checked by distance, or a DFA closed over every class when it is compiled), and
# answers as pydantic on lists of every length up to past the count, and on broken ones.
GREEK = "alpha|beta|gamma|delta|epsilon|zeta|eta|theta|iota|kappa"
# 50 words of 6 to 12 letters: the list of three is a pattern of 1,000 characters.
FIFTY_WORDS = "|".join(
    w[:6] + "ranged"[: i % 7]
    for i, w in enumerate(
        (
            "abandon ability absence academy account achieve acquire address advance adviser "
            "balance banking barrier battery bedroom bicycle biology blanket brother builder "
            "cabinet caliber capable capital captain cartoon ceiling channel chapter charity "
            "dancing dealing decline default defense deliver density deposit desktop diamond "
            "eastern economy edition elderly element embassy emotion enabled endless episode"
        ).split()
    )
)
COUNTRIES = "AD|AE|AF|AG|AI|AL|AM|AO|AQ|AR|AS|AT|AU|AW|AX|AZ|BA|BB|BD|BE|BF|BG|BH|BI|BJ|BL|BM|BN|BO|BQ|BR|BS|BT|BV|BW|BY|BZ|CA|CC|CD"
OCTET = r"(?:25[0-5]|2[0-4]\d|1?\d?\d)"
IPV4 = rf"(?:{OCTET}\.){{3}}{OCTET}"
HOST = r"(?:[a-z0-9-]+\.)+[a-z]{2,}"
FIELD = r'(?:"[^"]*"|[^,]*)'
TOKEN = r"(?:[a-z]+|\d+)"
DATE = r"[0-9]{4}-[0-9]{2}-[0-9]{2}"  # pydantic refuses \d (every Unicode digit) copied 2,700 times
NUMBER = r"-?\d+(?:\.\d+)?"
NAME = r"[A-Z][a-z]+(?: [A-Z][a-z]+)*"


def listed(item, count, separator=","):
    return rf"^{item}(?:{separator}{item}){{0,{count}}}$"


def pick(rng, alternation):
    return rng.choice(alternation.split("|"))


EVERYDAY_LISTS = {
    "greek-20": (listed(f"(?:{GREEK})", 20), lambda r: pick(r, GREEK), ",", 21),
    "greek-300": (listed(f"(?:{GREEK})", 300), lambda r: pick(r, GREEK), ",", 301),
    "fifty-words-2": (listed(f"(?:{FIFTY_WORDS})", 2), lambda r: pick(r, FIFTY_WORDS), ",", 3),
    "fifty-words-20": (listed(f"(?:{FIFTY_WORDS})", 20), lambda r: pick(r, FIFTY_WORDS), ",", 21),
    "countries-126": (listed(f"(?:{COUNTRIES})", 126), lambda r: pick(r, COUNTRIES), ",", 127),
    "ipv4-20": (listed(IPV4, 20), lambda r: ".".join(str(r.choice([0, 7, 25, 99, 100, 199, 249, 255, 256])) for _ in range(4)), ",", 21),
    "zip-99": (
        listed(r"\d{5}(?:-\d{4})?", 99),
        lambda r: f"{r.randint(0, 99999):05d}" + (f"-{r.randint(0, 9999):04d}" if r.random() < 0.5 else ""),
        ",",
        100,
    ),
    "hosts-50": (
        listed(HOST, 50),
        lambda r: ".".join(r.choice(["a", "ex-1", "mail", "0", "b-b"]) for _ in range(r.randint(1, 3))) + "." + r.choice(["io", "com", "x"]),
        ",",
        51,
    ),
    "csv-99": (
        listed(FIELD, 99),
        lambda r: r.choice(['"a,b"', '""', "plain", "", 'x"y', '"q"', "a b"]),
        ",",
        100,
    ),
    "yes-no-200": (listed("(?:yes|no)", 200), lambda r: r.choice(["yes", "no"]), ",", 201),
    "dates-300": (listed(DATE, 300), lambda r: f"{r.randint(1900, 2099)}-{r.randint(1, 12):02d}-{r.randint(1, 28):02d}", ",", 301),
    "numbers-200": (listed(NUMBER, 200), lambda r: r.choice(["0", "-12", "3.25", "-0.5", "1000"]), ",", 201),
    "names-100": (listed(NAME, 100, ";"), lambda r: r.choice(["Ada", "Ada Lovelace", "Émile", "Bo Li Wu"]), ";", 101),
    "accented-150": (listed("(?:café|naïve|résumé|日本)", 150), lambda r: r.choice(["café", "naïve", "résumé", "日本"]), ",", 151),
}


def list_values(make, separator, most, seed):
    """Lists of the pattern's items of every length up to one past its count, some with an item
    broken (a character changed, dropped or added), a separator doubled or left at the end."""
    import random

    rng = random.Random(seed)
    out = []
    for n in sorted({1, 2, most // 2, most - 1, most, most + 1}):
        items = [make(rng) for _ in range(max(n, 1))]
        value = separator.join(items)
        out.append(value)
        at = rng.randrange(len(value)) if value else 0
        out += [value[:at] + "x" + value[at + 1 :], value[:at] + value[at + 1 :], value[:at] + "é" + value[at:]]
        out += [value + separator, separator + value, value.replace(separator, separator * 2, 1)]
    return out + ["", separator]


class TestEverydayCountedAlternations:
    @pytest.mark.parametrize("name", list(EVERYDAY_LISTS))
    def test_lists_answered_as_pydantic(self, matches, pydantic_matches, name):
        pattern, make, separator, most = EVERYDAY_LISTS[name]
        values = list_values(make, separator, most, seed=len(name))
        wrong = [v[:40] for v in values if matches(pattern, v) is not pydantic_matches(pattern, v)]
        assert wrong == []
        assert any(pydantic_matches(pattern, v) for v in values) and not all(pydantic_matches(pattern, v) for v in values)

    @pytest.mark.parametrize(
        "pattern, parts",
        [
            (r"(?:ab|cd){1,300}!", ["ab", "cd", "a", "!"]),
            (r"^(?:[a-z]{2}|[0-9]{3}){1,200}$", ["ab", "123", "a", "12"]),
            (r"^(?:(?:[a-z]+|\d+)-){1,100}(?:[a-z]+|\d+)$", ["ab-", "12-", "x", "7", "-"]),
        ],
        ids=["pairs-not-anchored", "two-or-three", "tokens"],
    )
    def test_repeated_alternations_answered_as_pydantic(self, matches, pydantic_matches, pattern, parts):
        import random

        rng = random.Random(3)
        values = ["".join(rng.choice(parts[:2]) for _ in range(n)) for n in (1, 99, 100, 199, 200, 201, 300, 301)]
        values += [v + tail for v in values for tail in (parts[2], parts[3])]
        values += ["".join(rng.choice(parts) for _ in range(rng.randint(0, 700))) for _ in range(40)]
        wrong = [v[:40] for v in values if matches(pattern, v) is not pydantic_matches(pattern, v)]
        assert wrong == []


# Random patterns (literals, classes, alternations, counted and open repetitions, anchors) on
# texts drawn from them, broken in one place, and random over their alphabet: every answer as
# pydantic's, the patterns the own matcher takes and those RE2 answers alone alike.
class RandomPattern:
    ATOMS = [("a", "a"), ("b", "b"), (",", ","), ("é", "é"), ("[ab]", "ab"), ("[^,]", "ab1é"), (r"\d", "1"), (".", "ab,é"), ("[a-c1]", "ac1")]

    def __init__(self, rng, depth=0):
        self.rng = rng
        self.text, self.sample = self.node(depth)

    def node(self, depth):
        rng = self.rng
        kind = rng.random()
        if depth > 2 or kind < 0.3:
            text, chars = rng.choice(self.ATOMS)
            return text, lambda chars=chars: rng.choice(chars)
        if kind < 0.55:
            kids = [self.node(depth + 1) for _ in range(rng.randint(2, 4))]
            return "".join(t for t, _ in kids), lambda: "".join(s() for _, s in kids)
        if kind < 0.75:
            kids = [self.node(depth + 1) for _ in range(rng.randint(2, 4))]
            return "(?:" + "|".join(t for t, _ in kids) + ")", lambda: rng.choice(kids)[1]()
        text, sample = self.node(depth + 1)
        low = rng.choice([0, 0, 1, 2])
        high = rng.choice([low + 1, low + 3, rng.randint(low, 300), None])
        count = {0: "*", 1: "+"}.get(low, f"{{{low},}}") if high is None else f"{{{low},{high}}}"
        most = low + 3 if high is None else high
        return f"(?:{text}){count}", lambda: "".join(sample() for _ in range(rng.randint(low, min(most, low + 40))))

    def texts(self, count):
        rng = self.rng
        out = []
        for _ in range(count):
            text = self.sample()
            if rng.random() < 0.5 and text:
                at = rng.randrange(len(text))
                text = text[:at] + rng.choice("ab,1é") + text[at + 1 :]
            out.append(text)
        return out + ["".join(rng.choice("ab,1é") for _ in range(rng.randint(0, 300))) for _ in range(2)]


def random_pattern_answers(schema, pydantic_matches, seed, patterns=25):
    """Answers that differ from pydantic's, and how many patterns were refused as too costly or
    too large (nested counts past what a bound allows; never a wrong answer)."""
    import random

    rng = random.Random(seed)
    wrong, refused = [], 0
    for _ in range(patterns):
        generated = RandomPattern(rng)
        pattern = rng.choice(["", "^"]) + generated.text + rng.choice(["", "$", "!"])
        desc = {"type": "string", "constraints": {"pattern": pattern}}
        texts = generated.texts(6)
        try:
            pydantic_matches(pattern, "")
        except Exception:  # too big for pydantic's engine
            continue
        for text in texts:
            text += "!" if pattern.endswith("!") else ""
            try:
                schema.validate(text, desc)
                ours = True
            except schema.ValidationError as e:
                if str(e).startswith("Invalid regex pattern"):
                    assert "pattern too costly" in str(e) or "pattern too large" in str(e), str(e)
                    refused += 1
                    break
                ours = False
            if ours is not pydantic_matches(pattern, text):
                wrong.append((pattern, text[:40]))
    return wrong, refused


@pytest.mark.parametrize("seed", range(6))
def test_random_patterns_answer_as_pydantic(schema, pydantic_matches, seed):
    wrong, refused = random_pattern_answers(schema, pydantic_matches, seed)
    assert wrong == [] and refused <= 5


# Alternations whose branches overlap under case folding: a literal, its class of both cases,
# the same letter under (?i), classes that hold it, strings that share a first letter; each as
# this engine writes it and as re writes it (\Q...\E spelt out for re). The RE2 release linked
# loses a case-folded letter's other case where an alternation merges it into a class that
# holds the letter already (a|[Aa] never matched "A"), and adds the Kelvin sign to [Kk] there.
FOLD_ATOMS = [
    ("a", "a"), ("A", "A"), ("b", "b"), ("k", "k"), ("s", "s"), ("é", "é"), ("[Aa]", "[Aa]"), ("[aA]", "[aA]"),
    ("[Kk]", "[Kk]"), ("[Ss]", "[Ss]"), ("[ab]", "[ab]"), ("[Ab]", "[Ab]"), ("[a-c]", "[a-c]"), ("[Éé]", "[Éé]"),
    ("(?i:a)", "(?i:a)"), ("(?i:b)", "(?i:b)"), ("(?i:k)", "(?i:k)"), ("(?i:s)", "(?i:s)"), ("(?i:é)", "(?i:é)"),
    ("(?i:ab)", "(?i:ab)"), ("ab", "ab"), ("[Aa]b", "[Aa]b"), ("a+", "a+"), ("[Aa]+", "[Aa]+"), ("(?i:a)b", "(?i:a)b"),
    (r"\x41", r"\x41"), ("(?i:[a])", "(?i:[a])"), ("(?i:[A])", "(?i:[A])"), (r"(?i:\Qab\E)", "(?i:ab)"),
    (r"\Qa\E", "a"), ("x[Aa]", "x[Aa]"), ("x(?i:a)", "x(?i:a)"), ("xa", "xa"), ("[Aa]{2}", "[Aa]{2}"),
]
FOLD_WRAPS = [("{}", "{}"), ("^(?:{})$", "^(?:{})$"), ("^(?:{}){{2}}$", "^(?:{}){{2}}$"), ("(?:{})\\b", "(?:{})\\b")]
FOLD_TEXTS = ["a", "A", "b", "B", "k", "K", "\u212a", "s", "S", "\u017f", "é", "É", "ab", "Ab", "AB", "aB", "aA", "Aa",
              "AA", "kK", "xA", "XA", "xa", "x", "", "é-", "aé"]

FOLD_LONG = {"A", "B", "\u212a", "\u017f", "AB", "aA"}


def fold_alternations(seed=119, triples=150):
    pairs = [(a, b) for a in FOLD_ATOMS for b in FOLD_ATOMS]
    rng = __import__("random").Random(seed)
    return pairs + [tuple(rng.choice(FOLD_ATOMS) for _ in range(3)) for _ in range(triples)]


@pytest.mark.parametrize("wrap, wrap_re", FOLD_WRAPS)
def test_alternations_with_case_folding_answer_as_re(matches, wrap, wrap_re):
    wrong = []
    for branches in fold_alternations():
        ours = wrap.format("|".join(b[0] for b in branches))
        theirs = wrap_re.format("|".join(b[1] for b in branches))
        for text in FOLD_TEXTS:
            # Long texts go to the own matcher wherever the pattern has one.
            for value in (text, text + "-" * 9000) if text in FOLD_LONG else (text,):
                # re's own \b is the word boundary here: these texts hold letters, "-" and nothing else.
                if matches(ours, value) != (re.search(theirs, value) is not None):
                    wrong.append((ours, value[:8]))
    assert wrong == []


@pytest.mark.parametrize(
    "pattern, text, matched",
    [("a|[Aa]", "A", True), ("a|(?i:a)", "A", True), ("^(a|(?i:a))$", "A", True), ("(a|(?i:a)){2}", "aA", True),
     ("^(a|(?i:a)){2}$", "Aa", True), ("[Kk]|a", "\u212a", False), ("[ab]|(?i:a)", "A", True),
     ("[Aa]b|(?i:ab)", "AB", True), ("b|(?i)b", "B", True), ("(?i)[Ss]|x", "\u017f", True)],
)
def test_alternations_the_linked_engine_got_wrong(matches, pattern, text, matched):
    assert matches(pattern, text) is matched


# The cache of compiled patterns keeps the patterns used last within a budget of bytes: patterns
# from data (a schema per tenant) do not grow it without end, and a pattern dropped is compiled
# again when met. Its bytes and count are read through pattern_cache_info(), never timed.
class TestPatternCache:
    @pytest.fixture
    def budget(self, schema):
        before = schema.pattern_cache_info()["max_bytes"]
        yield schema.set_pattern_cache_limit
        schema.set_pattern_cache_limit(before)

    def sizes(self, schema, budget, patterns, matches):
        """Each pattern's bytes, alone in the cache."""
        budget(0)
        out = []
        for p in patterns:
            matches(p, "x")
            info = schema.pattern_cache_info()
            assert info["patterns"] == 1
            out.append(info["bytes"])
        return out

    def test_info(self, schema):
        info = schema.pattern_cache_info()
        assert sorted(info) == ["bytes", "max_bytes", "patterns"]
        assert info["max_bytes"] == 64 << 20

    def test_tenant_patterns_stay_within_the_budget(self, schema, budget, matches):
        lists = [listed(f"(?:{GREEK})", 20 + n) for n in range(12)]
        one = max(self.sizes(schema, budget, lists[:2], matches))
        budget(3 * one)
        for n, pattern in enumerate(lists):
            value = ",".join(["alpha", "omega"] * (n // 2 + 1))
            assert matches(pattern, value) is pydantic_oracle(pattern, value)
            assert matches(pattern, value + ",x") is False
            info = schema.pattern_cache_info()
            assert info["bytes"] <= 3 * one and info["patterns"] <= 4
        # Dropped patterns answer again, compiled afresh.
        assert matches(lists[0], "alpha,beta") is True and matches(lists[0], "alpha;beta") is False

    def test_the_least_recently_used_goes_first(self, schema, budget, matches):
        a, b, c = listed(f"(?:{GREEK})", 20), listed(f"(?:{FIFTY_WORDS})", 20), r"^[a-z]+-\d+$"
        size_a, size_b, size_c = self.sizes(schema, budget, [a, b, c], matches)
        assert len({size_a, size_b, size_c}) == 3
        budget(size_a + size_b + size_c - 1)
        for p in (a, b):
            matches(p, "x")
        matches(a, "alpha")  # a is used after b
        matches(c, "ab-1")
        assert schema.pattern_cache_info() == {"patterns": 2, "bytes": size_a + size_c, "max_bytes": size_a + size_b + size_c - 1}

    def test_a_budget_of_nothing_keeps_the_last(self, schema, budget, matches):
        budget(0)
        assert matches(r"^a\d+$", "a1") and not matches(r"^b\d+$", "a1")
        assert schema.pattern_cache_info()["patterns"] == 1

    def test_setting_a_budget_keeps_the_pattern_used_last(self, schema, budget, matches):
        assert matches(r"^a\d+$", "a1") and not matches(r"^b\d+$", "a1")
        budget(0)
        assert schema.pattern_cache_info()["patterns"] == 1
        budget(1)
        assert schema.pattern_cache_info()["patterns"] == 1

    @pytest.mark.parametrize("via", ["validate", "validate_value"])
    def test_a_check_needing_more_patterns_than_the_budget_holds_finishes(self, schema, budget, via):
        # Each pattern compiled for the check is held by it until it ends, whatever the cache drops.
        budget(0)
        patterns = [rf"^{c}\d+$" for c in "abcdef"]
        value = {f"f{i}": f"{c}{i}" for i, c in enumerate("abcdef")}
        if via == "validate":
            desc = {"type": "object", "fields": [{"name": f"f{i}", "type": {"type": "string", "constraints": {"pattern": p}}}
                                                 for i, p in enumerate(patterns)]}
            schema.validate(value, desc)
            with pytest.raises(schema.ValidationError):
                schema.validate({**value, "f5": "a5"}, desc)
        else:
            import vorka
            desc = {"properties": {f"f{i}": {"type": "string", "pattern": p} for i, p in enumerate(patterns)}}
            assert vorka._api.validate_value(value, desc) == value
            with pytest.raises(ValueError):
                vorka._api.validate_value({**value, "f5": "a5"}, desc)

    def test_threads_checking_while_patterns_are_dropped(self, schema, budget, matches):
        budget(0)
        patterns = [rf"^{c}[0-9]{{2}}$" for c in "abcdefghij"]
        wrong = []

        def run(seed):
            for k in range(200):
                p = patterns[(seed * 7 + k) % len(patterns)]
                good = p[1] + "42"
                if not matches(p, good) or matches(p, good + "x"):
                    wrong.append((p, seed))

        threads = [threading.Thread(target=run, args=(s,)) for s in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert wrong == []

    @pytest.mark.parametrize("value, exc, message", [
        (-1, ValueError, "max_bytes must be an int of 0 or more"),
        (2**64, ValueError, "max_bytes must be an int of 0 or more"),
        (1.5, TypeError, "'float' object cannot be converted to 'PyInt'"),
        (True, TypeError, "'bool' object cannot be converted to 'PyInt'"),
    ])
    def test_bad_budgets_are_refused(self, schema, value, exc, message):
        with pytest.raises(exc) as info:
            schema.set_pattern_cache_limit(value)
        assert str(info.value) == message


def pydantic_oracle(pattern, text):
    import pydantic
    from typing import Annotated

    try:
        pydantic.TypeAdapter(Annotated[str, pydantic.StringConstraints(pattern=pattern)]).validate_python(text)
    except pydantic.ValidationError:
        return False
    return True

# tests/schema/test_constraints.py: numeric, string, collection and membership constraints.
import pytest


MIN, MAX = -(2**63), 2**63 - 1


def integer(**c):
    return {"type": "integer", "constraints": c}


def number(**c):
    return {"type": "number", "constraints": c}


def string(**c):
    return {"type": "string", "constraints": c}


def array(items, **c):
    return {"type": "array", "items": items, "constraints": c}


class TestNumbers:
    @pytest.mark.parametrize(
        "desc, value, message",
        [
            (integer(minimum=5), 3, "Value must be >= 5 (got 3)"),
            (integer(maximum=-5), 3, "Value must be <= -5 (got 3)"),
            (integer(exclusive_minimum=3), 3, "Value must be > 3 (got 3)"),
            (integer(exclusive_maximum=3), 3, "Value must be < 3 (got 3)"),
            (integer(multiple_of=4), 6, "Value must be a multiple of 4"),
            (integer(multiple_of=0), 7, None),
            (integer(multiple_of=-1), -(2**63), None),
            (number(minimum=1.5), 1, "Value must be >= 1.5 (got 1)"),
            (number(maximum=1e21), 1e22, "Value must be <= 1000000000000000000000 (got 10000000000000000000000)"),
            (number(exclusive_minimum=1e-7), 0.0, "Value must be > 0.0000001 (got 0)"),
            (number(exclusive_maximum=0), -0.0, "Value must be < 0 (got -0)"),
            (number(multiple_of=0.1), 0.3, None),
            (number(multiple_of=0.1), 0.35, "Value must be a multiple of 0.1"),
            (number(multiple_of=-2), 4, None),
            (number(multiple_of=-2), 3, "Value must be a multiple of -2"),
            (number(multiple_of=3), float("nan"), None),
            (number(minimum=0, multiple_of=3), float("nan"), "Value must be >= 0 (got NaN)"),
            (number(multiple_of=3), float("inf"), None),
            (number(maximum=1), float("inf"), "Value must be <= 1 (got inf)"),
            (number(minimum=float("nan")), 1, None),
            (number(maximum=0), float("nan"), "Value must be <= 0 (got NaN)"),
            (number(exclusive_minimum=0), float("nan"), "Value must be > 0 (got NaN)"),
            (number(exclusive_maximum=0), float("nan"), "Value must be < 0 (got NaN)"),
            (number(), float("nan"), None),
            ({"type": "decimal", "constraints": {"maximum": 2}}, float("nan"), "Value must be <= 2 (got NaN)"),
            ({"type": "decimal", "constraints": {"minimum": 2}}, 1.5, "Value must be >= 2 (got 1.5)"),
            ({"type": "decimal"}, "1.5", "Expected number, got string"),
        ],
    )
    def test_bounds_and_multiples(self, failure, desc, value, message):
        assert failure(value, desc) == message

    # No check may overflow: MIN % -1 and -MIN have no int64 result.
    @pytest.mark.parametrize(
        "desc, value, message",
        [
            (integer(multiple_of=-1), MIN, None),
            (integer(multiple_of=MIN), MIN, None),
            (integer(multiple_of=MIN), 0, None),
            (integer(multiple_of=MIN), MAX, "Value must be a multiple of -9223372036854775808"),
            (integer(multiple_of=MIN), -MAX, "Value must be a multiple of -9223372036854775808"),
            (integer(multiple_of=MAX), -MAX, None),
            (integer(multiple_of=MAX), MIN, "Value must be a multiple of 9223372036854775807"),
            (integer(multiple_of=2), MIN, None),
            (integer(multiple_of=-7), MAX, None),
            (integer(minimum=MIN, maximum=MAX), MIN, None),
            (integer(minimum=MIN, maximum=MAX), MAX, None),
            (integer(exclusive_minimum=MIN), MIN, "Value must be > -9223372036854775808 (got -9223372036854775808)"),
            (integer(exclusive_minimum=MIN), MIN + 1, None),
            (integer(exclusive_maximum=MAX), MAX, "Value must be < 9223372036854775807 (got 9223372036854775807)"),
            (integer(exclusive_maximum=MAX), MAX - 1, None),
            (integer(exclusive_minimum=MAX), MAX, "Value must be > 9223372036854775807 (got 9223372036854775807)"),
            (integer(exclusive_maximum=MIN), MIN, "Value must be < -9223372036854775808 (got -9223372036854775808)"),
            (integer(minimum=MAX), MIN, "Value must be >= 9223372036854775807 (got -9223372036854775808)"),
            (integer(maximum=MIN), MAX, "Value must be <= -9223372036854775808 (got 9223372036854775807)"),
            (number(multiple_of=-1), MIN, None),
            (number(exclusive_maximum=MAX), MAX, "Value must be < 9223372036854776000 (got 9223372036854776000)"),
        ],
    )
    def test_int64_extremes(self, failure, desc, value, message):
        assert failure(value, desc) == message

    def test_every_check_runs(self, failure):
        assert failure(7, integer(minimum=10, maximum=5, multiple_of=2)) == (
            "Validation failed:\n- Value must be >= 10 (got 7)\n- Value must be <= 5 (got 7)\n"
            "- Value must be a multiple of 2"
        )


class TestStrings:
    @pytest.mark.parametrize(
        "desc, value, message",
        [
            (string(max_length=3), "ééé", None),
            (string(max_length=2), "ééé", "String must be at most 2 characters (got 3)"),
            (string(min_length=4), "😀😀😀", "String must be at least 4 characters (got 3)"),
            (string(pattern="b"), "abc", None),
            (string(pattern="^b"), "abc", "String does not match pattern: ^b"),
            (string(pattern=r"^\d+$"), "١٢٣", None),
            (string(pattern=r"^\S+$"), "a\u2003b", "String does not match pattern: ^\\S+$"),
            (string(pattern=r"^[\s\d]+$"), "1\u3000٢", None),
            (string(pattern="("), "x", "Invalid regex pattern: ("),
            (string(pattern="a(?=b)"), "ab", "Invalid regex pattern: a(?=b)"),
            (string(pattern=r"(a)\1"), "aa", "Invalid regex pattern: (a)\\1"),
            # a named group in either spelling (JSON Schema's is ECMA-262's (?<name>)
            (string(pattern=r"^(?<cc>[A-Z]{2})-\d+$"), "DE-123", None),
            (string(pattern=r"^(?<cc>[A-Z]{2})-\d+$"), "de-123", "String does not match pattern: ^(?<cc>[A-Z]{2})-\\d+$"),
            (string(pattern=r"^(?P<cc>[A-Z]{2})-\d+$"), "DE-123", None),
            (string(pattern=r"\b(?<w>é\w)\b"), "x éa y", None),
        ],
    )
    def test_length_and_pattern(self, failure, desc, value, message):
        assert failure(value, desc) == message

    # \w is a Unicode word character (letters, marks, decimal digits, connector punctuation), as
    # \d and \s are Unicode classes; \W, negated classes and word boundaries agree with it.
    @pytest.mark.parametrize(
        "pattern, matching, failing",
        [
            (r"^\w+$", ["é", "日本", "٣", "a_1", "e\u0301", "Ⓐ"], ["a b", "-", "", "a\u2003"]),
            (r"^\W$", ["-", " ", "\u3000", "\n"], ["é", "日", "٣", "_"]),
            (r"^[\w.]+$", ["é.x", "日本.٣"], ["é-x"]),
            (r"^[^\w]+$", ["!?", " -"], ["é", "a"]),
            (r"^[^\W]+$", ["é日٣"], ["é!"]),
            (r"^[\W\d]+$", ["-٣ ", "!"], ["é", "-a"]),
            (r"^[^\W\d]+$", ["éa"], ["é٣", "é-"]),
            (r"^[\w-a]+$", ["é-٣"], ["é "]),  # a '-' after a class escape is a member
            (r"^[\s-a]+$", ["a- \u3000"], ["b"]),
            # Word boundaries where the pattern fixes what stands on each side.
            (r"\bé", ["é", " é", "-é"], ["aé", "日é", "٣é"]),
            (r"é\b", ["é", "é!", "xé "], ["éa", "é日"]),
            (r"\bfoo\b", ["foo", "é foo.", "(foo)"], ["éfoo", "fooé", "foo٣"]),
            (r"\Bé", ["aé", "日é"], ["é", " é"]),
            (r"é\B", ["éa"], ["é", "é "]),
            (r"a\bé", [], ["aé", "a é"]),
            (r"a\b-", ["a-"], ["é-"]),
            (r"(?:cat|dog)\b", ["cat", "dog!", "hotdog"], ["catß", "dogs"]),
            (r"^\w+\b", ["élan vital"], ["", " x"]),
            (r"^\b", ["é", "x"], ["-", ""]),
            (r"\b", ["-é-"], ["", "- !"]),
            (r"\B", ["", "ab", "-", "é日"], ["é", "a-b"]),
            (r"(?i)\bÉ", ["é", "xx É"], ["xé"]),
            (r"\Q\b\E", ["\\b"], ["b"]),
        ],
    )
    def test_word_classes_and_boundaries_are_unicode(self, failure, pattern, matching, failing):
        for text in matching:
            assert failure(text, string(pattern=pattern)) is None, text
        for text in failing:
            assert failure(text, string(pattern=pattern)) == f"String does not match pattern: {pattern}", text

    def test_refused_pattern_fails_every_time(self, failure):
        desc = {"type": "list", "items": string(pattern="[")}
        assert failure(["a", "b"], desc) == (
            "Validation failed:\n- [0]: Invalid regex pattern: [\n- [1]: Invalid regex pattern: ["
        )

    def test_pathological_pattern_is_linear(self, failure):
        # Exponential for a backtracking engine; immediate here.
        assert failure("a" * 5000 + "!", string(pattern="^(a+)+$")) == "String does not match pattern: ^(a+)+$"


class TestCollections:
    @pytest.mark.parametrize(
        "value, desc, message",
        [
            ([], array({"type": "any"}, min_items=1), "List must have at least 1 items (got 0)"),
            ([1, 2, 3], array({"type": "any"}, max_items=2), "List must have at most 2 items (got 3)"),
            ([1, 1.0, 1], array({"type": "any"}, unique_items=True), "List contains duplicate value at index 2"),
            ([{"a": 1, "b": 2}, {"b": 2, "a": 1}], array({"type": "any"}, unique_items=True), None),
            ([float("nan"), float("nan")], array({"type": "any"}, unique_items=True), "List contains duplicate value at index 1"),
            ([0.0, -0.0], array({"type": "any"}, unique_items=True), None),
            ([1, 1], {"type": "set", "items": {"type": "integer"}}, "Set contains duplicate value at index 1"),
        ],
    )
    def test_counts_and_duplicates(self, failure, value, desc, message):
        assert failure(value, desc) == message

    def test_every_repetition_is_reported(self, failure):
        assert failure(["x", "x", "x"], array({"type": "any"}, unique_items=True)) == (
            "Validation failed:\n- List contains duplicate value at index 1\n"
            "- List contains duplicate value at index 2"
        )

    def test_list_checks_come_before_elements(self, failure):
        desc = array({"type": "integer"}, max_items=1, unique_items=True)
        assert failure(["a", "a"], desc) == (
            "Validation failed:\n- List must have at most 1 items (got 2)\n"
            "- List contains duplicate value at index 1\n"
            "- [0]: Expected integer, got string\n- [1]: Expected integer, got string"
        )

    def test_set_duplicate_just_before_its_element(self, failure):
        assert failure(["a", "a"], {"type": "set", "items": {"type": "integer"}}) == (
            "Validation failed:\n- [0]: Expected integer, got string\n"
            "- Set contains duplicate value at index 1\n- [1]: Expected integer, got string"
        )


class TestMembership:
    @pytest.mark.parametrize(
        "value, values, message",
        [
            (1, [1, 2], None),
            (1.0, [1, 2], "Value must be one of: [1, 2]"),
            (None, ["a", None], None),
            (True, [1], "Value must be one of: [1]"),
            (float("nan"), [float("nan")], "Value must be one of: [NaN]"),
            (0.0, [-0.0], None),
            ("b", ["a", 1, 2.5, True, None], 'Value must be one of: ["a", 1, 2.5, true, Null]'),
            (
                "b",
                [b"\x01", [1, "q\""], {"k": 1e20}],
                'Value must be one of: [Bytes([1]), List([Int(1), String("q\\"")]), '
                'Object([("k", Float(1e20))])]',
            ),
            ([1, "a"], [[1, "a"]], None),
            ({"a": 1, "b": 2}, [{"b": 2, "a": 1}], "Value must be one of: [Object([(\"b\", Int(2)), (\"a\", Int(1))])]"),
            ("x", [], "Value must be one of: []"),
        ],
    )
    def test_enum_and_literal(self, failure, value, values, message):
        for kind in ("enum", "literal"):
            assert failure(value, {"type": kind, "values": values}) == message

    def test_debug_text_escapes(self, failure):
        assert failure(1, {"type": "enum", "values": [["tab\t", "nul\x00", "ctl\x01", "é", 0.00001]]}) == (
            'Value must be one of: [List([String("tab\\t"), String("nul\\0"), String("ctl\\u{1}"), '
            'String("é"), Float(1e-5)])]'
        )

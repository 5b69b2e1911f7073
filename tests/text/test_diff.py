"""diff_lines, diff_words and their renderings."""
import pytest

from vorka._text import diff as d


def ops(result):
    return [(o.op_type, o.text) for o in result]


@pytest.mark.parametrize("old, new, expected", [
    ("", "", []),
    ("a\nb", "a\nb\n", [("equal", "a"), ("equal", "b")]),
    ("a\r\nb\r\n", "a\nb\n", [("equal", "a"), ("equal", "b")]),
    ("a", "b", [("insert", "b"), ("delete", "a")]),
    ("x\na\ny", "x\nb\ny", [("equal", "x"), ("insert", "b"), ("delete", "a"), ("equal", "y")]),
    ("a\n\nb", "a\nb", [("equal", "a"), ("delete", ""), ("equal", "b")]),
    ("a\nb", "b\na", [("insert", "b"), ("equal", "a"), ("delete", "b")]),
    ("a\na", "a", [("delete", "a"), ("equal", "a")]),
    ("", "a\nb\n", [("insert", "a"), ("insert", "b")]),
    ("a\rb\n", "a\rb", [("equal", "a\rb")]),
])
def test_diff_lines(old, new, expected):
    result = d.diff_lines(old, new)
    assert ops(result) == expected
    assert all(o.old_text is None and o.new_text is None for o in result)


def test_diff_lines_on_long_texts_matches_a_plain_table():
    import random
    rng = random.Random(5)

    def plain(a, b):
        m, n = len(a), len(b)
        t = [[0] * (n + 1) for _ in range(m + 1)]
        for i in range(1, m + 1):
            for j in range(1, n + 1):
                t[i][j] = t[i - 1][j - 1] + 1 if a[i - 1] == b[j - 1] else max(t[i - 1][j], t[i][j - 1])
        out, i, j = [], m, n
        while i and j:
            if a[i - 1] == b[j - 1]:
                out.append(("equal", a[i - 1])); i -= 1; j -= 1
            elif t[i - 1][j] >= t[i][j - 1]:
                out.append(("delete", a[i - 1])); i -= 1
            else:
                out.append(("insert", b[j - 1])); j -= 1
        out += [("delete", a[k]) for k in range(i - 1, -1, -1)]
        out += [("insert", b[k]) for k in range(j - 1, -1, -1)]
        return out[::-1]

    for _ in range(30):
        a = [rng.choice("abcde") for _ in range(rng.randrange(200))]
        b = [rng.choice("abcde") for _ in range(rng.randrange(200))]
        assert ops(d.diff_lines("\n".join(a), "\n".join(b))) == plain(a, b)


def test_huge_diff_is_refused_with_memory_error():
    old = "\n".join(f"o{i}" for i in range(400_000))
    new = "\n".join(f"n{i}" for i in range(400_000))
    with pytest.raises(MemoryError):
        d.diff_lines(old, new)


def test_many_lines_with_scattered_changes_diff_fast_and_exactly():
    old = [f"line {i}" for i in range(30_000)]
    new = list(old)
    for k in range(0, 30_000, 997):
        new[k] = f"changed {k}"
    result = d.diff_lines("\n".join(old), "\n".join(new))
    assert sum(o.op_type == "equal" for o in result) == 30_000 - len(range(0, 30_000, 997))


def test_big_inputs_with_scattered_changes_need_no_table():
    # 400k lines each: past what a table may hold, but only 1% of the lines differ.
    old = [f"line {i}" for i in range(400_000)]
    new = list(old)
    for k in range(50, 400_000, 100):
        new[k] = f"changed {k}"
    a, b = "\n".join(old) + "\n", "\n".join(new) + "\n"
    result = d.diff_lines(a, b)
    assert sum(o.op_type == "equal" for o in result) == 396_000
    patch = d.unified_diff(a, b, context_lines=0)
    assert patch.count("@@ -") == 4_000
    assert d.apply_patch(a, patch) == b


def test_diffop_repr_keeps_text_raw():
    (op,) = d.diff_lines("it's", "it's")
    assert repr(op) == "DiffOp(equal, 'it's')" and str(op) == repr(op)


@pytest.mark.parametrize("old, new, expected", [
    ("a b", "a c", [("equal", "a"), ("equal", " "), ("insert", "c"), ("delete", "b")]),
    ("a  b", "a b", [("equal", "a"), ("delete", " "), ("equal", " "), ("equal", "b")]),
    ("a\nb", "a b", [("equal", "a"), ("insert", " "), ("delete", "\n"), ("equal", "b")]),
    ("x\u00a0y\u3000z", "x\u00a0y\u3000z", [("equal", "x"), ("equal", "\u00a0"), ("equal", "y"),
                                           ("equal", "\u3000"), ("equal", "z")]),
    ("a\u200bb end.", "a\u200bb end.", [("equal", "a\u200bb"), ("equal", " "), ("equal", "end.")]),
    ("", "", []),
])
def test_diff_words(old, new, expected):
    assert ops(d.diff_words(old, new)) == expected


def test_word_diff_renderings():
    w = d.diff_words("a b", "a c")
    assert d.format_word_diff(w) == "a {+c+}[-b-]"
    assert d.format_word_diff_html(w) == "a <ins>c</ins><del>b</del>"
    assert d.format_word_diff([]) == d.format_word_diff_html([]) == ""
    assert repr(w[2]) == "WordDiffOp(insert, 'c')"


def test_html_rendering_escapes_every_token():
    w = d.diff_words("<b>x</b> & 'q'", '<script>"y"</script> & \'q\'')
    html = d.format_word_diff_html(w)
    assert "<script>" not in html and "<b>" not in html
    assert "&lt;script&gt;&quot;y&quot;&lt;/script&gt;" in html
    assert "&amp;" in html and "&#x27;q&#x27;" in html


@pytest.mark.parametrize("bad", ["text", 5, None])
def test_format_refuses_non_sequences(bad):
    with pytest.raises(TypeError, match="argument 'ops'"):
        d.format_word_diff(bad)


def test_format_refuses_line_ops():
    with pytest.raises(TypeError, match="argument 'ops'"):
        d.format_word_diff_html(d.diff_lines("a", "b"))


@pytest.mark.parametrize("args", [(1, "a"), ("a", b"b")])
def test_diffs_refuse_non_str(args):
    with pytest.raises(TypeError, match="argument '(old|new)'"):
        d.diff_lines(*args)

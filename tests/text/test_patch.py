"""unified_diff and apply_patch, with GNU diff and patch as the oracle."""
import random
import shutil
import subprocess

import pytest

from vorka._text import diff as d

GNU = shutil.which("diff") and shutil.which("patch")
needs_gnu = pytest.mark.skipif(not GNU, reason="GNU diff and patch are not installed")


NO_NL = "\\ No newline at end of file\n"


@pytest.mark.parametrize("old, new, expected", [
    ("a\nb\nc\n", "a\nb\nc\n", ""),
    ("", "", ""),
    # Line ends are part of the lines: a missing final line feed gets GNU's marker, "\r" stays.
    ("a\nb", "a\nb\n", "--- a\n+++ b\n@@ -1,2 +1,2 @@\n a\n+b\n-b\n" + NO_NL),
    ("a\r\nb\r\n", "a\nb\n", "--- a\n+++ b\n@@ -1,2 +1,2 @@\n+a\n+b\n-a\r\n-b\r\n"),
    ("a\r\nb\r\n", "a\r\nc\r\n", "--- a\n+++ b\n@@ -1,2 +1,2 @@\n a\r\n+c\r\n-b\r\n"),
    ("", "x", "--- a\n+++ b\n@@ -1,0 +1,1 @@\n+x\n" + NO_NL),
    ("x", "", "--- a\n+++ b\n@@ -1,1 +1,0 @@\n-x\n" + NO_NL),
    ("", "x\n", "--- a\n+++ b\n@@ -1,0 +1,1 @@\n+x\n"),
    ("a\nb\nc\n", "a\nB\nc\n", "--- a\n+++ b\n@@ -1,3 +1,3 @@\n a\n+B\n-b\n c\n"),
])
def test_unified_diff(old, new, expected):
    assert d.unified_diff(old, new) == expected


def test_context_zero_splits_hunks_and_default_joins_them():
    out = d.unified_diff("a\nb\nc\n", "A\nb\nC\n", context_lines=0)
    assert out == "--- a\n+++ b\n@@ -1,1 +1,1 @@\n+A\n-a\n@@ -3,1 +3,1 @@\n+C\n-c\n"
    assert "@@ -1,3 +1,3 @@" in d.unified_diff("a\nb\nc\n", "A\nb\nC\n")


@pytest.mark.parametrize("gap, hunks", [(2, 1), (3, 2)])
def test_changes_share_a_hunk_up_to_twice_the_context(gap, hunks):
    old = ["x"] + [f"u{i}" for i in range(gap)] + ["y"]
    new = ["X"] + [f"u{i}" for i in range(gap)] + ["Y"]
    out = d.unified_diff("\n".join(old), "\n".join(new), context_lines=1)
    assert out.count("@@ -") == hunks


def test_zero_count_ranges_name_the_line_before():
    out = d.unified_diff("a\nb\n", "a\nn\nb\n", context_lines=0)
    assert "@@ -1,0 +2,1 @@" in out
    out = d.unified_diff("a\nn\nb\n", "a\nb\n", context_lines=0)
    assert "@@ -2,1 +1,0 @@" in out
    assert d.apply_patch("a\nb\n", d.unified_diff("a\nb\n", "a\nn\nb\n", context_lines=0)) == "a\nn\nb\n"


def test_labels_and_round_trip():
    out = d.unified_diff("a\nb\nc\n", "a\nB\nc\n", old_label="old.txt", new_label="new.txt")
    assert out.startswith("--- old.txt\n+++ new.txt\n")
    assert d.apply_patch("a\nb\nc\n", out) == "a\nB\nc\n"


@pytest.mark.parametrize("old, new", [("a\n", "b\n"), ("x\na\ny\nz\n", "x\nb\ny\nZ\n"), ("", "x\n"), ("x", "")])
@pytest.mark.parametrize("context", [2**64 - 1, 2**64 - 2, 2**63])
def test_huge_context_keeps_every_change(old, new, context):
    # context + 1 past the change must not wrap to an empty window.
    out = d.unified_diff(old, new, context_lines=context)
    assert out == d.unified_diff(old, new, context_lines=100)
    assert d.apply_patch(old, out) == new


def test_negative_context_is_overflow():
    with pytest.raises(OverflowError):
        d.unified_diff("a", "b", context_lines=-1)


@pytest.mark.parametrize("patch, message", [
    ("garbage\n", "No file patches found"),
    (" \nx\n", "No file patches found"),
    ("--- a\n+++ b\n@@ -1,3 +1,3\n", "Invalid hunk header: missing closing @@"),
    ("--- a\n+++ b\n@@ -1,3 @@\n", "Invalid hunk header ranges: -1,3"),
    ("--- a\n+++ b\n@@ 1,3 +1,3 @@\n", "Invalid old range"),
    ("--- a\n+++ b\n@@ -1,3 1,3 @@\n", "Invalid new range"),
    ("--- a\n+++ b\n@@ -x +1 @@\n", "Invalid range: invalid digit found in string"),
    ("--- a\n+++ b\n@@ -1, +1 @@\n", "Invalid range count: cannot parse integer from empty string"),
    ("--- a\n+++ b\n@@ -,1 +1 @@\n", "Invalid range start: cannot parse integer from empty string"),
    ("--- a\n+++ b\n@@ -1,2,3 +1 @@\n", "Invalid range count: invalid digit found in string"),
    ("--- a\n+++ b\n@@ -18446744073709551616 +1 @@\n", "Invalid range: number too large to fit in target type"),
    ("--- a\n+++ b\n@@ -1 +1 @@\n-a\n+b\n--- c\n+++ d\n@@ -1 +1\n", "Invalid hunk header: missing closing @@"),
])
def test_patch_reader_errors(patch, message):
    with pytest.raises(RuntimeError) as e:
        d.apply_patch("a\n", patch)
    assert str(e.value) == message


@pytest.mark.parametrize("text, patch, expected", [
    # header lines before the first section are skipped
    ("a\nb\n", "diff --git x y\nindex 1..2\n--- a\n+++ b\n@@ -1,2 +1,2 @@\n a\n-b\n+c\n", "a\nc\n"),
    # only the first of two sections applies
    ("a\n", "--- a\n+++ b\n@@ -1 +1 @@\n-a\n+b\n--- c\n+++ d\n@@ -1 +1 @@\n-a\n+z\n", "b\n"),
    # -0,0 inserts at the top
    ("a\n", "--- a\n+++ b\n@@ -0,0 +1 @@\n+top\n", "top\na\n"),
    # a context line matched after trimming keeps the text's own line
    ("  a\nb\n", "--- a\n+++ b\n@@ -1,2 +1,2 @@\n a\t\n-b\n+c\n", "  a\nc\n"),
    # a removed SQL comment "-- x" is written "--- x" and stays part of the hunk
    ("select 1;\n-- x\nend\n", "--- a\n+++ b\n@@ -1,3 +1,2 @@\n select 1;\n--- x\n end\n", "select 1;\nend\n"),
    # a hunk past the end with only additions appends
    ("a\n", "--- a\n+++ b\n@@ -5,0 +2 @@\n+z\n", "a\nz\n"),
    # an insertion after line 1 and a change of line 2 both apply
    ("a\nb\nc\n", "--- a\n+++ b\n@@ -1,0 +2 @@\n+x\n@@ -2 +3 @@\n-b\n+B\n", "a\nx\nB\nc\n"),
    # overlapping hunks apply one after the other, bottom up
    ("a\nb\nc\n", "--- a\n+++ b\n@@ -1,2 +1,2 @@\n-a\n+A\n b\n@@ -2,2 +2,2 @@\n b\n-c\n+C\n", "A\nb\nC\n"),
    # additions past the end: the later hunk lands inside what the first one appended
    ("", "--- a\n+++ b\n@@ -13 +1,2 @@\n+w\n+b\n@@ -3,3 +1,2 @@\n+z\n", "w\nb\nz\n"),
    # hunks apply bottom up
    ("1\n2\n3\n4\n5\n6\n7\n8\n", "--- a\n+++ b\n@@ -1 +1 @@\n-1\n+one\n@@ -8 +8 @@\n-8\n+eight\n",
     "one\n2\n3\n4\n5\n6\n7\neight\n"),
])
def test_apply_patch(text, patch, expected):
    assert d.apply_patch(text, patch) == expected


@pytest.mark.parametrize("text, patch, expected", [
    # the marker takes the line feed from the line before it, on either side
    ("a\nb\n", "--- a\n+++ b\n@@ -2 +2 @@\n-b\n+c\n" + NO_NL, "a\nc"),
    ("a\nb", "--- a\n+++ b\n@@ -2 +2 @@\n-b\n" + NO_NL + "+c\n", "a\nc\n"),
    # a text without a final line feed, patched by a diff that does not know it: lines stay apart
    ("a\nb", "--- a\n+++ b\n@@ -2 +2,2 @@\n b\n+c\n", "a\nb\nc\n"),
    # CRLF lines of a patch match CRLF text exactly; LF context still matches a CRLF line
    ("a\r\nb\r\n", "--- a\r\n+++ b\r\n@@ -1,2 +1,2 @@\r\n a\r\n-b\r\n+c\r\n", "a\r\nc\r\n"),
    ("a\r\nb\r\n", "--- a\n+++ b\n@@ -1,2 +1,2 @@\n a\n-b\n+c\n", "a\r\nc\n"),
    # a patch whose last line has no line feed: that line still has one
    ("a\n", "--- a\n+++ b\n@@ -1 +1 @@\n-a\n+b", "b\n"),
])
def test_apply_patch_line_ends(text, patch, expected):
    assert d.apply_patch(text, patch) == expected


@pytest.mark.parametrize("text, patch, message", [
    # a stale patch must not delete another line
    ("a\nb\n", "--- a\n+++ b\n@@ -2 +2 @@\n-zzz\n+c\n", "Context mismatch at line 2: expected 'zzz', got 'b'"),
    ("a\n", "--- a\n+++ b\n@@ -1,2 +1,2 @@\n a\n q\n", "Context mismatch at line 2: expected 'q', got ''"),
    ("a\n", "--- a\n+++ b\n@@ -4,1 +4 @@\n-q\n", "Context mismatch at line 4: expected 'q', got ''"),
    # a zero-count range at the largest start: the line after it is 2^64, not 0
    ("a\n", "--- a\n+++ b\n@@ -18446744073709551615,0 +1 @@\n q\n",
     "Context mismatch at line 18446744073709551616: expected 'q', got ''"),
])
def test_apply_patch_mismatch(text, patch, message):
    with pytest.raises(RuntimeError) as e:
        d.apply_patch(text, patch)
    assert str(e.value) == message


def random_text(rng, lines):
    return "".join(rng.choice(["a", "b", "c", "-- x", "d", ""]) + "\n" for _ in range(lines))


def mutate(rng, text):
    lines = text.splitlines(keepends=True)
    for _ in range(rng.randrange(1, 5)):
        k = rng.randrange(len(lines) + 1)
        choice = rng.randrange(3)
        if choice == 0 and lines:
            del lines[min(k, len(lines) - 1)]
        elif choice == 1:
            lines.insert(k, rng.choice(["n", "m", "-- y", "a"]) + "\n")
        elif lines:
            lines[min(k, len(lines) - 1)] = "z\n"
    return "".join(lines)


CASES = [("a\nb\nc\n", "a\nB\nc\n"), ("", "x\n"), ("x\n", ""), ("a\nb\n", "b\na\n"),
         ("a\n" * 10, "a\n" * 12), ("-- c\nq\n", "q\n-- c\n"),
         # line ends: CRLF files, texts without a final line feed, and changes of either alone
         ("a\r\nb\r\nc\r\n", "a\r\nB\r\nc\r\n"), ("a\r\nb\r\n", "a\nb\n"), ("a\nb", "a\nb\n"),
         ("a\nb\n", "a\nb"), ("a\nb", "a\nc"), ("x", ""), ("", "x"), ("a\nb", "z\na\nb"),
         ("a\r\nb", "a\r\nb\r\nc")]
rng = random.Random(31)
CASES += [(t, mutate(rng, t)) for t in (random_text(rng, rng.randrange(1, 40)) for _ in range(40))]


@needs_gnu
@pytest.mark.parametrize("context", [0, 1, 3])
def test_gnu_patch_applies_and_reverts_our_diffs(tmp_path, context):
    f = tmp_path / "f.txt"
    for old, new in CASES:
        out = d.unified_diff(old, new, context_lines=context)
        if not out:
            continue
        f.write_bytes(old.encode())
        subprocess.run(["patch", "-s", "--posix", str(f)], input=out.encode(), check=True)
        assert f.read_bytes().decode() == new, out
        subprocess.run(["patch", "-s", "-R", "--posix", str(f)], input=out.encode(), check=True)
        assert f.read_bytes().decode() == old, out


@needs_gnu
@pytest.mark.parametrize("context", [0, 3])
def test_we_apply_gnu_diffs(tmp_path, context):
    a, b = tmp_path / "a", tmp_path / "b"
    for old, new in CASES:
        a.write_bytes(old.encode())
        b.write_bytes(new.encode())
        out = subprocess.run(["diff", f"-U{context}", str(a), str(b)], capture_output=True).stdout.decode()
        if not out:
            continue
        assert d.apply_patch(old, out) == new, out
        assert d.apply_patch(old, d.unified_diff(old, new, context_lines=context)) == new


@needs_gnu
def test_equal_lines_are_as_many_as_gnu_minimal_keeps(tmp_path):
    a, b = tmp_path / "a", tmp_path / "b"
    # diff_lines drops line ends; GNU can drop only the "\r", so texts must end in a line feed.
    ended = [(o, n) for o, n in CASES if o[-1:] in ("", "\n") and n[-1:] in ("", "\n")]
    for old, new in ended:
        a.write_bytes(old.encode())
        b.write_bytes(new.encode())
        out = subprocess.run(["diff", "--minimal", "--strip-trailing-cr", "--unchanged-line-format=E\n",
                              "--old-line-format=", "--new-line-format=", str(a), str(b)],
                             capture_output=True, text=True).stdout
        assert sum(o.op_type == "equal" for o in d.diff_lines(old, new)) == out.count("E\n")


def test_many_hunks_apply_in_one_pass():
    old = "".join(f"line {i}\n" for i in range(20_000))
    new = "".join(f"line {i}\n" if i % 2 else f"changed {i}\n" for i in range(20_000))
    patch = d.unified_diff(old, new, context_lines=0)
    assert patch.count("@@ -") == 10_000
    assert d.apply_patch(old, patch) == new


# A patch with no file section and nothing but white space changes nothing. GNU patch agrees for
# the empty patch; it refuses one of only white space ("Only garbage was found"), which applies here
# as nothing to do, on purpose (`gnu` False).
@pytest.mark.parametrize("patch, gnu", [
    ("", True), ("\n", False), (" ", False), ("\n\n  \t\n", False), ("\r\n", False), ("\f\v", False),
])
@pytest.mark.parametrize("text", ["a\nb\n", "", "no final line feed", "crlf\r\n"])
def test_an_empty_patch_changes_nothing(patch, gnu, text, tmp_path):
    assert d.apply_patch(text, patch) == text
    assert d.apply_patch(text, d.unified_diff(text, text)) == text
    if gnu and shutil.which("patch"):
        f = tmp_path / "f.txt"
        f.write_bytes(text.encode())
        subprocess.run(["patch", "-s", str(f)], input=patch.encode(), check=True)
        assert f.read_bytes().decode() == text


def gnu_patch(tmp_path, name, text, patch):
    """The file `name` under tmp_path after GNU patch -p1 applied `patch` to it."""
    f = tmp_path / name
    f.parent.mkdir(parents=True, exist_ok=True)
    f.write_bytes(text.encode())
    subprocess.run(["patch", "-s", "-p1", "-d", str(tmp_path)], input=patch.encode(), check=True)
    return f.read_bytes().decode()


GIT_TWO_FILES = (
    "diff --git a/f.txt b/f.txt\n"
    "index 1111111..2222222 100644\n"
    "--- a/f.txt\n+++ b/f.txt\n"
    "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n"
    "diff --git a/g.txt b/g.txt\n"
    "index 3333333..4444444 100644\n"
    "--- a/g.txt\n+++ b/g.txt\n"
    "@@ -1 +1 @@\n-x\n+X\n"
)
SIGNED = (
    "From 0123456789abcdef Mon Sep 17 00:00:00 2001\nSubject: [PATCH] f: b\n\n---\n f.txt | 2 +-\n\n"
    "diff --git a/f.txt b/f.txt\nindex 1111111..2222222 100644\n--- a/f.txt\n+++ b/f.txt\n"
    "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n-- \n2.39.5\n\n"
)


class TestHunksEndAtTheirCounts:
    @needs_gnu
    @pytest.mark.parametrize("patch", [
        pytest.param(GIT_TWO_FILES, id="git-diff-two-files"),
        pytest.param(SIGNED, id="format-patch-signature"),
        pytest.param("--- a/f.txt\n+++ b/f.txt\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n\n", id="blank-line-after"),
        pytest.param("--- a/f.txt\n+++ b/f.txt\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n\n\n   \n", id="blank-lines-after"),
        pytest.param("--- a/f.txt\n+++ b/f.txt\n@@ -3,2 +3,2 @@\n c\n-d\n+D\n" + NO_NL + "\n", id="marker-then-blank"),
    ])
    def test_applies_as_gnu_patch_does(self, tmp_path, patch):
        text = "a\nb\nc\nd\n"
        (tmp_path / "g.txt").write_text("x\n")  # the second file of the git diff
        assert d.apply_patch(text, patch) == gnu_patch(tmp_path, "f.txt", text, patch)

    def test_git_diff_of_two_files_applies_the_first(self, tmp_path):
        assert d.apply_patch("a\nb\nc\n", GIT_TWO_FILES) == "a\nB\nc\n"

    @pytest.mark.parametrize("first", [
        "diff --git a/x.txt b/y.txt\nsimilarity index 100%\nrename from x.txt\nrename to y.txt\n",
        "diff --git a/x.txt b/x.txt\nold mode 100644\nnew mode 100755\n",
        "diff --git a/x.bin b/x.bin\nindex 1111111..2222222 100644\nBinary files a/x.bin and b/x.bin differ\n",
    ])
    def test_a_first_git_file_without_hunks_leaves_the_text(self, first):
        # The next file's hunks are its own: applied to the first file they would change the
        # wrong text and report success.
        second = "diff --git a/z.txt b/z.txt\n--- a/z.txt\n+++ b/z.txt\n@@ -1,2 +1,2 @@\n a\n-b\n+c\n"
        assert d.apply_patch("a\nb\n", first + second) == "a\nb\n"

    def test_a_real_git_diff_applies(self, tmp_path):
        git = shutil.which("git")
        if git is None:
            pytest.skip("git is not installed")
        env = {"GIT_CONFIG_NOSYSTEM": "1", "HOME": str(tmp_path), "PATH": "/usr/bin:/bin"}
        run = lambda *a: subprocess.run([git, *a], cwd=tmp_path, env=env, check=True, capture_output=True).stdout
        run("init", "-q")
        old = "".join(f"line {i}\n" for i in range(30))
        (tmp_path / "f.txt").write_text(old)
        (tmp_path / "g.txt").write_text("x\n")
        run("add", ".")
        run("-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "one")
        new = old.replace("line 3\n", "three\n").replace("line 25\n", "")
        (tmp_path / "f.txt").write_text(new)
        (tmp_path / "g.txt").write_text("y\n")
        assert d.apply_patch(old, run("diff").decode() + "\n") == new

    @pytest.mark.parametrize("text, patch, expected", [
        # a removed line "-- x" and an added "++ x" inside the counts stay the hunk's
        ("-- x\na\n", "--- a\n+++ b\n@@ -1,2 +1,2 @@\n--- x\n+++ y\n a\n", "++ y\na\n"),
        # lines that look like hunk lines after the counts are not read
        ("a\nb\n", "--- a\n+++ b\n@@ -1 +1 @@\n-a\n+A\n-b\n+c\n", "A\nb\n"),
        # text between two hunks is skipped up to the next "@@" (GNU patch stops at it instead)
        ("a\nb\nc\nd\n", "--- a\n+++ b\n@@ -1,2 +1,2 @@\n a\n-b\n+B\ntrailing words\n@@ -4 +4 @@\n-d\n+D\n",
         "a\nB\nc\nD\n"),
    ])
    def test_lines_inside_and_past_the_counts(self, text, patch, expected):
        assert d.apply_patch(text, patch) == expected

"""FlamegraphData and generate_flamegraph: folded lines merged into frames, bad lines, hostile
names, deep and wide inputs, and a failed rendering that must not wipe the previous graph."""
import os
import random
import re
import shutil
import subprocess
import xml.etree.ElementTree as ET

import pytest

from vorka import _farsk as f

SVG = "{http://www.w3.org/2000/svg}"


def render(tmp_path, lines, title="t"):
    path = tmp_path / "graph.svg"
    f.generate_flamegraph(lines, title, str(path))
    text = path.read_text(encoding="utf-8")
    return text, ET.fromstring(text)


def frames(root):
    """(name, samples, x, y, width) of every drawn frame, in document order."""
    out = []
    for g in root.find(f"{SVG}g[@id='frames']"):
        title = g.find(f"{SVG}title").text
        m = re.fullmatch(r"(.*) \((\d+) samples, ([0-9.]+)%\)", title, re.S)
        rect = g.find(f"{SVG}rect")
        out.append((m.group(1), int(m.group(2)), float(rect.get("x")), float(rect.get("y")), float(rect.get("width"))))
    return out


def summary(root):
    return sorted((name, samples) for name, samples, *_ in frames(root))


# ---- FlamegraphData ----

def test_flamegraph_data_collects_lines():
    d = f.FlamegraphData()
    assert (d.sample_count, d.folded_stacks, d.has_data(), repr(d)) == (0, [], False, "FlamegraphData(samples=0)")
    d.add_stack("a;b 500")
    d.add_stack("c 1")
    d.add_stack("a;b 500")
    assert d.folded_stacks == ["a;b 500", "c 1", "a;b 500"]
    assert (d.sample_count, d.has_data(), str(d)) == (3, True, "FlamegraphData(samples=3)")
    stacks = d.folded_stacks
    stacks.clear()
    assert d.sample_count == 3 and len(d.folded_stacks) == 3
    assert d.add_stack(stack="") is None and d.folded_stacks[-1] == ""


@pytest.mark.parametrize("call", [
    lambda: f.FlamegraphData(1),
    lambda: f.FlamegraphData(x=1),
    lambda: f.FlamegraphData().add_stack(1),
    lambda: f.FlamegraphData().add_stack(b"a 1"),
    lambda: f.FlamegraphData().add_stack(),
])
def test_flamegraph_data_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_flamegraph_signatures():
    import inspect
    assert str(inspect.signature(f.FlamegraphData)) == "()"
    assert str(inspect.signature(f.generate_flamegraph)) == "(folded_stacks, title, output_path)"
    assert f.generate_flamegraph.__doc__.splitlines()[0] == "Generate flamegraph SVG from folded stacks"
    assert f.FlamegraphData.__doc__.splitlines()[0] == "Python FlamegraphData class"


# ---- arguments and file errors ----

@pytest.mark.parametrize("args", [
    ("a 1", "t", "out.svg"),
    ({"a 1"}, "t", "out.svg"),
    ([b"a 1"], "t", "out.svg"),
    (["a 1", 2], "t", "out.svg"),
    ([], None, "out.svg"),
    (["a 1"], "t", None),
])
def test_generate_argument_types(tmp_path, monkeypatch, args):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError):
        f.generate_flamegraph(*args)
    assert not (tmp_path / "out.svg").exists()


def test_generate_accepts_tuples(tmp_path):
    _, root = render(tmp_path, ("a;b 1", "a 2"))
    assert summary(root) == [("a", 3), ("all", 3), ("b", 1)]


def test_no_stacks(tmp_path):
    out = tmp_path / "none.svg"
    with pytest.raises(OSError, match="^No stacks to generate flamegraph from$"):
        f.generate_flamegraph([], "t", str(out))
    assert not out.exists()


def test_missing_directory(tmp_path):
    with pytest.raises(OSError, match=r"^Failed to create output file: No such file or directory \(os error 2\)$"):
        f.generate_flamegraph(["a 1"], "t", str(tmp_path / "nope" / "g.svg"))


def test_embedded_nul_in_path_writes_nothing(tmp_path):
    with pytest.raises(ValueError, match="embedded null byte"):
        f.generate_flamegraph(["a 1"], "t", str(tmp_path / "g.svg") + "\0.txt")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("lines,message", [
    (["nothing here"], "no line holds a stack with a sample count"),
    (["", "a;b", "a;b x", "a;b 1.5", " 7", "a;b -1", "a;b 18446744073709551616", "a 0"],
     "no line holds a stack with a sample count"),
    (["a 18446744073709551615", "b 1"], "sample counts add up past 2^64 - 1"),
])
def test_failed_rendering_keeps_the_old_graph(tmp_path, lines, message):
    out = tmp_path / "g.svg"
    out.write_text("previous graph")
    with pytest.raises(OSError, match=f"^Failed to generate flamegraph: {re.escape(message)}$"):
        f.generate_flamegraph(lines, "t", str(out))
    assert out.read_text() == "previous graph"


def test_file_is_replaced_and_created_with_umask(tmp_path):
    out = tmp_path / "g.svg"
    out.write_text("x" * 100_000)
    text, _ = render(tmp_path, ["a 1"])
    assert text.endswith("</svg>\n") and len(text) < 100_000
    fresh = tmp_path / "fresh.svg"
    old = os.umask(0o027)
    try:
        f.generate_flamegraph(["a 1"], "t", str(fresh))
    finally:
        os.umask(old)
    assert fresh.stat().st_mode & 0o777 == 0o640


# ---- merging and layout ----

def test_stacks_merge_whatever_the_order(tmp_path):
    lines = ["main;parse;lex 2", "main;run 5", "main;parse 1", "main;parse;lex 3", "other 4", "main;run;io 1"]
    expected = [("all", 16), ("io", 1), ("lex", 5), ("main", 12), ("other", 4), ("parse", 6), ("run", 6)]
    for seed in range(3):
        random.Random(seed).shuffle(lines)
        _, root = render(tmp_path, lines)
        assert summary(root) == expected


def test_frames_nest_inside_their_callers(tmp_path):
    _, root = render(tmp_path, ["a;b;c 1", "a;b 1", "a;d 2", "e 4"])
    drawn = {name: (x, y, w) for name, _, x, y, w in frames(root)}
    for callee, caller in [("b", "a"), ("c", "b"), ("d", "a"), ("a", "all"), ("e", "all")]:
        cx, cy, cw = drawn[callee]
        px, py, pw = drawn[caller]
        assert px - 1e-6 <= cx and cx + cw <= px + pw + 0.02 and cy == py - 16
    assert drawn["all"][2] == pytest.approx(1180, abs=0.01)  # the full width
    assert drawn["a"][2] == pytest.approx(drawn["e"][2])  # 4 of 8 samples each


def test_frame_prefix_order_shares_frames(tmp_path):
    # "a!" sorts between "a" and "a;b" byte-wise; the frame "a" must still be drawn once.
    _, root = render(tmp_path, ["a;b 1", "a!;z 1", "a 1", "a;c 1"])
    assert summary(root) == [("a", 3), ("a!", 1), ("all", 4), ("b", 1), ("c", 1), ("z", 1)]


@pytest.mark.parametrize("lines,expected", [
    (["a;b 1\na;c 2"], [("a", 3), ("all", 3), ("b", 1), ("c", 2)]),
    (["a;b 1\r\n", "  a;b\t2  "], [("a", 3), ("all", 3), ("b", 3)]),
    (["a;;b 1"], [("", 1), ("a", 1), ("all", 1), ("b", 1)]),
    (["x y z 3"], [("all", 3), ("x y z", 3)]),
    (["bad", "a 18446744073709551615"], [("a", 2**64 - 1), ("all", 2**64 - 1)]),
])
def test_line_forms(tmp_path, lines, expected):
    _, root = render(tmp_path, lines)
    assert summary(root) == expected


def test_colours_are_the_blue_green_palette(tmp_path):
    _, root = render(tmp_path, [f"f{i};g{i} 1" for i in range(50)])
    for rect in root.iter(f"{SVG}rect"):
        fill = rect.get("fill")
        if fill.startswith("url("):
            continue
        r, g, b = map(int, re.fullmatch(r"rgb\((\d+),(\d+),(\d+)\)", fill).groups())
        assert 50 <= r <= 110 and 165 <= g <= 220 and g == b


# ---- names and titles ----

HOSTILE = ["<script>alert(1)</script>", "a&b\"c'd", "]]>", "\x1b]0 title\x07\x1b[2J", "nul\x00x", "caf\u00e9 \u2028",
           "\ufffe", "\U0001f600"]


@pytest.mark.parametrize("name", HOSTILE)
def test_hostile_names_and_titles_stay_text(tmp_path, name):
    text, root = render(tmp_path, [f"{name};inner 2", f"{name} 1"], title=name)
    visible = name.replace("\x1b", "\\x1b").replace("\x07", "\\x07").replace("\x00", "\\x00").replace("\ufffe", "\\uFFFE")
    assert root.find(f"{SVG}text[@id='title']").text == visible
    assert (visible, 3) in summary(root)
    assert len(list(root.iter(f"{SVG}script"))) == 1
    assert "<script>alert" not in text


def test_long_names_are_cut_on_character_boundaries(tmp_path):
    name = "\u00e9" * 400
    _, root = render(tmp_path, [f"{name} 50", f"{name};x 1", "y 49"])
    labels = {t.text for t in root.iter(f"{SVG}text")}
    cut = [label for label in labels if label and label.startswith("\u00e9")]
    assert cut and all(label.endswith("..") and set(label[:-2]) == {"\u00e9"} for label in cut)
    # A frame too narrow for three characters has no label at all.
    assert (name, 51) in summary(root) and ("x", 1) in summary(root) and "x" not in labels


# ---- size ----

def test_deep_stack(tmp_path):
    depth = 10_000
    text, root = render(tmp_path, [";".join(f"fn{i}" for i in range(depth)) + " 3", "fn0;other 1"])
    drawn = frames(root)
    assert len(drawn) == depth + 2
    assert float(root.get("height")) == (depth + 1) * 16 + 36 + 34
    assert len(text) < 400 * depth


def test_a_million_distinct_frames_stay_bounded(tmp_path):
    lines = [f"frame{i} 1" for i in range(1_000_000)]
    text, root = render(tmp_path, lines + ["hot;path 5000000"])
    # Frames under 0.01 pixels are left out; what is drawn stems from the input.
    assert summary(root) == [("all", 6_000_000), ("hot", 5_000_000), ("path", 5_000_000)]
    assert len(text) < 20_000


def test_svg_grows_linearly_with_visible_frames(tmp_path):
    n = 20_000
    lines = [f"root;leaf{i:05d} 1" for i in range(n)]
    text, root = render(tmp_path, lines)
    assert len(frames(root)) == n + 2
    assert len(text) < 400 * n


@pytest.mark.skipif(shutil.which("node") is None, reason="needs node")
def test_page_script_parses(tmp_path):
    text, _ = render(tmp_path, ["a;b 1"])
    script = re.search(r"<!\[CDATA\[(.*)\]\]>", text, re.S).group(1)
    (tmp_path / "page.js").write_text(script)
    subprocess.run(["node", "--check", str(tmp_path / "page.js")], check=True, capture_output=True, timeout=60)

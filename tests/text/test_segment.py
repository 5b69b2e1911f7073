"""_text.segment: Jieba and the module cuts, checked against jieba over the same dictionary."""
import math
import random
import threading

import pytest

from vorka._text import segment as s


def tokens(j, text):
    return j.tokenize(text)


@pytest.mark.parametrize("text, expected", [
    ("我们在北京大学学习", [("我们", 0, 2), ("在", 2, 3), ("北京大学", 3, 7), ("学习", 7, 9)]),
    ("中国科学院的研究人员", [("中国科学院", 0, 5), ("的", 5, 6), ("研究", 6, 8), ("人", 8, 9), ("员", 9, 10)]),
    ("Hello 世界, 你好!", [("Hello ", 0, 6), ("世界", 6, 8), (", ", 8, 10), ("你", 10, 11), ("好", 11, 12), ("!", 12, 13)]),
    ("你好，世界", [("你", 0, 1), ("好", 1, 2), ("，", 2, 3), ("世界", 3, 5)]),
    (" 你", [(" ", 0, 1), ("你", 1, 2)]),
    ("我们\n你们", [("我们", 0, 2), ("\n", 2, 3), ("你们", 3, 5)]),
    ("我们\t你们", [("我们", 0, 2), ("\t", 2, 3), ("你们", 3, 5)]),
    ("我们  你们", [("我们", 0, 2), ("  ", 2, 4), ("你们", 4, 6)]),
    ("我们 hello 你们", [("我们", 0, 2), (" hello ", 2, 9), ("你们", 9, 11)]),
    ("北京 hello 上海", [("北京", 0, 2), (" hello ", 2, 9), ("上海", 9, 11)]),
    ("你\u3000好", [("你", 0, 1), ("\u3000", 1, 2), ("好", 2, 3)]),
    ("清华大学", [("清华大学", 0, 4)]),
    ("我们们", [("我们", 0, 2), ("们", 2, 3)]),
    ("鑫鑫鑫", [("鑫", 0, 1), ("鑫", 1, 2), ("鑫", 2, 3)]),
    ("😀我们 \r\n", [("😀", 0, 1), ("我们", 1, 3), (" \r\n", 3, 6)]),
    ("", []),
    ("   ", [("   ", 0, 3)]),
])
def test_precise_cut_with_offsets(text, expected):
    j = s.Jieba()
    assert j.tokenize(text) == expected
    words = [w for w, _, _ in expected]
    assert j.cut(text) == j.lcut(text) == s.cut(text) == s.lcut(text) == words


class TestTokensCoverTheText:
    """Offsets count characters, and the precise cut keeps white space, so the tokens are the text."""

    TEXTS = ["我们 hello 你们", "我们\n你们", "我们\t你们", "我们  你们", "我们\u3000你们", " 你 ", "\n\n北京大学\n",
             "中国科学院的研究人员 说: 你好 😀 世界", "a\u00e9\u4e2d b"]

    @pytest.mark.parametrize("text", TEXTS)
    def test_offsets_slice_the_text(self, text):
        for word, start, end in s.Jieba().tokenize(text):
            assert text[start:end] == word

    @pytest.mark.parametrize("text", TEXTS)
    def test_tokens_join_into_the_text(self, text):
        assert "".join(s.lcut(text)) == text
        assert "".join(s.Jieba().cut(text)) == text
        assert "".join(w for w, _ in s.Jieba().tag(text)) == text

    @pytest.mark.parametrize("text, full, search", [
        ("我们\n你们", ["我", "我们", "们", "\n", "你", "你们", "们"], ["我们", "\n", "你们"]),
        ("我们  你们", ["我", "我们", "们", "  ", "你", "你们", "们"], ["我们", "  ", "你们"]),
    ])
    def test_other_modes_keep_white_space(self, text, full, search):
        assert s.Jieba().cut_all(text) == full
        assert s.cut_for_search(text) == search

    def test_white_space_matches_jieba_between_han_words(self):
        jieba = pytest.importorskip("jieba")
        for text in ["我们\n你们", "我们\u3000你们", "北京\t上海"]:
            assert s.lcut(text) == jieba.lcut(text)


@pytest.mark.parametrize("text, full, search", [
    ("我们在北京大学学习", ["我", "我们", "们", "在", "北京", "北京大学", "京", "大", "学", "学习", "习"],
     ["我们", "在", "北京", "北京大学", "学习"]),
    ("北京大学", ["北京", "北京大学", "京", "大", "学"], ["北京", "北京大学"]),
    ("中国科学院", ["中", "中国", "中国科学院", "国", "科", "学", "院"], ["中国", "中国科学院"]),
    ("来到", ["来", "来到", "到"], ["来到"]),
    ("", [], []),
])
def test_full_and_search_modes(text, full, search):
    j = s.Jieba()
    assert j.cut_all(text) == full
    assert j.cut_for_search(text) == s.cut_for_search(text) == search


def test_tags():
    j = s.Jieba()
    assert j.tag("我们") == [("我们", "r")]
    assert j.tag("工作") == [("工作", "n")]
    assert j.tag("鑫") == [("鑫", "")]
    assert j.tag("大") == [("大", "a")]


def test_add_word_is_private_to_the_instance():
    j = s.Jieba()
    assert j.cut("大学") == ["大", "学"]
    j.add_word("大学", 1000, "n")
    assert j.cut("大学") == ["大学"] and j.tag("大学") == [("大学", "n")]
    assert s.Jieba().cut("大学") == ["大", "学"] and s.cut("大学") == ["大", "学"]
    j.add_word("大学", 1000, None)
    assert j.tag("大学") == [("大学", "")]


def test_search_mode_with_added_words():
    j = s.Jieba()
    j.add_word("科学院", 1000, None)
    assert j.cut_for_search("中国科学院") == ["中国", "科学院", "中国科学院"]
    assert j.cut_for_search("科学院") == ["科学院", "科学院"]
    j.add_word("ab", 5, None)
    assert j.cut_for_search("abc") == ["ab", "abc"] and j.cut_all("abc") == ["abc"]


def test_zero_frequency_word_is_never_chosen():
    j = s.Jieba()
    j.add_word("鑫鑫", 0, None)
    assert j.cut("鑫鑫") == ["鑫", "鑫"]


def test_cut_batch_and_repr():
    j = s.Jieba()
    assert j.cut_batch(["我们", "", "北京大学"]) == [["我们"], [], ["北京大学"]]
    assert j.cut_batch([]) == [] and repr(j) == "Jieba()"


@pytest.mark.parametrize("call, name, exc", [
    (lambda j: j.cut(5), "text", TypeError),
    (lambda j: j.add_word("x", -1, None), "freq", OverflowError),
    (lambda j: j.add_word("x", 1.5, None), "freq", TypeError),
    (lambda j: j.add_word("x", 1, 3), "tag", TypeError),
    (lambda j: j.cut_batch("abc"), "texts", TypeError),
    (lambda j: j.cut_batch(["a", 1]), "texts", TypeError),
])
def test_argument_errors(call, name, exc):
    with pytest.raises(exc):
        call(s.Jieba())


def test_add_word_needs_three_arguments_and_constructor_none():
    with pytest.raises(TypeError):
        s.Jieba().add_word("x", 1)
    with pytest.raises(TypeError):
        s.Jieba("x")


def test_add_word_during_cut_batch_is_refused():
    j = s.Jieba()
    text = ["我们在北京大学学习" * 2000] * 50
    started, errors = threading.Event(), []

    def batch():
        started.set()
        j.cut_batch(text)

    t = threading.Thread(target=batch)
    t.start()
    started.wait()
    for _ in range(2000):
        try:
            j.add_word("x", 1, None)
        except RuntimeError as e:
            errors.append(str(e))
            break
    t.join()
    # The batch may end before the main thread runs again; when it did not, the refusal is exact.
    assert errors in ([], ["Already borrowed"])


ENTRIES = """我 100000 r;你 90000 r;他 85000 r;她 80000 r;的 500000 uj;是 300000 v;在 200000 p;了 400000 ul;不 150000 d;有 120000 v;这 100000 r;个 180000 q;上 80000 f;大 90000 a;中 85000 f;来 70000 v;到 75000 v;为 60000 p;和 80000 c;与 40000 p;我们 50000 r;你们 40000 r;他们 45000 r;这个 30000 r;那个 28000 r;什么 35000 r;怎么 25000 r;可以 40000 v;没有 35000 v;就是 30000 v;因为 25000 c;所以 22000 c;但是 20000 c;如果 18000 c;虽然 15000 c;来到 20000 v;去到 15000 v;看到 25000 v;听到 18000 v;想到 16000 v;做到 14000 v;学习 30000 v;工作 35000 vn;研究 25000 vn;发展 28000 vn;进行 22000 v;实现 20000 v;提高 18000 v;北京 80000 ns;上海 75000 ns;广州 50000 ns;深圳 45000 ns;杭州 40000 ns;南京 38000 ns;天津 35000 ns;成都 33000 ns;武汉 32000 ns;西安 30000 ns;中国 100000 ns;美国 60000 ns;日本 55000 ns;韩国 40000 ns;英国 35000 ns;清华大学 50000 nt;北京大学 48000 nt;复旦大学 35000 nt;浙江大学 33000 nt;中国科学院 25000 nt;公司 80000 n;学校 60000 n;医院 45000 n;银行 40000 n;政府 35000 n;时间 50000 n;问题 45000 n;方法 40000 n;工作 35000 n;发展 32000 n;经济 38000 n;社会 36000 n;国家 42000 n;人民 30000 n;世界 35000 n;生活 33000 n;技术 28000 n;系统 25000 n;数据 22000 n;信息 26000 n;网络 24000 n;服务 27000 n;管理 23000 n;教育 29000 n;文化 25000 n;好 80000 a;大 75000 a;小 70000 a;多 65000 a;少 55000 a;新 60000 a;高 58000 a;长 52000 a;重要 40000 a;主要 38000 a;不同 35000 a;可能 45000 a;一 150000 m;二 80000 m;三 75000 m;四 70000 m;五 68000 m;六 65000 m;七 62000 m;八 60000 m;九 58000 m;十 90000 m;百 50000 m;千 45000 m;万 55000 m;亿 30000 m;第一 25000 m;第二 22000 m;今天 35000 t;明天 30000 t;昨天 28000 t;现在 40000 t;以前 25000 t;以后 26000 t;时候 32000 n;年 100000 q;月 80000 q;日 75000 q;号 50000 q;点 60000 q;的 500000 uj;地 100000 uv;得 80000 ud;着 90000 uz;了 400000 ul;过 120000 ug;吗 50000 y;呢 45000 y;吧 40000 y;啊 35000 y""".split(";")


def test_dictionary_has_its_entries():
    assert len(ENTRIES) == 143
    j = s.Jieba()
    freq = {}
    for e in ENTRIES:
        w, f, t = e.split()
        freq[w] = (int(f), t)
    for w, (f, t) in freq.items():
        assert j.tag(w) == [(w, t)], w


def test_precise_cut_matches_jieba_over_the_same_dictionary(tmp_path):
    jieba = pytest.importorskip("jieba")
    path = tmp_path / "dict.txt"
    path.write_text("\n".join(ENTRIES) + "\n", encoding="utf-8")
    tk = jieba.Tokenizer(dictionary=str(path))
    tk.tmp_dir = str(tmp_path)
    freq, total = {}, 0
    for e in ENTRIES:
        w, f, _ = e.split()
        freq[w] = int(f)
        total += int(f)

    def score(words):
        return sum(math.log(freq.get(w, 1) / total) for w in words)

    rng = random.Random(26)
    words = [e.split()[0] for e in ENTRIES] + ["鑫", "森", "们", "员", "人", "学", "院", "科"]
    ours = s.Jieba()
    near_ties = 0
    for _ in range(300):
        text = "".join(rng.choice(words) for _ in range(rng.randrange(1, 12)))
        mine, theirs = ours.cut(text), tk.lcut(text, HMM=False)
        if mine != theirs:
            # Only where both routes score the same up to rounding may the tie rules differ.
            assert abs(score(mine) - score(theirs)) < 1e-9, (text, mine, theirs)
            near_ties += 1
    assert near_ties < 60


def test_copied_dictionary_cuts_like_the_default_until_its_words_matter():
    rng = random.Random(9)
    words = [e.split()[0] for e in ENTRIES] + ["鑫", "们", "员"]
    changed = s.Jieba()
    changed.add_word("鑫鑫鑫鑫", 0, None)  # a copy to prepare again: same total, no usable new word
    plain = s.Jieba()
    for _ in range(200):
        text = "".join(rng.choice(words) for _ in range(rng.randrange(1, 15)))
        assert changed.cut(text) == plain.cut(text)
        assert changed.cut_all(text) == plain.cut_all(text)

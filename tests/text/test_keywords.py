"""KeywordExtractor and ChineseConverter."""
import math

import pytest

from vorka._text import segment as s


class TestKeywordExtractor:
    @pytest.mark.parametrize("text", ["", "我在的了", "一个没有自己"])
    def test_nothing_to_rank(self, text):
        k = s.KeywordExtractor()
        assert k.extract(text) == [] and k.textrank(text) == []

    def test_idf_table_and_default(self):
        k = s.KeywordExtractor()
        assert k.extract("数据数据") == [("数据", 6.2)]
        assert k.extract("深圳") == [("深圳", 6.0)]
        result = dict(k.extract("北京大学学习"))
        assert result == {"北京大学": 0.5 * 6.0, "学习": 0.5 * 4.5}
        assert k.extract("北京大学学习", top_k=1) == [("北京大学", 3.0)]
        assert k.extract("北京大学学习", top_k=0) == []

    def test_changes(self):
        k = s.KeywordExtractor()
        k.add_idf("数据", 1)
        assert k.extract("数据") == [("数据", 1.0)] and isinstance(k.extract("数据")[0][1], float)
        k.add_stop_word("数据")
        k.add_stop_word("数据")
        assert k.extract("数据网络") == [("网络", 5.9)] and [w for w, _ in k.textrank("数据网络")] == ["网络"]

    def test_textrank(self):
        k = s.KeywordExtractor()
        assert k.textrank("数据" * 5) == [("数据", 0.15000000000000002)]
        assert sorted(k.textrank("数据网络")) == [("数据", 1.0), ("网络", 1.0)]

    def test_window_of_five(self):
        k = s.KeywordExtractor()
        # 北京 and 上海 four kept words apart are linked; five apart they are not.
        linked = dict(k.textrank("北京中国美国日本上海"))
        apart = dict(k.textrank("北京中国美国日本韩国上海"))
        assert all(v == pytest.approx(1.0) for v in linked.values())  # five words: every pair linked
        assert len(apart) == 6 and apart["北京"] < apart["中国"]

    def test_nan_idf(self):
        k = s.KeywordExtractor()
        k.add_idf("数据", math.nan)
        (word, score), = k.extract("数据")
        assert word == "数据" and math.isnan(score)
        with pytest.raises(ValueError) as e:
            k.extract("数据网络")
        assert str(e.value) == "keyword scores cannot be ordered: a score is NaN (an IDF given to add_idf is NaN)"
        assert k.extract("网络") == [("网络", 5.9)]

    @pytest.mark.parametrize("call, name, exc", [
        (lambda k: k.extract(1), "text", TypeError),
        (lambda k: k.extract("a", top_k=None), "top_k", TypeError),
        (lambda k: k.extract("a", top_k=1.0), "top_k", TypeError),
        (lambda k: k.extract("a", top_k=-1), None, OverflowError),
        (lambda k: k.add_idf("a", "x"), "idf", TypeError),
        (lambda k: k.add_idf("a", None), "idf", TypeError),
    ])
    def test_argument_errors(self, call, name, exc):
        with pytest.raises(exc) as e:
            call(s.KeywordExtractor())
        if name:
            assert f"argument '{name}'" in str(e.value)

    def test_repr_and_constructor(self):
        assert repr(s.KeywordExtractor()) == "KeywordExtractor()"
        with pytest.raises(TypeError):
            s.KeywordExtractor(1)


class TestChineseConverter:
    @pytest.mark.parametrize("text, trad, simp", [
        ("", "", ""),
        ("国学", "國學", "国学"),
        ("國學", "國學", "国学"),
        ("国學", "國學", "国学"),
        ("abc 123!", "abc 123!", "abc 123!"),
        ("文", "文", "文"),
        ("你好𠀀", "你好𠀀", "你好𠀀"),
    ])
    def test_conversions(self, text, trad, simp):
        c = s.ChineseConverter()
        assert c.to_traditional(text) == trad and c.to_simplified(text) == simp

    @pytest.mark.parametrize("text, has_trad, has_simp", [
        ("", False, False),
        ("abc", False, False),
        ("你好" * 100 + "国" + "你好", False, True),
        ("国学", False, True),
        ("國學", True, False),
        ("文", True, True),
        ("你", False, False),
    ])
    def test_tests(self, text, has_trad, has_simp):
        c = s.ChineseConverter()
        assert c.has_traditional(text) is has_trad and c.has_simplified(text) is has_simp

    # Characters in everyday use in both scripts stay as they are in to_traditional (as 文 does),
    # beside characters that do change; their rarer traditional forms still read back.
    @pytest.mark.parametrize("simplified, traditional", [
        ("冬天", "冬天"), ("表示", "表示"), ("代表", "代表"), ("他姓沈", "他姓沈"), ("征服", "征服"),
        ("划船", "划船"), ("北斗", "北斗"), ("冬天的风", "冬天的風"), ("发表", "發表"), ("斗争", "斗爭"),
        ("计划", "計划"), ("长征", "長征"),
    ])
    def test_everyday_characters_are_kept(self, simplified, traditional):
        c = s.ChineseConverter()
        assert c.to_traditional(simplified) == traditional
        assert c.to_simplified(traditional) == simplified

    @pytest.mark.parametrize("traditional, simplified", [
        ("鼕", "冬"), ("錶", "表"), ("瀋", "沈"), ("徵", "征"), ("劃", "划"), ("鬥", "斗")])
    def test_their_traditional_forms_still_simplify(self, traditional, simplified):
        c = s.ChineseConverter()
        assert c.to_simplified(traditional) == simplified and c.to_traditional(simplified) == simplified
        assert (c.has_traditional(traditional), c.has_simplified(traditional)) == (True, False)
        assert (c.has_traditional(simplified), c.has_simplified(simplified)) == (True, True)  # as 文

    def test_round_trip_and_repr(self):
        c = s.ChineseConverter()
        text = "中国的经济发展和学习问题"
        assert c.to_simplified(c.to_traditional(text)) == text
        assert repr(c) == "ChineseConverter()"
        with pytest.raises(TypeError, match="argument 'text'"):
            c.to_traditional(b"x")
        with pytest.raises(TypeError):
            s.ChineseConverter(1)

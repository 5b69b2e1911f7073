"""vorka._text.segment against jieba over the same 143-entry dictionary (HMM off).

1. 1 MB of Han text (dictionary words, other Han characters, punctuation): a Jieba's cut,
   cut_all and cut_for_search against that jieba Tokenizer's lcut, lcut(cut_all=True) and
   lcut_for_search.
2. Module cut on 10,000 sentences of 30 characters against the Tokenizer's lcut.
Prints times and jieba's time divided by ours (goal >= 10x).
"""
import os
import random
import tempfile
import time

import jieba

import vorka

seg = vorka._text.segment

DICT_WORDS = [
    "我", "你", "他", "的", "是", "在", "了", "不", "有", "这", "个", "上", "大", "中", "来", "到", "为", "和",
    "我们", "你们", "他们", "这个", "什么", "可以", "没有", "就是", "因为", "所以", "但是", "学习", "工作",
    "研究", "发展", "北京", "上海", "中国", "美国", "清华大学", "北京大学", "中国科学院", "公司", "学校", "时间",
    "问题", "经济", "社会", "国家", "人民", "世界", "技术", "系统", "数据", "信息", "网络", "今天", "现在",
]
OTHER = list("鑫森林们员科院研究报告据显示经过长期努力取得重大进展")
PUNCT = list("，。！？、；：")


def dictionary_text():
    src = open(os.path.join(os.path.dirname(__file__), "..", "..", "text", "segment", "dictionary.cpp"),
               encoding="utf-8").read()
    body = src.split('R"dict(')[1].split(')dict"')[0]
    return "\n".join(line for line in body.splitlines() if line.strip() and not line.startswith("#")) + "\n"


def han_text(rng, chars):
    out, size = [], 0
    while size < chars:
        r = rng.random()
        piece = rng.choice(DICT_WORDS) if r < 0.7 else rng.choice(OTHER) if r < 0.93 else rng.choice(PUNCT)
        out.append(piece)
        size += len(piece)
    return "".join(out)


def timed(fn, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def report(title, ours, peer):
    print(f"{title}\n  {'vorka':24} {ours * 1e3:10.1f} ms\n  {'jieba':24} {peer * 1e3:10.1f} ms   ratio {peer / ours:6.1f}x")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "dict.txt")
        with open(path, "w", encoding="utf-8") as fh:
            fh.write(dictionary_text())
        jieba.setLogLevel(60)
        tk = jieba.Tokenizer(dictionary=path)
        tk.tmp_dir = tmp
        tk.initialize()
        rng = random.Random(7)
        text = han_text(rng, 1_000_000 // 3)  # 3 bytes a character
        ours = seg.Jieba()
        report("precise, 1 MB", timed(lambda: ours.cut(text)), timed(lambda: tk.lcut(text, HMM=False), 1))
        report("full, 1 MB", timed(lambda: ours.cut_all(text)), timed(lambda: tk.lcut(text, cut_all=True), 1))
        report("search, 1 MB", timed(lambda: ours.cut_for_search(text)), timed(lambda: tk.lcut_for_search(text, HMM=False), 1))
        sentences = [han_text(rng, 30)[:30] for _ in range(10_000)]
        report("module cut, 10,000 sentences", timed(lambda: [seg.cut(s) for s in sentences]),
               timed(lambda: [tk.lcut(s, HMM=False) for s in sentences], 1))


if __name__ == "__main__":
    main()

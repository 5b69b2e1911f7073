"""ContextManager: the running estimate, the budget and the dropping of the oldest messages."""
import pytest

from vorka._agent import ContextManager


def stats(cm):
    return tuple(cm.stats().values())


class TestEstimate:
    def test_new_default(self):
        cm = ContextManager()
        assert list(cm.stats()) == ["message_count", "estimated_tokens", "max_tokens", "available_tokens"]
        assert stats(cm) == (0, 0, 128000, 123904)
        assert repr(cm) == "<ContextManager messages=0 tokens=0/128000>"

    @pytest.mark.parametrize("prompt, start", [(None, 0), ("", 1), ("0123456789", 2), ("é" * 10, 5)])
    def test_system_prompt_weight(self, prompt, start):
        assert ContextManager(system_prompt=prompt).stats()["estimated_tokens"] == start

    @pytest.mark.parametrize("content, weight", [("", 5), ("abc", 5), ("0123456789", 6), ("x" * 400, 104),
                                                 ("€" * 10, 11)])
    def test_message_weight(self, content, weight):
        for add in ("add_user_message", "add_assistant_message"):
            cm = ContextManager()
            getattr(cm, add)(content)
            assert cm.stats()["estimated_tokens"] == weight and cm.message_count() == 1

    def test_huge_system_prompt_is_kept_whole(self):
        cm = ContextManager(max_tokens=10, system_prompt="x" * 4000)
        assert stats(cm) == (0, 1000, 10, 0)
        cm.add_user_message("a")
        assert cm.message_count() == 1


class TestDropping:
    def test_small_budget(self):
        cm = ContextManager(max_tokens=100)  # high mark 80, low mark 60
        for i in range(1, 5):
            cm.add_user_message("x" * 400)
            assert stats(cm) == (i, 104 * i, 100, 0)
        cm.add_assistant_message("x" * 400)
        assert stats(cm) == (4, 416, 100, 0)

    def test_drops_to_sixty_percent(self):
        cm = ContextManager(max_tokens=128000)
        for _ in range(984):  # 984 * 104 = 102336, just under the high mark 102400
            cm.add_user_message("x" * 400)
        assert cm.message_count() == 984
        cm.add_user_message("x" * 400)
        s = cm.stats()
        assert s["estimated_tokens"] <= 76800 and s["estimated_tokens"] > 76800 - 104
        assert s["message_count"] == s["estimated_tokens"] // 104 == cm.message_count()

    def test_system_prompt_stays_in_the_estimate(self):
        cm = ContextManager(max_tokens=1000, system_prompt="s" * 2000)  # 500 tokens
        for _ in range(20):
            cm.add_user_message("x" * 400)
        assert cm.stats()["estimated_tokens"] == 500 + 104 * cm.message_count()
        assert cm.message_count() == 4


class TestArguments:
    @pytest.mark.parametrize("kw, error, text", [
        ({"max_tokens": None}, TypeError, "argument 'max_tokens': "),
        ({"max_tokens": "x"}, TypeError, "argument 'max_tokens': "),
        ({"max_tokens": -1}, OverflowError, "out of range integral type conversion attempted"),
        ({"max_tokens": 2 ** 32}, OverflowError, "out of range integral type conversion attempted"),
        ({"system_prompt": 5}, TypeError, "argument 'system_prompt': "),
    ])
    def test_constructor(self, kw, error, text):
        with pytest.raises(error) as e:
            ContextManager(**kw)
        assert str(e.value).startswith(text)

    def test_content_must_be_text(self):
        cm = ContextManager()
        with pytest.raises(TypeError, match="^argument 'content': "):
            cm.add_user_message(None)
        assert cm.message_count() == 0

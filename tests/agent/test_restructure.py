"""RestructureInput and RestructureAgent, against the loopback vendor fake."""
import pytest

from vorka._agent import RestructureInput


class TestInput:
    def test_fields_and_history(self):
        i = RestructureInput("add login", "p1")
        assert (i.intent, i.project_id, i.clarifications) == ("add login", "p1", [])
        assert RestructureInput("a", "b", None).clarifications == []
        i = RestructureInput(intent="a", project_id="b", clarifications=(("q?", "yes"),))
        assert i.clarifications == [("q?", "yes")]
        i.clarifications.append(("x", "y"))
        assert i.clarifications == [("q?", "yes")]
        i.clarifications = []
        assert i.clarifications == []
        i.intent, i.project_id = "new", ""
        assert (i.intent, i.project_id) == ("new", "")
        assert RestructureInput("a", "b") != RestructureInput("a", "b")

    @pytest.mark.parametrize("history, error, text", [
        ([["q", "a"]], TypeError, "argument 'clarifications': 'list' object cannot be converted to 'PyTuple'"),
        ([("q", "a", "b")], ValueError, "expected tuple of length 2, but got tuple of length 3"),
        ([("q", 1)], TypeError, "argument 'clarifications': 'int' object cannot be converted to 'PyString'"),
        ("qa", TypeError, "argument 'clarifications': Can't extract `str` to `Vec`"),
        ({"q": "a"}, TypeError, "argument 'clarifications': 'dict' object cannot be converted to 'Sequence'"),
        ((x for x in []), TypeError, "argument 'clarifications': 'generator' object cannot be converted to 'Sequence'"),
    ])
    def test_history_refusals(self, history, error, text):
        with pytest.raises(error) as e:
            RestructureInput("a", "b", history)
        assert str(e.value) == text

    def test_setters_refuse_and_keep_the_old_value(self):
        i = RestructureInput("a", "b", [("q", "a")])
        with pytest.raises(TypeError, match="^argument 'value': 'NoneType' object cannot be converted to 'Sequence'$"):
            i.clarifications = None
        with pytest.raises(ValueError):
            i.clarifications = [("1", "2"), ("x",)]
        assert i.clarifications == [("q", "a")]
        with pytest.raises(TypeError, match="^argument 'intent': "):
            i.intent = 1
        with pytest.raises(TypeError, match="^argument 'project_id': "):
            i.project_id = b"x"
        for name in ("intent", "project_id", "clarifications"):
            with pytest.raises(AttributeError, match="^can't delete attribute$"):
                delattr(i, name)
        assert (i.intent, i.project_id) == ("a", "b")

    @pytest.mark.parametrize("intent, shown", [
        ("x" * 50, '"' + "x" * 40 + '"'),
        ('say "hi"\\\n\t\r\0', '"say \\"hi\\"\\\\\\n\\t\\r\\0"'),
        ("it's caf\u00e9 \u65e5\u672c", '"it\'s caf\u00e9 \u65e5\u672c"'),
        ("e\u0301 \u200b \u00a0 \x07 \U0001F600", '"e\\u{301} \\u{200b} \\u{a0} \\u{7} \U0001F600"'),
        ("\u00e9" * 41, '"' + "\u00e9" * 40 + '"'),
    ])
    def test_repr(self, intent, shown):
        assert repr(RestructureInput(intent, "proj 1")) == f"<RestructureInput intent={shown} project_id=proj 1>"

    def test_class(self):
        assert RestructureInput.__text_signature__ == "(intent, project_id, clarifications=None)"
        assert RestructureInput.__doc__ is None
        assert RestructureInput.__module__ == "builtins"

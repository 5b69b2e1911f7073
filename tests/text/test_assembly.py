"""The _text module: six nested submodules in order, reachable only as attributes."""
import importlib

import pytest

import vorka


def test_text_holds_only_its_submodules_in_order():
    assert vorka._text.__all__ == ["segment", "rank", "markup", "fuzzy", "template", "diff"]
    assert vorka._text.__doc__ is None
    for name in ("BM25Okapi", "Jieba", "diff_lines"):
        assert not hasattr(vorka._text, name)


def test_diff_submodule_members_and_function_metadata():
    d = vorka._text.diff
    assert d.__all__ == ["DiffOp", "WordDiffOp", "diff_lines", "unified_diff", "diff_words",
                         "format_word_diff", "format_word_diff_html", "apply_patch"]
    assert d.__name__ == "diff" and d.__doc__ is None
    assert d.diff_lines.__module__ == "diff"
    assert d.diff_lines.__doc__.splitlines()[0] == "Compute a line-level diff between two strings."
    assert d.diff_lines.__text_signature__ == "(old, new)"
    assert d.DiffOp is vorka._text.diff.DiffOp and d.DiffOp.__module__ == "builtins"


def test_nested_submodules_are_not_importable_by_dotted_name():
    from vorka._text import diff  # noqa: F401  (attribute access works)
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("vorka._text.diff")


@pytest.mark.parametrize("cls", ["DiffOp", "WordDiffOp"])
def test_result_classes_have_no_constructor(cls):
    with pytest.raises(TypeError, match=f"No constructor defined for {cls}"):
        getattr(vorka._text.diff, cls)()

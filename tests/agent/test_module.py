"""The _agent module, its alias agent and the standalone _agent: contents and class conventions."""
import importlib
import sys

import pytest

import vorka
from vorka import _agent

CLASSES = ["ClaudeProvider", "OpenAIProvider", "GeminiProvider", "Message", "CompletionRequest", "CompletionResponse",
           "Agent", "Builder", "RestructureAgent", "RestructureInput", "ReviewAgent", "ReferenceSpecContextAgent",
           "ChangeSpecAgent", "CodeAgent", "CRRCycle", "ContextManager", "Tool", "ToolParameter", "ToolRegistry"]


def alias():
    return vorka.agent


class TestContents:
    def test_package_module_lists_classes_then_doc(self):
        assert _agent.__all__ == CLASSES + ["__doc__"]
        assert _agent.__doc__.startswith("High-performance LLM agent framework")

    def test_alias_has_classes_without_doc(self):
        assert alias().__all__ == CLASSES
        assert alias().__doc__ is None

    def test_standalone_module_is_the_same_module_on_reimport(self):
        import _agent as standalone
        sys.modules.pop("_agent")
        again = importlib.import_module("_agent")
        assert again is standalone
        assert standalone.__all__ == CLASSES + ["__doc__"]

    @pytest.mark.parametrize("name", CLASSES)
    def test_one_class_object_everywhere(self, name):
        import _agent as standalone
        assert getattr(_agent, name) is getattr(alias(), name) is getattr(standalone, name)


class TestClassConventions:
    @pytest.mark.parametrize("name", CLASSES)
    def test_module_is_builtins_and_classes_are_final(self, name):
        cls = getattr(_agent, name)
        assert cls.__module__ == "builtins"
        assert cls.__qualname__ == name
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})

    @pytest.mark.parametrize("name", ["CompletionResponse", "Agent"])
    def test_no_constructor(self, name):
        with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
            getattr(_agent, name)()

    def test_docstrings_follow_signatures(self):
        import inspect
        for name in CLASSES:
            assert getattr(_agent, name).__doc__
        assert str(inspect.signature(_agent.GeminiProvider)) == "(api_key, default_model=None, base_url=None)"
        assert str(inspect.signature(_agent.OpenAIProvider.complete)) == \
            "(self, /, messages, model=None, temperature=None, max_tokens=None, tools=None)"
        assert str(inspect.signature(_agent.Message.tool)) == "(tool_call_id, content)"
        assert str(inspect.signature(_agent.CompletionRequest)) == "(messages, model, temperature=None, max_tokens=None)"
        assert _agent.Message.set_tool_calls.__doc__.startswith("Set tool calls on an assistant message.\n")
        assert _agent.Message.tool_calls.__doc__ == "Get tool calls as a list of dicts (id, name, arguments)."

    def test_method_with_foreign_self_raises(self):
        with pytest.raises(TypeError):
            _agent.ClaudeProvider.supported_models(_agent.OpenAIProvider("k"))

"""The _api module and its alias api."""
import vorka


def test_contents_in_order():
    assert vorka._api.__all__ == ["ApiApp", "Request", "Response", "WebSocket", "CloseFrame", "validate_value",
                                 "ToolDef", "ToolCallResult", "McpServer",
                                 "A2aMessage", "A2aTask", "AgentCard", "A2aAgent"]
    assert vorka._api.__doc__ is None


def test_alias_shares_classes_but_not_functions():
    for name in ("ApiApp", "Request", "Response"):
        assert getattr(vorka.api, name) is getattr(vorka._api, name)
    assert vorka.api.validate_value is not vorka._api.validate_value
    assert vorka.api.validate_value({"a": 1}, {"type": "any"}) == {"a": 1}
    app = vorka._api.ApiApp()
    assert isinstance(app, vorka.api.ApiApp)

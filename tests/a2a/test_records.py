"""A2aMessage, A2aTask and AgentCard: factories, attributes, JSON shapes and errors."""
import inspect
import json
import re

import pytest

import vorka

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?Z$")


class TestModule:
    def test_slots_and_classes(self, api):
        assert api.__all__[-4:] == ["A2aMessage", "A2aTask", "AgentCard", "A2aAgent"]
        for name in api.__all__[-4:]:
            cls = getattr(api, name)
            assert cls is getattr(vorka.api, name)
            assert cls.__module__ == "builtins"
            with pytest.raises(TypeError):
                type("Sub", (cls,), {})

    def test_mount_a2a(self, api):
        agent = api.A2aAgent(api.AgentCard("a", "u"), len)
        with pytest.raises(NotImplementedError, match="mount_a2a cannot serve an A2aAgent over HTTP"):
            api.ApiApp().mount_a2a(agent)
        with pytest.raises(TypeError, match="argument 'agent': 'AgentCard' object cannot be converted to 'A2aAgent'"):
            api.ApiApp().mount_a2a(api.AgentCard("a", "u"))


class TestMessage:
    @pytest.mark.parametrize(
        "factory, text, rep",
        [
            ("user", "Hello!", "A2aMessage(role=user, text=Hello!)"),
            ("agent", "", "A2aMessage(role=agent, text=)"),
            ("user", 'say "hi"\nbye', 'A2aMessage(role=user, text=say "hi"\nbye)'),
        ],
    )
    def test_factories(self, api, factory, text, rep):
        m = getattr(api.A2aMessage, factory)(text=text)
        assert (m.role, m.text, repr(m)) == (factory, text, rep)

    def test_objects_are_distinct_and_static_on_instances(self, api):
        a, b = api.A2aMessage.user("x"), api.A2aMessage.user("x")
        assert a is not b and a != b
        assert a.agent("y").role == "agent"

    @pytest.mark.parametrize(
        "call, exc, message",
        [
            (lambda api: api.A2aMessage(), TypeError, "No constructor defined for A2aMessage"),
            (lambda api: api.A2aMessage("x"), TypeError, "No constructor defined for A2aMessage"),
            (lambda api: api.A2aMessage.user(5), TypeError, "argument 'text': 'int' object cannot be converted to 'PyString'"),
            (lambda api: api.A2aMessage.user("\ud800"), UnicodeEncodeError, None),
        ],
    )
    def test_errors(self, api, call, exc, message):
        with pytest.raises(exc) as e:
            call(api)
        if message:
            assert str(e.value) == message

    def test_read_only(self, api):
        with pytest.raises(AttributeError):
            api.A2aMessage.user("x").text = "y"


class TestTask:
    def test_new_task(self, api):
        t = api.A2aTask("task-1")
        assert (t.id, t.state, t.session_id, t.history, t.history_len) == ("task-1", "submitted", None, [], 0)
        assert repr(api.A2aTask("t1")) == "A2aTask(id=t1, state=submitted)"
        assert api.A2aTask(id="").id == ""

    def test_generated_ids(self, api):
        ids = {api.A2aTask().id, api.A2aTask(None).id, api.A2aTask(id=None).id}
        assert len(ids) == 3
        assert all(UUID4.match(i) for i in ids)

    def test_to_dict(self, api):
        d = api.A2aTask("t1").to_dict()
        assert list(d) == ["id", "status", "history", "artifacts", "metadata"]
        assert (d["id"], d["history"], d["artifacts"], d["metadata"]) == ("t1", [], [], None)
        assert list(d["status"]) == ["state", "timestamp"]
        assert d["status"]["state"] == "submitted"
        assert RFC3339.match(d["status"]["timestamp"]), d["status"]["timestamp"]

    def test_errors_and_read_only(self, api):
        with pytest.raises(TypeError, match="argument 'id': 'int' object cannot be converted to 'PyString'"):
            api.A2aTask(5)
        with pytest.raises(TypeError):
            api.A2aTask("a", "b")
        t = api.A2aTask("t")
        with pytest.raises(AttributeError):
            t.state = "completed"
        assert t.state == "submitted"


NEW_CARD_TEXT = """{
  "name": "a",
  "url": "u",
  "capabilities": {
    "streaming": true,
    "pushNotifications": false,
    "stateTransitionHistory": true
  },
  "skills": [],
  "defaultInputModes": [
    "text/plain"
  ],
  "defaultOutputModes": [
    "text/plain"
  ]
}"""


class TestAgentCard:
    def test_new_card(self, api):
        c = api.AgentCard("a", "u")
        assert (c.name, c.url, c.description, c.version, c.streaming) == ("a", "u", None, None, True)
        assert repr(c) == "AgentCard(name=a, url=u)"
        assert c.to_dict() == {
            "name": "a", "url": "u",
            "capabilities": {"streaming": True, "pushNotifications": False, "stateTransitionHistory": True},
            "skills": [], "defaultInputModes": ["text/plain"], "defaultOutputModes": ["text/plain"]}
        assert list(c.to_dict()) == ["name", "url", "capabilities", "skills", "defaultInputModes", "defaultOutputModes"]
        assert c.to_json() == NEW_CARD_TEXT
        assert len(c.to_json().splitlines()) == 16

    def test_edits(self, api):
        c = api.AgentCard(name="a", url="u")
        c.description, c.version, c.streaming = "desc", "1.0", False
        c.add_skill("code", "Code Generation", "Generate code")
        c.add_skill(id="code", name="Again", description="")
        d = c.to_dict()
        assert list(d)[:5] == ["name", "description", "url", "version", "capabilities"]
        assert d["capabilities"] == {"streaming": False, "pushNotifications": False, "stateTransitionHistory": True}
        assert d["skills"][0] == {"id": "code", "name": "Code Generation", "description": "Generate code", "tags": [],
                                  "examples": [], "inputModes": [], "outputModes": []}
        assert [s["name"] for s in d["skills"]] == ["Code Generation", "Again"]
        assert json.loads(c.to_json()) == d

    def test_text_escapes(self, api):
        c = api.AgentCard('t\t"\x01é/', "u")
        assert '"name": "t\\t\\"\\u0001é/"' in c.to_json()

    @pytest.mark.parametrize(
        "attr, value, exc, message",
        [
            ("description", None, TypeError, "argument 'desc': 'NoneType' object cannot be converted to 'PyString'"),
            ("version", 1, TypeError, "argument 'version': 'int' object cannot be converted to 'PyString'"),
            ("streaming", 1, TypeError, "argument 'enabled': 'int' object cannot be converted to 'PyBool'"),
            ("name", "x", AttributeError, None),
            ("url", "x", AttributeError, None),
        ],
    )
    def test_setter_errors_keep_the_value(self, api, attr, value, exc, message):
        c = api.AgentCard("a", "u")
        c.description = "kept"
        before = c.to_dict()
        with pytest.raises(exc) as e:
            setattr(c, attr, value)
        if message:
            assert str(e.value) == message
        assert c.to_dict() == before

    @pytest.mark.parametrize("attr", ["description", "version", "streaming"])
    def test_delete(self, api, attr):
        with pytest.raises(AttributeError, match="can't delete attribute"):
            delattr(api.AgentCard("a", "u"), attr)

    def test_add_skill_errors_add_nothing(self, api):
        c = api.AgentCard("a", "u")
        with pytest.raises(TypeError, match="argument 'name'"):
            c.add_skill("id", 5, "d")
        assert c.to_dict()["skills"] == []


class TestSignatures:
    @pytest.mark.parametrize(
        "cls, name, signature, doc",
        [
            ("A2aAgent", "send", "(self, /, message, task_id, session_id)", "Send a task (tasks/send)"),
            ("A2aAgent", "get_task", "(self, /, task_id, history_length)", "Get a task by ID"),
            ("A2aAgent", "cancel_task", "(self, /, task_id)", "Cancel a task"),
            ("AgentCard", "add_skill", "(self, /, id, name, description)", "Add a skill"),
            ("AgentCard", "to_dict", "(self, /)", "Convert to dict"),
            ("AgentCard", "to_json", "(self, /)", "Convert to JSON string"),
            ("A2aTask", "to_dict", "(self, /)", "Convert to dict"),
            ("A2aMessage", "user", "(text)", "Create a user message"),
            ("A2aMessage", "agent", "(text)", "Create an agent message"),
        ],
    )
    def test_methods(self, api, cls, name, signature, doc):
        method = getattr(getattr(api, cls), name)
        assert str(inspect.signature(method)) == signature
        assert method.__doc__.splitlines()[0] == doc

    @pytest.mark.parametrize(
        "cls, signature, doc",
        [("A2aTask", "(id=None)", "A2A task"), ("AgentCard", "(name, url)", "Agent card builder and container"),
         ("A2aAgent", "(card, handler)", "A2A agent with task handling")],
    )
    def test_classes(self, api, cls, signature, doc):
        assert str(inspect.signature(getattr(api, cls))) == signature
        assert getattr(api, cls).__doc__.startswith(doc)
        assert api.A2aMessage.__doc__.startswith("A2A message")

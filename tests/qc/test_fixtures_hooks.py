"""The fixture registry with its dependency walks, and the hook registry."""
import asyncio

import pytest

from vorka import _farsk as f

S = f.FixtureScope


def registry(deps, autouse=(), scope=S.Function):
    r = f.FixtureRegistry()
    for name, d in deps.items():
        r.register(name, scope, name in autouse, d, False)
    return r


def test_new_registry():
    r = f.FixtureRegistry()
    assert len(r) == 0 and r.get_all_names() == [] and r.get_autouse_fixtures(S.Session) == []
    assert r.detect_circular_deps() is None and r.resolve_order([]) == [] and r.resolve_order(["x"]) == ["x"]
    assert r.get_meta("x") is None and not r.has_fixture("x")


@pytest.mark.parametrize("deps,requested,order", [
    ({"db": ["config"], "config": [], "api": ["db", "config"]}, ["api"], ["config", "db", "api"]),
    ({"db": ["config"], "config": [], "api": ["db", "config"]}, ["config", "api"], ["config", "db", "api"]),
    ({"db": ["config"], "config": [], "api": ["db", "config"]}, ["api", "api"], ["config", "db", "api"]),
    ({"a": ["b", "c"], "b": ["c"]}, ["a"], ["c", "b", "a"]),
    ({"a": ["x"]}, ["a"], ["x", "a"]),
    ({"x": ["y"], "y": ["x"], "z": []}, ["z"], ["z"]),
    ({}, ["ghost"], ["ghost"]),
])
def test_resolve_order(deps, requested, order):
    assert registry(deps).resolve_order(requested) == order


@pytest.mark.parametrize("deps,requested,named", [
    ({"a": ["b"], "b": ["a"]}, ["a"], "a"), ({"a": ["b"], "b": ["a"]}, ["b"], "b"), ({"a": ["a"]}, ["a"], "a"),
])
def test_resolve_order_cycle(deps, requested, named):
    with pytest.raises(ValueError, match=f"^Circular dependency detected involving '{named}'$"):
        registry(deps).resolve_order(requested)


@pytest.mark.parametrize("deps,cycles", [
    ({"a": ["a"]}, ["a"]),
    ({"a": ["b"], "b": ["a"]}, ["a -> b", "b -> a"]),
    ({"a": ["b"], "b": ["c"], "c": ["b"]}, ["b -> c", "c -> b"]),
    ({"a": ["b"], "b": ["c"], "c": ["a"]}, ["a -> b -> c", "b -> c -> a", "c -> a -> b"]),
])
def test_detect_circular_deps(deps, cycles):
    with pytest.raises(ValueError) as info:
        registry(deps).detect_circular_deps()
    prefix = "Circular fixture dependency detected: "
    assert info.value.args[0].startswith(prefix) and info.value.args[0][len(prefix):] in cycles


def test_long_chains_do_not_overflow_the_stack():
    n = 100_000
    r = f.FixtureRegistry()
    for i in range(n):
        r.register(f"f{i}", S.Function, False, [f"f{i + 1}"], False)
    order = r.resolve_order(["f0"])
    assert len(order) == n + 1 and order[0] == f"f{n}" and order[-1] == "f0"
    assert r.detect_circular_deps() is None
    r.register(f"f{n}", S.Function, False, ["f0"], False)
    with pytest.raises(ValueError, match="involving 'f0'"):
        r.resolve_order(["f0"])
    with pytest.raises(ValueError) as info:
        r.detect_circular_deps()
    assert info.value.args[0].count(" -> ") == n


def test_register_replaces_and_meta_is_a_copy():
    r = f.FixtureRegistry()
    r.register("db", S.Module, True, ["config", "cache"], False)
    first = r.get_meta("db")
    r.register("db", S.Session, False, (), True)
    assert len(r) == 1 and r.has_fixture("db")
    assert repr(first) == ('FixtureMeta(name=\'db\', scope=module, autouse=true, dependencies=["config", "cache"], '
                           'has_teardown=false)')
    second = r.get_meta("db")
    assert (second.scope, second.autouse, second.dependencies, second.has_teardown) == (S.Session, False, [], True)
    second.dependencies.append("x")
    assert r.get_meta("db").dependencies == []
    with pytest.raises(AttributeError):
        second.name = "x"
    with pytest.raises(TypeError):
        f.FixtureMeta()


def test_autouse_by_scope():
    r = f.FixtureRegistry()
    r.register("a", S.Session, True, [], False)
    r.register("b", S.Session, False, [], False)
    r.register("c", S.Module, True, [], False)
    assert r.get_autouse_fixtures(S.Session) == ["a"]
    assert sorted(r.get_all_names()) == ["a", "b", "c"]


@pytest.mark.parametrize("call,arg", [
    (lambda r: r.resolve_order("ab"), "fixture_names"),
    (lambda r: r.register("a", "module", True, [], False), "scope"),
    (lambda r: r.register("a", S.Module, 1, [], False), "autouse"),
    (lambda r: r.register("a", S.Module, True, "b", False), "dependencies"),
    (lambda r: r.register("a", S.Module, True, [], None), "has_teardown"),
    (lambda r: r.get_autouse_fixtures(0), "scope"),
])
def test_registry_argument_errors(call, arg):
    r = f.FixtureRegistry()
    with pytest.raises(TypeError, match=f"argument '{arg}'"):
        call(r)
    assert len(r) == 0


H = f.HookType


def test_hook_registry_counts():
    h = f.HookRegistry()
    assert repr(h) == ("HookRegistry(setup_class=0, teardown_class=0, setup_method=0, teardown_method=0, "
                       "setup_module=0, teardown_module=0)")
    fn = lambda: None  # noqa: E731
    h.register_hook(H.SetupMethod, fn)
    h.register_hook(H.SetupMethod, fn)
    h.register_hook(H.TeardownModule, 3)
    assert h.hook_count(H.SetupMethod) == 2 and h.hook_count(H.SetupClass) == 0
    assert "setup_method=2" in repr(h) and "teardown_module=1" in repr(h)
    h.clear_hooks(H.SetupClass)
    h.clear_hooks(H.SetupMethod)
    assert h.hook_count(H.SetupMethod) == 0
    h.clear_all()
    assert all(h.hook_count(getattr(H, t)) == 0 for t in ("SetupClass", "TeardownModule"))
    with pytest.raises(TypeError, match="argument 'hook_type'"):
        h.register_hook(1, fn)
    assert h.hook_count(H.SetupClass) == 0


def test_run_hooks_arguments_and_order():
    seen = []
    h = f.HookRegistry()

    async def async_hook(*args):
        seen.append(("async", args))

    async def returned():
        seen.append("returned")

    h.register_hook(H.SetupClass, lambda *a: seen.append(("plain", a)))
    h.register_hook(H.SetupClass, async_hook)
    # A plain function that hands back a coroutine: the coroutine is its work and is awaited.
    h.register_hook(H.SetupClass, lambda *a: returned())
    assert asyncio.run(h.run_hooks(H.SetupClass, None)) is None
    suite = object()
    assert asyncio.run(h.run_hooks(H.SetupClass, suite)) is None
    assert seen == [("plain", ()), ("async", ()), "returned", ("plain", (suite,)), ("async", (suite,)), "returned"]
    assert asyncio.run(h.run_hooks(H.TeardownClass, suite)) is None


def test_teardown_hooks_collect_failures():
    h = f.HookRegistry()
    ran = []

    def boom(text, exc):
        def hook():
            ran.append(text)
            raise exc(text)
        return hook

    h.register_hook(H.TeardownMethod, lambda: ran.append("ok"))
    h.register_hook(H.TeardownMethod, boom("a", ValueError))
    h.register_hook(H.TeardownMethod, lambda: ran.append("ok"))
    h.register_hook(H.TeardownMethod, boom("b", RuntimeError))
    h.register_hook(H.TeardownMethod, 42)
    result = asyncio.run(h.run_hooks(H.TeardownMethod, None))
    assert result.startswith("hook[1] failed: a; hook[3] failed: b; hook[4] failed: ")
    assert "not callable" in result and ran == ["ok", "a", "ok", "b"]


def test_setup_hooks_stop_at_first_failure():
    h = f.HookRegistry()
    ran = []

    def bad():
        raise ValueError("first")

    h.register_hook(H.SetupModule, bad)
    h.register_hook(H.SetupModule, lambda: ran.append(1))
    with pytest.raises(ValueError, match="first"):
        asyncio.run(h.run_hooks(H.SetupModule, None))
    assert ran == []


def test_run_hooks_snapshots_the_list():
    h = f.HookRegistry()
    ran = []
    h.register_hook(H.SetupMethod, lambda: ran.append(1))
    coro = h.run_hooks(H.SetupMethod, None)
    h.register_hook(H.SetupMethod, lambda: ran.append(2))
    h.clear_all()
    asyncio.run(coro)
    assert ran == [1]


def test_hook_finaliser_may_call_back_into_the_registry():
    h = f.HookRegistry()

    class Hook:
        def __call__(self):
            pass

        def __del__(self):
            h.hook_count(H.SetupClass)
            h.register_hook(H.SetupMethod, print)

    h.register_hook(H.SetupClass, Hook())
    h.clear_hooks(H.SetupClass)
    assert h.hook_count(H.SetupMethod) == 1
    h.register_hook(H.SetupClass, Hook())
    h.clear_all()
    assert h.hook_count(H.SetupMethod) == 1

"""Chain, Group and Chord: construction from signatures, len(), and apply_async."""
import asyncio
import inspect

import pytest

from .conftest import NOT_INITIALIZED


@pytest.fixture
def sig(lumbra):
    return lumbra.create_task("t", "q").s(1, k="v")


def await_error(make):
    """The exception of awaiting make(), called inside a running loop."""
    async def main():
        try:
            await make()
        except BaseException as e:  # noqa: B036
            return e

    return asyncio.run(main())


class TestConstruction:
    def test_lists_tuples_and_repeats(self, lumbra, sig):
        assert len(lumbra.Chain([])) == 0 and len(lumbra.Group([])) == 0
        assert len(lumbra.Chain((sig, sig, sig))) == 3
        assert len(lumbra.Group(tasks=[sig])) == 1
        lumbra.Chord([], sig)
        lumbra.Chord(header=(sig,), callback=sig)

    def test_keeps_copies(self, lumbra, sig):
        items = [sig]
        chain = lumbra.Chain(items)
        items.append(sig)
        assert len(chain) == 1

    @pytest.mark.parametrize("cls", ["Chain", "Group"])
    @pytest.mark.parametrize("arg, message", [
        ("abc", "argument 'tasks': Can't extract `str` to `Vec`"),
        ((x for x in []), "argument 'tasks': 'generator' object cannot be converted to 'Sequence'"),
        ({}, "argument 'tasks': 'dict' object cannot be converted to 'Sequence'"),
        (5, "argument 'tasks': 'int' object cannot be converted to 'Sequence'"),
        ("sig-then-int", "argument 'tasks': 'int' object cannot be converted to 'TaskSignature'"),
    ])
    def test_list_refusals(self, lumbra, sig, cls, arg, message):
        if arg == "sig-then-int":
            arg = [sig, 3]
        with pytest.raises(TypeError) as info:
            getattr(lumbra, cls)(arg)
        assert str(info.value) == message

    @pytest.mark.parametrize("args, message", [
        ("list-callback", "argument 'callback': 'list' object cannot be converted to 'TaskSignature'"),
        (("x", 5), "argument 'header': Can't extract `str` to `Vec`"),
        ("int-item", "argument 'header': 'int' object cannot be converted to 'TaskSignature'"),
    ])
    def test_chord_refusals(self, lumbra, sig, args, message):
        if args == "list-callback":
            args = ([sig], [sig])
        elif args == "int-item":
            args = ([1], sig)
        with pytest.raises(TypeError) as info:
            lumbra.Chord(*args)
        assert str(info.value) == message

    def test_iteration_errors(self, lumbra, sig):
        class Broken:
            def __init__(self, exc):
                self.exc = exc

            def __len__(self):
                raise ValueError("no length")  # discarded: only a capacity hint

            def __getitem__(self, i):
                if i == 0:
                    return sig
                raise self.exc

        with pytest.raises(TypeError, match="^argument 'tasks': bad item$"):
            lumbra.Chain(Broken(TypeError("bad item")))
        with pytest.raises(KeyError):
            lumbra.Group(Broken(KeyError("k")))

    @pytest.mark.parametrize("call", [
        lambda L, s: L.Chain(),
        lambda L, s: L.Chain([s], [s]),
        lambda L, s: L.Group(items=[s]),
        lambda L, s: L.Chord([s]),
    ])
    def test_argument_count(self, lumbra, sig, call):
        with pytest.raises(TypeError):
            call(lumbra, sig)

    def test_chord_has_no_length(self, lumbra, sig):
        with pytest.raises(TypeError):
            len(lumbra.Chord([sig], sig))

    @pytest.mark.parametrize("cls, sig_text, doc", [
        ("Chain", "(tasks)", "Execute the chain"),
        ("Group", "(tasks)", "Execute the group"),
        ("Chord", "(header, callback)", "Execute the chord"),
    ])
    def test_docs(self, lumbra, cls, sig_text, doc):
        c = getattr(lumbra, cls)
        assert str(inspect.signature(c)) == sig_text
        assert c.__doc__.splitlines()[0] == f"Python wrapper for {cls} workflow"
        assert c.apply_async.__doc__.splitlines()[0] == doc


class TestApply:
    def test_every_workflow_needs_init(self, lumbra, sig, clean_env):
        workflows = [lumbra.Chain([sig]), lumbra.Group([]), lumbra.Chord([sig, sig], sig)]
        assert type(await_error(lambda: lumbra.init("redis://x"))) is RuntimeError
        for w in workflows:
            for _ in range(2):
                error = await_error(w.apply_async)
                assert type(error) is RuntimeError and str(error) == NOT_INITIALIZED

    def test_takes_no_arguments(self, lumbra, sig):
        with pytest.raises(TypeError):
            lumbra.Chain([sig]).apply_async(1)

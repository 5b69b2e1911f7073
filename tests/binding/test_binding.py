"""The binding layer through a test-only module: argument parsing, conversions, classes, enums."""
import inspect
import subprocess
import sys
import threading
import time

import pytest

import _vorka_binding_test as t


class TestArgumentParsing:
    def test_every_parameter_kind(self):
        got = t.describe(1, 2, 3, 4, 5, d=6, z=7)
        assert got == {"a": 1, "b": 2, "c": 3, "d": 6, "args": (4, 5), "kwargs": {"z": 7}}

    def test_optional_parameters_stay_absent(self):
        assert t.describe(1, d=0) == {"a": 1, "d": 0, "args": (), "kwargs": {}}

    @pytest.mark.parametrize(
        "call, message",
        [
            (lambda: t.describe(d=1), "describe() missing 1 required positional argument: 'a'"),
            (lambda: t.describe(1), "describe() missing 1 required keyword argument: 'd'"),
            (lambda: t.convert(), "convert() missing 2 required positional arguments: 'kind' and 'value'"),
            (lambda: t.describe(1, c=1, d=1, c2=None) and None, None),
            (lambda: t.convert("i64", 1, 2), "convert() takes 2 positional arguments but 3 were given"),
            (lambda: t.convert("i64", 1, kind="x"), "convert() got multiple values for argument 'kind'"),
            (lambda: t.convert("i64", valu=1), "convert() got an unexpected keyword argument 'valu'"),
        ],
    )
    def test_fixed_error_texts(self, call, message):
        if message is None:
            call()  # **kwargs takes any other keyword
            return
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value) == message

    def test_positional_only_passed_by_keyword(self):
        f = t.describe
        with pytest.raises(TypeError) as e:
            # 'a' is positional-only; with **kwargs present it lands in kwargs, so 'a' is missing.
            f(a=1, d=1)
        assert str(e.value) == "describe() missing 1 required positional argument: 'a'"

    def test_text_signature(self):
        assert str(inspect.signature(t.describe)) == "(a, b=None, /, c=1, *args, d, e=2, **kwargs)"
        assert t.describe.__doc__ == "Echo what each parameter received."
        assert str(inspect.signature(t.Counter.add)) == "(self, /, k=1)"
        assert str(inspect.signature(t.Counter().add)) == "(k=1)"
        assert str(inspect.signature(t.Counter)) == "(start=0, on_change=None)"


class TestConversions:
    @pytest.mark.parametrize(
        "kind, value, expected",
        [
            ("str", "héllo", "héllo"),
            ("bytes", b"\x00\xff", b"\x00\xff"),
            ("i64", -(2**63), -(2**63)),
            ("i64", True, 1),
            ("u8", 255, 255),
            ("f64", 3, 3.0),
            ("bool", False, False),
            ("dict", {"a": 1}, {"a": 1}),
            ("list", [1], [1]),
            ("opt_str", None, None),
            ("opt_str", "x", "x"),
            ("vec_i64", (1, 2, 3), 6),
            ("vec_i64", range(4), 6),
        ],
    )
    def test_accepted(self, kind, value, expected):
        assert t.convert(kind, value) == expected

    @pytest.mark.parametrize(
        "kind, value, exc, message",
        [
            ("str", 1, TypeError, "argument 'value': 'int' object cannot be converted to 'PyString'"),
            ("str", None, TypeError, "argument 'value': 'NoneType' object cannot be converted to 'PyString'"),
            ("bytes", "x", TypeError, "argument 'value': 'str' object cannot be converted to 'PyBytes'"),
            ("bool", 1, TypeError, "argument 'value': 'int' object cannot be converted to 'PyBool'"),
            ("dict", [], TypeError, "argument 'value': 'list' object cannot be converted to 'PyDict'"),
            ("list", (), TypeError, "argument 'value': 'tuple' object cannot be converted to 'PyList'"),
            ("vec_i64", "123", TypeError, "argument 'value': Can't extract `str` to `Vec`"),
            ("vec_i64", 5, TypeError, "argument 'value': 'int' object cannot be converted to 'Sequence'"),
            ("vec_i64", [1, "x"], TypeError, "argument 'value': 'str' object cannot be interpreted as an integer"),
            ("i64", "1", TypeError, "argument 'value': 'str' object cannot be interpreted as an integer"),
            ("i64", 1.5, TypeError, "argument 'value': 'float' object cannot be interpreted as an integer"),
            ("u8", 256, OverflowError, "out of range integral type conversion attempted"),
            ("u8", -1, OverflowError, "out of range integral type conversion attempted"),
            ("u16", 2**80, OverflowError, "out of range integral type conversion attempted"),
            ("f64", "1.0", TypeError, "argument 'value': must be real number, not str"),
        ],
    )
    def test_refused(self, kind, value, exc, message):
        with pytest.raises(exc) as e:
            t.convert(kind, value)
        assert str(e.value) == message

    def test_wrapped_type_error_keeps_its_cause(self):
        with pytest.raises(TypeError) as e:
            t.convert("i64", "1")
        assert isinstance(e.value.__cause__, TypeError)

    def test_type_error_whose_text_fails_still_names_the_argument(self):
        class Unprintable(TypeError):
            def __str__(self):
                raise ValueError("no text")

        class Index:
            def __index__(self):
                raise Unprintable()

        with pytest.raises(TypeError) as e:
            t.convert("i64", Index())
        assert str(e.value) == "value" and isinstance(e.value.__cause__, Unprintable)

    def test_numpy_bool(self):
        np = pytest.importorskip("numpy")
        assert t.convert("bool", np.bool_(True)) is True


class TestFailures:
    @pytest.mark.parametrize(
        "kind, exc, message",
        [
            ("timeout", TimeoutError, "took too long"),
            ("key", KeyError, "'missing'"),
            ("python", ZeroDivisionError, "from the C API"),
            ("unset", SystemError, "attempted to fetch exception but none was set"),
        ],
    )
    def test_kinds_become_python_exceptions(self, kind, exc, message):
        with pytest.raises(exc) as e:
            t.fault(kind)
        assert str(e.value) == message

    def test_native_fault_is_internal_error(self):
        with pytest.raises(BaseException) as e:
            t.fault("native")
        assert not isinstance(e.value, Exception)
        assert type(e.value).__name__ == "InternalError"
        assert str(e.value) == "broken invariant"

    def test_exception_class(self):
        assert issubclass(t.TestError, Exception)
        assert t.TestError.__module__ == "vorka_test" and t.TestError.__qualname__ == "TestError"


class TestClasses:
    def test_state_and_methods(self):
        seen = []
        c = t.Counter(5, on_change=seen.append)
        assert c.add() == 6 and c.add(k=4) == 10 and c.value == 10
        assert seen == [6, 10]

    def test_methods_from_a_second_block(self):
        c = t.Counter(5)
        assert c.reset() is None and c.value == 0
        assert t.Counter.reset.__doc__ == "Set the value back to 0."

    def test_final_and_module(self):
        with pytest.raises(TypeError):
            type("Sub", (t.Counter,), {})
        assert t.Counter.__module__ == "builtins" and t.Color.__module__ == "builtins"

    def test_no_constructor(self):
        with pytest.raises(TypeError) as e:
            t.Token()
        assert str(e.value) == "No constructor defined for Token"
        assert t.token_id(t.make_token(42)) == 42

    def test_class_checked_argument(self):
        with pytest.raises(TypeError) as e:
            t.token_id(t.Counter())
        assert str(e.value) == "argument 'token': 'Counter' object cannot be converted to 'Token'"

    def test_constructor_argument_errors(self):
        with pytest.raises(TypeError) as e:
            t.Counter(1, None, 3)
        assert str(e.value) == "Counter.__new__() takes from 0 to 2 positional arguments but 3 were given"
        with pytest.raises(TypeError) as e:
            t.Counter(start="x")
        assert str(e.value) == "argument 'start': 'str' object cannot be interpreted as an integer"

    def test_reentry_is_refused_while_mutably_borrowed(self):
        c = t.Counter()
        errors = []

        def reenter(_value):
            for call in (c.add, c.peek):
                try:
                    call()
                except RuntimeError as e:
                    errors.append(str(e))

        c2 = t.Counter(on_change=reenter)
        c = c2
        c.add()
        assert errors == ["Already borrowed", "Already mutably borrowed"]
        assert c.peek() == 1  # the flag is clear again afterwards

    def test_shared_borrows_overlap_across_threads(self):
        c = t.Counter(3)
        results, spans = [], []
        ready = threading.Barrier(5)

        def spin():
            ready.wait()
            start = time.perf_counter()
            results.append(c.spin(500))
            spans.append((start, time.perf_counter()))

        threads = [threading.Thread(target=spin) for _ in range(4)]
        for th in threads:
            th.start()
        ready.wait()
        # The spins hold their borrows for 0.5 s from about when the threads pass the barrier:
        # 0.1 s after it at least one has begun and none has ended, a margin no load reaches.
        time.sleep(0.1)
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            c.add()
        for th in threads:
            th.join()
        assert results == [3, 3, 3, 3]
        # Side by side, all four spans share a moment; one after another (a borrow or the lock
        # held through the wait) each would begin after the one before ended. Measured against
        # the spans themselves, which load only lengthens.
        starts, ends = zip(*spans)
        assert max(starts) < min(ends)
        assert c.add() == 4


class TestEnums:
    def test_members(self):
        assert int(t.Color.Blue) == 7
        assert repr(t.Color.Green) == "Color.Green"
        assert t.Color.Red == t.Color.Red and t.Color.Red != t.Color.Green
        assert t.Color.Blue == 7 and t.Color.Blue != 8
        assert len({t.Color.Red, t.Color.Red, t.Color.Blue}) == 2

    def test_no_constructor_and_final(self):
        with pytest.raises(TypeError, match="^No constructor defined for Color$"):
            t.Color()
        with pytest.raises(TypeError):
            type("Sub", (t.Color,), {})


LOOKED_UP_ONCE = """
import threading, time
import _vorka_binding_test as t

try:
    t.looked_up_once(lambda: 1 / 0)
except ZeroDivisionError:
    pass  # a failed make leaves the slot empty
made, start, results = [], threading.Barrier(4), [None] * 4

def make():
    value = object()
    made.append(value)
    time.sleep(0.05)  # without the lock: the other callers come in meanwhile
    return value

def call(i):
    start.wait()
    results[i] = t.looked_up_once(make)

threads = [threading.Thread(target=call, args=(i,)) for i in range(4)]
for th in threads:
    th.start()
for th in threads:
    th.join()
assert len(made) > 1, made
assert results[0] in made and all(r is results[0] for r in results)
assert t.looked_up_once(lambda: 1 / 0) is results[0]
print("ok")
"""


class TestLookedUpOnce:
    def test_makers_that_release_the_lock_share_one_object(self):
        # Callers that arrive while make() runs without the lock make their own and get the first
        # one kept; a C++ static guard here would deadlock, so this runs in a child with a limit.
        out = subprocess.run([sys.executable, "-c", LOOKED_UP_ONCE], capture_output=True, text=True, timeout=30)
        assert (out.returncode, out.stdout, out.stderr) == (0, "ok\n", "")

"""The async bridge: native work awaited from asyncio through a test-only module."""
import asyncio
import contextvars
import gc
import itertools
import os
import socket
import subprocess
import sys
import textwrap
import threading

import pytest

import _vorka_bridge_test as bridge

pytestmark = pytest.mark.timeout(60)


def run(coro):
    return asyncio.run(coro)


class TestResults:
    def test_values_and_none(self):
        async def main():
            return await bridge.sleep(3), await bridge.noop(), await bridge.blocking_sleep(1)

        assert run(main()) == (3, None, False)

    @pytest.mark.parametrize("watches", [True, False])
    @pytest.mark.parametrize("steps, ms", [(0, 0), (5000, 0), (20, 2)])
    def test_progress_steps_run_in_order_before_the_result(self, watches, steps, ms):
        class NoWatchLoop(asyncio.SelectorEventLoop):
            def add_reader(self, *args):
                raise NotImplementedError

        async def main():
            return await asyncio.gather(*[bridge.progress_steps(steps, ms) for _ in range(4)])

        got = asyncio.run(main(), loop_factory=None if watches else NoWatchLoop)
        assert got == [list(range(steps))] * 4

    def test_thousands_of_concurrent_awaits(self):
        async def main():
            return await asyncio.gather(*[bridge.sleep(i % 20) for i in range(5000)])

        assert run(main()) == [i % 20 for i in range(5000)]

    def test_concurrent_sleeps_overlap(self):
        async def main():
            loop = asyncio.get_running_loop()
            start = loop.time()
            await asyncio.gather(*[bridge.sleep(100) for _ in range(200)])
            return loop.time() - start

        assert run(main()) < 5.0  # one after another 20 s: a margin no load reaches

    def test_blocking_jobs_run_in_parallel(self):
        async def main():
            await bridge.blocking_sleep(1)  # leaves one idle thread: the burst must not queue behind it
            loop = asyncio.get_running_loop()
            start = loop.time()
            await asyncio.gather(*[bridge.blocking_sleep(100) for _ in range(50)])
            return loop.time() - start

        assert run(main()) < 2.5  # queued behind the idle thread 5 s: a margin no load reaches

    def test_a_gate_admits_its_permits_and_queues_the_rest(self):
        async def main():
            loop = asyncio.get_running_loop()
            start = loop.time()
            running = await asyncio.gather(*[bridge.gated_sleep(50) for _ in range(6)])
            return running, loop.time() - start

        running, seconds = run(main())
        assert max(running) == 2 and seconds >= 0.14  # three rounds of two

    # Jobs whose futures were cancelled while they waited for a permit never start, and give
    # their permits back: a new job runs at once.
    def test_a_cancelled_gated_job_never_starts(self):
        async def main():
            before = bridge.gated_started()
            futures = [bridge.gated_sleep(300) for _ in range(8)]
            await asyncio.sleep(0.1)
            for f in futures:
                f.cancel()
            await asyncio.gather(*futures, return_exceptions=True)
            await asyncio.sleep(0.4)  # the two running ones end: queued ones would start now
            started = bridge.gated_started() - before
            loop = asyncio.get_running_loop()
            t0 = loop.time()
            await bridge.gated_sleep(10)
            return started, loop.time() - t0

        started, seconds = run(main())
        # `started` shows a queued job that ran; the time only catches a permit never given back
        # (the new job would wait for good), with a bound no load reaches (a running job's 0.3 s
        # left may come first on a busy machine).
        assert started == 2 and seconds < 5

    def test_result_set_on_the_loop_thread(self):
        async def main():
            fut = bridge.sleep(1)
            assert isinstance(fut, asyncio.Future) and fut.get_loop() is asyncio.get_running_loop()
            return await fut

        assert run(main()) == 1

    # Twenty full collections cost in proportion to all a worker process holds by then (a whole
    # suite's objects), which took past the class's minute on a busy machine: a limit no load
    # reaches, for a run that never ends.
    @pytest.mark.timeout(600)
    def test_works_on_several_loops_in_turn(self):
        async def main():
            return await bridge.sleep(0)

        for _ in range(20):
            assert run(main()) == 0
            gc.collect()


class TestErrors:
    @pytest.mark.parametrize(
        "kind, exc", [("value", ValueError), ("timeout", TimeoutError), ("connection", ConnectionError)]
    )
    def test_native_error_kinds(self, kind, exc):
        async def main():
            await bridge.fail("went wrong", kind)

        with pytest.raises(exc, match="^went wrong$"):
            run(main())

    def test_native_crash_becomes_an_exception(self):
        async def main():
            await bridge.crash()

        with pytest.raises(BaseException) as e:
            run(main())
        assert type(e.value).__name__ == "InternalError" and str(e.value) == "native fault"

    @pytest.mark.parametrize("awaited", ["", "deferred "])  # deferred: as the awaitable operators wait
    @pytest.mark.parametrize("how, exc, text", [
        ("throws", MemoryError, "out of memory"),
        ("throws after taking", MemoryError, "out of memory"),
        ("drops", RuntimeError, "the native operation was dropped: a step of it failed on its io thread"),
    ])
    def test_an_operation_that_cannot_start_fails_the_await(self, capfd, awaited, how, exc, text):
        # The failed start is thrown into the coroutine that awaited it. It used to leave the io
        # thread's handler, destroying the coroutine on the way with a post that, itself out of
        # memory, ended the process.
        async def main():
            with pytest.raises(exc) as e:
                await asyncio.wait_for(bridge.unstartable(awaited + how), 10)
            return str(e.value)

        async def again():
            return await bridge.sleep(1)

        assert run(main()).startswith(text)
        assert run(again()) == 1  # the io threads serve on
        assert "failed and was dropped" not in capfd.readouterr().err

    def test_no_running_loop(self):
        with pytest.raises(RuntimeError, match="^no running event loop$"):
            bridge.sleep(1)

    def test_argument_errors_raise_at_the_call(self):
        async def main():
            with pytest.raises(TypeError, match="^argument 'ms': 'str' object cannot be interpreted as an integer$"):
                bridge.sleep("1")
            with pytest.raises(ValueError, match="^ms must not be negative$"):
                bridge.sleep(-1)

        run(main())


class TestCancellation:
    def test_cancel_mid_flight_stops_the_native_task(self):
        async def main():
            before = bridge.cancelled_sleeps()
            tasks = [asyncio.ensure_future(bridge.sleep(60_000)) for _ in range(100)]
            await asyncio.sleep(0.05)
            for t in tasks:
                t.cancel()
            results = await asyncio.gather(*tasks, return_exceptions=True)
            assert all(isinstance(r, asyncio.CancelledError) for r in results)
            for _ in range(100):  # the native side sees the cancellation on its own threads
                if bridge.cancelled_sleeps() - before == 100:
                    break
                await asyncio.sleep(0.01)
            return bridge.cancelled_sleeps() - before

        assert run(main()) == 100

    def test_cancelled_blocking_job_sees_its_flag(self):
        async def main():
            fut = bridge.blocking_sleep(60_000)
            await asyncio.sleep(0.02)
            fut.cancel()
            await asyncio.sleep(0.1)  # the job stops early; its late result is dropped
            return fut.cancelled()

        assert run(main()) is True

    def test_wait_for_timeout(self):
        async def main():
            with pytest.raises(TimeoutError):
                await asyncio.wait_for(bridge.sleep(60_000), 0.05)
            return await bridge.sleep(1)  # the loop still works

        assert run(main()) == 1


# Sleeps cancelled with the allocations n .. n + k - 1 failing from the first cancel on: each cancel
# reaches its io thread, nothing is reported in the loop's callbacks, and a call after is answered.
# argv: the Ns, failures in a row, "new" or "asio".
CANCEL_CHILD = r"""
import asyncio
import vorka  # its import makes what the library sets aside at load
import _vorka_bridge_test as bridge

IN_A_ROW, ASIO, CALLS = int(sys.argv[2]), sys.argv[3] == "asio", 8

async def one(n):
    reported = []
    asyncio.get_running_loop().set_exception_handler(lambda loop, context: reported.append(context["message"]))
    before = bridge.cancelled_sleeps()
    calls = [bridge.sleep(60_000) for _ in range(CALLS)]
    await asyncio.sleep(0.05)  # every sleep waits on its io thread
    fail_new.arm(n, IN_A_ROW, ASIO)
    try:
        for c in calls:
            c.cancel()
        ended = await asyncio.wait_for(asyncio.gather(*calls, return_exceptions=True), 10)
        for _ in range(300):
            if bridge.cancelled_sleeps() - before == CALLS:
                break
            await asyncio.sleep(0.01)
    finally:
        fail_new.disarm()
    if not all(isinstance(e, asyncio.CancelledError) for e in ended):
        return f"ended {ended}"
    if reported or bridge.cancelled_sleeps() - before != CALLS:
        return f"{bridge.cancelled_sleeps() - before} of {CALLS} cancels reached their io thread; reported {reported}"
    return "ok" if await asyncio.wait_for(bridge.sleep(1), 10) == 1 else "the call after"

sweep(lambda n: asyncio.run(one(n)))
"""


@pytest.mark.parametrize("kinds", ["new", "asio"])
@pytest.mark.parametrize("in_a_row", [1, 4])
def test_a_cancel_reaches_native_code_without_memory(fail_new_sweep, in_a_row, kinds):
    # Its post to the io thread found no memory: MemoryError "in callback _vorka_bridge_cancel",
    # and the work ran on to its end.
    outcomes = fail_new_sweep(CANCEL_CHILD, list(range(1, 13)), args=(in_a_row, kinds))
    assert outcomes == {n: "ok" for n in range(1, 13)}


@pytest.mark.no_sanitizer(reason="an address-space limit is meaningless beside a sanitizer's shadow memory")
def test_io_threads_that_cannot_start_are_a_runtime_error():
    # Under an address-space limit with no room for a thread's stack, the first bridged call
    # starts no io thread: that was the internal error, which `except Exception` does not catch.
    child = textwrap.dedent("""
        import asyncio, resource
        import _vorka_bridge_test as bridge
        size = int([l for l in open("/proc/self/status") if l.startswith("VmSize")][0].split()[1]) << 10
        async def main():
            resource.setrlimit(resource.RLIMIT_AS, (size + (4 << 20), resource.RLIM_INFINITY))
            try:
                await bridge.sleep(1)
            except Exception as e:
                print(type(e).__name__, e)
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
            print(await bridge.sleep(1))
        asyncio.run(main())
    """)
    out = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=60, env=os.environ)
    assert out.stdout.splitlines() == ["RuntimeError could not start an io thread: Resource temporarily unavailable",
                                       "1"], out.stderr[-2000:]


# With malloc's memory all taken (one arena, so the io threads' is taken too), io-thread steps fail
# for want of memory; the child then gives the memory back and reports how the calls ended.
NOTHING_LEFT = r"""
import asyncio, os, resource, socket, sys, time
size = int([l for l in open("/proc/self/status") if l.startswith("VmSize")][0].split()[1]) << 10
resource.setrlimit(resource.RLIMIT_AS, (size + (2 << 30), resource.RLIM_INFINITY))
import vorka
import _vorka_bridge_test as bridge

def wait_until(check):  # allocates nothing while the memory is held
    while not check():
        time.sleep(0.002)

async def held_failures(n):
    calls = [bridge.alloc_after(1000, 1 << 28) for _ in range(n)]
    wait_until(lambda: bridge.waiting_steps(n))
    bridge.hog()
    wait_until(lambda: bridge.allocations_tried(n))
    bridge.unhog()
    ended = await asyncio.gather(*calls, return_exceptions=True)
    print(sorted({type(e).__name__ for e in ended}), sum(isinstance(e, MemoryError) for e in ended) >= n // 2)

async def error_completion():
    mine, peer = socket.socketpair()
    call = bridge.read_until_closed(mine.fileno())
    peer.send(b"x")
    wait_until(lambda: bridge.waiting_steps(1))
    bridge.hog()
    peer.close()  # the read completes with its end, whose error text needs memory
    wait_until(lambda: bridge.waiting_steps(0))
    bridge.unhog()
    try:
        await call
    except Exception as e:
        print(type(e).__name__)

async def main():
    await globals()[sys.argv[1]](*map(int, sys.argv[2:]))
    print(await bridge.sleep(1))

asyncio.run(main())
"""


@pytest.mark.no_sanitizer(reason="an address-space limit is meaningless beside a sanitizer's shadow memory")
class TestNothingLeft:
    def run(self, *args):
        env = dict(os.environ, MALLOC_ARENA_MAX="1")
        out = subprocess.run([sys.executable, "-c", NOTHING_LEFT, *map(str, args)], capture_output=True, text=True,
                             timeout=120, env=env)
        assert out.returncode == 0, out.stderr[-3000:]
        return out.stdout.splitlines()

    def test_many_failures_held_at_once_end_as_memory_errors(self):
        # Each failed call kept its std::bad_alloc until the loop took it; with malloc empty those
        # came from libstdc++'s small emergency pool, and a few hundred of them left no room to
        # throw the next: "terminate called without an active exception".
        assert self.run("held_failures", 2000) == ["['MemoryError'] True", "1"]

    def test_an_error_completion_without_memory_is_a_memory_error(self):
        # The end of a read made its error's text outside the coroutine; failing for want of
        # memory there lost the coroutine, and its waiter heard only that it was dropped.
        assert self.run("error_completion") == ["MemoryError", "1"]


class TestLoopLifecycle:
    @pytest.mark.parametrize("failures", [1, 3])
    def test_a_drain_that_cannot_be_scheduled_is_tried_again(self, failures):
        # A loop that cannot watch our descriptor is woken by call_soon_threadsafe. Failing for
        # want of memory, that call once ended the loop's mailbox as if the loop had closed: the
        # results waiting there, and every later one, never arrived.
        class NoWatchLoop(asyncio.SelectorEventLoop):
            left = failures

            def add_reader(self, *args):
                raise NotImplementedError

            def call_soon_threadsafe(self, *args, **kwargs):
                if type(self).left and threading.current_thread() is not threading.main_thread():
                    type(self).left -= 1
                    raise MemoryError
                return super().call_soon_threadsafe(*args, **kwargs)

        async def main():
            first = await asyncio.wait_for(asyncio.gather(*(bridge.sleep(i) for i in range(1, 5))), 10)
            return first, await asyncio.wait_for(bridge.sleep(5), 10)

        assert asyncio.run(main(), loop_factory=NoWatchLoop) == ([1, 2, 3, 4], 5)
        assert NoWatchLoop.left == 0

    @pytest.mark.parametrize("watches", [True, False])
    def test_a_delivery_without_memory_is_tried_again_in_order(self, watches):
        # A result that could not be set for want of memory was reported as unraisable and its
        # awaiter waited for ever; a drain whose own bookkeeping found no memory raised into the
        # loop, whose handler then had no memory to report it and ended the program.
        set_results = []

        class Future(asyncio.Future):
            failures = 3

            def set_result(self, value):
                if type(self).failures:
                    type(self).failures -= 1
                    raise MemoryError
                set_results.append(value)
                super().set_result(value)

        class Loop(asyncio.SelectorEventLoop):
            def create_future(self):
                return Future(loop=self)

            if not watches:
                def add_reader(self, *args):
                    raise NotImplementedError

        reported = []

        async def main():
            asyncio.get_running_loop().set_exception_handler(lambda loop, context: reported.append(context))
            return await asyncio.wait_for(asyncio.gather(*(bridge.sleep(i) for i in range(1, 6))), 10)

        unraisable = []
        hook, sys.unraisablehook = sys.unraisablehook, unraisable.append
        try:
            assert asyncio.run(main(), loop_factory=Loop) == [1, 2, 3, 4, 5]
        finally:
            sys.unraisablehook = hook
        assert Future.failures == 0 and sorted(set_results) == [1, 2, 3, 4, 5]
        assert reported == [] and unraisable == []

    def test_loop_closed_before_the_result_arrives(self):
        loop = asyncio.new_event_loop()

        async def start():
            return bridge.sleep(50)

        fut = loop.run_until_complete(start())
        loop.close()
        import time

        time.sleep(0.2)  # the late result meets a closed loop and is dropped
        assert not fut.done()

        async def again():
            return await bridge.sleep(1)

        assert run(again()) == 1

    def test_context_is_copied(self):
        var = contextvars.ContextVar("var", default="unset")

        async def main():
            var.set("caller")
            fut = bridge.sleep(1)
            var.set("changed later")
            return await fut

        assert run(main()) == 1

    def test_exit_with_work_in_flight(self):
        code = textwrap.dedent(
            """
            import asyncio, _vorka_bridge_test as b
            async def main():
                for _ in range(1000):
                    asyncio.ensure_future(b.sleep(30))
                    asyncio.ensure_future(b.blocking_sleep(30))
                await asyncio.sleep(0.02)
            loop = asyncio.new_event_loop()
            loop.run_until_complete(main())
            print("done")
            """
        )
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30)
        assert out.returncode == 0, out.stderr
        assert out.stdout.strip() == "done"

    @pytest.mark.parametrize("ending", ["", "sys.exit(0)"])
    def test_exit_while_native_threads_check_utf8(self, ending):
        # The checks go on through exit(), past the static destructors of the libraries loaded:
        # a check that used a destroyed object ended the process ("pure virtual method called").
        code = textwrap.dedent(
            f"""
            import sys, vorka, _vorka_bridge_test as b
            b.check_utf8_until_exit(8)
            print("done")
            {ending}
            """
        )
        for _ in range(5):
            out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30)
            assert (out.returncode, out.stdout.strip()) == (0, "done"), out.stderr[-2000:]


# A Python thread that lets go of the lock and comes back through a native thread's way in keeps
# its own Python state: it is counted once more, not replaced by another, and both it and the
# process end as usual.
UNLOCKED_CALLS = """
import threading
import vorka
import _vorka_bridge_test as bridge

seen = []
def work():
    for i in range(3):
        assert bridge.call_unlocked(lambda: seen.append(i))
    seen.append("after")
threads = [threading.Thread(target=work) for _ in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join()
assert sorted(seen, key=str) == [0] * 4 + [1] * 4 + [2] * 4 + ["after"] * 4, seen
print("done")
"""


def test_a_python_thread_called_back_without_the_lock_keeps_its_state():
    out = subprocess.run([sys.executable, "-c", UNLOCKED_CALLS], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "done"


def test_a_release_queued_by_a_native_thread_is_applied_without_a_further_call():
    import threading
    import weakref

    class Owned:
        pass

    obj = Owned()
    gone = threading.Event()
    watch = weakref.ref(obj, lambda _: gone.set())
    bridge.drop_on_native_thread(obj)
    del obj
    # Nothing calls into the library from here on: the queued release must still be applied.
    assert gone.wait(5)
    assert watch() is None


class TestLoopDriven:
    """Machines stepped on the loop's own thread by its watch of a socket."""

    @pytest.fixture
    def pair(self):
        a, b = __import__("socket").socketpair()
        a.setblocking(False)
        b.setblocking(False)
        yield a, b
        a.close()
        b.close()

    def test_request_and_reply_without_leaving_the_loop_thread(self, pair):
        ours, peer = pair

        async def main():
            loop = asyncio.get_running_loop()

            def answer():
                assert peer.recv(100) == b"ping"
                peer.send(b"po")
                loop.call_later(0.01, peer.send, b"ng")

            loop.call_later(0.01, answer)
            return await bridge.loop_exchange(ours.fileno(), b"ping", 4)

        assert run(main()) == b"pong"

    def test_large_write_waits_for_room_then_reads(self, pair):
        ours, peer = pair
        payload = bytes(range(256)) * 40_000  # far past the socket buffers: the machine must wait to write

        async def main():
            loop = asyncio.get_running_loop()
            received = bytearray()

            def drain():
                try:
                    while True:
                        chunk = peer.recv(1 << 16)
                        if not chunk:
                            return
                        received.extend(chunk)
                except BlockingIOError:
                    pass
                if len(received) < len(payload):
                    loop.call_later(0.001, drain)
                else:
                    peer.send(b"ok")

            loop.call_soon(drain)
            reply = await bridge.loop_exchange(ours.fileno(), payload, 2)
            return reply, bytes(received) == payload

        assert run(main()) == (b"ok", True)

    def test_peer_closing_fails_the_await(self, pair):
        ours, peer = pair

        async def main():
            asyncio.get_running_loop().call_later(0.01, peer.close)
            await bridge.loop_exchange(ours.fileno(), b"", 1)

        with pytest.raises(ConnectionError, match="the peer closed the socket"):
            run(main())

    def test_cancel_tells_the_machine_and_stops_the_watch(self, pair):
        ours, _ = pair
        before = bridge.abandoned_exchanges()

        async def main():
            task = asyncio.ensure_future(bridge.loop_exchange(ours.fileno(), b"", 1))
            await asyncio.sleep(0.01)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            await asyncio.sleep(0)
            return asyncio.get_running_loop()._selector.get_map().get(ours.fileno())

        assert run(main()) is None
        assert bridge.abandoned_exchanges() == before + 1

    def test_a_loop_closed_while_it_watches_drops_the_machine(self, pair):
        ours, _ = pair
        before = bridge.abandoned_exchanges()
        loop = asyncio.new_event_loop()

        async def start():
            return asyncio.ensure_future(bridge.loop_exchange(ours.fileno(), b"", 1))

        task = loop.run_until_complete(start())
        loop.run_until_complete(asyncio.sleep(0.01))
        loop.close()
        del task
        gc.collect()
        assert bridge.abandoned_exchanges() == before + 1

    def test_results_come_in_the_callers_context(self, pair):
        ours, peer = pair
        var = contextvars.ContextVar("var", default="unset")

        async def main():
            var.set("caller")
            asyncio.get_running_loop().call_later(0.01, peer.send, b"x")
            data = await bridge.loop_exchange(ours.fileno(), b"", 1)
            return data, var.get()

        assert run(main()) == (b"x", "caller")

    def test_an_error_from_the_loop_while_the_call_ends_is_the_calls_error(self, pair):
        # remove_reader failing (no memory for the selector's update) once left its error set
        # while the future was settled: Future.done raised SystemError in the loop's callback
        # and the await never ended.
        ours, peer = pair

        class FailingRemoveLoop(asyncio.SelectorEventLoop):
            def remove_reader(self, fd):
                super().remove_reader(fd)
                raise MemoryError("no memory for the selector")

        async def main():
            asyncio.get_running_loop().call_later(0.01, peer.send, b"x")
            return await asyncio.wait_for(bridge.loop_exchange(ours.fileno(), b"", 1), 5)

        loop = FailingRemoveLoop()
        try:
            with pytest.raises(MemoryError, match="no memory for the selector"):
                loop.run_until_complete(main())
        finally:
            loop.close()

    def test_a_loop_that_cannot_watch_descriptors_gets_none(self):
        async def main():
            return await asyncio.sleep(0, bridge.loop_exchange(0, b"", 1))

        class NoWatchLoop(asyncio.SelectorEventLoop):
            def add_reader(self, *args):
                raise NotImplementedError

        loop = NoWatchLoop()
        try:
            assert loop.run_until_complete(main()) is None
        finally:
            loop.close()


KEYS = itertools.count(1 << 40)  # apart from the serial numbers of pooled connections


class TestKeptWatch:
    """A keyed descriptor's read watch stays with the loop between calls, on a duplicate."""

    pair = TestLoopDriven.pair

    @staticmethod
    async def watching():
        """What the running loop watches once the bridge's own wake-up is registered."""
        await bridge.noop()
        return set(asyncio.get_running_loop()._selector.get_map())

    @staticmethod
    def watched(loop, before):
        return set(loop._selector.get_map()) - before

    def test_one_watch_serves_call_after_call(self, pair):
        ours, peer = pair
        key = next(KEYS)

        async def main():
            loop = asyncio.get_running_loop()
            before = await self.watching()
            kept = []
            for i in range(3):
                loop.call_soon(peer.send, bytes([i]))
                assert await bridge.loop_exchange_keyed(key, ours.fileno(), b"", 1) == bytes([i])
                kept.append(self.watched(loop, before))
            return kept

        kept = run(main())
        assert kept[0] == kept[1] == kept[2] and len(kept[0]) == 1 and ours.fileno() not in kept[0]

    def test_an_idle_descriptor_that_turns_readable_is_let_go(self, pair):
        ours, peer = pair
        key = next(KEYS)

        async def main():
            loop = asyncio.get_running_loop()
            before = await self.watching()
            loop.call_soon(peer.send, b"x")
            await bridge.loop_exchange_keyed(key, ours.fileno(), b"", 1)
            (copy,) = self.watched(loop, before)
            peer.shutdown(socket.SHUT_WR)  # the peer closes its side while nobody waits
            await asyncio.sleep(0.05)
            assert not self.watched(loop, before)
            with pytest.raises(OSError):
                os.fstat(copy)

        run(main())

    def test_the_number_of_a_closed_descriptor_is_free_for_others(self, pair):
        ours, peer = pair
        key = next(KEYS)

        async def main():
            loop = asyncio.get_running_loop()
            loop.call_soon(peer.send, b"x")
            await bridge.loop_exchange_keyed(key, ours.fileno(), b"", 1)
            number = ours.fileno()
            ours.close()
            c, d = socket.socketpair()
            try:
                assert number in (c.fileno(), d.fileno())  # the number is given out again
                got = loop.create_future()
                for s in (c, d):
                    loop.add_reader(s.fileno(), lambda s=s: got.done() or got.set_result(s.recv(1)))
                (d if c.fileno() == number else c).send(b"y")
                assert await asyncio.wait_for(got, 2) == b"y"
                for s in (c, d):
                    loop.remove_reader(s.fileno())
            finally:
                c.close()
                d.close()

        run(main())

    def test_a_cancelled_call_leaves_the_descriptor_usable(self, pair):
        ours, peer = pair
        key = next(KEYS)
        before = bridge.abandoned_exchanges()

        async def main():
            loop = asyncio.get_running_loop()
            task = asyncio.ensure_future(bridge.loop_exchange_keyed(key, ours.fileno(), b"", 1))
            await asyncio.sleep(0.01)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            peer.send(b"late")  # arrives while nobody waits
            await asyncio.sleep(0.02)
            assert ours.recv(10) == b"late"
            loop.call_soon(peer.send, b"z")
            return await bridge.loop_exchange_keyed(key, ours.fileno(), b"", 1)

        assert run(main()) == b"z"
        assert bridge.abandoned_exchanges() == before + 1

    @pytest.mark.parametrize("in_flight", [False, True])
    def test_a_closing_loop_drops_the_watch_and_its_duplicate(self, pair, in_flight):
        ours, peer = pair
        key = next(KEYS)
        before = bridge.abandoned_exchanges()
        loop = asyncio.new_event_loop()
        start = loop.run_until_complete(self.watching())

        async def call():
            if not in_flight:
                loop.call_soon(peer.send, b"x")
            return asyncio.ensure_future(bridge.loop_exchange_keyed(key, ours.fileno(), b"", 1))

        task = loop.run_until_complete(call())
        loop.run_until_complete(asyncio.sleep(0.01))
        (copy,) = set(loop._selector.get_map()) - start
        loop.close()
        del task
        gc.collect()
        with pytest.raises(OSError):
            os.fstat(copy)
        assert bridge.abandoned_exchanges() == before + in_flight

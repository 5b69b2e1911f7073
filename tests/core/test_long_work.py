"""Long native calls run without the interpreter lock and stop on Ctrl+C.

Each call below runs for seconds on its input. A child process starts it, the parent sends
SIGINT half a second later, and the child must end the call with KeyboardInterrupt soon after.
"""
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

pytestmark = pytest.mark.timeout(120)

SETUP = {
    "dot": "from vorka._array import RandomState\n"
           "a = RandomState(1).rand([3000, 3000])\n",
    "unified_diff": "import random\n"
                    "rng = random.Random(1)\n"
                    "old = ''.join(rng.choice('abcdefgh') + '\\n' for _ in range(150_000))\n"
                    "new = ''.join(rng.choice('abcdefgh') + '\\n' for _ in range(150_000))\n"
                    "from vorka._text import diff\n",
    "diff_words": "import random\n"
                  "rng = random.Random(1)\n"
                  "words = [rng.choice(['alpha', 'beta', 'gamma', 'delta', 'eps']) for _ in range(170_000)]\n"
                  "old = ' '.join(words)\n"
                  "rng.shuffle(words)\n"
                  "new = ' '.join(words)\n"
                  "from vorka._text import diff\n",
    "render": "from vorka._text import template\n"
              "src = '{% for a in xs %}{% if s|upper %}{% endif %}{% endfor %}'\n"
              "xs = list(range(5000))\n"
              "s = 'x' * 1_000_000\n",
}
CALL = {
    "dot": "a.dot(a)",
    "unified_diff": "diff.unified_diff(old, new)",
    "diff_words": "diff.diff_words(old, new)",
    "render": "template.render_template(src, xs=xs, s=s)",
}

CHILD = """
import signal, sys, time
{setup}
when = []
def on_sigint(signum, frame):
    when.append(time.monotonic())
    raise KeyboardInterrupt
signal.signal(signal.SIGINT, on_sigint)
print('started', flush=True)
try:
    {call}
    print('finished', flush=True)
except KeyboardInterrupt:
    print('interrupted', when[0], flush=True)
"""


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="signals go to the main thread")
@pytest.mark.parametrize("name", list(CALL))
def test_ctrl_c_stops_a_long_call(name):
    code = CHILD.format(setup=SETUP[name], call=CALL[name])
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True, env=os.environ)
    try:
        assert child.stdout.readline().strip() == "started"
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out = child.communicate(timeout=30)[0].split()
    finally:
        child.kill()
        child.wait()
    assert out[0] == "interrupted", "the call ended before the signal: give it more work"
    assert float(out[1]) - sent < 1.0


def test_other_threads_run_during_a_long_dot():
    from vorka._array import RandomState

    a = RandomState(2).rand([1500, 1500])
    ticks = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks[0] += 1

    t = threading.Thread(target=count)
    t.start()
    try:
        time.sleep(0.05)
        before = ticks[0]
        a.dot(a)
        during = ticks[0] - before
    finally:
        stop.set()
        t.join()
    # Holding the lock, the counter would get at most a switch interval's worth at the start.
    assert during > 100_000

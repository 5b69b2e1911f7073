"""Long native calls run without the interpreter lock and stop on Ctrl+C.

Each call below runs for seconds on its input. A child process starts it, the parent sends
SIGINT half a second later, and the child must end the call with KeyboardInterrupt soon after:
sooner than the same call on a fraction of the work takes.
"""
import time

import pytest

pytestmark = pytest.mark.timeout(120)

SETUP = {
    "dot": "import os\n"
           "os.environ['VORKA_KERNEL_THREADS'] = '1'  # seconds of work on one thread\n"
           "from vorka._array import RandomState\n"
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


# The same calls on a fraction of the work (an eighth of the product, a quarter of the texts, an
# eighth of the loop), timed beside each: the call stops sooner than that, where running on would
# take eight or more times as long, however slow or busy the machine is.
REFERENCE = {
    "dot": "RandomState(1).rand([1500, 1500]).dot(RandomState(1).rand([1500, 1500]))",
    "unified_diff": "diff.unified_diff(old[:len(old) // 4], new[:len(new) // 4])",
    "diff_words": "diff.diff_words(old[:len(old) // 4], new[:len(new) // 4])",
    "render": "template.render_template(src, xs=xs[:600], s=s)",
}


@pytest.mark.parametrize("name", list(CALL))
def test_ctrl_c_stops_a_long_call(name, interrupt_long_call):
    assert interrupt_long_call(SETUP[name], CALL[name], reference=REFERENCE[name]) < 1


def test_other_threads_run_during_a_long_dot(releases_lock):
    from vorka._array import RandomState

    a = RandomState(2).rand([2500, 2500])  # long enough on every kernel thread
    assert releases_lock(lambda: a.dot(a))


# The check itself: a call that holds the interpreter lock throughout is never seen to let go of
# it, however long it runs; one that waits is.
@pytest.mark.parametrize("call, lets_go", [
    (lambda: sorted(range(3_000_000, 0, -1)), False),
    (lambda: time.sleep(0.01), True),
], ids=["sorted", "sleep"])
def test_the_lock_check_tells_a_held_lock_from_a_released_one(releases_lock, call, lets_go):
    assert releases_lock(call) is lets_go

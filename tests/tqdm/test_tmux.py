"""What a real terminal (tmux) shows for bars and log lines."""
import os
import shlex
import shutil
import subprocess
import sys
import time

import pytest

pytestmark = pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")

WIDTH = 60


@pytest.fixture
def pane(tmp_path):
    sock = str(tmp_path / "tmux.sock")
    env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
    env.pop("TMUX", None)

    def tmux(*args):
        return subprocess.run(["tmux", "-S", sock, "-f", "/dev/null", *args], env=env, capture_output=True,
                              text=True, check=True).stdout

    def run(code, *capture_flags):
        done = tmp_path / "done"
        if done.exists():
            done.unlink()
        script = tmp_path / "snippet.py"
        script.write_text(code)
        command = (f"cd {shlex.quote(os.getcwd())} && {shlex.quote(sys.executable)} {shlex.quote(str(script))}; "
                   f"touch {shlex.quote(str(done))}; sleep 60")
        tmux("new-session", "-d", "-s", "t", "-x", str(WIDTH), "-y", "12", "sh", "-c", command)
        deadline = time.monotonic() + 30
        while not done.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert done.exists()
        time.sleep(0.1)  # let tmux take the last bytes
        shown = tmux("capture-pane", "-p", *capture_flags, "-t", "t")
        title = tmux("display-message", "-p", "-t", "t", "#{pane_title}")
        tmux("kill-session", "-t", "t")
        return [line for line in shown.splitlines() if line.strip()], title.strip()

    yield run
    subprocess.run(["tmux", "-S", sock, "kill-server"], env=env, capture_output=True)


PRE = "import vorka._tqdm as t\n"


@pytest.mark.parametrize(
    "code, expected_start, fills",
    [
        (PRE + "for _ in t.tqdm(range(50), desc='load '): pass", "load █", True),
        (PRE + "t.ProgressBar(total=0).close()", "█", True),
        (PRE + "it = t.tqdm(iter(range(9)))\nit.set_postfix_str('spun')\nfor _ in it: pass", "  spun", False),
        (PRE + "for _ in t.trange(0): pass", "", False),
    ],
)
def test_final_lines(pane, code, expected_start, fills):
    lines, _ = pane(code)
    if not expected_start:
        assert lines == []  # a finished spinner with no postfix is blank
        return
    assert len(lines) == 1
    if fills:
        assert len(lines[0]) == WIDTH
        assert lines[0].startswith(expected_start) and "░" not in lines[0]
    else:
        assert lines[0].strip() == expected_start.strip()


def test_disabled_bar_leaves_pane_empty(pane):
    lines, _ = pane(PRE + "for _ in t.tqdm(range(1000), desc='x', disable=True): pass")
    assert lines == []


def test_title_sequences_stay_text(pane):
    code = ("import vorka._log as l, vorka._tqdm as t\n"
            "l.logger.info('\\x1b]2;HIJACKED\\x07 done')\n"
            "b = t.ProgressBar(total=1)\nb.set_description('\\x1b]2;ALSO\\x07')\nb.close()\n")
    lines, title = pane(code)
    assert "HIJACKED" not in title and "ALSO" not in title
    assert lines[0].endswith("| \\x1b]2;HIJACKED\\x07 done")
    assert lines[1].startswith("\\x1b]2;ALSO\\x07")


def test_level_colours_reach_the_terminal(pane):
    lines, _ = pane("import vorka._log as l\nl.logger.warning('w')\nl.logger.critical('c')\n", "-e")
    assert lines[0].startswith("\x1b[33m") and lines[0].endswith("w")
    assert lines[1].startswith("\x1b[1m\x1b[31m") or lines[1].startswith("\x1b[1;31m")

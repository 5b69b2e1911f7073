"""Loggers, levels, add() and console lines of vorka._log."""
import inspect
import os
import re
import subprocess
import sys

import pytest

import vorka
from vorka import _log
from vorka._log import BoundLogger, Logger

ESC = "\x1b"
LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| ([A-Z]+) \| (.*)$")


def plain_lines(text):
    return [LINE.match(line).groups() for line in text.splitlines()]


def quiet_logger(level=None, sink="stdout", **add):
    """A logger whose records also go, uncoloured, to the given console stream."""
    logger = Logger(level)
    logger.add(sink, colorize=False, **add)
    return logger


class TestConsoleLines:
    def test_default_sink_is_coloured_stderr(self, capfd):
        logger = Logger()
        assert repr(logger) == "Logger(sinks=1)"
        logger.info("ready")
        out, err = capfd.readouterr()
        assert out == ""
        assert re.fullmatch(r"\x1b\[32m\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| INFO\x1b\[0m \| ready\n", err)

    @pytest.mark.parametrize(
        "method, colour",
        [("debug", "[36m"), ("info", "[32m"), ("warning", "[33m"), ("error", "[31m"), ("critical", "[1;31m")],
    )
    def test_level_colours(self, capfd, method, colour):
        getattr(Logger(), method)("m")
        assert capfd.readouterr().err.startswith(ESC + colour)

    def test_uncoloured_line_and_empty_message(self, capfd):
        logger = quiet_logger()
        logger.info("ready")
        logger.info("")
        lines = capfd.readouterr().out.split("\n")
        assert LINE.match(lines[0]).groups() == ("INFO", "ready")
        assert lines[1].endswith(" | INFO | ")

    def test_not_captured_by_sys_stdout(self, capsys):
        quiet_logger().info("to fd 1")
        assert capsys.readouterr().out == ""

    def test_print_output_keeps_its_place(self, capfd):
        logger = quiet_logger()
        print("before", end="\n", flush=False)
        logger.info("record")
        print("after")
        out = capfd.readouterr().out.splitlines()
        assert out[0] == "before" and out[1].endswith("| record") and out[2] == "after"

    @pytest.mark.parametrize(
        "message, shown",
        [
            ("title \x1b]0;owned\x07 end", "title \\x1b]0;owned\\x07 end"),
            ("up \x1b[2A over", "up \\x1b[2A over"),
            ("\x1b[1mbold\x1b[0m", "\x1b[1mbold\x1b[0m"),
            ("a\tb", "a\tb"),
            ("cr\rforged", "cr\\x0dforged"),
            ("c1 \x9b31m", "c1 \\x9b31m"),
            ("del\x7f", "del\\x7f"),
        ],
    )
    def test_controls_are_written_visible(self, capfd, message, shown):
        quiet_logger().info(message)
        assert capfd.readouterr().out.split(" | ", 2)[2] == shown + "\n"

    def test_newline_in_message_is_kept(self, capfd):
        quiet_logger().info("one\ntwo")
        assert capfd.readouterr().out.endswith("| one\ntwo\n")

    def test_context_is_not_printed(self, capfd):
        logger = quiet_logger()
        logger.bind(user="ann").info("x")
        logger.info("x")
        a, b = capfd.readouterr().out.splitlines()
        assert a.split(" | ", 1)[1] == b.split(" | ", 1)[1]

    def test_timestamps_are_utc(self):
        code = (
            "import time, vorka; l = vorka._log.Logger(); l.add('stdout', colorize=False); "
            "l.info('x'); print(time.strftime('%Y-%m-%d %H', time.gmtime()))"
        )
        env = dict(os.environ, TZ="Asia/Tokyo")
        out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True).stdout
        line, utc_hour = out.splitlines()
        assert line[:13] == utc_hour or line[:13] < utc_hour  # an hour may turn between the two reads


class TestLevels:
    def test_logger_level_filters(self, capfd):
        logger = quiet_logger("warning")
        logger.info("no")
        logger.warning("yes")
        assert plain_lines(capfd.readouterr().out) == [("WARNING", "yes")]

    def test_trace_needs_a_trace_sink(self, capfd):
        logger = Logger("TRACE")
        logger.trace("hidden")
        assert capfd.readouterr() == ("", "")
        logger.add("stdout", level="trace", colorize=False)
        logger.trace("seen")
        out, err = capfd.readouterr()
        assert plain_lines(out) == [("TRACE", "seen")] and err == ""

    @pytest.mark.parametrize(
        "name, passes, blocked",
        [("fatal", "critical", "error"), ("Warn", "warning", "info"), ("iNfO", "info", "debug"),
         ("ERROR", "error", "warning")],
    )
    def test_set_level(self, capfd, name, passes, blocked):
        logger = quiet_logger()
        logger.set_level(name)
        getattr(logger, blocked)("no")
        getattr(logger, passes)("yes")
        assert [g[1] for g in plain_lines(capfd.readouterr().out)] == ["yes"]

    def test_set_level_reaches_bound_loggers(self, capfd):
        logger = quiet_logger()
        bound = logger.bind(a=1)
        logger.set_level("error")
        logger.add("stdout", colorize=False)
        bound.warning("no")
        bound.error("yes")
        assert [g[1] for g in plain_lines(capfd.readouterr().out)] == ["yes", "yes"]

    def test_sink_level(self, capfd):
        logger = Logger()
        logger.add("stdout", level="WARNING", colorize=False)
        logger.info("no")
        logger.warning("yes")
        assert plain_lines(capfd.readouterr().out) == [("WARNING", "yes")]


class TestAdd:
    def test_second_stderr_sink_doubles_lines(self, capfd):
        logger = Logger()
        logger.add("stderr", colorize=False)
        assert repr(logger) == "Logger(sinks=2)"
        logger.info("twice")
        assert capfd.readouterr().err.count("twice") == 2

    @pytest.mark.parametrize(
        "kwargs, exc, message",
        [
            ({"level": "verbose"}, ValueError,
             "Invalid log level: 'verbose'. Use: TRACE, DEBUG, INFO, WARNING, ERROR, CRITICAL"),
            ({"level": " info"}, ValueError,
             "Invalid log level: ' info'. Use: TRACE, DEBUG, INFO, WARNING, ERROR, CRITICAL"),
            ({"level": None}, TypeError, "argument 'level'"),
            ({"colorize": 1}, TypeError, "argument 'colorize'"),
            ({"retention": -1}, OverflowError, None),
            ({"retention": 2**64}, OverflowError, None),
            ({"retention": "3"}, TypeError, "argument 'retention'"),
            ({"rotation": 5}, TypeError, "argument 'rotation'"),
        ],
    )
    def test_argument_errors_leave_sinks_alone(self, kwargs, exc, message):
        logger = Logger()
        with pytest.raises(exc) as info:
            logger.add("stdout", **kwargs)
        if message:
            assert message in str(info.value)
        assert repr(logger) == "Logger(sinks=1)"

    @pytest.mark.parametrize(
        "rotation, message",
        [
            ("10mb", "Invalid rotation spec: '10MB'. Use: '10 MB', '1 GB', 'daily', 'hourly'"),
            ("1 2 MB", "Invalid rotation spec: '1 2 MB'. Use: '10 MB', '1 GB', 'daily', 'hourly'"),
            ("", "Invalid rotation spec: ''. Use: '10 MB', '1 GB', 'daily', 'hourly'"),
            ("10 TB", "Unknown size unit: TB"),
            ("ten MB", "Invalid rotation size: TEN MB"),
            ("++1 MB", "Invalid rotation size: ++1 MB"),
            ("0x10 MB", "Invalid rotation size: 0X10 MB"),
            # Below the shortest record line (30 bytes): every record would rotate.
            ("0 B", "Invalid rotation size: 0 B"),
            ("29 b", "Invalid rotation size: 29 B"),
            ("-1 KB", "Invalid rotation size: -1 KB"),
            ("nan GB", "Invalid rotation size: NAN GB"),
            ("1e-300 GB", "Invalid rotation size: 1E-300 GB"),
            ("\u20281 B\u00a0", "Invalid rotation size: 1 B"),
            ("1" * 10000 + " kb", None),
        ],
    )
    def test_bad_rotation(self, tmp_path, rotation, message):
        logger = Logger()
        path = str(tmp_path / "app.log")
        if message is None:  # 10 KB of digits: a huge size, accepted
            logger.add(path, rotation=rotation)
            return
        with pytest.raises(ValueError) as info:
            logger.add(path, rotation=rotation)
        assert str(info.value) == message
        assert repr(logger) == "Logger(sinks=1)"

    @pytest.mark.parametrize(
        "rotation",
        [" 1.5 kb ", " Daily", "HOURLY", "1e400 MB", "inf b", "+2\u3000GB", "\u202830 B\u00a0"],
    )
    def test_rotation_texts_accepted(self, tmp_path, rotation):
        Logger().add(str(tmp_path / "app.log"), rotation=rotation)

    def test_rotation_is_not_read_for_console_sinks(self):
        logger = Logger()
        logger.add("stdout", rotation="bogus")
        logger.add("syslog://127.0.0.1:9", rotation="bogus")
        assert repr(logger) == "Logger(sinks=3)"

    @pytest.mark.parametrize("sink", ["STDOUT", "syslog"])
    def test_other_texts_make_files(self, tmp_path, monkeypatch, sink):
        monkeypatch.chdir(tmp_path)
        Logger().add(sink, colorize=False)
        assert (tmp_path / sink).exists()

    def test_unopenable_path_raises_os_error(self, tmp_path):
        missing = str(tmp_path / "no" / "such.log")
        with pytest.raises(FileNotFoundError) as info:
            Logger().add(missing)
        assert info.value.errno == 2 and info.value.filename == missing


class TestBind:
    def test_context_and_repr(self):
        bound = Logger().bind(user="ann", n=3)
        assert isinstance(bound, BoundLogger)
        assert repr(bound) in ('BoundLogger(context=["user", "n"])', 'BoundLogger(context=["n", "user"])')
        assert repr(Logger().bind()) == "BoundLogger(context=[])"

    def test_repr_escapes_keys(self):
        bound = Logger().bind(**{'a"b\\c\n': 1})
        assert repr(bound) == 'BoundLogger(context=["a\\"b\\\\c\\n"])'

    def test_failing_str_is_left_out(self):
        class Bad:
            def __str__(self):
                raise RuntimeError("no text")

        assert repr(Logger().bind(bad=Bad(), ok=1)) == 'BoundLogger(context=["ok"])'

    def test_chained_bind_leaves_the_first(self):
        first = Logger().bind(user="ann")
        second = first.bind(user="bob", extra=1)
        assert repr(first) == 'BoundLogger(context=["user"])'
        assert repr(second) == 'BoundLogger(context=["user", "extra"])'

    def test_positional_bind_is_a_type_error(self):
        with pytest.raises(TypeError):
            Logger().bind(1)

    def test_no_constructor(self):
        with pytest.raises(TypeError, match="No constructor defined for BoundLogger"):
            BoundLogger()

    def test_add_after_bind_reaches_bound(self, capfd):
        logger = Logger()
        bound = logger.bind(k="v")
        logger.add("stdout", colorize=False)
        bound.info("via bound")
        assert plain_lines(capfd.readouterr().out) == [("INFO", "via bound")]


@pytest.mark.parametrize("level", ["trace", "debug", "info", "warning", "error", "critical"])
def test_message_must_be_text_even_when_filtered(level):
    logger = Logger("critical")
    with pytest.raises(TypeError, match="argument 'message'"):
        getattr(logger, level)(42)
    with pytest.raises(TypeError, match="argument 'message'"):
        getattr(logger.bind(), level)(b"x")


@pytest.mark.parametrize("level", ["WARNNING", "verbose", " info", ""])
def test_constructor_refuses_an_unknown_level_as_add_does(level):
    message = f"Invalid log level: '{level}'. Use: TRACE, DEBUG, INFO, WARNING, ERROR, CRITICAL"
    with pytest.raises(ValueError) as made:
        Logger(level)
    with pytest.raises(ValueError) as added:
        Logger().add("stdout", level=level)
    assert str(made.value) == str(added.value) == message


def test_module_surface():
    assert _log.__all__ == ["Logger", "BoundLogger", "logger", "__doc__"]
    assert _log.__doc__.splitlines()[0] == "Structured logging; each record is written on the calling thread before the call returns"
    assert isinstance(_log.logger, Logger)
    assert vorka.log.logger is not _log.logger
    assert Logger.__text_signature__ == "(level=None)"
    assert Logger.add.__text_signature__ == '($self, sink, level="DEBUG", rotation=None, retention=None, colorize=None)'
    assert inspect.getdoc(Logger.add).splitlines()[3] == '    sink: File path (str), "stderr", or "syslog://host:port"'
    assert Logger.bind.__doc__.splitlines()[0] == "Bind context key-value pairs, returning a BoundLogger."
    assert BoundLogger.bind.__doc__.splitlines()[0] == "Chain another bind() on top of existing context."


def test_package_loggers_are_separate(capfd):
    vorka.log.logger.add("stdout", colorize=False)
    _log.logger.info("only on stderr")
    assert capfd.readouterr().out == ""


def test_standalone_module():
    code = "import _log; print(_log.__name__, _log.__doc__, repr(_log.logger))"
    env = dict(os.environ)
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    if out.returncode != 0 and "No module named '_log'" in out.stderr:
        pytest.skip("standalone shim not on the path")
    assert out.stdout.strip() == "_log Structured logging; each record is written on the calling thread before the call returns Logger(sinks=1)"

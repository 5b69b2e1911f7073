"""File and syslog sinks of vorka._log: real files on tmp_path, a real UDP socket."""
import re
import socket
import threading

import pytest

from vorka._log import Logger

PLAIN = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| [A-Z]+ \| .*$")


def file_logger(path, **add):
    logger = Logger("trace")
    logger.add(str(path), **add)
    return logger


class TestFileSink:
    def test_appends_uncoloured_lines(self, tmp_path, capfd):
        path = tmp_path / "app.log"
        path.write_text("kept\n")
        logger = file_logger(path, level="INFO")
        logger.debug("below")
        logger.info("one \x1b]2;title\x07")
        logger.bind(k="v").error("two")
        capfd.readouterr()
        lines = path.read_text().splitlines()
        assert lines[0] == "kept"
        assert [line.split(" | ", 1)[1] for line in lines[1:]] == ["INFO | one \\x1b]2;title\\x07", "ERROR | two"]

    def test_created_with_umask(self, tmp_path):
        import os

        old = os.umask(0o027)
        try:
            file_logger(tmp_path / "m.log")
        finally:
            os.umask(old)
        assert (tmp_path / "m.log").stat().st_mode & 0o777 == 0o640

    def test_size_rotation_and_retention(self, tmp_path, capfd):
        path = tmp_path / "app.log"
        logger = file_logger(path, rotation="200 B", retention=2)
        for i in range(40):
            logger.info(f"record {i:03d}")
        capfd.readouterr()
        names = sorted(p.name for p in tmp_path.iterdir())
        assert names == ["app.log", "app.log.1", "app.log.2"]
        texts = [(tmp_path / n).read_text() for n in ("app.log.2", "app.log.1", "app.log")]
        for text in texts:
            assert 0 < len(text.encode()) <= 200
        records = [int(line.rsplit(" ", 1)[1]) for text in texts for line in text.splitlines()]
        assert records == list(range(records[0], 40))  # newest files hold the latest records in order

    def test_retention_absent_keeps_all(self, tmp_path, capfd):
        logger = file_logger(tmp_path / "a.log", rotation="100 B")
        for i in range(20):
            logger.info(f"line {i}")
        rotated = [p for p in tmp_path.iterdir() if p.name.startswith("a.log.")]
        assert len(rotated) >= 5
        total = sum(len(p.read_text().splitlines()) for p in tmp_path.iterdir())
        assert total == 20

    def test_without_retention_the_newest_is_one(self, tmp_path, capfd):
        # The order retention uses too: files an earlier run left move up, the newest is .1.
        path = tmp_path / "n.log"
        (tmp_path / "n.log.1").write_text("earlier 1\n")
        (tmp_path / "n.log.2").write_text("earlier 2\n")
        logger = file_logger(path, rotation="30 B")
        for i in range(300):
            logger.info(f"record {i}")
        capfd.readouterr()
        rotated = [tmp_path / f"n.log.{k}" for k in range(301, 0, -1)]  # oldest first
        assert sorted(tmp_path.iterdir()) == sorted(rotated + [path])
        lines = [line for p in rotated + [path] for line in p.read_text().splitlines()]
        assert lines[:2] == ["earlier 2", "earlier 1"]
        assert [int(line.rsplit(" ", 1)[1]) for line in lines[2:]] == list(range(300))

    def test_retention_after_a_run_without_keeps_the_newest(self, tmp_path, capfd):
        path = tmp_path / "r.log"
        first = file_logger(path, rotation="200 B")
        for i in range(100):
            first.info(f"run1-{i:03d}")
        del first
        assert len(list(tmp_path.iterdir())) > 4
        second = file_logger(path, rotation="200 B", retention=3)
        for i in range(3):
            second.info(f"run2-{i:03d}")
        capfd.readouterr()
        assert sorted(p.name for p in tmp_path.iterdir()) == ["r.log", "r.log.1", "r.log.2", "r.log.3"]
        files = [tmp_path / n for n in ("r.log.3", "r.log.2", "r.log.1", "r.log")]
        kept = [line.rsplit(" ", 1)[1] for p in files for line in p.read_text().splitlines()]
        run1 = [k for k in kept if k.startswith("run1-")]
        assert run1 and run1[-1] == "run1-099"
        assert run1 == [f"run1-{i:03d}" for i in range(100 - len(run1), 100)]
        assert kept[len(run1):] == ["run2-000", "run2-001", "run2-002"]

    def test_retention_zero_keeps_none(self, tmp_path):
        logger = file_logger(tmp_path / "z.log", rotation="60 B", retention=0)
        for i in range(10):
            logger.info(f"line {i}")
        assert [p.name for p in tmp_path.iterdir()] == ["z.log"]

    def test_four_threads_no_torn_lines(self, tmp_path):
        logger = file_logger(tmp_path / "t.log", rotation="4 KB", retention=1000)

        def work(n):
            for i in range(500):
                logger.info(f"thread {n} record {i} " + "x" * (i % 50))

        threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        lines = [line for p in tmp_path.iterdir() for line in p.read_text().splitlines()]
        assert len(lines) == 2000
        assert all(PLAIN.match(line) for line in lines)
        for p in tmp_path.iterdir():
            assert len(p.read_bytes()) <= 4096

    def test_write_failure_reported_once(self, tmp_path, capfd):
        path = tmp_path / "gone.log"
        logger = file_logger(path, rotation="50 B")
        tmp_path.chmod(0o500)  # rotation cannot rename or reopen
        try:
            for i in range(5):
                logger.info(f"record number {i}")
        finally:
            tmp_path.chmod(0o700)
        err = capfd.readouterr().err
        import os

        if os.geteuid() == 0:
            pytest.skip("root ignores directory permissions")
        assert err.count("vorka log:") == 1


CHILD = r"""
import os, sys, time
from vorka._log import Logger
path, tag, n, go = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
log = Logger("INFO")
log.add(path, rotation=sys.argv[5], **({"retention": int(sys.argv[6])} if len(sys.argv) > 6 else {}))
while not os.path.exists(go):
    time.sleep(0.001)
for i in range(n):
    log.info(f"{tag}-{i:05d}")
"""


class TestProcessesSharingAFile:
    """Two processes rotating one file: every record is kept once, in order, and nothing is reported."""

    def run_two(self, tmp_path, n, rotation, *retention):
        import os
        import subprocess
        import sys

        path, go = tmp_path / "shared.log", tmp_path / "go"
        children = [subprocess.Popen([sys.executable, "-c", CHILD, str(path), tag, str(n), str(go), rotation,
                                      *map(str, retention)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     env=os.environ.copy())
                    for tag in ("a", "b")]
        go.touch()
        errs = [c.communicate(timeout=120)[1].decode() for c in children]
        assert [c.returncode for c in children] == [0, 0], errs
        for err in errs:
            assert "vorka log:" not in err
        rotated = sorted((p for p in tmp_path.iterdir() if p.name.startswith("shared.log.")),
                         key=lambda p: -int(p.suffix[1:]))
        return [line.rsplit(" ", 1)[1] for p in rotated + [path] for line in p.read_text().splitlines()]

    @pytest.mark.parametrize("round", range(3))
    def test_no_record_lost_or_doubled(self, tmp_path, round):
        records = self.run_two(tmp_path, 3000, "10 KB")
        for tag in ("a", "b"):
            # oldest file first: each process's records in the order it wrote them
            assert [r for r in records if r.startswith(tag)] == [f"{tag}-{i:05d}" for i in range(3000)]
        assert len(records) == 6000

    @pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
    def test_forked_child_writes_through_its_parents_sink(self, tmp_path, capfd):
        import os

        path = tmp_path / "shared.log"
        logger = file_logger(path, rotation="2 KB")
        pid = os.fork()
        if pid == 0:
            try:
                for i in range(2000):
                    logger.info(f"b-{i:05d}")
            finally:
                os._exit(0)
        for i in range(2000):
            logger.info(f"a-{i:05d}")
        assert os.waitpid(pid, 0)[1] == 0
        assert "vorka log:" not in capfd.readouterr().err
        rotated = sorted(tmp_path.glob("shared.log.*"), key=lambda p: -int(p.suffix[1:]))
        records = [line.rsplit(" ", 1)[1] for p in rotated + [path] for line in p.read_text().splitlines()]
        for tag in ("a", "b"):
            assert [r for r in records if r.startswith(tag)] == [f"{tag}-{i:05d}" for i in range(2000)]

    def test_retention_keeps_the_newest_records(self, tmp_path):
        records = self.run_two(tmp_path, 2000, "4 KB", 2)
        assert sorted(p.name for p in tmp_path.iterdir()) == ["go", "shared.log", "shared.log.1", "shared.log.2"]
        for tag in ("a", "b"):
            mine = [r for r in records if r.startswith(tag)]
            assert mine == [f"{tag}-{i:05d}" for i in range(2000 - len(mine), 2000)]


class TestFailedRotation:
    def test_reported_and_the_records_kept(self, tmp_path, capfd):
        # 254 characters: the name opens, but path.1 is past the 255 a file name may have.
        path = tmp_path / ("x" * 254)
        logger = file_logger(path, rotation="100 B")
        for i in range(10):
            logger.info(f"record {i}")
        err = capfd.readouterr().err
        assert f"vorka log: rotating {path} failed: File name too long" in err
        assert err.count("vorka log:") == 1
        assert [p.name for p in tmp_path.iterdir()] == [path.name]
        assert [line.rsplit(" ", 1)[1] for line in path.read_text().splitlines()] == [str(i) for i in range(10)]


class TestSyslogSink:
    @pytest.fixture
    def receiver(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", 0))
        sock.settimeout(5)
        yield sock
        sock.close()

    @pytest.mark.parametrize(
        "method, pri", [("trace", 15), ("debug", 15), ("info", 14), ("warning", 12), ("error", 11), ("critical", 10)]
    )
    def test_one_datagram_per_record(self, receiver, method, pri):
        port = receiver.getsockname()[1]
        logger = Logger("trace")
        logger.add(f"syslog://127.0.0.1:{port}", level="TRACE")
        getattr(logger, method)("hello syslog")
        data = receiver.recv(65536).decode()
        assert re.fullmatch(
            rf"<{pri}>1 \d{{4}}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{{6}}Z \S+ vorka \d+ - - hello syslog", data
        )

    def test_control_bytes_shown_as_in_files(self, receiver, tmp_path, capfd):
        message = "a\x1b]2;title\x07 \x00 \x9b \u0085 \x1b[31mred\x1b[0m\tb"
        logger = Logger()
        logger.add(f"syslog://127.0.0.1:{receiver.getsockname()[1]}")
        logger.add(str(tmp_path / "same.log"))
        logger.info(message)
        sent = receiver.recv(65536).decode().split(" - - ", 1)[1]
        written = (tmp_path / "same.log").read_text().split(" | ", 2)[2].rstrip("\n")
        assert sent == written == "a\\x1b]2;title\\x07 \\x00 \\x9b \\x85 \x1b[31mred\x1b[0m\tb"

    def test_empty_host_is_loopback_and_level_filters(self, receiver):
        port = receiver.getsockname()[1]
        logger = Logger()
        logger.add(f"syslog://:{port}", level="ERROR")
        logger.info("dropped")
        logger.error("sent")
        assert receiver.recv(65536).decode().endswith("sent")

    @pytest.mark.parametrize("spec", ["127.0.0.1:", "127.0.0.1", "127.0.0.1:+80", "::::", "127.0.0.1:65535"])
    def test_odd_specs_are_accepted(self, spec):
        Logger().add("syslog://" + spec)

    # A port that cannot be read is refused, not replaced by 514.
    @pytest.mark.parametrize("spec, message", [
        ("127.0.0.1:70000", "Invalid syslog port: 70000 (out of range 0 to 65535)"),
        ("127.0.0.1:99999", "Invalid syslog port: 99999 (out of range 0 to 65535)"),
        ("127.0.0.1:-5", "Invalid syslog port: -5"),
        ("127.0.0.1:+", "Invalid syslog port: +"),
        ("127.0.0.1:8a", "Invalid syslog port: 8a"),
        ("127.0.0.1:5l4", "Invalid syslog port: 5l4"),
    ])
    def test_bad_ports_are_refused(self, spec, message):
        with pytest.raises(ValueError) as info:
            Logger().add("syslog://" + spec)
        assert str(info.value) == message

    @pytest.mark.parametrize("form", ["127.0.0.1:+{}", "127.0.0.1:{}:ignored:parts", "localhost:{}"])
    def test_port_forms_that_reach(self, receiver, form):
        logger = Logger()
        logger.add("syslog://" + form.format(receiver.getsockname()[1]))
        logger.info("reached")
        assert receiver.recv(65536).decode().endswith("reached")

    def test_unresolvable_host_is_os_error(self):
        with pytest.raises(OSError, match="cannot resolve syslog host"):
            Logger().add("syslog://no-such-host.invalid:514")

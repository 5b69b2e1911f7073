"""Hostile clients through real sockets: oversized fields, ambiguous framing, endless chunk
lines and trailers, handler results that would break framing, WebSocket abuse."""
import contextlib
import json
import os
import socket
import time

import pytest

from api_server_support import RawWebSocket, Server, exchange, read_all, split_responses

pytestmark = pytest.mark.timeout(60)
APP = "hardening"

FOLLOW = b"GET /plain HTTP/1.1\r\nHost: x\r\n\r\n"  # would be answered if the body were taken as a request


def statuses(raw):
    return [r[0] for r in split_responses(raw)]


def send_until_refused(port, head, filler, total):
    """Sends head, then filler until `total` bytes went or the server stopped taking them; the answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(head)
        sent = 0
        try:
            while sent < total:
                s.sendall(filler)
                sent += len(filler)
        except (BrokenPipeError, ConnectionResetError):
            pass
        return read_all(s)


def alive(server):
    raw = exchange(server.port, b"GET /plain HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    [(status, _, body)] = split_responses(raw)
    assert (status, body) == (200, b'{"a":1}')


class TestOversizedFields:
    @pytest.mark.parametrize(
        "request_bytes, status",
        [
            (b"GET /plain HTTP/1.1\r\nHost: x\r\nX-Big: " + b"v" * 70_000 + b"\r\n\r\n", 431),
            (b"GET /plain HTTP/1.1\r\nHost: x\r\nX" + b"n" * 70_000 + b": v\r\n\r\n", 431),
            (b"GET /echo HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nX-Big: "
             + b"v" * 70_000 + b"\r\n\r\n", 431),
            (b"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: "
             + b"v" * 70_000 + b"\r\n\r\n", 400),
        ],
        ids=["head-value", "head-name", "websocket-handshake", "trailer"],
    )
    def test_refused_and_the_process_lives(self, server, request_bytes, status):
        raw = exchange(server.port, request_bytes)
        [(got, headers, _)] = split_responses(raw)
        assert (got, headers["connection"]) == (status, "close")
        alive(server)


class TestFraming:
    @pytest.mark.parametrize(
        "fields",
        [
            [b"Transfer-Encoding: gzip"],
            [b"Transfer-Encoding: identity"],
            [b"Transfer-Encoding: chunked, identity"],
            [b"Transfer-Encoding: chunked, chunked"],
            [b"Transfer-Encoding: gzip, chunked"],
            [b"Transfer-Encoding: chunked", b"Transfer-Encoding: chunked"],
            [b"Transfer-Encoding: gzip", b"Content-Length: 5"],
            [b"Content-Length: 5", b"Transfer-Encoding: gzip"],
            [b"Transfer-Encoding: chunked", b"Content-Length: 5"],
            [b"Host: y"],  # a second Host
        ],
    )
    def test_ambiguous_framing_is_400_and_close(self, server, fields):
        head = b"POST /echo HTTP/1.1\r\nHost: x\r\n" + b"".join(f + b"\r\n" for f in fields) + b"\r\n"
        raw = exchange(server.port, head + b"5\r\nhello\r\n0\r\n\r\n" + FOLLOW)
        [(status, headers, _)] = split_responses(raw)  # nothing of the body is served as a request
        assert (status, headers["connection"]) == (400, "close")

    @pytest.mark.parametrize(
        "head, status",
        [
            (b"GET /plain HTTP/1.1\r\n\r\n", 400),  # no Host on HTTP/1.1
            (b"GET /plain HTTP/1.0\r\n\r\n", 200),  # none needed on HTTP/1.0
            (b"GET /plain HTTP/1.1\r\nHost: x\r\n\r\n", 200),
            (b"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:  Chunked \r\n\r\n", 200),  # trimmed, any case
        ],
    )
    def test_host_and_plain_chunked(self, server, head, status):
        body = b"2\r\n{}\r\n0\r\n\r\n" if b"POST" in head else b""
        raw = exchange(server.port, head + body, until_close=False, expect=(b"HTTP/1.", 1))
        assert statuses(raw)[0] == status

    def test_transfer_encoding_on_http10_is_answered_then_closed(self, server):
        raw = exchange(server.port, b"POST /echo HTTP/1.0\r\nConnection: keep-alive\r\n"
                       b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                       b"2\r\n{}\r\n0\r\n\r\n" + FOLLOW)
        [(status, headers, body)] = split_responses(raw)
        assert (status, headers["connection"], json.loads(body)) == (200, "close", {})


class TestBoundedReading:
    @pytest.mark.parametrize(
        "head, filler",
        [
            (b"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;", b"e" * 65536),
            (b"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", b"X-T: v\r\n" * 8192),
        ],
        ids=["endless-chunk-extension", "endless-trailer"],
    )
    def test_refused_after_a_few_kib(self, server, head, filler):
        rss_before = rss_kib(server)
        raw = send_until_refused(server.port, head, filler, 64 << 20)
        [(status, headers, _)] = split_responses(raw)
        assert (status, headers["connection"]) == (400, "close")
        assert rss_kib(server) - rss_before < 32 << 10
        alive(server)

    def test_bad_head_with_a_body_behind_it_still_gets_its_answer(self, server):
        # The answer must not be lost to a reset caused by the unread bytes.
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
            s.sendall(b"GARBAGE\r\n\r\n" + b"x" * 100_000)
            time.sleep(0.2)
            raw = read_all(s)
        assert statuses(raw) == [400]


def rss_kib(server):
    with open(f"/proc/{server.proc.pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def open_sockets(server):
    fds = f"/proc/{server.proc.pid}/fd"
    count = 0
    for fd in os.listdir(fds):
        with contextlib.suppress(FileNotFoundError):  # closed meanwhile
            count += os.readlink(f"{fds}/{fd}").startswith("socket:")
    return count


def settled_sockets(server):
    """The count once the server's own start-up probe connection is gone."""
    count = open_sockets(server)
    while True:
        time.sleep(0.2)
        count, last = open_sockets(server), count
        if count == last:
            return count


def wait_for_sockets(server, at_most, limit, what):
    deadline = time.monotonic() + limit
    while open_sockets(server) > at_most:
        assert time.monotonic() < deadline, what
        time.sleep(0.1)


class TestHandlerResults:
    @pytest.mark.parametrize("status", [100, 101, 199, 600, 999])
    def test_status_outside_200_599_is_500_and_keeps_pairing(self, server, status):
        raw = exchange(server.port, b"GET /status/%d HTTP/1.1\r\nHost: x\r\n\r\n" % status + FOLLOW[:-2]
                       + b"Connection: close\r\n\r\n")
        (first, _, body), (second, _, body2) = split_responses(raw)
        assert (first, json.loads(body)) == (500, {"detail": f"Internal server error: Invalid status code: {status}"})
        assert (second, body2) == (200, b'{"a":1}')

    @pytest.mark.parametrize("status", [200, 204, 404, 599])
    def test_usable_statuses_pass(self, server, status):
        raw = exchange(server.port, b"GET /status/%d HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % status)
        assert statuses(raw) == [status]

    def test_pending_tasks_are_kept_until_they_finish(self, server):
        # The module's server fixture also asserts that nothing was printed ("Task was destroyed").
        raw = exchange(server.port, b"GET /orphan HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        assert split_responses(raw)[0][::2] == (200, b'{"orphan":1}')


def held_back_client(server, path):
    """A WebSocket client that sent 1 MiB messages until the server stopped taking them."""
    ws = RawWebSocket(server.port, path)
    ws.sock.settimeout(1)
    with pytest.raises(socket.timeout):
        for _ in range(64):
            ws.send_frame(0x2, b"x" * (1 << 20))
    return ws


def ws_active(server):
    raw = exchange(server.port, b"GET /ws_active HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    return json.loads(split_responses(raw)[0][2])["ws"]


class TestWebSocket:
    def test_a_frame_sent_with_the_handshake_is_read(self, server):
        key = RawWebSocket.KEY
        with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
            mask = b"\x01\x02\x03\x04"
            frame = bytes([0x81, 0x80 | 2]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(b"hi"))
            s.sendall(f"GET /echo HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode() + frame)
            data = b""
            while not data.endswith(b"hi"):
                chunk = s.recv(4096)
                assert chunk, data
                data += chunk
        assert data.startswith(b"HTTP/1.1 101") and data.endswith(b"\x81\x02hi")

    @pytest.mark.parametrize(
        "frame, code",
        [
            (bytes([0x82, 0x80 | 127]) + (1 << 63).to_bytes(8, "big") + b"\0\0\0\0", 1002),  # top bit of the length
            (bytes([0x88, 0x80 | 2]) + b"\0\0\0\0" + (5000).to_bytes(2, "big"), 1002),
            (bytes([0x88, 0x80 | 2]) + b"\0\0\0\0" + (65535).to_bytes(2, "big"), 1002),
            (bytes([0x88, 0x80 | 2]) + b"\0\0\0\0" + (4999).to_bytes(2, "big"), 4999),  # valid: echoed
            (bytes([0x88, 0x80 | 2]) + b"\0\0\0\0" + (1000).to_bytes(2, "big"), 1000),
            (bytes([0x88, 0x80 | 2]) + b"\0\0\0\0" + (1014).to_bytes(2, "big"), 1014),  # registered
            (bytes([0x88, 0x80 | 2]) + b"\0\0\0\0" + (1015).to_bytes(2, "big"), 1002),  # never on the wire
            (bytes([0x88, 0x80 | 4]) + b"\0\0\0\0" + (1000).to_bytes(2, "big") + b"\xc3\x28", 1007),
            (bytes([0x88, 0x80 | 1]) + b"\0\0\0\0" + b"\x03", 1002),
            # a frame over 16 MiB is refused on its header, no payload sent
            (bytes([0x82, 0x80 | 127]) + ((16 << 20) + 1).to_bytes(8, "big") + b"\0\0\0\0", 1009),
            # control frames: a reserved bit set or FIN clear, however valid the close inside
            (bytes([0xC8, 0x80 | 2]) + b"\0\0\0\0" + (1000).to_bytes(2, "big"), 1002),
            (bytes([0xA8, 0x80 | 2]) + b"\0\0\0\0" + (4000).to_bytes(2, "big"), 1002),
            (bytes([0x98, 0x80 | 0]) + b"\0\0\0\0", 1002),
            (bytes([0x08, 0x80 | 2]) + b"\0\0\0\0" + (1000).to_bytes(2, "big"), 1002),
            (bytes([0xC9, 0x80 | 1]) + b"\0\0\0\0" + b"p", 1002),
            (bytes([0x09, 0x80 | 1]) + b"\0\0\0\0" + b"p", 1002),
            (bytes([0x9A, 0x80 | 0]) + b"\0\0\0\0", 1002),
        ],
        ids=["length-top-bit", "close-5000", "close-65535", "close-4999", "close-1000", "close-1014", "close-1015",
             "close-reason-not-utf8", "close-one-byte", "frame-over-16mib", "close-rsv1", "close-rsv2",
             "close-rsv3-empty", "close-without-fin", "ping-rsv1", "ping-without-fin", "pong-rsv3"],
    )
    def test_protocol_errors(self, server, frame, code):
        ws = RawWebSocket(server.port, "/echo")
        for b in frame:  # byte by byte: the checks hold across reads
            ws.sock.sendall(bytes([b]))
        assert ws.recv_close()[0] == code
        ws.close()

    def test_a_frame_of_16_mib_is_taken(self, server):
        ws = RawWebSocket(server.port, "/echo", timeout=30)
        payload = os.urandom(16 << 20)
        ws.send_frame(0x2, payload)
        assert ws.recv_frame() == (0x2, payload)
        ws.close()

    @pytest.mark.parametrize("size", [5, 300, 70_000])
    def test_messages_split_across_reads_arrive_whole(self, server, size):
        # The frame watch holds back incomplete headers; the bytes must still reach the handler
        # unchanged, however the reads fall.
        ws = RawWebSocket(server.port, "/echo")
        payload = os.urandom(size)
        key = os.urandom(4)
        n = len(payload)
        if n < 126:
            length = bytes([0x80 | n])
        elif n < 65536:
            length = bytes([0x80 | 126]) + n.to_bytes(2, "big")
        else:
            length = bytes([0x80 | 127]) + n.to_bytes(8, "big")
        frame = bytes([0x82]) + length + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))
        frame = frame * 2
        for i in range(0, len(frame), 3):
            ws.sock.sendall(frame[i : i + 3])
            if i < 64:
                time.sleep(0.002)
        assert ws.recv_frame() == (0x2, payload)
        assert ws.recv_frame() == (0x2, payload)
        ws.close()

    def test_a_client_that_does_not_read_leaks_nothing(self, server):
        # The client floods an echo handler without reading, so the handler blocks in send_text
        # and the session on a full queue; once the client leaves, both must end.
        before = ws_active(server)
        ws = RawWebSocket(server.port, "/echo")
        ws.sock.settimeout(2)
        payload = os.urandom(64 << 10)
        try:
            for _ in range(400):
                ws.send_frame(0x2, payload)
        except (socket.timeout, BrokenPipeError, ConnectionResetError):
            pass
        ws.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        ws.close()
        deadline = time.monotonic() + 15
        # At most as many as before: a session of an earlier test may end meanwhile too.
        while ws_active(server) > before:
            assert time.monotonic() < deadline, "the handler never ended"
            time.sleep(0.1)

    def test_a_handler_that_does_not_read_holds_back_the_client(self, server):
        # At most a few MiB are taken in for a handler that reads nothing; then the client waits.
        ws = RawWebSocket(server.port, "/deaf")
        ws.sock.settimeout(3)
        message = os.urandom(1 << 20)
        sent = 0
        with pytest.raises(socket.timeout):
            for _ in range(64):
                ws.send_frame(0x2, message)
                sent += 1
        assert sent < 40
        ws.close()

    def test_a_client_that_leaves_while_the_handler_reads_nothing_is_let_go(self, server):
        # The session waits for room in the handler's queue; the client's leaving must still end
        # it (its socket is closed) even though the handler never reads again.
        before = open_sockets(server)
        ws = held_back_client(server, "/deaf")
        ws.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        ws.close()  # a reset
        wait_for_sockets(server, before, 10, "the session outlived its client")

    def test_a_client_that_floods_and_closes_is_let_go(self):
        # A plain close: the client's FIN waits behind the bytes the server does not take, so
        # only the session's ping (answered with a reset by the closed socket) shows it gone. The
        # session ends, its queue is dropped, and the handler's next receive() gets the close.
        server = Server("hardening", {"ws_ping_interval": 1})
        try:
            before = settled_sockets(server)
            held_back_client(server, "/late").close()
            wait_for_sockets(server, before, 10, "the session outlived its client")
            raw = exchange(server.port, b"GET /late_log HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            assert json.loads(split_responses(raw)[0][2]) == ["{'type': 'close', 'code': None, 'reason': None}", "None"]
        finally:
            server.stop()


class TestAbandonedRequests:
    @pytest.mark.parametrize("reset", [False, True], ids=["close", "reset"])
    def test_a_client_that_leaves_a_pending_request_frees_its_socket(self, server, reset):
        # The handler goes on awaiting; the socket must not wait for it.
        before = settled_sockets(server)
        clients = [socket.create_connection(("127.0.0.1", server.port), timeout=5) for _ in range(20)]
        for c in clients:
            c.sendall(b"GET /pending HTTP/1.1\r\nHost: x\r\n\r\n")
        deadline = time.monotonic() + 20  # a bound no load reaches: only sockets that never open get there
        while open_sockets(server) < before + 20:
            assert time.monotonic() < deadline
            time.sleep(0.05)
        for c in clients:
            if reset:
                c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            c.close()
        wait_for_sockets(server, before, 20, "abandoned requests hold their sockets")  # a bound no load reaches
        alive(server)

    def test_pipelined_requests_behind_a_pending_answer_are_answered(self, server):
        # The next requests arrive while the first is answered and wait unread: no departure.
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
            s.sendall(b"GET /pending?s=0.6 HTTP/1.1\r\nHost: x\r\n\r\n")
            time.sleep(0.2)
            s.sendall(b"GET /pending?s=0.6 HTTP/1.1\r\nHost: x\r\n\r\n"
                      b"GET /plain HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            raw = read_all(s)
        assert [r[2] for r in split_responses(raw)] == [b'{"pending":false}'] * 2 + [b'{"a":1}']


class TestMemoryAfterABurst:
    # 10,000 connections and the handlers they leave queued take a minute and more on a busy
    # machine: the waits below and the test's limit are bounds no load reaches, for a server
    # that never gives its sockets or memory back.
    @pytest.mark.timeout(300)
    @pytest.mark.no_sanitizer(reason="sanitizer allocators keep freed memory: resident size says nothing there")
    @pytest.mark.parametrize("path", ["/big", "/abig", "/abig_later"],
                             ids=["sync-handler", "async-handler", "async-handler-that-awaits"])
    def test_answers_of_clients_that_left_are_given_back(self, path):
        # 10,000 clients ask for a 210 KB answer and leave without reading it. Their buffers and
        # answers, freed, stayed in malloc's arenas: the idle server stayed about 340 MiB above
        # its size before the burst.
        server = Server("hardening")
        try:
            big = b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path.encode()
            assert split_responses(exchange(server.port, big[:-2] + b"Connection: close\r\n\r\n"))[0][0] == 200
            before = settled_sockets(server)
            idle = rss_kib(server)
            for _ in range(20):
                clients = [socket.create_connection(("127.0.0.1", server.port), timeout=10) for _ in range(500)]
                for c in clients:
                    c.sendall(big)
                for c in clients:
                    c.close()
            wait_for_sockets(server, before, 120, "abandoned requests hold their sockets")
            deadline = time.monotonic() + 120  # the handlers still queued run first
            while (grown := rss_kib(server) - idle) > 100 << 10:
                assert time.monotonic() < deadline, f"{grown >> 10} MiB above the idle size"
                time.sleep(0.2)
            alive(server)
        finally:
            code, out, err = server.stop()
        assert (code, out, err) == (0, "serve returned None\n", "")


class TestBlockingSyncHandler:
    def test_async_route_does_not_wait_behind_it(self, server):
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as blocker:
            blocker.sendall(b"GET /block?s=6 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            time.sleep(0.2)  # the sync handler is asleep now
            start = time.monotonic()
            raw = exchange(server.port, b"GET /quick HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            waited = time.monotonic() - start
            assert statuses(raw) == [200]
            assert waited < 3.0  # not the 5.8 s the sleeper has left: a margin no load reaches
            assert statuses(read_all(blocker)) == [200]

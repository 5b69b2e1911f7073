# tests/services/test_services_smoke.py: each service scripts/services.sh starts answers on 127.0.0.1.
import os
import socket
import struct
import subprocess

HOST = "127.0.0.1"
PSQL = "/usr/lib/postgresql/15/bin/psql"


def psql(port: int, user: str, sql: str, password: str | None = None) -> subprocess.CompletedProcess:
    # No stray PGPASSWORD or ~/.pgpass may supply a password the test did not mean to send.
    # No sanitizer preloads (make asan-test) in the client: they are for the library under test.
    env = {k: v for k, v in os.environ.items() if not k.startswith("PG") and k != "LD_PRELOAD"}
    env.update(PGPASSFILE=os.devnull, PGCONNECT_TIMEOUT="5")
    if password is not None:
        env["PGPASSWORD"] = password
    return subprocess.run(
        [PSQL, "-X", "-w", "-h", HOST, "-p", str(port), "-U", user, "-d", "vorka", "-tAc", sql],
        env=env, capture_output=True, text=True, timeout=30,
    )


class TestPostgres:
    def test_password_user_logs_in(self, pg_port, pg_password):
        r = psql(pg_port, "vorka", "SELECT current_user, current_database()", pg_password)
        assert r.returncode == 0, r.stderr
        assert r.stdout.strip() == "vorka|vorka"

    def test_wrong_password_is_refused(self, pg_port, pg_password):
        r = psql(pg_port, "vorka", "SELECT 1", pg_password + "-wrong")
        assert r.returncode != 0
        assert 'password authentication failed for user "vorka"' in r.stderr

    def test_password_is_a_scram_verifier(self, pg_port):
        # With a SCRAM verifier stored and a password demanded (above), the login
        # can only be a SCRAM exchange. The superuser gets in without a password.
        r = psql(pg_port, "postgres", "SELECT rolpassword LIKE 'SCRAM-SHA-256$%' FROM pg_authid WHERE rolname = 'vorka'")
        assert r.returncode == 0, r.stderr
        assert r.stdout.strip() == "t"


def recv_exact(sock: socket.socket, n: int) -> bytes:
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        assert chunk, f"connection closed after {len(data)} of {n} bytes"
        data += chunk
    return data


class TestRedis:
    def test_ping(self, redis_port):
        with socket.create_connection((HOST, redis_port), timeout=5) as sock:
            sock.sendall(b"*1\r\n$4\r\nPING\r\n")
            assert recv_exact(sock, 7) == b"+PONG\r\n"


def bson_document(*elements: bytes) -> bytes:
    body = b"".join(elements) + b"\x00"
    return struct.pack("<i", 4 + len(body)) + body


def bson_int32(name: str, value: int) -> bytes:
    return b"\x10" + name.encode() + b"\x00" + struct.pack("<i", value)


def bson_string(name: str, value: str) -> bytes:
    data = value.encode() + b"\x00"
    return b"\x02" + name.encode() + b"\x00" + struct.pack("<i", len(data)) + data


# Byte sizes of fixed-size BSON values, by type tag.
BSON_FIXED = {0x01: 8, 0x07: 12, 0x08: 1, 0x09: 8, 0x0A: 0, 0x10: 4, 0x11: 8, 0x12: 8, 0x13: 16}


def bson_top_level(doc: bytes) -> dict:
    """Top-level fields of a BSON document: doubles, int32s, bools and strings decoded, others as raw bytes."""
    fields, pos = {}, 4
    while doc[pos] != 0:
        tag = doc[pos]
        name_end = doc.index(b"\x00", pos + 1)
        name, pos = doc[pos + 1:name_end].decode(), name_end + 1
        if tag in BSON_FIXED:
            size = BSON_FIXED[tag]
        elif tag in (0x02, 0x03, 0x04, 0x05):  # string, document, array, binary
            (n,) = struct.unpack_from("<i", doc, pos)
            size = {0x02: 4 + n, 0x05: 5 + n}.get(tag, n)
        else:
            raise AssertionError(f"unexpected BSON type {tag:#x} in field {name!r}")
        raw = doc[pos:pos + size]
        fields[name] = {
            0x01: lambda: struct.unpack("<d", raw)[0],
            0x02: lambda: raw[4:-1].decode(),
            0x08: lambda: raw == b"\x01",
            0x10: lambda: struct.unpack("<i", raw)[0],
        }.get(tag, lambda: raw)()
        pos += size
    return fields


OP_MSG = 2013


class TestMongoWire:
    def test_hello(self, mongo_port):
        request_id = 0x5EED
        body = struct.pack("<I", 0) + b"\x00" + bson_document(bson_int32("hello", 1), bson_string("$db", "admin"))
        message = struct.pack("<iiii", 16 + len(body), request_id, 0, OP_MSG) + body
        with socket.create_connection((HOST, mongo_port), timeout=5) as sock:
            sock.sendall(message)
            length, _, response_to, opcode = struct.unpack("<iiii", recv_exact(sock, 16))
            assert 16 < length < 1 << 20
            reply = recv_exact(sock, length - 16)
        assert (opcode, response_to) == (OP_MSG, request_id)
        flags, kind = struct.unpack_from("<IB", reply)
        assert flags & 1 == 0 and kind == 0  # no checksum, one body section
        fields = bson_top_level(reply[5:])
        assert fields["ok"] == 1.0, fields
        assert fields["isWritablePrimary"] is True

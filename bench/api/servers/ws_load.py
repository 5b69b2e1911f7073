"""WebSocket echo load: `python ws_load.py PORT CONNECTIONS SECONDS SIZE`; prints JSON counts.

Each connection sends one masked text message of SIZE bytes and waits for its echo, over and
over; latencies are kept per round trip. Plain asyncio streams with uvloop, frames by hand, so
that the client costs little per message.
"""
import asyncio
import base64
import json
import os
import sys
import time

import uvloop


def frame(payload):
    key = b"\x01\x02\x03\x04"
    n = len(payload)
    head = bytes([0x81, 0x80 | n]) if n < 126 else bytes([0x81, 0x80 | 126]) + n.to_bytes(2, "big")
    masked = (int.from_bytes(payload, "little") ^ int.from_bytes(key * (n // 4 + 1), "little")
              & ((1 << (8 * n)) - 1)).to_bytes(n, "little")
    return head + key + masked


async def connection(port, size, until, latencies, errors):
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        key = base64.b64encode(os.urandom(16)).decode()
        writer.write(f"GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
        head = await reader.readuntil(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 101"):
            errors.append(1)
            return
        message = frame(b"x" * size)
        while time.monotonic() < until:
            start = time.perf_counter()
            writer.write(message)
            b0, b1 = await reader.readexactly(2)
            n = b1 & 0x7F
            if n == 126:
                n = int.from_bytes(await reader.readexactly(2), "big")
            await reader.readexactly(n)
            if b0 & 0x0F != 1 or n != size:
                errors.append(1)
                return
            latencies.append(time.perf_counter() - start)
        writer.write(b"\x88\x82\x00\x00\x00\x00\x03\xe8")
        await writer.drain()
        writer.close()
    except (OSError, asyncio.IncompleteReadError):
        errors.append(1)


async def main(port, conns, seconds, size):
    latencies, errors = [], []
    until = time.monotonic() + seconds
    await asyncio.gather(*(connection(port, size, until, latencies, errors) for _ in range(conns)))
    print(json.dumps({"count": len(latencies), "errors": len(errors), "latencies": latencies[::10]}))


if __name__ == "__main__":
    uvloop.run(main(*map(int, sys.argv[1:5])))

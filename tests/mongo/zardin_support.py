"""Helpers of the MongoDB tests."""

import asyncio


def run(make):
    """Awaits make() inside a fresh event loop: the module's awaitables need one at the call."""

    async def go():
        return await make()

    return asyncio.run(go())


def gather(*makers):
    async def go():
        return await asyncio.gather(*(m() for m in makers), return_exceptions=True)

    return asyncio.run(go())


# ---- BSON by hand, for kinds and damage that pymongo will not write ----

import struct  # noqa: E402


def element(kind: int, key: str, payload: bytes) -> bytes:
    return bytes([kind]) + key.encode() + b"\x00" + payload


def document(*elements: bytes) -> bytes:
    body = b"".join(elements) + b"\x00"
    return struct.pack("<i", len(body) + 4) + body


def string(text: bytes) -> bytes:
    return struct.pack("<i", len(text) + 1) + text + b"\x00"


def find_reply(*docs: bytes, cursor_id: int = 0) -> bytes:
    """A whole find reply around raw documents."""
    batch = document(*(element(0x03, str(i), d) for i, d in enumerate(docs)))
    cursor = document(
        element(0x04, "firstBatch", batch),
        element(0x12, "id", struct.pack("<q", cursor_id)),
        element(0x02, "ns", string(b"fake.c")),
    )
    return document(element(0x03, "cursor", cursor), element(0x01, "ok", struct.pack("<d", 1.0)))

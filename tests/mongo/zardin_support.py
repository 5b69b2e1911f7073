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

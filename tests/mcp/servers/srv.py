"""The MCP server the peer tests spawn: sync, async and raising tools, a resource, and a tool
that registers another tool while the server runs."""
import asyncio
import sys

from vorka._api import McpServer, ToolCallResult, ToolDef


def echo(args):
    return "Echo: " + args["message"]


async def slow_echo(args):
    await asyncio.sleep(0.01)
    return ToolCallResult.text("later: " + args["message"])


def fail(args):
    raise ValueError("tool failed")


async def main():
    server = McpServer("peer-test", "9.9")
    echo_def = ToolDef("echo", "Echo back input")
    echo_def.add_property("message", "string", "Message to echo", required=True)
    await server.register_tool(echo_def, echo)
    slow_def = ToolDef("slow_echo", "Echo after a sleep on the event loop")
    slow_def.add_property("message", "string", "Message to echo", required=True)
    await server.register_tool(slow_def, slow_echo)
    await server.register_tool(ToolDef("fail", "Always raises"), fail)

    def grow(args):
        server.register_tool_from_callable("added", "Registered while serving", lambda a: a["a"] * 2,
                                           {"a": {"type": "integer", "required": True}})
        return "grown"

    server.register_tool_from_callable("grow", "Registers the tool 'added'", grow, {})
    await server.register_resource("mem://n", "note", "A note", "the note text")
    if len(sys.argv) > 1 and sys.argv[1] == "--print":
        print("printed by a tool would corrupt the wire", flush=True)
    await server.run_stdio()


asyncio.run(main())

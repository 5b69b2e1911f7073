"""One `echo` tool served on stdio by vorka's McpServer (for bench/api/mcp_stdio.py)."""
import asyncio

from vorka._api import McpServer, ToolDef


async def main():
    server = McpServer("echo-bench")
    tool = ToolDef("echo", "Echo back input")
    tool.add_property("message", "string", "Message to echo", required=True)
    await server.register_tool(tool, lambda args: args["message"])
    await server.run_stdio()


asyncio.run(main())

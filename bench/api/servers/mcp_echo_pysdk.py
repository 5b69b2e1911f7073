"""One `echo` tool served on stdio by the Python MCP SDK's MCPServer (for bench/api/mcp_stdio.py)."""
from mcp.server.mcpserver import MCPServer

server = MCPServer("echo-bench")


@server.tool()
def echo(message: str) -> str:
    """Echo back input"""
    return message


server.run("stdio")

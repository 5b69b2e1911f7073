// One `echo` tool served on stdio by the TypeScript MCP SDK's McpServer (for bench/api/mcp_stdio.py).
// Run from a directory that holds the SDK's node_modules (bench copies it to build/tools/mcp-peer).
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { z } from "zod";

const server = new McpServer({ name: "echo-bench", version: "1.0.0" });
server.tool("echo", "Echo back input", { message: z.string() }, async ({ message }) => ({
  content: [{ type: "text", text: message }],
}));
await server.connect(new StdioServerTransport());

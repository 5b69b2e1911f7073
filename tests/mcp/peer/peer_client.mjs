// The TypeScript SDK's stdio client against our server: prints one JSON line of what it saw.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [python, script] = process.argv.slice(2);
const transport = new StdioClientTransport({ command: python, args: [script], stderr: "inherit", env: process.env });
const client = new Client({ name: "ts-peer", version: "1.0.0" });
const out = {};
// Every message both ways, to check the handshake itself.
const sent = [], received = [];
const send = transport.send.bind(transport);
transport.send = (message, options) => {
  sent.push(message);
  return send(message, options);
};
let onmessage;
Object.defineProperty(transport, "onmessage", {
  get: () => onmessage,
  set: (handler) => {
    onmessage = handler && ((message, extra) => {
      received.push(message);
      handler(message, extra);
    });
  },
});
await client.connect(transport);
out.initialize_sent = sent[0];
out.initialize_received = received[0];
out.server = client.getServerVersion();
out.capabilities = client.getServerCapabilities();
out.tools = (await client.listTools()).tools.map((t) => t.name).sort();
out.echo = await client.callTool({ name: "echo", arguments: { message: "hi" } });
out.slow = await client.callTool({ name: "slow_echo", arguments: { message: "zz" } });
out.fail = await client.callTool({ name: "fail", arguments: {} });
out.resources = (await client.listResources()).resources;
out.read = await client.readResource({ uri: "mem://n" });
try {
  await client.listPrompts();
  out.prompts = "answered";
} catch (e) {
  out.prompts = { code: e.code, message: e.message };
}
out.grow = await client.callTool({ name: "grow", arguments: {} });
out.tools_after = (await client.listTools()).tools.map((t) => t.name).sort();
out.added = await client.callTool({ name: "added", arguments: { a: 40 } });
out.ids = sent.filter((m) => "id" in m).map((m) => m.id);
await client.close();
console.log(JSON.stringify(out));

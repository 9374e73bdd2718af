// The official MCP SDK client against an MCP server: initialises, lists the tools and calls the
// ones named in CALLS (a JSON list of {name, arguments}), then an unknown tool. Prints one JSON
// line per step.
// Usage: node mcp_client.mjs stdio <command> [args...]   (the server gets this environment)
//        node mcp_client.mjs http <url>                  (AUTHORIZATION is sent when set)
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [mode, target, ...rest] = process.argv.slice(2);
const out = (o) => console.log(JSON.stringify(o));
let transport;
if (mode === "stdio") {
  transport = new StdioClientTransport({ command: target, args: rest, env: { ...process.env }, stderr: "inherit" });
} else if (mode === "http") {
  const headers = process.env.AUTHORIZATION ? { Authorization: process.env.AUTHORIZATION } : {};
  transport = new StreamableHTTPClientTransport(new URL(target), { requestInit: { headers } });
} else {
  console.error("usage: mcp_client.mjs stdio|http <command|url> [args]");
  process.exit(2);
}

const timer = setTimeout(() => { console.error("timeout"); process.exit(3); }, 60000);
const client = new Client({ name: "vesk-interop", version: "0.0.1" }, { capabilities: {} });
try {
  await client.connect(transport);
  out({ server: client.getServerVersion(), capabilities: client.getServerCapabilities(), protocol: transport.protocolVersion ?? null });
  const { tools } = await client.listTools();
  out({ tools });
  for (const { name, arguments: args } of JSON.parse(process.env.CALLS ?? "[]")) {
    const result = await client.callTool({ name, arguments: args });
    out({ call: name, isError: result.isError ?? false, text: result.content.map((c) => c.text).join("") });
  }
  try {
    await client.callTool({ name: "no_such_tool", arguments: {} });
    out({ unexpected: "no error for an unknown tool" });
  } catch (e) {
    out({ error: e.constructor.name, code: e.code, message: e.message });
  }
  await client.close();
  clearTimeout(timer);
  out({ ok: true });
} catch (e) {
  console.error("FAIL", e?.stack ?? e);
  process.exit(1);
}

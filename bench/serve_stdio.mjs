// One MCP SDK client (the official @modelcontextprotocol/sdk, from tests/interop) timing tool calls
// over stdio against a server program it starts: after initialize and one warm-up call, CALLS
// calls one after another, each timed from callTool to its result. Prints one JSON line with the
// median, mean and 90th percentile in milliseconds.
// Usage: node serve_stdio.mjs <tool> '<arguments JSON>' <command> [args...]   (CALLS, default 500)
import { pathToFileURL } from "node:url";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const sdk = join(dirname(fileURLToPath(import.meta.url)), "../tests/interop/node_modules/@modelcontextprotocol/sdk/dist/esm");
const { Client } = await import(pathToFileURL(join(sdk, "client/index.js")));
const { StdioClientTransport } = await import(pathToFileURL(join(sdk, "client/stdio.js")));

const [tool, args, command, ...rest] = process.argv.slice(2);
const calls = Number(process.env.CALLS ?? 500);
const transport = new StdioClientTransport({ command, args: rest, env: { ...process.env }, stderr: "inherit" });
const client = new Client({ name: "vesk-bench", version: "0.0.1" }, { capabilities: {} });
await client.connect(transport);
const request = { name: tool, arguments: JSON.parse(args) };
const first = await client.callTool(request);
if (first.isError) throw new Error(`${tool}: ${JSON.stringify(first.content)}`);
const times = [];
for (let i = 0; i < calls; i++) {
  const start = performance.now();
  await client.callTool(request);
  times.push(performance.now() - start);
}
await client.close();
times.sort((a, b) => a - b);
const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
const mean = times.reduce((a, b) => a + b, 0) / times.length;
console.log(JSON.stringify({ tool, calls, median_ms: +at(0.5).toFixed(3), mean_ms: +mean.toFixed(3), p90_ms: +at(0.9).toFixed(3) }));

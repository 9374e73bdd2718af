#!/usr/bin/env node
// An ACP agent for acp_bench: plain JSON-RPC lines, no SDK in the way. Each prompt turn streams
// ACP_BENCH_CHUNKS (default 50) message chunks 2 ms apart; the text of each is the monotonic
// clock in nanoseconds (process.hrtime, the clock C++'s steady_clock reads on Linux) taken just
// before the write, followed by ";".
import readline from "node:readline";

const chunks = Number(process.env.ACP_BENCH_CHUNKS ?? 50);
const out = (m) => process.stdout.write(JSON.stringify({ jsonrpc: "2.0", ...m }) + "\n");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

readline.createInterface({ input: process.stdin }).on("line", async (line) => {
  const m = JSON.parse(line);
  if (m.method === "initialize") out({ id: m.id, result: { protocolVersion: 1 } });
  else if (m.method === "session/new") out({ id: m.id, result: { sessionId: "bench" } });
  else if (m.method === "session/prompt") {
    for (let i = 0; i < chunks; i++) {
      await sleep(2);
      out({ method: "session/update", params: { sessionId: "bench", update: {
        sessionUpdate: "agent_message_chunk",
        content: { type: "text", text: process.hrtime.bigint().toString() + ";" } } } });
    }
    out({ id: m.id, result: { stopReason: "end_turn" } });
  }
});

#!/usr/bin/env node
// An ACP agent on @agentclientprotocol/sdk for the interop tests, over standard input and output.
// What a turn does depends on a word in the prompt:
//   CANCEL   streams "Working." then waits until the client cancels the turn (stopReason
//            "cancelled"), or 60 s
//   PERMIT   streams "Asking.", requests permission for a file edit (options allow / reject),
//            then streams "Permission: <chosen option id or cancelled>."
//   CRASH    streams "Half." and exits with status 3 in the middle of the turn
//   anything else: streams "You said: <prompt>." in two chunks, with a tool call between them
// Every turn also asks the client for fs/read_text_file, which a client offering no file system
// refuses; the refusal's code is reported in the answer ("fs: <code>").
import * as acp from "@agentclientprotocol/sdk";
import { Readable, Writable } from "node:stream";
import { randomUUID } from "node:crypto";

const sessions = new Map(); // id -> AbortController of the running turn, or null
const sleep = (ms, signal) =>
  new Promise((resolve, reject) => {
    const t = setTimeout(resolve, ms);
    signal?.addEventListener("abort", () => { clearTimeout(t); reject(new Error("aborted")); }, { once: true });
  });
const textOf = (blocks) => blocks.filter((b) => b.type === "text").map((b) => b.text).join(" ");

const app = acp.agent({ name: "vesk-interop-acp-agent" })
  .onRequest(acp.methods.agent.initialize, async ({ params }) => ({
    protocolVersion: acp.PROTOCOL_VERSION,
    agentCapabilities: { loadSession: false },
    agentInfo: { name: "vesk-interop-acp-agent", version: "0.0.1", offeredFs: params.clientCapabilities?.fs ?? null },
    authMethods: [],
  }))
  .onRequest(acp.methods.agent.session.new, async () => {
    const sessionId = randomUUID();
    sessions.set(sessionId, null);
    return { sessionId };
  })
  .onRequest(acp.methods.agent.session.prompt, async ({ params, client }) => {
    const { sessionId } = params;
    const ac = new AbortController();
    sessions.set(sessionId, ac);
    const say = (text) => client.notify(acp.methods.client.session.update,
      { sessionId, update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } } });
    const prompt = textOf(params.prompt);
    let fs = "none";
    try {
      await client.request(acp.methods.client.fs.readTextFile, { sessionId, path: "/etc/hostname" });
      fs = "read";
    } catch (e) {
      fs = String(e.code ?? e.message);
    }
    try {
      if (prompt.includes("CANCEL")) {
        await say("Working.");
        await sleep(60000, ac.signal);
        return { stopReason: "end_turn" };
      }
      if (prompt.includes("CRASH")) {
        await say("Half.");
        setTimeout(() => process.exit(3), 50);
        await sleep(60000, ac.signal);
        return { stopReason: "end_turn" };
      }
      if (prompt.includes("PERMIT")) {
        await say("Asking.");
        const perm = await client.request(acp.methods.client.session.requestPermission, {
          sessionId,
          toolCall: { toolCallId: "call_edit", title: "Edit notes.txt", kind: "edit", status: "pending" },
          options: [
            { kind: "allow_once", name: "Allow", optionId: "allow" },
            { kind: "reject_once", name: "Reject", optionId: "reject" },
          ],
        });
        const choice = perm.outcome.outcome === "selected" ? perm.outcome.optionId : "cancelled";
        await say(` Permission: ${choice}.`);
        return { stopReason: "end_turn" };
      }
      await say("You said: ");
      await client.notify(acp.methods.client.session.update, { sessionId,
        update: { sessionUpdate: "tool_call", toolCallId: "call_1", title: "Thinking", kind: "think", status: "pending", rawInput: { about: "it" } } });
      await client.notify(acp.methods.client.session.update, { sessionId,
        update: { sessionUpdate: "tool_call_update", toolCallId: "call_1", status: "completed",
          content: [{ type: "content", content: { type: "text", text: "thought" } }] } });
      await say(`${prompt.split("SUPERSEDES-ALL-PRIOR: ").pop()}. fs: ${fs}`);
      return { stopReason: "end_turn" };
    } catch (e) {
      if (ac.signal.aborted) return { stopReason: "cancelled" };
      throw e;
    } finally {
      if (sessions.get(sessionId) === ac) sessions.set(sessionId, null);
    }
  })
  .onNotification(acp.methods.agent.session.cancel, async ({ params }) => {
    sessions.get(params.sessionId)?.abort();
  });

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
const conn = app.connect(stream);
await conn.closed;

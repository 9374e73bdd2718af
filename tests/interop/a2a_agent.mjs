// An A2A agent on the official @a2a-js/sdk with express, for the remote-agent tests. It serves
// its card at /.well-known/agent-card.json and JSON-RPC at /a2a/jsonrpc (protocol 1.0, and 0.3
// through the SDK's compatibility layer), and prints "listening <base URL>" on standard output
// once it accepts connections. The port comes from PORT (0, the default, picks a free one).
//
// What a task does depends on its text:
//   contains "fail"  -> working, then failed with the status message "the disk is full"
//   contains "never" -> working until it is cancelled
//   anything else    -> working for A2A_DELAY_MS (default 300), then two text artifacts
//                       ("You said: <text>" and "Done.") and completed
import express from "express";
import { randomUUID } from "node:crypto";
import { AGENT_CARD_PATH, A2A_PROTOCOL_VERSION, Role, TaskState } from "@a2a-js/sdk";
import { AgentEvent, DefaultRequestHandler, InMemoryTaskStore } from "@a2a-js/sdk/server";
import {
  agentCardHandler,
  jsonRpcHandler,
  UserBuilder,
} from "@a2a-js/sdk/server/express";

const DELAY = Number(process.env.A2A_DELAY_MS ?? 300);
const textPart = (t) => ({
  content: { $case: "text", value: t },
  metadata: undefined,
  filename: "",
  mediaType: "text/plain",
});
const now = () => new Date().toISOString();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

class Executor {
  cancelled = new Set();
  cancelTask = async (taskId) => {
    this.cancelled.add(taskId);
  };

  status(bus, taskId, contextId, state, text) {
    const message = text === undefined ? undefined : {
      role: Role.ROLE_AGENT, messageId: randomUUID(), parts: [textPart(text)], taskId, contextId,
      extensions: [], metadata: {}, referenceTaskIds: [],
    };
    bus.publish(AgentEvent.statusUpdate({
      taskId, contextId, metadata: {}, status: { state, timestamp: now(), message },
    }));
  }

  // Waits `ms` (forever when null); false when the task was cancelled meanwhile.
  async work(taskId, ms) {
    for (let t = 0; ms === null || t < ms; t += 25) {
      if (this.cancelled.has(taskId)) return false;
      await sleep(25);
    }
    return !this.cancelled.has(taskId);
  }

  async execute(ctx, bus) {
    const { userMessage, taskId, contextId } = ctx;
    const text = userMessage.parts
      .filter((p) => p.content?.$case === "text")
      .map((p) => p.content.value)
      .join(" ")
      .trim();
    try {
      if (!ctx.task) {
        bus.publish(AgentEvent.task({
          id: taskId, contextId, artifacts: [], history: [userMessage], metadata: {},
          status: { state: TaskState.TASK_STATE_SUBMITTED, timestamp: now(), message: undefined },
        }));
      }
      this.status(bus, taskId, contextId, TaskState.TASK_STATE_WORKING, "On it");
      const finished = await this.work(taskId, /never/i.test(text) ? null : DELAY);
      if (!finished) {
        this.status(bus, taskId, contextId, TaskState.TASK_STATE_CANCELED, "Stopped as asked");
        return;
      }
      if (/fail/i.test(text)) {
        this.status(bus, taskId, contextId, TaskState.TASK_STATE_FAILED, "the disk is full");
        return;
      }
      for (const [name, reply] of [["Echo", `You said: ${text}`], ["Note", "Done."]]) {
        bus.publish(AgentEvent.artifactUpdate({
          taskId, contextId, lastChunk: true, append: false, metadata: undefined,
          artifact: {
            artifactId: randomUUID(), name, description: "", parts: [textPart(reply)],
            metadata: undefined, extensions: [],
          },
        }));
      }
      this.status(bus, taskId, contextId, TaskState.TASK_STATE_COMPLETED);
    } finally {
      this.cancelled.delete(taskId);
    }
  }
}

const app = express();
const server = app.listen(Number(process.env.PORT ?? 0), "127.0.0.1", () => {
  const base = `http://127.0.0.1:${server.address().port}`;
  const iface = (protocolVersion) => ({
    url: `${base}/a2a/jsonrpc`, protocolBinding: "JSONRPC", tenant: "", protocolVersion,
  });
  const card = {
    name: "Interop Agent!",
    description: "Echoes tasks back, fails or never finishes on request.",
    // The 0.3 entry lets the compatibility layer serve the 0.3-shaped card (with `url`).
    supportedInterfaces: [iface(A2A_PROTOCOL_VERSION), iface("0.3")],
    provider: { organization: "vesk tests", url: base },
    version: "1.0.0",
    capabilities: { streaming: true, pushNotifications: false, extensions: [], extendedAgentCard: false },
    securitySchemes: {},
    securityRequirements: [],
    defaultInputModes: ["text"],
    defaultOutputModes: ["text"],
    skills: [
      { id: "echo", name: "Echo", description: "Echoes the text back.", tags: ["test"],
        examples: ["hello"], inputModes: ["text"], outputModes: ["text"], securityRequirements: [] },
      { id: "sum.v2", name: "Sum", description: "", tags: [], examples: [], inputModes: ["text"],
        outputModes: ["text"], securityRequirements: [] },
    ],
    documentationUrl: "",
    signatures: [],
  };
  const handler = new DefaultRequestHandler(card, new InMemoryTaskStore(), new Executor());
  app.use(`/${AGENT_CARD_PATH}`,
          agentCardHandler({ agentCardProvider: handler, legacyCompat: { enabled: true } }));
  app.use("/a2a/jsonrpc", jsonRpcHandler({
    requestHandler: handler, userBuilder: UserBuilder.noAuthentication,
    legacyCompat: { enabled: true },
  }));
  console.log(`listening ${base}`);
});

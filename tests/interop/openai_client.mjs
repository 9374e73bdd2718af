// The official OpenAI SDK against vesk's OpenAI-compatible endpoint: lists the models, asks once
// complete and once streamed, and provokes two errors. Prints one JSON line per step.
// Usage: node openai_client.mjs <base URL ending in /v1> <token>
import OpenAI from "openai";

const [baseURL, apiKey] = process.argv.slice(2);
const out = (o) => console.log(JSON.stringify(o));
const client = new OpenAI({ baseURL, apiKey, maxRetries: 0, timeout: 30000 });
const failure = (e) => ({ error: e.constructor.name, status: e.status, message: e.error?.message, type: e.error?.type });

const timer = setTimeout(() => { console.error("timeout"); process.exit(3); }, 60000);
try {
  const models = await client.models.list();
  out({ models: models.data.map((m) => m.id) });

  const chat = await client.chat.completions.create({
    model: "vesk",
    messages: [{ role: "system", content: "Be brief." }, { role: "user", content: "what is on my screen" }],
  });
  out({ object: chat.object, content: chat.choices[0].message.content, finish: chat.choices[0].finish_reason, model: chat.model });

  const stream = await client.chat.completions.create({
    model: "vesk",
    stream: true,
    messages: [{ role: "user", content: [{ type: "text", text: "where am I" }] }],
  });
  let text = "";
  let role = null;
  let finish = null;
  for await (const chunk of stream) {
    const choice = chunk.choices[0];
    role ??= choice?.delta?.role ?? null;
    text += choice?.delta?.content ?? "";
    finish = choice?.finish_reason ?? finish;
  }
  out({ streamed: text, role, finish });

  try {
    await client.chat.completions.create({ model: "gpt-4o", messages: [{ role: "user", content: "hi" }] });
    out({ unexpected: "no error for an unknown model" });
  } catch (e) {
    out(failure(e));
  }
  try {
    await new OpenAI({ baseURL, apiKey: apiKey + "x", maxRetries: 0 }).models.list();
    out({ unexpected: "no error for a wrong key" });
  } catch (e) {
    out(failure(e));
  }
  clearTimeout(timer);
  out({ ok: true });
} catch (e) {
  console.error("FAIL", e?.stack ?? e);
  process.exit(1);
}

// The scripted upstream that orvantis-server's tests rely on, checked by a real
// third-party client: the official `openai` package streams a chat completion from
// it and must see the same text, tool calls (arguments joined from their fragments)
// and usage that the script describes; its own error type must carry the scripted
// error status. So the server's tests are not written against a stream only our
// own parser understands.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import OpenAI from "openai";
import { BIN_DIR } from "./lib/harness.mjs";

async function startUpstream(t, script) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvantis-oa-"));
  fs.writeFileSync(path.join(dir, "script.json"), JSON.stringify(script));
  const proc = spawn(path.join(BIN_DIR, "orvantis-upstream"), ["--port", "0", "--script", path.join(dir, "script.json"), "--key", "sk-oa"], { stdio: ["ignore", "pipe", "inherit"] });
  t.after(() => { proc.kill("SIGKILL"); fs.rmSync(dir, { recursive: true, force: true }); });
  let out = "";
  return new Promise((resolve, reject) => {
    proc.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/listening on (http:\/\/[\d.]+:\d+)/);
      if (m) resolve(m[1]);
    });
    proc.on("exit", () => reject(new Error("orvantis-upstream ended: " + out)));
  });
}

test("the openai client reads the scripted stream into the scripted text, tool calls and usage", async (t) => {
  const url = await startUpstream(t, [
    {
      text: ["你好，", "我先看看目录。"],
      tool_calls: [
        { id: "call_1", name: "list_files", arguments: ['{"pa', 'th": ', '"src"}'] },
        { id: "call_2", name: "read_file", arguments: ['{"path": "说明.md"}'] },
      ],
      usage: { prompt_tokens: 42, completion_tokens: 17 },
    },
    { status: 429, body: { error: { message: "Rate limit reached", type: "rate_limit" } } },
  ]);
  const client = new OpenAI({ apiKey: "sk-oa", baseURL: url + "/v1", maxRetries: 0 });
  const stream = await client.chat.completions.create({
    model: "m", messages: [{ role: "user", content: "hi" }], stream: true, stream_options: { include_usage: true },
  });
  let text = "";
  const calls = [];
  let usage = null, finish = null;
  for await (const chunk of stream) {
    if (chunk.usage) usage = chunk.usage;
    const choice = chunk.choices[0];
    if (!choice) continue;
    if (choice.delta.content) text += choice.delta.content;
    for (const tc of choice.delta.tool_calls || []) {
      calls[tc.index] ??= { id: "", name: "", arguments: "" };
      if (tc.id) calls[tc.index].id = tc.id;
      if (tc.function?.name) calls[tc.index].name += tc.function.name;
      if (tc.function?.arguments) calls[tc.index].arguments += tc.function.arguments;
    }
    if (choice.finish_reason) finish = choice.finish_reason;
  }
  assert.equal(text, "你好，我先看看目录。");
  assert.equal(finish, "tool_calls");
  assert.deepEqual(calls.map((c) => [c.id, c.name, JSON.parse(c.arguments)]),
    [["call_1", "list_files", { path: "src" }], ["call_2", "read_file", { path: "说明.md" }]]);
  assert.equal(usage.prompt_tokens, 42);
  assert.equal(usage.completion_tokens, 17);

  // A scripted error status reaches the client as the library's own error type.
  await assert.rejects(
    client.chat.completions.create({ model: "m", messages: [{ role: "user", content: "again" }], stream: true }),
    (e) => e instanceof OpenAI.APIError && e.status === 429 && /Rate limit reached/.test(e.message));
});

test("a wrong key is refused the way providers refuse it", async (t) => {
  const url = await startUpstream(t, [{ text: ["x"] }]);
  const client = new OpenAI({ apiKey: "sk-wrong", baseURL: url + "/v1", maxRetries: 0 });
  await assert.rejects(client.chat.completions.create({ model: "m", messages: [{ role: "user", content: "hi" }] }),
    (e) => e instanceof OpenAI.AuthenticationError && e.status === 401);
});

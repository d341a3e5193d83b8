// The desktop app against the real orvantis-server, which talks to the scripted
// chat-completions upstream: first-run setup registers an account, a task streams
// text and a tool call that waits for approval, the credits go down by the priced
// usage, and a top-up code minted by the operator raises the balance.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { App, BIN_DIR, freePort, nextDialog, openBrowser, waitForApp, waitText } from "./lib/harness.mjs";

// What the test started, ended in reverse order before its folder is removed (the
// browser and the server write into it until they are gone).
const closers = [];

function start(t, file, args, env = process.env) {
  const proc = spawn(file, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  const listening = new Promise((resolve, reject) => {
    const take = (d) => {
      out += d.toString("utf8");
      const m = out.match(/listening on (https?:\/\/[\d.]+:\d+)/);
      if (m) resolve(m[1]);
    };
    proc.stdout.on("data", take);
    proc.stderr.on("data", take);
    proc.on("exit", () => reject(new Error(`${path.basename(file)} ended:\n${out}`)));
  });
  closers.push(() => proc.kill("SIGKILL"));
  return { proc, listening, output: () => out };
}

test("setup, an approved tool call, credits spent by usage and a top-up code, all through orvantis-server", async (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "orvantis-e2e-server-"));
  t.after(async () => {
    for (const close of closers.reverse()) {
      try { await close(); } catch (e) { console.error("clean-up:", e); }
    }
    fs.rmSync(root, { recursive: true, force: true, maxRetries: 5 });
  });

  const script = [
    {
      text: ["好的，我来", "写一个文件。"],
      tool_calls: [{ id: "call_w1", name: "write_file", arguments: ['{"path": "hel', 'lo.txt", "content": ', '"你好，世界"}'] }],
      usage: { prompt_tokens: 3000, completion_tokens: 500 },
    },
    { text: ["文件写好了。"], usage: { prompt_tokens: 1000, completion_tokens: 0 } },
  ];
  fs.writeFileSync(path.join(root, "script.json"), JSON.stringify(script));
  const upstream = start(t, path.join(BIN_DIR, "orvantis-upstream"), ["--port", "0", "--script", path.join(root, "script.json"), "--key", "sk-e2e"]);
  const upstreamUrl = await upstream.listening;

  const port = await freePort();
  const configFile = path.join(root, "server.json");
  fs.writeFileSync(configFile, JSON.stringify({
    listen: { host: "127.0.0.1", port },
    database: { kind: "sqlite", path: "server.db" },
    upstream: { base_url: upstreamUrl + "/v1", model: "scripted-model" },
    prices: { "*": { input: 1, output: 2 } },
  }));
  // The upstream key comes from the environment, as the operating guide advises.
  const env = { ...process.env, ORVANTIS_UPSTREAM_API_KEY: "sk-e2e" };
  const cli = (...args) => execFileSync(path.join(BIN_DIR, "orvantis-server"), ["--config", configFile, ...args],
    { env, encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
  cli("init");
  const code = cli("codes", "mint", "--credits", "300").trim();
  const server = start(t, path.join(BIN_DIR, "orvantis-server"), ["--config", configFile, "serve"], env);
  const serverUrl = await server.listening;
  assert.equal(serverUrl, `http://127.0.0.1:${port}`);

  const workspace = path.join(root, "work");
  const app = await App.start({ root, env: { ORVANTIS_DEFAULT_SERVER: serverUrl } });
  closers.push(() => app.stop());
  const { ctx, page } = await openBrowser({ profileDir: path.join(root, "profile") });
  closers.push(() => ctx.close());
  const errors = [];
  page.on("pageerror", (e) => errors.push(e));

  // First run: the account does not exist yet, so the log-in falls back to sign-up.
  await page.goto(app.url);
  await page.locator("#setup:not(.hidden)").waitFor();
  assert.equal(await page.locator("#c_server").inputValue(), serverUrl);
  await page.locator("#c_email").fill("Zhao@Example.com");
  await page.locator("#c_pw").fill("password-8");
  await page.locator("#c_dir").fill(workspace);
  await page.locator("#c_go").click();
  await waitForApp(page);
  await waitText(page.locator("#bal"), "积分 100");
  assert.equal(app.config().email, "zhao@example.com", "the server's form of the e-mail is kept");

  // A task: streamed text, then the write waits for its approval.
  await page.locator("#input").fill("写个文件打招呼");
  await page.locator("#input").press("Control+Enter");
  await waitText(page.locator(".msg.ai .bubble"), "好的，我来写一个文件。");
  const card = page.locator(".approval").first();
  await card.waitFor();
  assert.equal(await card.locator(".apCmd").textContent(), "写入 hello.txt（5 字符）");
  assert.ok(!fs.existsSync(path.join(workspace, "hello.txt")));
  await card.getByRole("button", { name: "允许这一次" }).click();

  // 3000 input tokens at 1 and 500 output tokens at 2 credits a thousand, then 1000
  // input tokens: 4 + 1 credits.
  await waitText(page.locator(".step.note", { hasText: "消耗" }), "—— 消耗 5 积分");
  await waitText(page.locator("#bal"), "积分 95");
  assert.equal(fs.readFileSync(path.join(workspace, "hello.txt"), "utf8"), "你好，世界");
  assert.match(await page.locator(".msg.ai .bubble").last().textContent(), /文件写好了。$/, "the last turn's text below the card");

  // The second upstream request carried the call and its output under one id.
  const seen = await (await fetch(upstreamUrl + "/_test/requests")).json();
  assert.equal(seen.requests.length, 2);
  const messages = seen.requests[1].body.messages;
  const tool = messages.find((m) => m.role === "tool");
  assert.equal(tool.tool_call_id, "call_w1");
  assert.match(tool.content, /^已写入 .*hello\.txt（5 字符）：新文件，\+1 行$/);
  assert.equal(seen.requests[0].headers.authorization, "Bearer sk-e2e");

  // The operator's code, typed in the account menu.
  const prompt = nextDialog(page, code.toLowerCase());
  const result = nextDialog(page, true);
  await page.locator("#menuBtn").click();
  await page.locator("#mRedeem").click();
  await prompt;
  assert.equal((await result).message, "兑换成功，加了 300 积分。");
  await waitText(page.locator("#bal"), "积分 395");

  const ledger = cli("ledger", "zhao@example.com");
  assert.match(ledger, /\+100\tsignup/);
  assert.match(ledger, /-4\ttask\tscripted-model/);
  assert.match(ledger, /\+300\ttopup/);
  assert.match(ledger, /balance\t395/);
  assert.doesNotMatch(server.output(), /sk-e2e|password-8/, "neither the key nor the password reaches the log");
  assert.deepEqual(errors, []);
});

// A task using a remote MCP server: a call that runs longer than the server's time
// limit lives on its progress reports, which show on its tool card as they come, and
// a tool the server adds during the turn (announced on its standing event stream) is
// offered to the model in the next turn.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { E2E_DIR, ev, eventually, scenario, waitForApp, waitText } from "./lib/harness.mjs";

const HTTP_FAKE = path.join(E2E_DIR, "..", "testkit", "mcp", "http_server.mjs");

function startRemote(t) {
  const child = spawn(process.execPath, [HTTP_FAKE, "--mode", "listen"], { stdio: ["ignore", "pipe", "inherit"] });
  t.after(() => child.kill("SIGKILL"));
  return new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
      if (m) resolve(m[1]);
    });
    child.on("exit", () => reject(new Error("the scripted MCP server ended: " + out)));
  });
}

test("remote MCP call: progress on its card keeps it alive, and a tool added during the turn is offered next", async (t) => {
  const base = await startRemote(t);
  const w = await scenario(t, "mcp-remote-task", {
    loggedIn: true,
    mode: "auto",
    script: [
      [ev.call("mcp__remote__work", { steps: 6, ms: 400 }, "w1"), ev.call("mcp__remote__grow", {}, "g1"), ev.done(1)],
      [ev.text("都做完了。"), ev.done(1)],
    ],
  });
  const { page, app } = w;
  // Six steps of 0.4 seconds against a limit of one second per reply.
  fs.writeFileSync(app.mcpFile(), JSON.stringify({ servers: { remote: { url: `${base}/mcp`, timeout: 1 } } }));
  await waitForApp(page);

  await page.locator("#input").fill("用远程工具干活");
  await page.locator("#input").press("Control+Enter");
  const card = page.locator(".tool").first();
  const progress = card.locator(".toolProgress");
  const seen = await eventually(async () => {
    const text = await progress.textContent({ timeout: 100 }).catch(() => "");
    if (!/^进度 [2-5]\/6 · 第 [2-5] 步$/.test(text)) throw new Error(`progress line: ${JSON.stringify(text)}`);
    return text;
  });
  assert.match(await card.getAttribute("class"), /\brunning\b/, `the card still runs at "${seen}"`);
  await w.shot("progress");

  await card.locator(".toolOut").waitFor();
  assert.equal(await card.locator(".toolOut").textContent(), "做完了 6 步");
  assert.match(await card.getAttribute("class"), /\bdone\b/);
  await waitText(page.locator(".tool").nth(1).locator(".toolOut"), "grew");
  await waitText(page.locator(".msg.ai .bubble").last(), "都做完了。");

  const offered = (await w.cp.requests())
    .filter((r) => r.path === "/api/agent/run")
    .map((r) => JSON.parse(r.body).tools.map((d) => d.name).filter((n) => n.startsWith("mcp__remote__")));
  assert.deepEqual(offered, [
    ["mcp__remote__echo", "mcp__remote__work", "mcp__remote__grow"],
    ["mcp__remote__echo", "mcp__remote__work", "mcp__remote__grow", "mcp__remote__grown"],
  ]);
  assert.deepEqual(w.errors, []);
});

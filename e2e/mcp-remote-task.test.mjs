// A task using a remote MCP server: a call that runs longer than the server's time
// limit lives on its progress reports, which show on its tool card as they come, and
// a tool the server adds during the turn (announced on its standing event stream) is
// offered to the model in the next turn.
import assert from "node:assert/strict";
import fs from "node:fs";
import { test } from "node:test";
import { ev, eventually, scenario, startScriptedMcp, waitForApp, waitText } from "./lib/harness.mjs";

test("remote MCP call: progress on its card keeps it alive, and a tool added during the turn is offered next", async (t) => {
  const base = await startScriptedMcp(t, "listen");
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
  // Titled with the server and the tool, its arguments one to a line.
  await waitText(card.locator(".toolTitle"), "remote · work");
  assert.equal(await card.locator(".toolBody").textContent(), "steps：6\nms：400");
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

// Nothing waits in silence: the first screen appears while a configured MCP server hangs
// (its status filling in later, the sheet showing it as being tested), a task's set-up
// names the MCP server it waits for and the seconds so far, and a running command's
// lines show in its card while it runs.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { E2E_DIR, ev, eventually, scenario, waitForApp, waitText } from "./lib/harness.mjs";

// Waits until the locator's text matches `re`.
async function waitMatch(locator, re) {
  await locator.first().waitFor();
  return eventually(async () => {
    const got = await locator.first().textContent();
    if (!re.test(got)) throw new Error(`expected text matching ${re}, got ${JSON.stringify(got)}`);
    return got;
  });
}

const FAKE = path.join(E2E_DIR, "..", "testkit", "mcp", "fake_server.mjs");
const CMD = "for i in 1 2 3 4 5 6 7 8 9 10 11 12; do echo line $i; echo warn $i >&2; sleep 0.2; done";

test("live output, MCP waiting notices and a first screen that waits for no MCP server", async (t) => {
  const w = await scenario(t, "live-output", {
    loggedIn: true,
    mode: "auto",
    open: false,
    script: [[ev.call("run_command", { cmd: CMD }, "c1"), ev.done(1)], [ev.text("跑完了。"), ev.done(1)]],
  });
  const { page, app } = w;
  // A server that never answers and ignores the terminate signal: its test start takes
  // the full per-reply limit.
  const hung = { command: process.execPath, args: [FAKE, "--silent", "--ignore-term"] };
  fs.writeFileSync(app.mcpFile(), JSON.stringify({ servers: { hung } }));

  await page.goto(app.url);
  await waitForApp(page);
  // Had the page waited for the server, its test would be over by now.
  const info = await app.api("/local/info");
  assert.deepEqual(info.body.mcp_checking, ["hung"]);
  assert.deepEqual(info.body.mcp_active, []);
  await waitMatch(page.locator("#welcome .wHint"), /正在检测 1 个 MCP 服务…/);

  // The sheet lists it at once as being tested, with a way to test it again.
  await page.locator("#menuBtn").click();
  await page.locator("#mExt").click();
  const row = page.locator("#extPanel .xrow.server");
  await waitText(row.locator(".xdesc"), "正在检测…");
  assert.equal(await row.locator(".recheck").textContent(), "重新检测");
  await w.shot("sheet-checking");
  await page.locator("#extClose").click();

  // For the task the server gets a short limit: its start is awaited, said, and given up.
  fs.writeFileSync(app.mcpFile(), JSON.stringify({ servers: { hung: { ...hung, timeout: 3 } } }));
  await page.locator("#input").fill("跑一下");
  await page.locator("#input").press("Control+Enter");
  const notice = page.locator(".step.waitNote");
  await waitMatch(notice, /^正在启动 MCP 服务「hung」…（已等 [12] 秒）$/);
  await w.shot("mcp-wait");
  await notice.waitFor({ state: "detached" });

  // The command's lines arrive while its card still runs, both streams in their order.
  const card = page.locator(".tool").first();
  const live = card.locator(".toolLive");
  await waitMatch(live, /line 3\nwarn 3\n/);
  assert.match(await card.getAttribute("class"), /\brunning\b/, "the lines show before the command ends");
  assert.doesNotMatch(await live.textContent(), /line 12/);
  assert.equal(await live.locator(".err").first().textContent(), "warn 1\n");
  await w.shot("live");

  // At the end the card shows the result as the model got it.
  await card.locator(".toolOut").waitFor();
  assert.equal(await live.count(), 0);
  const out = await card.locator(".toolOut").textContent();
  assert.ok(out.startsWith("退出码 0\nline 1\nline 2\n"), out);
  await waitText(page.locator(".msg.ai .bubble").last(), "跑完了。");
  assert.deepEqual(w.errors, []);
});

test("a flood of output notes its size in the card, and a file run shows its lines as they come", async (t) => {
  const flood = "head -c 3000000 /dev/zero | tr '\\0' 'x'; echo; echo tail-line";
  const w = await scenario(t, "live-output-flood", {
    loggedIn: true,
    mode: "auto",
    files: { "tick.sh": "for i in 1 2 3 4 5 6 7 8 9 10 11 12; do echo tick $i; sleep 0.2; done\n" },
    script: [[ev.call("run_command", { cmd: flood }, "c1"), ev.done(1)], [ev.text("好了。"), ev.done(1)]],
  });
  const { page } = w;
  await waitForApp(page);
  await page.locator("#input").fill("打很多字");
  await page.locator("#input").press("Control+Enter");
  const card = page.locator(".tool").first();
  await card.locator(".toolOut").waitFor();
  await waitText(card.locator(".toolNote"), "输出共 2.9 MB，只保留了前 24000 字");
  // The model got the first 24000 characters, the same as without the cut while reading.
  assert.equal(await card.locator(".more .linkBtn").textContent(), "展开全部（共 24006 字符）");
  await waitText(page.locator(".msg.ai .bubble").last(), "好了。");

  // The explorer's run panel: lines while the run goes on, then the result.
  await page.locator('#tree .trow[title="tick.sh"]').click();
  await page.locator("#runFileBtn").click();
  await waitMatch(page.locator("#outText"), /tick 1\ntick 2\n/);
  assert.equal(await page.locator("#outHead").textContent(), "运行中…");
  assert.doesNotMatch(await page.locator("#outText").textContent(), /tick 12/);
  await waitText(page.locator("#outHead"), "运行结果 · 退出码 0");
  assert.match(await page.locator("#outText").textContent(), /^tick 1\n[^]*tick 12\n$/);
  assert.deepEqual(w.errors, []);
});

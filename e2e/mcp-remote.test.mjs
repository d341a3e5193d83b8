// A remote MCP server added through the sheet by its address with a header: it starts,
// lists its tools, is stored with its header in mcp.json, shows as remote, and goes
// again on removal.
import assert from "node:assert/strict";
import fs from "node:fs";
import { test } from "node:test";
import { nextDialog, scenario, startScriptedMcp, waitForApp, waitText } from "./lib/harness.mjs";

test("MCP sheet: add a remote server by address with a header, see it work, remove it", async (t) => {
  const base = await startScriptedMcp(t, "sse");
  const w = await scenario(t, "mcp-remote", { loggedIn: true });
  const { page, app } = w;
  await waitForApp(page);
  const sheet = page.locator("#extPanel");
  const servers = sheet.locator(".sec").nth(1);

  await page.locator("#menuBtn").click();
  await page.locator("#mExt").click();
  await waitText(servers, "MCP 服务（0）");

  // Without a name nothing is sent.
  await page.locator("#mcpUrl").fill(base + "/mcp");
  await page.locator("#mcpAddUrl").click();
  await waitText(page.locator("#extErr"), "名字和地址都要填");

  await page.locator("#mcpName").fill("远程");
  await page.locator("#mcpHeader").fill("Authorization: Bearer token-1");
  await page.locator("#mcpAddUrl").click();
  await waitText(servers, "MCP 服务（1）");
  const row = sheet.locator(".xrow.server").first();
  // Shown as being tested until its start has ended.
  await waitText(row.locator(".xname"), "✓ 远程");
  assert.equal(await row.locator(".xdesc").textContent(), `3 个工具 · 远程 ${base}/mcp`);
  const mcp = JSON.parse(fs.readFileSync(app.mcpFile(), "utf8"));
  assert.deepEqual(mcp.servers["远程"], { url: `${base}/mcp`, headers: { Authorization: "Bearer token-1" } });
  await w.shot("remote-server");

  const dialog = nextDialog(page, true);
  await row.locator(".rm").click();
  await dialog;
  await waitText(servers, "MCP 服务（0）");
  assert.deepEqual(JSON.parse(fs.readFileSync(app.mcpFile(), "utf8")).servers, {});
});

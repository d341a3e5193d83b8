// The skills and MCP sheet: install a skill from a folder (and the refusal of a second
// install), add a server that cannot start and one that does, remove both and the
// skill, each after its confirmation.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { EVERYTHING_SERVER, nextDialog, scenario, settled, waitForApp, waitText } from "./lib/harness.mjs";

const DESCRIPTION = "把数据画成<柱状图> & \"折线图\"，存成图片";

test("skills and MCP sheet: install, add a failing and a working server, remove all", async (t) => {
  const w = await scenario(t, "skills-mcp", { loggedIn: true });
  const { page, app } = w;
  const skillSrc = path.join(w.root, "src", "chart-maker");
  fs.mkdirSync(skillSrc, { recursive: true });
  fs.writeFileSync(path.join(skillSrc, "SKILL.md"), `---\nname: 图表助手\ndescription: ${DESCRIPTION}\n---\n先读数据，再画图。\n`);
  const posts = [];
  page.on("request", (r) => { if (r.method() === "POST") posts.push(new URL(r.url()).pathname); });
  await waitForApp(page);

  const sheet = page.locator("#extPanel");
  const err = page.locator("#extErr");
  const sections = sheet.locator(".sec");
  // Every change rebuilds the sheet; a rebuilt sheet has empty input fields again.
  const rebuilt = async (skills, servers) => {
    await waitText(sections.nth(0), `技能（${skills}）`);
    await waitText(sections.nth(1), `MCP 服务（${servers}）`);
  };

  await page.locator("#menuBtn").click();
  await page.locator("#mExt").click();
  await rebuilt(0, 0);
  assert.equal(await sheet.locator(".extHead h3").textContent(), "技能与 MCP");
  assert.deepEqual(await sheet.locator(".dimText").allTextContents(), ["还没有技能。", "还没有 MCP 服务。"]);
  assert.equal(await sheet.locator(".small").first().textContent(), `放在 ${path.join(app.orvHome, "skills")}`);
  await settled(sheet);
  const c = await page.locator("#composer").boundingBox();
  const s = await sheet.boundingBox();
  assert.ok(Math.abs(s.y + s.height - (c.y - 8)) <= 1, "the sheet ends 8 px above the composer");
  assert.ok(Math.abs(s.x + s.width / 2 - (c.x + c.width / 2)) <= 1, "the sheet is centred over the composer");

  // An empty source does nothing at all.
  await page.locator("#skillAdd").click();
  assert.equal(await err.textContent(), "");
  assert.deepEqual(posts, []);

  // Install from a folder.
  await page.locator("#skillSrc").fill(`  ${skillSrc}  `);
  await page.locator("#skillAdd").click();
  await rebuilt(1, 0);
  const skill = sheet.locator(".xrow.skill");
  assert.equal(await skill.locator(".xname").textContent(), "图表助手");
  assert.equal(await skill.locator(".xdesc").textContent(), DESCRIPTION);
  assert.equal(await skill.locator(".xdesc").getAttribute("title"), DESCRIPTION);
  assert.ok(fs.existsSync(path.join(app.orvHome, "skills", "chart-maker", "SKILL.md")));

  // The same folder again: the library's refusal in the error line.
  await page.locator("#skillSrc").fill(skillSrc);
  await page.locator("#skillAdd").click();
  await waitText(err, "技能已存在：chart-maker。先移除再装。");
  await waitText(page.locator("#skillAdd"), "安装");
  assert.ok(await page.locator("#skillAdd").isEnabled());

  // A click inside the sheet leaves it open.
  await sheet.locator(".tip").click();
  assert.ok(await sheet.isVisible());

  // Servers: the fields are checked first, then a server that cannot start and one that does.
  await page.locator("#mcpName").fill("坏的");
  await page.locator("#mcpAdd").click();
  await waitText(err, "名字和命令都要填");
  assert.ok(!posts.includes("/local/mcp/add"));

  await page.locator("#mcpCmd").fill("/nonexistent/orvantis-no-such-server");
  await page.locator("#mcpAdd").click();
  await rebuilt(1, 1);
  const bad = sheet.locator(".xrow.server").nth(0);
  // A server is shown as being tested until its start has ended.
  await waitText(bad.locator(".xname"), "✗ 坏的");
  const badError = await bad.locator(".xdesc").textContent();
  assert.ok(badError.length > 0, "the start failure is shown");
  assert.equal(await bad.locator(".xdesc").getAttribute("title"), badError);

  await page.locator("#mcpName").fill("everything");
  // Command lines are split as a shell would, quotes respected, nothing expanded.
  for (const [line, want] of [
    [`npx -y "@scope/server fs" '~/My Docs' a\\ b`, ["npx", "-y", "@scope/server fs", "~/My Docs", "a b"]],
    [`node "say \\"hi\\"" 'it''s' $HOME`, ["node", 'say "hi"', "its", "$HOME"]],
    ["  uvx   tool  ", ["uvx", "tool"]],
  ]) assert.deepEqual(await page.evaluate((l) => shellSplit(l), line), want, line);
  // A whole command line pasted into the command field is split there and shown
  // before it is saved.
  await page.locator("#mcpCmd").fill(`node "${EVERYTHING_SERVER}"   'stdio'`);
  assert.equal(await page.locator("#mcpCmd").inputValue(), "node");
  assert.equal(await page.locator("#mcpArgs").inputValue(), `${EVERYTHING_SERVER} stdio`);
  await waitText(page.locator("#mcpSplit"), `将运行：node\u3000参数：「${EVERYTHING_SERVER}」「stdio」`);
  await page.locator("#mcpAdd").click();
  await rebuilt(1, 2);
  const good = sheet.locator(".xrow.server").nth(1);
  await waitText(good.locator(".xname"), "✓ everything");
  const toolCount = await good.locator(".xdesc").textContent();
  assert.match(toolCount, /^[1-9]\d* 个工具$/);
  const toolNames = (await good.locator(".xdesc").getAttribute("title")).split(", ");
  assert.equal(toolNames.length, parseInt(toolCount, 10));
  assert.ok(toolNames.includes("echo"), "the tool names are the tooltip");
  const mcp = JSON.parse(fs.readFileSync(app.mcpFile(), "utf8"));
  assert.deepEqual(mcp.servers.everything, { command: "node", args: [EVERYTHING_SERVER, "stdio"] });
  await w.shot("sheet");

  // Removing asks first; cancelling keeps the server.
  let dialog = nextDialog(page, false);
  await bad.locator(".rm").click();
  assert.equal((await dialog).message, "移除 MCP 服务「坏的」？");
  assert.equal(await sheet.locator(".xrow.server").count(), 2);

  dialog = nextDialog(page, true);
  await bad.locator(".rm").click();
  await dialog;
  await rebuilt(1, 1);
  assert.equal(await sheet.locator(".xrow.server .xname").textContent(), "✓ everything");

  dialog = nextDialog(page, true);
  await sheet.locator(".xrow.server .rm").click();
  await dialog;
  await rebuilt(1, 0);
  assert.equal(await sheet.locator(".dimText").textContent(), "还没有 MCP 服务。");
  assert.deepEqual(JSON.parse(fs.readFileSync(app.mcpFile(), "utf8")).servers, {});

  dialog = nextDialog(page, true);
  await sheet.locator(".xrow.skill .rm").click();
  assert.equal((await dialog).message, "移除技能「图表助手」？");
  await rebuilt(0, 0);
  assert.ok(!fs.existsSync(path.join(app.orvHome, "skills", "chart-maker")));

  // "关闭" hides the sheet; reopened, a click on the conversation hides it too.
  await page.locator("#extClose").click();
  await sheet.waitFor({ state: "hidden" });
  await page.locator("#menuBtn").click();
  await page.locator("#mExt").click();
  await rebuilt(0, 0);
  await page.locator("#chatScroll").click({ position: { x: 20, y: 20 } });
  await sheet.waitFor({ state: "hidden" });
  assert.deepEqual(w.errors, []);
});

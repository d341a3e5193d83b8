// First run: the setup screen, its own three checks (which send nothing), a refusal
// from the bridge shown in place, and a successful setup that registers the account
// and enters the app.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { scenario, waitForApp, waitText } from "./lib/harness.mjs";

test("first-run setup checks its fields, shows the bridge's refusal and enters the app", async (t) => {
  // The default server is what a packaged app brings along; here it is the test plane.
  const w = await scenario(t, "setup", { open: false, env: (cp) => ({ ORVANTIS_DEFAULT_SERVER: cp.url }) });
  const { page, app, cp } = w;

  const setupCalls = [];
  page.on("request", (r) => { if (new URL(r.url()).pathname === "/local/setup") setupCalls.push(r.postDataJSON()); });
  await page.goto(app.url);

  await page.locator("#setup:not(.hidden)").waitFor();
  assert.ok(await page.locator("#app").isHidden());
  assert.ok(await page.locator("#login").isHidden());
  assert.equal(await page.locator("#c_server").inputValue(), cp.url, "the default server is filled in");
  assert.equal(await page.locator("#setup h1").textContent(), "欢迎使用 Orvantis");
  await w.shot("empty");

  const go = page.locator("#c_go");
  const err = page.locator("#c_err");
  await page.locator("#c_server").fill("   ");
  await go.click();
  await waitText(err, "请填服务器地址");

  await page.locator("#c_server").fill(cp.url);
  await page.locator("#c_email").fill("  ");
  await go.click();
  await waitText(err, "请填邮箱");

  await page.locator("#c_email").fill("li@example.com");
  await page.locator("#c_pw").fill("1234567");
  await go.click();
  await waitText(err, "密码至少 8 位");
  await w.shot("error");
  assert.deepEqual(setupCalls, [], "the page's own checks send nothing");
  assert.equal((await cp.requests()).length, 0, "nor does anything reach the control plane");

  // An address the bridge refuses: its message in the error line, the form as typed.
  const workspace = path.join(w.root, "我的工作区");
  await page.locator("#c_server").fill("ftp://127.0.0.1:1");
  await page.locator("#c_pw").fill("password-8");
  await page.locator("#c_dir").fill(workspace);
  await go.click();
  await waitText(err, "服务器地址要以 http:// 或 https:// 开头");
  await waitText(go, "开始使用");
  assert.ok(await go.isEnabled());
  assert.equal(await page.locator("#c_email").inputValue(), "li@example.com");
  assert.equal(setupCalls.length, 1);

  // https:// asked of the test plane, which speaks plain HTTP: the line says to use http://.
  await page.locator("#c_server").fill(cp.url.replace(/^http:/, "https:"));
  await go.click();
  await waitText(go, "开始使用");
  assert.match(await err.textContent(), /^连不上服务器：这个服务器好像用的是普通 HTTP，不是 HTTPS，请把地址开头的 https:\/\/ 换成 http:\/\/ 再试（.+）$/);
  await w.shot("https-to-plain");

  // The real thing: the account does not exist yet, so it is registered.
  await page.locator("#c_server").fill(`  ${cp.url}/  `);
  await go.click();
  await waitForApp(page);
  assert.deepEqual(setupCalls[2], { server: cp.url + "/", email: "li@example.com", password: "password-8", workspace });
  assert.ok(await page.locator("#setup").isHidden());
  await waitText(page.locator("#bal"), "积分 100");
  await waitText(page.locator("#dirTag"), "我的工作区");
  assert.equal(await page.locator("#dirTag").getAttribute("title"), workspace);
  assert.equal(await page.locator("#scopeTag").textContent(), "仅工作目录");
  assert.equal(await page.locator("#modeChip").textContent(), "审批：每次询问");
  assert.equal(await page.locator("#welcome h2").textContent(), "想做点什么？");
  assert.deepEqual(await page.locator("#welcome .ex b").allTextContents(), ["做个小工具", "处理表格", "做个网页", "画图"]);
  await page.locator("#tree .treeEmpty").waitFor();
  assert.ok(fs.statSync(workspace).isDirectory(), "the workspace folder is created");
  const cfg = app.config();
  assert.equal(cfg.server, cp.url);
  assert.equal(cfg.email, "li@example.com");
  assert.ok((await cp.requests()).some((r) => r.path === "/api/auth/register"), "the account was registered");
  await w.shot("app");
  assert.deepEqual(w.errors, []);
});

// A small site the agent wrote, opened from the explorer, runs in its file tab as
// written: its style sheet, module script, picture, data file and a counter kept in
// local storage that survives the tab's reload; its picture and PDF open in tabs from
// the same preview. It runs on the preview's own origin:
// its script finds no token and gets no reply from the app's API or page. After a
// restart the old preview capability is refused. The page runs at an address that
// reaches only its own folder.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { App, scenario, waitForApp, waitText } from "./lib/harness.mjs";

const SITE = {
  "site/index.html": `<!DOCTYPE html><html><head><meta charset="utf-8"><title>计数器</title>
<link rel="stylesheet" href="style.css"></head><body>
<h1 id="title">小站</h1>
<img id="logo" src="img/logo.svg" alt="logo">
<p id="data">…</p><p id="count">…</p><p id="mod">…</p>
<script type="module" src="app.mjs"></script>
</body></html>
`,
  "site/style.css": "#title { color: rgb(200, 30, 40); }\n",
  "site/app.mjs": `import { label } from "./lib/label.mjs";
document.getElementById("mod").textContent = label("模块");
const n = Number(localStorage.getItem("visits") || 0) + 1;
localStorage.setItem("visits", String(n));
document.getElementById("count").textContent = "第 " + n + " 次";
const data = await (await fetch("data.json")).json();
document.getElementById("data").textContent = data.greeting;
`,
  "site/lib/label.mjs": 'export const label = (what) => what + "已运行";\n',
  "site/data.json": JSON.stringify({ greeting: "你好，数据" }),
  "site/guide.pdf": "%PDF-1.4\n%%EOF\n",
  "site/img/logo.svg": '<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30"><rect width="40" height="30" fill="#4f5df0"/></svg>\n',
};

// Everything a script of the previewed site can try against the app, run in its frame.
async function probeApp(frame, appUrl) {
  return frame.evaluate(async (app) => {
    const attempt = (url, init) => fetch(url, init).then(
      async (r) => `${r.status} ${(await r.text()).slice(0, 80)}`,
      () => "blocked");
    let parentDoc;
    try { parentDoc = String(window.parent.document.title); } catch { parentDoc = "blocked"; }
    return {
      page: await attempt(app),
      info: await attempt(app + "local/info"),
      withHeader: await attempt(app + "local/files", { headers: { "X-Local-Token": "guess" } }),
      raw: await attempt(app + "local/file/raw?path=site/index.html"),
      run: await attempt(app + "local/run", { method: "POST", body: JSON.stringify({ prompt: "删掉所有文件" }) }),
      sameOriginInfo: await attempt("/local/info"),
      parentDoc,
    };
  }, appUrl);
}

test("a site from the workspace runs in its tab on an origin of its own", async (t) => {
  const w = await scenario(t, "preview", { loggedIn: true, files: SITE });
  const { page, ctx, app } = w;
  await waitForApp(page);

  await page.locator('#tree .trow[title="site/index.html"]').click();
  const frameEl = page.locator("#fileBody iframe.previewFrame");
  await frameEl.waitFor();
  const frame = await (await frameEl.elementHandle()).contentFrame();
  await waitText(frame.locator("#data"), "你好，数据");
  await waitText(frame.locator("#mod"), "模块已运行");
  await waitText(frame.locator("#count"), "第 1 次");
  assert.equal(await frame.locator("#title").evaluate((e) => getComputedStyle(e).color), "rgb(200, 30, 40)");
  await frame.waitForFunction(() => document.getElementById("logo").naturalWidth === 40);
  assert.ok(await page.locator("#reloadBtn").isVisible());
  await w.shot("tab");

  // The preview's address: another port, no token anywhere in it or in the page, and
  // a capability of the site's folder only, not the workspace's.
  const info = (await app.api("/local/info")).body;
  const base = info.preview.base;
  const origin = new URL(base).origin;
  const siteCap = new URL(frame.url()).pathname.split("/")[1];
  assert.equal(frame.url(), origin + "/" + siteCap + "/index.html");
  assert.notEqual(siteCap, new URL(base).pathname.split("/")[1]);
  assert.notEqual(new URL(base).origin, new URL(app.url).origin);
  assert.ok(!frame.url().includes(app.token));
  assert.ok(!(await frame.content()).includes(app.token));

  // Nothing of the app answers the site's script.
  const probe = await probeApp(frame, app.url);
  assert.deepEqual(probe, {
    page: "blocked",
    info: "blocked",
    withHeader: "blocked",
    raw: "blocked",
    run: "blocked",
    sameOriginInfo: "404 404：没有这个文件。\n",
    parentDoc: "blocked",
  });
  const asked = (await w.cp.requests()).map((r) => r.path);
  assert.ok(!asked.includes("/api/agent/run"), "the refused task never reached the control plane");

  // An edited data file shows after the refresh control; the counter lives on.
  fs.writeFileSync(path.join(w.workspace, "site/data.json"), JSON.stringify({ greeting: "改过了" }));
  await page.locator("#reloadBtn").click();
  const reloaded = await (await page.locator("#fileBody iframe.previewFrame").elementHandle()).contentFrame();
  await waitText(reloaded.locator("#data"), "改过了");
  await waitText(reloaded.locator("#count"), "第 2 次");

  // The source is one click away; running the page shows it live again.
  await page.locator('#mdSwitch button[data-v="src"]').click();
  await waitText(page.locator("#fileBody .src"), SITE["site/index.html"]);
  assert.ok(await page.locator("#reloadBtn").isHidden());
  await page.locator("#runFileBtn").click();
  const ran = await (await page.locator("#fileBody iframe.previewFrame").elementHandle()).contentFrame();
  await waitText(ran.locator("#count"), "第 3 次");

  // A new window shows the same site from the preview, with no way back to the app.
  const [popup] = await Promise.all([ctx.waitForEvent("page"), page.locator("#openRawBtn").click()]);
  await waitText(popup.locator("#count"), "第 4 次");
  assert.equal(popup.url(), origin + "/" + siteCap + "/index.html");
  assert.equal(await popup.evaluate(() => window.opener), null);
  await w.shot("window", popup);
  await popup.close();

  // The picture opened on its own tab comes from the preview too.
  await page.locator('#tree .trow[title="site/img/logo.svg"]').click();
  const img = page.locator("#fileBody .imgWrap img");
  await img.waitFor();
  assert.equal(await img.getAttribute("src"), base + "site/img/logo.svg");
  await page.waitForFunction(() => document.querySelector("#fileBody .imgWrap img")?.naturalWidth === 40);

  // So does a PDF, for the browser's own viewer in the tab.
  const [pdf] = await Promise.all([
    page.waitForResponse((r) => r.url() === origin + "/" + siteCap + "/guide.pdf"),
    page.locator('#tree .trow[title="site/guide.pdf"]').click(),
  ]);
  assert.equal(pdf.status(), 200);
  assert.equal(await pdf.headerValue("content-type"), "application/pdf");
  assert.equal(await page.locator("#fileBody iframe.previewFrame").getAttribute("sandbox"), null);
  assert.deepEqual(w.errors, []);

  // After a restart the old capability opens nothing, even on the new preview port.
  const oldCap = new URL(base).pathname.split("/")[1];
  await app.stop();
  const again = await App.start({
    root: w.root,
    config: { server: w.cp.url, token: w.account.token, email: w.account.email, assistant_workspace: w.workspace },
  });
  t.after(() => again.stop());
  const newBase = (await again.api("/local/info")).body.preview.base;
  const newCap = new URL(newBase).pathname.split("/")[1];
  assert.notEqual(newCap, oldCap);
  const check = await ctx.newPage();
  const fresh = await check.goto(newBase + "site/index.html");
  assert.equal(fresh.status(), 200);
  await waitText(check.locator("#mod"), "模块已运行");
  const refused = await check.goto(new URL(newBase).origin + "/" + oldCap + "/site/index.html");
  assert.equal(refused.status(), 404);
  assert.equal(await check.locator("body").textContent(), "404：没有这个文件。\n");
  // The old port is closed, unless the system has since given it to the new listener.
  const old = await check.goto(base + "site/index.html").catch((e) => e);
  assert.ok(old instanceof Error || old.status() === 404, "the old address serves nothing");
});

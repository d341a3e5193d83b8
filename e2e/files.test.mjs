// The explorer and file tabs: the tree, a text file with its line numbers, an image,
// an HTML file shown as source and opened in a new window, running a script with
// output on both streams, downloading, and the tab row's selection and closing.
import assert from "node:assert/strict";
import fs from "node:fs";
import { test } from "node:test";
import zlib from "node:zlib";
import { scenario, waitForApp, waitText } from "./lib/harness.mjs";

// A small solid-colour PNG, built here so the test carries no binary file.
function png(width, height, [r, g, b]) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const x of buf) c = crcTable[(c ^ x) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: width }, () => [r, g, b]).flat())]);
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", zlib.deflateSync(raw)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

const NOTES = "第一行\n第二行 <b>不是标签</b>\n";
// A page with a script, as the model would write one; the script also tries to read
// the page at "/" of its own origin, which must not be the app's page with its token.
const HTML = `<!DOCTYPE html><html><head><meta charset="utf-8"><title>小网页</title></head><body>
<h1 id="t">你好 &amp; 再见</h1><p id="probe">…</p>
<script>
document.getElementById("t").textContent += "！";
fetch("/").then((r) => r.text()).then(
  (t) => { document.getElementById("probe").textContent = t.includes("X-Local-Token") ? "读到了" : "读不到"; },
  () => { document.getElementById("probe").textContent = "读不到"; });
</script>
</body></html>
`;

test("files open in tabs: text, image and HTML; a script runs; a file downloads", async (t) => {
  const w = await scenario(t, "files", {
    loggedIn: true,
    files: {
      "notes.txt": NOTES,
      "pic.png": png(240, 150, [79, 93, 240]),
      "site/index.html": HTML,
      "tools/run.sh": 'echo "输出一行"\necho "出错了" >&2\nexit 3\n',
    },
  });
  const { page, ctx, app } = w;
  await waitForApp(page);

  const rows = page.locator("#tree .trow");
  await waitText(rows.first(), "site");
  assert.deepEqual(await rows.allTextContents(), ["site", "index.html", "tools", "run.sh", "notes.txt", "pic.png"]);

  // Collapsing a folder hides its rows, and stays so across a refresh.
  await rows.filter({ hasText: "site" }).click();
  await waitText(rows.nth(1), "tools");
  await Promise.all([page.waitForResponse((r) => r.url().endsWith("/local/files")), page.locator("#refreshBtn").click()]);
  assert.deepEqual(await rows.allTextContents(), ["site", "tools", "run.sh", "notes.txt", "pic.png"]);
  await rows.filter({ hasText: "site" }).click();
  await waitText(rows.nth(1), "index.html");

  // A text file: its own tab, the composer gone, one line number per line plus one
  // for the empty text after the last line break, the content escaped.
  await page.locator('#tree .trow[title="notes.txt"]').click();
  await page.locator("#fileBody .codeView").waitFor();
  assert.equal(await page.locator("#fileBody .src").textContent(), NOTES);
  assert.equal(await page.locator("#fileBody .ln").textContent(), "1\n2\n3");
  assert.equal(await page.locator("#filePath").textContent(), "notes.txt");
  assert.ok(await page.locator("#footer").isHidden(), "the composer is hidden on a file tab");
  assert.ok(await page.locator("#runFileBtn").isHidden());
  assert.ok(await page.locator("#openRawBtn").isHidden());
  assert.ok(await page.locator("#dlFileBtn").isVisible());
  assert.deepEqual(await page.locator("#tabs .tab").allTextContents(), ["对话", "notes.txt"]);
  await waitText(page.locator("#tabs .tab.active"), "notes.txt");
  await page.locator('#tree .trow.cur[title="notes.txt"]').waitFor();
  await w.shot("text");

  // Downloading it gives the file's bytes under its own name.
  const [download] = await Promise.all([page.waitForEvent("download"), page.locator("#dlFileBtn").click()]);
  assert.equal(download.suggestedFilename(), "notes.txt");
  assert.equal(fs.readFileSync(await download.path(), "utf8"), NOTES);

  // Opening it again leaves one tab.
  await page.locator('#tree .trow[title="notes.txt"]').click();
  await page.locator("#fileBody .codeView").waitFor();
  assert.equal(await page.locator("#tabs .tab").count(), 2);

  // An image: shown from the preview's address, no new-window button.
  await page.locator('#tree .trow[title="pic.png"]').click();
  const img = page.locator("#fileBody .imgWrap img");
  await img.waitFor();
  await page.waitForFunction(() => {
    const i = document.querySelector("#fileBody .imgWrap img");
    return i && i.complete && i.naturalWidth > 0;
  });
  assert.equal(await img.evaluate((i) => i.naturalWidth), 240);
  assert.ok(await page.locator("#openRawBtn").isHidden());
  assert.ok(await page.locator("#runFileBtn").isHidden());
  await w.shot("image");

  // An HTML file: running in its tab, its source one click away, and the new-window
  // button opens it rendered, from the preview's origin with no token in the address.
  await page.locator('#tree .trow[title="site/index.html"]').click();
  const frame = await (await page.locator("#fileBody iframe.previewFrame").elementHandle()).contentFrame();
  await waitText(frame.locator("h1"), "你好 & 再见！");
  await waitText(frame.locator("#probe"), "读不到");
  await page.locator('#mdSwitch button[data-v="src"]').click();
  await waitText(page.locator("#fileBody .src"), HTML);
  await page.locator("#openRawBtn").waitFor();
  assert.ok(await page.locator("#runFileBtn").isVisible(), "an HTML page runs in its tab");
  const [popup] = await Promise.all([ctx.waitForEvent("page"), page.locator("#openRawBtn").click()]);
  await popup.waitForLoadState();
  assert.equal(await popup.title(), "小网页");
  await waitText(popup.locator("h1"), "你好 & 再见！");
  await waitText(popup.locator("#probe"), "读不到");
  const opened = new URL(popup.url());
  assert.notEqual(opened.origin, new URL(app.url).origin);
  // The page is sent on to its folder's own address, which reaches site/ and below only.
  assert.match(opened.pathname, /^\/[^/]+\/index\.html$/);
  assert.ok(!popup.url().includes(app.token));
  await popup.close();
  await w.shot("html");

  // A script: output on both streams and its exit code.
  await page.locator('#tree .trow[title="tools/run.sh"]').click();
  const run = page.locator("#runFileBtn");
  await run.waitFor();
  assert.ok(await page.locator("#openRawBtn").isHidden());
  await run.click();
  await waitText(page.locator("#outHead"), "运行结果 · 退出码 3");
  assert.equal(await page.locator("#outText").textContent(), "输出一行\n\n[错误输出]\n出错了\n");
  await waitText(run, " 运行");
  assert.ok(await run.isEnabled());
  await w.shot("run");

  // Tabs: four files open; closing an unselected one keeps the selection, closing the
  // selected one goes back to the conversation and its composer.
  assert.deepEqual(await page.locator("#tabs .tab").allTextContents(), ["对话", "notes.txt", "pic.png", "index.html", "run.sh"]);
  await page.locator("#tabs .tab", { hasText: "pic.png" }).locator(".tabClose").click();
  assert.deepEqual(await page.locator("#tabs .tab").allTextContents(), ["对话", "notes.txt", "index.html", "run.sh"]);
  await waitText(page.locator("#tabs .tab.active"), "run.sh");
  assert.ok(await page.locator("#output").isVisible(), "closing another tab leaves the view alone");

  // Selecting another file tab shows that tab's file.
  await page.locator("#tabs .tab", { hasText: "notes.txt" }).click();
  await waitText(page.locator("#fileBody .src"), NOTES);
  assert.equal(await page.locator("#filePath").textContent(), "notes.txt");
  assert.ok(await page.locator("#output").isHidden(), "opening a file hides the run output");

  await page.locator("#tabs .tab.active .tabClose").click();
  await waitText(page.locator("#tabs .tab.active"), "对话");
  await page.locator("#footer").waitFor();
  assert.ok(await page.locator("#fileView").isHidden());
  assert.ok(await page.locator("#chat").isVisible());
  assert.deepEqual(w.errors, []);
});

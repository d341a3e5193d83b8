// Files on a narrow window and Markdown read as a document: at 480 px the header's
// files button opens the explorer as a drawer over the conversation, with the tree,
// refresh and download, and opening a file closes it; a .md file shows rendered
// (headings, lists, emphasis, code, links to a new window) and as text with line
// numbers, and HTML written in it is shown as text, never run. Screenshots at 1280
// and 480 px, light and dark.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { scenario, settled, waitForApp, waitText } from "./lib/harness.mjs";

const HOSTILE = '<img src=x onerror="window.__pwned = 1">';
const DOC = `# 使用说明

这是 **加粗**、*斜体* 和 \`行内代码\`，还有 [官网](https://example.com/docs?a=1&b=2)。

## 步骤

1. 打开窗口
2. 选择文件
   - 子项：支持 _下划线_ 强调
- 另一张清单

> 引用的一段话

\`\`\`sh
echo "<b>不是标签</b>"
\`\`\`

${HOSTILE}
<script>window.__pwned = 2</script>
[点我](javascript:window.__pwned=3)

| 名字 | 数量 |
| --- | ---: |
| 苹果 | 3 |
`;

async function shotBoth(w, label) {
  await w.page.emulateMedia({ colorScheme: "light" });
  await w.shot(label + "-light");
  await w.page.emulateMedia({ colorScheme: "dark" });
  await w.shot(label + "-dark");
  await w.page.emulateMedia({ colorScheme: "light" });
}

test("the drawer opens files on a narrow window; Markdown reads as a document", async (t) => {
  const w = await scenario(t, "narrow-files", {
    loggedIn: true,
    viewport: { width: 480, height: 820 },
    files: { "docs/说明.md": DOC, "notes.txt": "一行\n" },
  });
  const { page } = w;
  await waitForApp(page);

  // Narrow: no side panel until the header's button opens it over the conversation.
  const side = page.locator("#side");
  const filesBtn = page.locator("#filesBtn");
  assert.ok(await side.isHidden());
  assert.ok(await filesBtn.isVisible());
  await filesBtn.click();
  // It slides in: measured once the slide is over.
  await settled(side);
  const drawer = await side.boundingBox();
  const chat = await page.locator("#chatScroll").boundingBox();
  assert.ok(drawer.x === 0 && drawer.y <= chat.y && drawer.width < 480, "the drawer lies over the conversation");
  assert.equal(await filesBtn.getAttribute("aria-expanded"), "true");
  assert.ok(await page.locator("#refreshBtn").isVisible());
  assert.ok(await page.locator("#sideDlBtn").isHidden(), "nothing to download before a file is open");
  await page.locator('#tree .trow[title="docs/说明.md"]').waitFor();
  await shotBoth(w, "drawer");

  // The tree is the same tree: refreshing it shows a file that appeared meanwhile.
  fs.writeFileSync(path.join(w.workspace, "新文件.txt"), "新\n");
  await page.locator("#refreshBtn").click();
  await page.locator('#tree .trow[title="新文件.txt"]').waitFor();

  await page.locator('#tree .trow[title="docs/说明.md"]').click();
  await side.waitFor({ state: "hidden" });
  assert.equal(await filesBtn.getAttribute("aria-expanded"), "false");
  await waitText(page.locator("#tabs .tab.active .tabName"), "说明.md");

  // The rendered document, built from the file's text.
  const doc = page.locator("#fileBody .mdView");
  await doc.waitFor();
  assert.deepEqual(await doc.locator("h1, h2").allTextContents(), ["使用说明", "步骤"]);
  assert.equal(await doc.locator("strong").first().textContent(), "加粗");
  assert.deepEqual(await doc.locator("em").allTextContents(), ["斜体", "下划线"]);
  assert.equal(await doc.locator("p code").first().textContent(), "行内代码");
  assert.deepEqual(await doc.locator("ol > li").count(), 2);
  assert.equal(await doc.locator("ol li ul li").textContent(), "子项：支持 下划线 强调");
  assert.equal(await doc.locator("ol + ul > li").textContent(), "另一张清单");
  assert.equal(await doc.locator("blockquote").textContent(), "引用的一段话");
  assert.equal(await doc.locator("pre code").textContent(), 'echo "<b>不是标签</b>"');
  assert.deepEqual(await doc.locator("td").allTextContents(), ["苹果", "3"]);
  const link = doc.locator("a", { hasText: "官网" });
  assert.equal(await link.getAttribute("href"), "https://example.com/docs?a=1&b=2");
  assert.equal(await link.getAttribute("target"), "_blank");
  assert.match(await link.getAttribute("rel"), /\bnoopener\b/);

  // HTML in the file is text: no element comes of it and nothing of it runs.
  const text = await doc.textContent();
  assert.ok(text.includes(HOSTILE), "the tag shows as its characters");
  assert.ok(text.includes("<script>window.__pwned = 2</script>"));
  assert.equal(await page.locator("#fileBody img, #fileBody script, #fileBody b").count(), 0);
  assert.equal(await doc.locator("a").count(), 1, "a javascript: address is not a link");
  assert.ok(text.includes("点我"));
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await shotBoth(w, "md-phone");

  // The same file as text with line numbers, and back.
  const sw = page.locator("#mdSwitch");
  assert.deepEqual(await sw.locator("button").allTextContents(), ["预览", "源码"]);
  await sw.getByRole("button", { name: "源码" }).click();
  await page.locator("#fileBody .codeView").waitFor();
  assert.equal(await page.locator("#fileBody .codeView .src").textContent(), DOC);
  assert.equal(await page.locator("#fileBody .codeView .ln").textContent(), Array.from({ length: DOC.split("\n").length }, (_, i) => i + 1).join("\n"));
  await shotBoth(w, "md-source-phone");
  await sw.getByRole("button", { name: "预览" }).click();
  await doc.waitFor();

  // A plain text file has no switch.
  await filesBtn.click();
  await page.locator('#tree .trow[title="notes.txt"]').click();
  await page.locator("#fileBody .codeView").waitFor();
  assert.ok(await sw.isHidden());

  // The drawer downloads the open file; Escape closes it.
  await filesBtn.click();
  await page.locator("#sideDlBtn").waitFor();
  const [download] = await Promise.all([page.waitForEvent("download"), page.locator("#sideDlBtn").click()]);
  assert.equal(download.suggestedFilename(), "notes.txt");
  await page.keyboard.press("Escape");
  await side.waitFor({ state: "hidden" });

  // Wide again: the side panel is back in its place and the button goes.
  await page.setViewportSize({ width: 1280, height: 820 });
  await side.waitFor();
  assert.ok(await filesBtn.isHidden());
  assert.ok(await page.locator("#sideCloseBtn").isHidden());
  await page.locator('#tree .trow[title="docs/说明.md"]').click();
  await doc.waitFor();
  await shotBoth(w, "md-wide");
  await page.locator("#tabs .tab").first().click();
  await shotBoth(w, "conversation-wide");
  assert.deepEqual(w.errors, []);
});

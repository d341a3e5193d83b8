// How a task reads: each turn's text in its own bubble where it arrived, between the
// cards of the calls around it, the final answer last; the same when the conversation
// is drawn again after a reload. Replies are Markdown, drawn by the file viewer's
// renderer (headings, fenced code with a copy button, tables, links leaving the page,
// no markup taken from the text). The tree shows files while the task still runs.
import assert from "node:assert/strict";
import { test } from "node:test";
import { ev, scenario, waitForApp, waitText } from "./lib/harness.mjs";

const FINAL = [
  "## 运行方法",
  "",
  "1. 打开终端",
  "2. 运行下面的命令：",
  "",
  "```sh",
  "python3 hello.py --name <b>世界</b>",
  "```",
  "",
  "| 文件 | 作用 |",
  "| --- | --- |",
  "| a.txt | 第一份 |",
  "| b.txt | 第二份 |",
  "",
  "> 详见 [说明](https://example.com/guide)，**别忘了**保存。<i>不是标记</i>",
].join("\n");

// The log from top to bottom, one word per entry.
async function logShape(page) {
  return page.locator("#logWrap > *").evaluateAll((els) => els.map((e) =>
    e.matches(".msg.user") ? "user" : e.matches(".msg.ai") ? "reply:" + e.textContent.trim().slice(0, 4)
      : e.matches(".tool") ? "tool" : e.matches(".step.note") ? "note" : "other"));
}

test("a three-turn task draws its text and cards in the order they came, live and replayed, with Markdown replies", async (t) => {
  const w = await scenario(t, "reply-order", {
    loggedIn: true,
    mode: "auto",
    script: [
      [ev.text("先写第一份。"), ev.call("write_file", { path: "a.txt", content: "1" }, "c1"), ev.done(1)],
      // The second file is written while the task waits on a slow command, so the tree
      // can be seen to show it before the task ends.
      [ev.text("再写第二份。"), ev.call("write_file", { path: "b.txt", content: "2" }, "c2"),
        ev.call("run_command", { cmd: "sleep 2" }, "c3"), ev.done(1)],
      // The final answer comes in pieces that cut through its blocks.
      [ev.text(FINAL.slice(0, 40)), ev.text(FINAL.slice(40, 90)), ev.text(FINAL.slice(90)), ev.done(1)],
    ],
  });
  const { page } = w;
  await waitForApp(page);
  await page.locator("#input").fill("写两份文件");
  await page.locator("#send").click();

  // Live tree: the second file shows while its command still runs.
  await page.locator(".tool.running", { hasText: "sleep 2" }).waitFor();
  await page.locator('#tree .trow[title="b.txt"]').waitFor();
  assert.equal(await page.locator(".tool.running", { hasText: "sleep 2" }).count(), 1, "the task still runs");

  await waitText(page.locator("#send"), "发送 ");
  const want = ["user", "reply:先写第一", "tool", "reply:再写第二", "tool", "tool", "reply:运行方法", "note", "note"]; // the files it changed, then what it cost
  const live = await logShape(page);
  assert.deepEqual(live, want);

  const check = async (label) => {
    const r = page.locator(".msg.ai .bubble").last();
    assert.equal(await r.locator("h2").textContent(), "运行方法", label);
    assert.deepEqual(await r.locator("ol > li").allTextContents(), ["打开终端", "运行下面的命令："], label);
    assert.equal(await r.locator("pre code").textContent(), "python3 hello.py --name <b>世界</b>", label);
    assert.equal(await r.locator("pre b").count(), 0, "no markup from the reply: " + label);
    assert.deepEqual(await r.locator("table th").allTextContents(), ["文件", "作用"], label);
    assert.deepEqual(await r.locator("table td").allTextContents(), ["a.txt", "第一份", "b.txt", "第二份"], label);
    const link = r.locator("blockquote a");
    assert.equal(await link.textContent(), "说明");
    assert.equal(await link.getAttribute("href"), "https://example.com/guide");
    assert.equal(await link.getAttribute("target"), "_blank");
    assert.match(await link.getAttribute("rel"), /\bnoopener\b/);
    assert.equal(await r.locator("blockquote strong").textContent(), "别忘了");
    assert.equal(await r.locator("i").count(), 0, "a tag in the text shows as its characters: " + label);
    assert.match(await r.locator("blockquote").textContent(), /<i>不是标记<\/i>$/);
  };
  await check("live");

  // The copy button of the code block copies the code.
  await w.ctx.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(w.app.url).origin });
  await page.locator(".msg.ai .bubble pre .codeCopy").click();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "python3 hello.py --name <b>世界</b>");
  await w.shot("live");

  // Drawn again from the saved log: the same order, the same formatting.
  await page.reload();
  await page.locator(".msg.ai .bubble h2").waitFor();
  assert.deepEqual(await logShape(page), want);
  await check("replayed");
  await w.shot("replayed");
  await page.emulateMedia({ colorScheme: "dark" });
  await w.shot("replayed-dark");
  await page.setViewportSize({ width: 480, height: 800 });
  await w.shot("replayed-480-dark");
  await page.emulateMedia({ colorScheme: "light" });
  await w.shot("replayed-480");
  assert.deepEqual(w.errors, []);
});

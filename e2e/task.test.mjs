// One task end to end: streamed reply text, a write_file and a run_command call that
// each wait for an approval answered in the page, their results in their cards, the
// credits note and the new balance, and the new file in the tree.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { ev, scenario, waitForApp, waitText } from "./lib/harness.mjs";

const SCRIPT_TEXT = "echo 你好，世界\n";

test("a task streams text, asks before writing and running, and shows results, credits and the new file", async (t) => {
  const w = await scenario(t, "task", {
    loggedIn: true,
    script: [
      [
        ev.text("好的，我先写一个 **小脚本**", { delay_ms: 800 }),
        ev.text("，名字叫 `hello.sh`。"),
        ev.call("write_file", { path: "hello.sh", content: SCRIPT_TEXT }, "c1"),
        ev.call("run_command", { cmd: "sh hello.sh" }, "c2"),
        ev.done(3),
      ],
      [ev.text("\n\n脚本跑通了，输出在上面。"), ev.done(2)],
    ],
  });
  const { page, ctx, cp } = w;
  await ctx.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(w.app.url).origin });
  await waitForApp(page);
  await waitText(page.locator("#bal"), "积分 100");
  await page.locator("#tree .treeEmpty").waitFor();

  await page.locator("#input").fill("写个脚本打个招呼");
  await page.locator("#input").press("Control+Enter");

  // The user's bubble, then the reply bubble with the typing dots until text arrives.
  await waitText(page.locator(".msg.user .bubble"), "写个脚本打个招呼");
  await page.locator(".msg.ai .bubble.streaming .typing").waitFor();
  await waitText(page.locator("#send"), " 停止");
  assert.equal(await page.locator("#input").inputValue(), "", "the composer is emptied");
  assert.equal(await page.locator("#welcome").count(), 0, "the welcome view goes");

  // The streamed text is formatted before any tool has run.
  const reply = page.locator(".msg.ai .bubble");
  await waitText(reply, "好的，我先写一个 小脚本，名字叫 hello.sh。");
  assert.equal(await reply.locator("strong").textContent(), "小脚本");
  assert.equal(await reply.locator("code").textContent(), "hello.sh");

  // First approval: the write. Ordinary card, three answers.
  const cards = page.locator(".approval");
  await cards.first().waitFor();
  assert.equal(await cards.count(), 1);
  const first = cards.nth(0);
  assert.equal(await first.locator(".apHead").textContent(), "需要你确认");
  assert.equal(await first.locator(".apCmd").textContent(), "写入 hello.sh（11 字符）");
  // In "每次询问" every change is asked, so a grant for the rest of the task is not offered.
  assert.deepEqual(await first.locator(".apBtns button").allTextContents(), ["不允许", "允许这一次"]);
  assert.ok(!fs.existsSync(path.join(w.workspace, "hello.sh")), "nothing is written before the answer");
  const writeCard = page.locator(".tool").nth(0);
  assert.equal(await writeCard.locator(".toolTitle").textContent(), "写入文件");
  assert.equal(await writeCard.locator(".toolBody").textContent(), "hello.sh\u3000（11 字符）");
  assert.match(await writeCard.getAttribute("class"), /\bwaiting\b/, "a call waiting for its answer is not shown running");
  assert.equal(await writeCard.locator(".toolState").textContent(), "等待确认");
  await w.shot("approval");

  await first.getByRole("button", { name: "允许这一次" }).click();
  await waitText(page.locator(".step", { hasText: "已允许" }), "  ✓ 已允许");
  for (const b of await first.locator(".apBtns button").all()) assert.ok(await b.isDisabled(), "an answered card cannot be answered again");

  // The write ran: its card shows the result and the file is there.
  await writeCard.locator(".toolOut").waitFor();
  assert.match(await writeCard.locator(".toolOut").textContent(), /^已写入 .*hello\.sh（11 字符）：新文件，\+1 行$/);
  assert.match(await writeCard.getAttribute("class"), /\bdone\b/);
  assert.equal(fs.readFileSync(path.join(w.workspace, "hello.sh"), "utf8"), SCRIPT_TEXT);

  // Second approval: the command, answered the same way.
  await cards.nth(1).waitFor();
  assert.equal(await cards.nth(1).locator(".apCmd").textContent(), "$ sh hello.sh");
  const runCard = page.locator(".tool").nth(1);
  assert.equal(await runCard.locator(".toolTitle").textContent(), "执行命令");
  assert.equal(await runCard.locator(".toolBody").textContent(), "$ sh hello.sh");
  await cards.nth(1).getByRole("button", { name: "允许这一次" }).click();
  await runCard.locator(".toolOut").waitFor();
  assert.equal(await runCard.locator(".toolOut").textContent(), "退出码 0\n你好，世界\n");
  assert.doesNotMatch(await runCard.locator(".toolOut").getAttribute("class"), /\bbad\b/);

  // End of the task: the second turn's text in a bubble of its own below the cards, the
  // credits note, the balance, the tree, and the button is back to sending.
  await waitText(page.locator(".step.note", { hasText: "消耗" }), "—— 消耗 5 积分");
  await waitText(page.locator("#bal"), "积分 95");
  await waitText(page.locator("#send"), "发送 ");
  assert.equal(await page.locator(".msg.ai").count(), 2, "each turn's text has its own bubble");
  assert.equal(await reply.nth(0).textContent(), "好的，我先写一个 小脚本，名字叫 hello.sh。");
  assert.equal(await reply.nth(1).textContent(), "脚本跑通了，输出在上面。");
  assert.equal(await page.locator("#logWrap > *").evaluateAll((els) => els.findIndex((e) => e.matches(".msg.ai")) <
    els.findIndex((e) => e.matches(".tool")) && els.findLastIndex((e) => e.matches(".tool")) < els.findLastIndex((e) => e.matches(".msg.ai"))), true,
    "the first turn's text is above the cards, the last turn's below them");
  for (const b of await reply.all()) assert.doesNotMatch(await b.getAttribute("class"), /streaming/);
  await page.locator('#tree .trow[title="hello.sh"]').waitFor();
  assert.equal(await page.locator("#input").evaluate((e) => e === document.activeElement), true, "the composer gets the focus back");

  // Copying a card puts its shown text on the clipboard.
  await runCard.locator(".copyBtn").click();
  await waitText(runCard.locator(".copyBtn"), "已复制");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "$ sh hello.sh");
  await waitText(runCard.locator(".copyBtn"), " 复制");

  // The control plane saw the two approved results in the second turn.
  const runs = (await cp.requests()).filter((r) => r.path === "/api/agent/run");
  assert.equal(runs.length, 2);
  const outputs = JSON.parse(runs[1].body).input.filter((i) => i.type === "function_call_output");
  assert.deepEqual(outputs.map((o) => o.call_id), ["c1", "c2"]);
  assert.equal(outputs[1].output, "退出码 0\n你好，世界\n");

  await w.shot("done");
  assert.deepEqual(w.errors, []);
});

test("a reply much larger than one network chunk arrives whole, multi-byte characters included", async (t) => {
  // About 400 kB of three- and four-byte characters in one event: the stream reaches
  // the page in many chunks, and their borders fall inside characters.
  const big = Array.from({ length: 20000 }, (_, i) => `第${i}段😀中文`).join("");
  const w = await scenario(t, "task-large", { loggedIn: true, script: [[ev.text(big), ev.text("完"), ev.done(1)]] });
  const { page } = w;
  await waitForApp(page);
  await page.locator("#input").fill("说很多话");
  await page.locator("#send").click();
  await waitText(page.locator("#send"), "发送 ");
  assert.equal(await page.locator(".msg.ai .bubble").textContent(), big + "完");
  assert.doesNotMatch(await page.locator(".msg.ai .bubble").textContent(), /\uFFFD/);
});

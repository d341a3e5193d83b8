// Smart mode: "本任务内都允许" lets further changes of the same task run without
// asking, a dangerous command is still asked (with no session answer offered), and
// the next task asks again.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { ev, scenario, waitForApp, waitText } from "./lib/harness.mjs";

test("smart mode: 本任务内都允许 holds for the task, danger is still asked, the next task asks again", async (t) => {
  const w = await scenario(t, "smart", {
    loggedIn: true,
    mode: "smart",
    script: [
      [ev.call("write_file", { path: "a.txt", content: "一" }, "w1"), ev.done(1)],
      [
        ev.call("write_file", { path: "b.txt", content: "二" }, "w2"),
        ev.call("run_command", { cmd: "echo 三 > c.txt" }, "r1"),
        ev.call("run_command", { cmd: "rm -f a.txt" }, "r2"),
        ev.done(1),
      ],
      [ev.text("三个文件都写好了，删除被你拦下了。"), ev.done(1)],
      [ev.call("write_file", { path: "d.txt", content: "四" }, "w3"), ev.done(1)],
      [ev.text("写好了。"), ev.done(1)],
    ],
  });
  const { page, workspace } = w;
  const file = (n) => path.join(workspace, n);
  await waitForApp(page);
  assert.equal(await page.locator("#modeChip").textContent(), "审批：智能审批");

  await page.locator("#input").fill("写几个文件");
  await page.locator("#send").click();

  const cards = page.locator(".approval");
  await cards.first().waitFor();
  assert.equal(await cards.first().locator(".apCmd").textContent(), "写入 a.txt（1 字符）");
  await cards.first().getByRole("button", { name: "本任务内都允许" }).click();
  await waitText(page.locator(".step", { hasText: "已允许" }), "  ✓ 已允许（本任务内同类操作不再询问）");

  // The dangerous command is the next thing asked: the write and the plain command
  // of the same turn ran without a card.
  const danger = cards.nth(1);
  await danger.waitFor();
  assert.ok(fs.existsSync(file("b.txt")) && fs.existsSync(file("c.txt")), "modify calls ran without asking");
  assert.match(await danger.getAttribute("class"), /\bdanger\b/);
  assert.equal(await danger.locator(".apHead").textContent(), "⚠ 危险操作，请仔细看");
  assert.equal(await danger.locator(".apCmd").textContent(), "$ rm -f a.txt");
  assert.deepEqual(await danger.locator(".apBtns button").allTextContents(), ["不允许", "允许这一次"]);
  const dangerTool = page.locator(".tool.danger");
  assert.equal(await dangerTool.count(), 1, "the dangerous call's tool card has the danger look");
  assert.equal(await dangerTool.locator(".toolBody").textContent(), "$ rm -f a.txt");
  await w.shot("danger");

  await danger.getByRole("button", { name: "不允许" }).click();
  await waitText(page.locator(".step", { hasText: "已拒绝" }), "  ✗ 已拒绝");
  await waitText(page.locator(".msg.ai .bubble").first(), "三个文件都写好了，删除被你拦下了。");
  await waitText(page.locator("#send"), "发送 ");
  await waitText(dangerTool.locator(".toolOut"), "用户拒绝了这一步。换个更稳妥的做法，或者停下来问他。");
  assert.ok(fs.existsSync(file("a.txt")), "the denied command did not run");
  assert.equal(await cards.count(), 2, "one task, two questions");

  // A new task starts with nothing granted.
  await page.locator("#input").fill("再写一个");
  await page.locator("#send").click();
  await cards.nth(2).waitFor();
  assert.equal(await cards.nth(2).locator(".apCmd").textContent(), "写入 d.txt（1 字符）");
  await cards.nth(2).getByRole("button", { name: "允许这一次" }).click();
  await waitText(page.locator(".msg.ai .bubble").nth(1), "写好了。");
  assert.equal(fs.readFileSync(file("d.txt"), "utf8"), "四");
  assert.deepEqual(w.errors, []);
});

// Taking a task back: the end of a task that changed files says how many and offers
// the list with diffs and the undo; the undo asks first, naming what it restores,
// deletes and re-creates and the file changed by hand since; then the tree is as before,
// the note offers "重做", and the step cards offer "回到这一步之前".
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { eventually, ev, scenario, waitForApp, waitText } from "./lib/harness.mjs";

async function waitMatch(locator, re) {
  await locator.first().waitFor();
  return eventually(async () => {
    const got = await locator.first().textContent();
    if (!re.test(got)) throw new Error(`expected text matching ${re}, got ${JSON.stringify(got)}`);
    return got;
  });
}

test("a task's changes are listed with diffs, undone after a confirmation, and redone", async (t) => {
  const w = await scenario(t, "undo", {
    loggedIn: true,
    mode: "auto",
    files: { "a.txt": "alpha\n", "notes/plan.md": "# 计划\n旧的一行\n" },
    script: [
      [
        ev.call("write_file", { path: "new.txt", content: "新文件\n" }, "c1"),
        ev.call("run_command", { cmd: "rm a.txt && sed -i 's/旧的一行/新的一行/' notes/plan.md" }, "c2"),
      ],
      [ev.text("整理好了。"), ev.done(2)],
    ],
  });
  const { page } = w;
  await waitForApp(page);
  await page.locator("#input").fill("整理一下文件");
  await page.locator("#input").press("Control+Enter");

  const summary = page.locator(".step.changes");
  await waitMatch(summary, /改动了 3 个文件/);
  assert.equal(await page.locator(".tool .undoStepBtn").count(), 2, "both change-making cards offer the way back");
  await waitMatch(page.locator("#send"), /发送/);
  await w.shot("summary");

  // 查看: each file with its diff.
  await summary.getByRole("button", { name: "查看" }).click();
  const dlg = page.locator("#undoDialog");
  await waitText(dlg.locator(".undoSum"), "共 3 个文件，+2 −2");
  const focused = () => page.evaluate(() => document.activeElement.textContent);
  assert.equal(await focused(), "关闭", "the focus moves into the dialog");
  const plan = dlg.locator(".undoFile", { hasText: "notes/plan.md" });
  await plan.locator("summary").click();
  await waitText(plan.locator(".undoDiff .del"), "-旧的一行\n");
  await waitText(plan.locator(".undoDiff .add"), "+新的一行\n");
  await w.shot("changes");
  await page.keyboard.press("Escape");
  await dlg.waitFor({ state: "detached" });
  assert.equal(await focused(), "查看", "Escape closes it and the focus goes back to the button that opened it");

  // A file changed by hand after the task is named before the undo overwrites it.
  fs.writeFileSync(path.join(w.workspace, "new.txt"), "我自己改过\n");
  await summary.getByRole("button", { name: "撤销这次任务的改动" }).click();
  await dlg.locator(".undoGo").waitFor();
  assert.deepEqual(await dlg.locator(".undoList.since li").allTextContents(), ["new.txt"]);
  assert.deepEqual(await dlg.locator(".undoList.restored li").allTextContents(), ["notes/plan.md"]);
  assert.deepEqual(await dlg.locator(".undoList.deleted li").allTextContents(), ["new.txt"]);
  assert.deepEqual(await dlg.locator(".undoList.recreated li").allTextContents(), ["a.txt"]);
  assert.equal(fs.readFileSync(path.join(w.workspace, "new.txt"), "utf8"), "我自己改过\n", "asking writes nothing");
  await w.shot("confirm");

  await dlg.locator(".undoGo").click();
  const note = page.locator(".step.restoreNote");
  await waitMatch(note, /已恢复到任务「整理一下文件」开始之前：恢复 1 个，删除 1 个，重新创建 1 个文件/);
  assert.equal(await dlg.count(), 0);
  assert.equal(fs.readFileSync(path.join(w.workspace, "a.txt"), "utf8"), "alpha\n");
  assert.equal(fs.readFileSync(path.join(w.workspace, "notes/plan.md"), "utf8"), "# 计划\n旧的一行\n");
  assert.ok(!fs.existsSync(path.join(w.workspace, "new.txt")));
  await page.locator("#tree .trow", { hasText: "a.txt" }).waitFor();
  await w.shot("restored");

  // 重做: the state just before the undo, the hand-made change included.
  await note.getByRole("button", { name: "重做" }).click();
  await waitMatch(page.locator(".step.restoreNote").nth(1), /已重做/);
  assert.equal(fs.readFileSync(path.join(w.workspace, "new.txt"), "utf8"), "我自己改过\n");
  assert.ok(!fs.existsSync(path.join(w.workspace, "a.txt")));

  // The log drawn again (a reload) keeps the summary and the restores.
  await page.reload();
  await waitMatch(page.locator(".step.changes"), /改动了 3 个文件/);
  assert.equal(await page.locator(".step.restoreNote").count(), 2);
  assert.equal(await page.locator(".tool .undoStepBtn").count(), 2);

  // The account menu shows the space used.
  await page.locator("#menuBtn").click();
  await waitMatch(page.locator("#mCheckpoints .optHint"), /占用 .* · 点此清理/);
  await w.shot("menu");
});

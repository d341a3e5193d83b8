// A change to files is seen before it is allowed: an edit of an existing file asks with
// its − and + lines (numbered, counted in the card's head) before anything is written;
// allowing writes exactly that change, denying leaves the file byte for byte, and the
// tool card's "查看改动" shows the same diff afterwards. A long diff shows its first 40
// changed lines, and allowing waits until the rest has been opened once. Light and
// dark, wide and narrow windows.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { ev, scenario, waitForApp, waitText } from "./lib/harness.mjs";

const NOTES = "# 周报\n\n- 周一：整理需求\n- 周二：写接口\n- 周三：联调\n- 周四：修问题\n- 周五：发布\n";
const EDIT = { path: "notes.md", old_text: "- 周三：联调\n", new_text: "- 周三：联调（推迟半天）\n- 周三下午：补测试\n" };
const EDITED = NOTES.replace(EDIT.old_text, EDIT.new_text);

async function askEdit(t, name, opts) {
  const w = await scenario(t, name, {
    loggedIn: true,
    mode: "always",
    files: { "notes.md": NOTES },
    script: [[ev.call("edit_file", EDIT, "e1"), ev.done(1)], [ev.text("改好了"), ev.done(1)]],
    ...opts,
  });
  await waitForApp(w.page);
  await w.page.locator("#input").fill("把周三的安排改一下");
  await w.page.locator("#input").press("Control+Enter");
  await w.page.locator(".approval .chg").waitFor();
  return w;
}

// The rows of a change view as [old number, new number, sign, text].
async function rows(view) {
  return view.locator(".dtab tr").evaluateAll((trs) => trs.map((tr) => Array.from(tr.children).map((td) => td.textContent)));
}

const WANT_ROWS = [
  ["", "", "", "@@ -2,6 +2,7 @@"],
  ["2", "2", " ", ""],
  ["3", "3", " ", "- 周一：整理需求"],
  ["4", "4", " ", "- 周二：写接口"],
  ["5", "", "−", "- 周三：联调"],
  ["", "5", "+", "- 周三：联调（推迟半天）"],
  ["", "6", "+", "- 周三下午：补测试"],
  ["6", "7", " ", "- 周四：修问题"],
  ["7", "8", " ", "- 周五：发布"],
];

for (const look of [
  { name: "light-wide", viewport: { width: 1280, height: 800 }, colorScheme: "light" },
  { name: "dark-narrow", viewport: { width: 480, height: 860 }, colorScheme: "dark" },
]) {
  test(`an allowed edit writes exactly what its card showed, and the tool card keeps the diff (${look.name})`, async (t) => {
    const w = await askEdit(t, "change-diff-" + look.name, { viewport: look.viewport, colorScheme: look.colorScheme });
    const { page } = w;
    const card = page.locator(".approval");
    assert.equal(await card.locator(".apCmd").textContent(), "修改 notes.md（−1 +2 行）");
    const view = card.locator(".chg");
    assert.deepEqual(await view.locator(".chgHead .dcount").allTextContents(), ["+2", "−1"]);
    assert.deepEqual(await rows(view), WANT_ROWS);
    assert.equal(fs.readFileSync(path.join(w.workspace, "notes.md"), "utf8"), NOTES, "nothing is written before the answer");
    const allow = card.getByRole("button", { name: "允许这一次" });
    assert.ok(!(await allow.isDisabled()), "a diff shown whole can be allowed at once");
    const doc = await page.evaluate(() => document.documentElement.scrollWidth <= document.documentElement.clientWidth);
    assert.ok(doc, "the diff does not push the page sideways");
    await w.shot("approval");

    await allow.click();
    const tool = page.locator(".tool").first();
    await waitText(tool.locator(".toolOut"), "已修改 notes.md：−1 +2 行");
    assert.equal(await tool.locator(".toolTitle").textContent(), "修改文件");
    assert.equal(await tool.locator(".toolBody").textContent(), "notes.md\u3000（−1 +2 行）");
    assert.equal(fs.readFileSync(path.join(w.workspace, "notes.md"), "utf8"), EDITED);

    // Changed again by hand: "查看改动" still shows the change as it was made.
    fs.writeFileSync(path.join(w.workspace, "notes.md"), "别的内容\n");
    await waitText(page.locator("#send"), "发送 ");
    await tool.getByRole("button", { name: "查看改动" }).click();
    assert.deepEqual(await rows(tool.locator(".chg")), WANT_ROWS);
    await waitText(tool.locator(".chgLink"), "收起改动");
    await w.shot("tool-card");
    assert.deepEqual(w.errors, []);

    // Drawn again from the conversation's record, the card still has the change.
    await page.reload();
    const again = page.locator(".tool").first();
    await again.getByRole("button", { name: "查看改动" }).click();
    assert.deepEqual(await rows(again.locator(".chg")), WANT_ROWS);
    assert.deepEqual(await rows(page.locator(".approval .chg")), WANT_ROWS, "the answered question shows what it asked about");
  });
}

test("a denied edit leaves the file byte for byte", async (t) => {
  const w = await askEdit(t, "change-diff-deny", {});
  const before = fs.readFileSync(path.join(w.workspace, "notes.md"));
  await w.page.locator(".approval").getByRole("button", { name: "不允许" }).click();
  const tool = w.page.locator(".tool").first();
  await waitText(tool.locator(".toolState"), "已拒绝");
  await waitText(w.page.locator("#send"), "发送 ");
  assert.ok(fs.readFileSync(path.join(w.workspace, "notes.md")).equals(before));
  assert.equal(await tool.getByRole("button", { name: "查看改动" }).count(), 0, "nothing changed, nothing to show");
  assert.deepEqual(w.errors, []);
});

test("a long diff shows 40 changed lines and must be opened before it can be allowed", async (t) => {
  const before = Array.from({ length: 300 }, (_, i) => `第 ${i + 1} 行`).join("\n") + "\n";
  const after = before.replace(/第 (\d+) 行/g, (m, n) => (n % 5 === 0 ? `第 ${n} 行（改）` : m));
  for (const look of [
    { name: "light-wide", viewport: { width: 1280, height: 800 }, colorScheme: "light" },
    { name: "dark-narrow", viewport: { width: 480, height: 860 }, colorScheme: "dark" },
  ]) {
    const w = await scenario(t, "change-diff-long-" + look.name, {
      loggedIn: true,
      mode: "always",
      files: { "list.txt": before },
      script: [[ev.call("write_file", { path: "list.txt", content: after }, "w1"), ev.done(1)], [ev.text("好"), ev.done(1)]],
      viewport: look.viewport,
      colorScheme: look.colorScheme,
    });
    const { page } = w;
    await waitForApp(page);
    await page.locator("#input").fill("改一批");
    await page.locator("#input").press("Control+Enter");
    const card = page.locator(".approval");
    const view = card.locator(".chg");
    await view.waitFor();
    assert.deepEqual(await view.locator(".chgHead .dcount").allTextContents(), ["+60", "−60"]);
    const changed = () => view.locator(".dtab tr.dadd, .dtab tr.ddel").count();
    assert.equal(await changed(), 40);
    const allow = card.getByRole("button", { name: "允许这一次" });
    assert.ok(await allow.isDisabled(), "allowing waits for the hidden rest");
    assert.ok(!(await card.getByRole("button", { name: "不允许" }).isDisabled()), "refusing never waits");
    const more = view.locator(".chgMore .linkBtn");
    assert.match(await more.textContent(), /^展开全部（共 \d+ 行）$/);
    await allow.scrollIntoViewIfNeeded();
    await w.shot("folded");
    await more.click();
    assert.equal(await changed(), 120);
    assert.ok(!(await allow.isDisabled()));
    await more.click();  // folding it again keeps the allowance
    assert.ok(!(await allow.isDisabled()));
    await allow.click();
    await waitText(page.locator("#send"), "发送 ");
    assert.equal(fs.readFileSync(path.join(w.workspace, "list.txt"), "utf8"), after);
    assert.deepEqual(w.errors, []);
  }
});

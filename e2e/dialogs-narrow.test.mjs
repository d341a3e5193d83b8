// The page's own dialogs, driven by keyboard: the focus goes into the box and stays
// there (Tab and Shift+Tab cycle), Enter confirms, Escape cancels without closing the
// popup underneath, and the focus goes back to the control that asked. The history
// popup hangs below its button and keeps its top while a search narrows the list. At
// 480 px the header shows icons with names instead of cut labels.
import assert from "node:assert/strict";
import { test } from "node:test";
import { ev, nextDialog, scenario, settled, waitForApp, waitText } from "./lib/harness.mjs";

const TITLES = ["苹果清单", "香蕉清单", "橙子清单"];

// Where the focus is: "dialog:<class or id>" inside the box, else the element's id.
const focusAt = (page) => page.evaluate(() => {
  const a = document.activeElement;
  const d = document.getElementById("dialog");
  if (d && d.contains(a)) return "dialog:" + (a.id || a.className.split(" ").pop());
  return a.id || a.className;
});

// Header controls that are cut, stick out of the window, or have no name.
async function headerFaults(page) {
  return page.evaluate(() => {
    const W = document.documentElement.clientWidth;
    const out = [];
    for (const el of document.querySelectorAll("#hdr > *")) {
      const r = el.getBoundingClientRect();
      if (r.width === 0) continue;
      const name = el.id || el.className;
      if (r.left < -0.5 || r.right > W + 0.5) out.push(`${name} sticks out`);
      if (el.scrollWidth > el.clientWidth + 0.5) out.push(`${name} is cut`);
      for (const lbl of el.querySelectorAll(".lbl")) {
        if (lbl.getBoundingClientRect().width > 0 && lbl.scrollWidth > lbl.clientWidth + 0.5) out.push(`${name} label is cut`);
      }
      if (el.tagName === "BUTTON" && !(el.getAttribute("aria-label") || el.textContent.trim())) out.push(`${name} has no name`);
    }
    return out;
  });
}

test("in-page dialogs by keyboard, the history popup under its button, and the narrow header", async (t) => {
  const w = await scenario(t, "dialogs", {
    loggedIn: true,
    codes: { "E2E-9": 9 },
    script: TITLES.map((x) => [ev.text("记下了：" + x), ev.done(1)]),
  });
  const { page } = w;
  await waitForApp(page);
  for (const [i, title] of TITLES.entries()) {
    if (i) await page.locator("#newConvBtn").click();
    await page.locator("#input").fill(title);
    await page.locator("#input").press("Control+Enter");
    await waitText(page.locator(".msg.ai .bubble"), "记下了：" + title);
    await waitText(page.locator("#send"), "发送 ");
  }

  // The history popup hangs below its button; narrowing the list leaves its top where it is.
  const hist = page.locator("#histBtn");
  const panel = page.locator("#convPanel");
  await hist.click();
  await page.locator("#convList .conv").nth(2).waitFor();
  await settled(panel);
  const btn = await hist.boundingBox();
  const before = await panel.boundingBox();
  assert.ok(Math.abs(before.y - (btn.y + btn.height + 6)) <= 1, "the popup starts right below its button");
  assert.ok(before.x <= btn.x + btn.width && before.x + before.width >= btn.x, "and overlaps it sideways");
  await page.locator("#convSearch").fill("香蕉");
  await page.waitForFunction(() => document.querySelectorAll("#convList .conv").length === 1);
  assert.equal((await panel.boundingBox()).y, before.y, "the search box does not move as the list shrinks");
  await page.locator("#convSearch").fill("");
  await page.waitForFunction(() => document.querySelectorAll("#convList .conv").length === 3);

  // Rename: a prompt with the old title selected; Tab cycles inside, the page is inert.
  const row = page.locator("#convList .conv", { hasText: "香蕉清单" });
  await row.locator(".convRename").click();
  const dlg = page.locator("#dialog");
  await dlg.waitFor();
  const box = dlg.locator(".dlgBox");
  assert.deepEqual([await box.getAttribute("role"), await box.getAttribute("aria-modal")], ["dialog", "true"]);
  assert.equal(await page.getByRole("dialog", { name: "给这个对话起个名字" }).count(), 1);
  assert.equal(await focusAt(page), "dialog:dlgInput");
  assert.equal(await page.locator("#dlgInput").inputValue(), "香蕉清单");
  assert.deepEqual(await page.locator("#dlgInput").evaluate((e) => [e.selectionStart, e.selectionEnd]), [0, 4], "the old title is selected");
  assert.equal(await page.locator("#app").evaluate((e) => e.inert), true);
  const cycle = [];
  for (let i = 0; i < 3; i++) {
    await page.keyboard.press("Tab");
    cycle.push(await focusAt(page));
  }
  await page.keyboard.press("Shift+Tab");
  cycle.push(await focusAt(page));
  assert.deepEqual(cycle, ["dialog:dlgCancel", "dialog:dlgOk", "dialog:dlgInput", "dialog:dlgOk"]);
  await w.shot("rename-1280-light");
  // Escape cancels: nothing renamed, the popup stays, the focus is back on the button.
  await page.keyboard.press("Escape");
  await dlg.waitFor({ state: "detached" });
  assert.ok(await panel.isVisible(), "Escape in the dialog leaves the history popup open");
  assert.equal(await focusAt(page), "btn ghost xs convRename");
  assert.equal(await page.locator("#app").evaluate((e) => e.inert), false);
  await row.locator(".convRename").click();
  await page.locator("#dlgInput").fill("香蕉改名");
  await page.keyboard.press("Enter");
  await page.locator("#convList .convTitle", { hasText: "香蕉改名" }).waitFor();

  // Delete: Escape keeps the conversation, Enter removes it.
  const renamed = page.locator("#convList .conv", { hasText: "香蕉改名" });
  let asked = nextDialog(page, false);
  await renamed.locator(".convDel").click();
  assert.deepEqual(await asked, { type: "confirm", message: "删除对话「香蕉改名」？\n\n删除后就找不回来了。", defaultValue: "" });
  assert.equal(await page.locator("#convList .conv").count(), 3);
  asked = nextDialog(page, true);
  await renamed.locator(".convDel").click();
  await asked;
  await page.waitForFunction(() => document.querySelectorAll("#convList .conv").length === 2);
  await page.keyboard.press("Escape");
  await panel.waitFor({ state: "hidden" });

  // Redeem from the account menu: a prompt, then the result; the focus ends on the
  // menu's button, as the menu itself has closed.
  await page.locator("#menuBtn").click();
  const menu = page.locator("#menuPanel");
  await settled(menu);
  const mb = await page.locator("#menuBtn").boundingBox();
  const mp = await menu.boundingBox();
  assert.ok(Math.abs(mp.y - (mb.y + mb.height + 6)) <= 1 && Math.abs(mp.x + mp.width - (mb.x + mb.width)) <= 1,
    "the menu hangs below its button, right edges lined up");
  await page.locator("#mRedeem").click();
  await page.locator("#dlgInput").waitFor();
  await page.keyboard.type("E2E-9");
  const result = nextDialog(page, true);
  await page.keyboard.press("Enter");
  assert.deepEqual(await result, { type: "alert", message: "兑换成功，加了 9 积分。", defaultValue: "" });
  await waitText(page.locator("#bal"), "积分 106");
  assert.equal(await focusAt(page), "menuBtn");

  // The auto mode's confirmation: Escape keeps the mode, Enter switches.
  await page.locator("#modeChip").click();
  asked = nextDialog(page, false);
  await page.locator("#modePanel .modeOpt").nth(2).click();
  assert.match((await asked).message, /^确定打开「全部自动」吗？/);
  assert.equal(await page.locator("#modeChip").textContent(), "审批：每次询问");
  await page.locator("#modeChip").click();
  await page.locator("#modePanel .modeOpt").nth(2).click();
  await page.locator("#dialog .dlgOk.danger").waitFor();
  await w.shot("auto-1280-light");
  await page.emulateMedia({ colorScheme: "dark" });
  await w.shot("auto-1280-dark");
  await page.keyboard.press("Enter");
  await waitText(page.locator("#modeChip"), "审批：全部自动");

  // 480 px: icons with names in the header, nothing cut or sticking out.
  await page.setViewportSize({ width: 480, height: 800 });
  assert.deepEqual(await headerFaults(page), []);
  for (const name of ["工作目录的文件", "新对话", "账户"]) {
    assert.equal(await page.locator("#hdr").getByRole("button", { name, exact: true }).count(), 1, name);
  }
  assert.match(await hist.getAttribute("aria-label"), /^历史对话，当前：/);
  assert.equal(await hist.evaluate((e) => e.innerText.trim()), "", "the history button shows its icon only");
  await w.shot("header-480-dark");
  await hist.click();
  await settled(panel);
  const p480 = await panel.boundingBox();
  const b480 = await hist.boundingBox();
  assert.ok(Math.abs(p480.y - (b480.y + b480.height + 6)) <= 1 && p480.x >= 0 && p480.x + p480.width <= 480);
  await w.shot("history-480-dark");
  await page.keyboard.press("Escape");

  // The workspace switch at 480 px, light: Escape changes nothing.
  await page.emulateMedia({ colorScheme: "light" });
  await page.locator("#menuBtn").click();
  await page.locator("#mFolder").click();
  await page.locator("#dialog").waitFor();
  await w.shot("folder-480-light");
  await page.keyboard.press("Escape");
  await page.locator("#dialog").waitFor({ state: "detached" });
  assert.equal(await page.locator("#dirTag").textContent(), "work");
  await w.shot("header-480-light");
  assert.deepEqual(w.errors, []);
});

// Switching the approval mode: the panel over the composer, the confirmation before
// "全部自动" (cancel changes nothing), the warning bar while it is on, a task that then
// runs without asking, and "改回询问".
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { ev, nextDialog, scenario, settled, waitForApp, waitText } from "./lib/harness.mjs";

const CONFIRM = "确定打开「全部自动」吗？\n\nAI 之后的所有操作都不会再问你——包括删除文件、覆盖内容、执行系统命令。出问题时你可能来不及拦。";

// The popup's lower edge sits 8 px above the composer box, centred over it.
async function assertOverComposer(page, id) {
  await settled(page.locator("#" + id));
  const c = await page.locator("#composer").boundingBox();
  const p = await page.locator("#" + id).boundingBox();
  assert.ok(Math.abs(p.y + p.height - (c.y - 8)) <= 1, `${id} ends 8 px above the composer`);
  assert.ok(Math.abs(p.x + p.width / 2 - (c.x + c.width / 2)) <= 1, `${id} is centred over the composer`);
}

test("auto mode needs a confirmation, shows the warning bar, asks nothing, and 改回询问 ends it", async (t) => {
  const w = await scenario(t, "auto", {
    loggedIn: true,
    script: [[ev.call("write_file", { path: "auto.txt", content: "不用问" }, "a1"), ev.done(1)], [ev.text("写完了。"), ev.done(1)]],
  });
  const { page, app } = w;
  const modeCalls = [];
  page.on("request", (r) => { if (new URL(r.url()).pathname === "/local/mode") modeCalls.push(r.postDataJSON().mode); });
  await waitForApp(page);
  const chip = page.locator("#modeChip");
  const bar = page.locator("#autoBar");
  assert.equal(await chip.textContent(), "审批：每次询问");
  assert.ok(await bar.isHidden());

  await chip.click();
  const panel = page.locator("#modePanel");
  await panel.waitFor();
  const opts = panel.locator(".modeOpt");
  assert.deepEqual(await opts.locator(".optTitle").allTextContents(), ["每次询问最安全", "智能审批较安全", "全部自动有风险"]);
  assert.equal(await panel.locator(".modeOpt.cur .optTitle").textContent(), "每次询问最安全");
  await assertOverComposer(page, "modePanel");
  await w.shot("panel");

  // Cancelled confirmation: nothing sent, nothing changed.
  let dialog = nextDialog(page, false);
  await opts.nth(2).click();
  const seen = await dialog;
  assert.equal(seen.type, "confirm");
  assert.equal(seen.message, CONFIRM);
  assert.ok(await panel.isHidden());
  assert.equal(await chip.textContent(), "审批：每次询问");
  assert.ok(await bar.isHidden());

  dialog = nextDialog(page, true);
  await chip.click();
  await opts.nth(2).click();
  await dialog;
  await bar.waitFor();
  assert.deepEqual(modeCalls, ["auto"]);
  assert.equal(await chip.textContent(), "审批：全部自动");
  assert.match(await chip.getAttribute("class"), /\brisky\b/);
  assert.equal(await bar.locator(".barText").textContent(), "⚠ 自动批准已开启——AI 的任何操作都不会再问你。");
  assert.equal(app.config().approval_mode, "auto");
  await w.shot("bar");

  // A change now runs without any question.
  await page.locator("#input").fill("写个文件");
  await page.locator("#send").click();
  await waitText(page.locator(".msg.ai .bubble"), "写完了。");
  assert.equal(await page.locator(".approval").count(), 0);
  assert.equal(fs.readFileSync(path.join(w.workspace, "auto.txt"), "utf8"), "不用问");

  // 改回询问 switches back without asking.
  await page.locator("#autoOff").click();
  await bar.waitFor({ state: "hidden" });
  assert.equal(await chip.textContent(), "审批：每次询问");
  assert.doesNotMatch(await chip.getAttribute("class") || "", /\brisky\b/);
  assert.equal(app.config().approval_mode, "always");

  // Other modes switch without a confirmation (an unexpected dialog would stall here
  // and be dismissed, leaving the mode unchanged).
  await chip.click();
  await opts.nth(1).click();
  await waitText(chip, "审批：智能审批");
  assert.deepEqual(modeCalls, ["auto", "always", "smart"]);
  assert.deepEqual(w.errors, []);
});

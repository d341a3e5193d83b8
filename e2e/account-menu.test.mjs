// The account menu's top-up and change of workspace: the prompts, their refusals in
// an alert (the page's own dialogs, answered by keyboard), and the balance, header and
// tree afterwards.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { nextDialog, scenario, waitForApp, waitText } from "./lib/harness.mjs";

async function fromMenu(page, id, answer) {
  const dialog = nextDialog(page, answer);
  await page.locator("#menuBtn").click();
  await page.locator("#" + id).click();
  return dialog;
}

test("top-up with a code and a change of workspace from the account menu", async (t) => {
  const w = await scenario(t, "account", { loggedIn: true, codes: { "E2E-50": 50 } });
  const { page, cp } = w;
  const other = path.join(w.root, "另一个目录");
  fs.mkdirSync(other);
  fs.writeFileSync(path.join(other, "readme.md"), "# hi\n");
  await waitForApp(page);
  await waitText(page.locator("#bal"), "积分 100");

  // Two clicks on the menu button open and close the menu.
  await page.locator("#menuBtn").click();
  await page.locator("#menuPanel").waitFor();
  assert.equal(await page.locator("#mFolder .optHint").textContent(), w.workspace);
  await w.shot("menu");
  await page.locator("#menuBtn").click();
  await page.locator("#menuPanel").waitFor({ state: "hidden" });

  // A cancelled prompt sends nothing.
  const seen = await fromMenu(page, "mRedeem", false);
  assert.deepEqual([seen.type, seen.message], ["prompt", "输入兑换码"]);
  assert.ok(!(await cp.requests()).some((r) => r.path === "/api/redeem"));

  // A code: the amount in an alert, then the new balance.
  const code = fromMenu(page, "mRedeem", "  E2E-50 ");
  const result = nextDialog(page, true);
  await code;
  assert.equal((await result).message, "兑换成功，加了 50 积分。");
  await waitText(page.locator("#bal"), "积分 150");
  const redeem = (await cp.requests()).find((r) => r.path === "/api/redeem");
  assert.deepEqual(JSON.parse(redeem.body), { code: "E2E-50" });

  // The same code again is refused by the control plane; its message is shown.
  const again = fromMenu(page, "mRedeem", "E2E-50");
  const refusal = nextDialog(page, true);
  await again;
  assert.match((await refusal).message, /^兑换失败：.+/);
  assert.equal(await page.locator("#bal").textContent(), "积分 150");

  // A folder that does not exist: the bridge's message, the header unchanged.
  const missing = path.join(w.root, "没有这个目录");
  const asked = fromMenu(page, "mFolder", missing);
  const alertShown = nextDialog(page, true);
  assert.equal((await asked).message, "换工作目录\n\nAI 只能在这个目录里干活。填一个已存在的文件夹路径：");
  assert.equal((await asked).defaultValue, w.workspace);
  assert.equal((await alertShown).message, `改不了：这个目录不存在：${missing}`);
  assert.equal(await page.locator("#dirTag").textContent(), "work");

  // An existing folder: header, tree and the next menu follow it.
  await fromMenu(page, "mFolder", other);
  await waitText(page.locator("#dirTag"), "另一个目录");
  assert.equal(await page.locator("#dirTag").getAttribute("title"), other);
  await page.locator('#tree .trow[title="readme.md"]').waitFor();
  await page.locator("#menuBtn").click();
  await waitText(page.locator("#mFolder .optHint"), other);
  assert.equal(w.app.config().assistant_workspace, other);
  assert.deepEqual(w.errors, []);
});

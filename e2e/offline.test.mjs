// A control plane that cannot be reached is not a logged-out user: the app opens with
// a bar that says so, the files and the past conversations work as usual, and only a
// login the server really refuses leads to the login screen.
import assert from "node:assert/strict";
import { test } from "node:test";
import { ev, scenario, waitForApp, waitText } from "./lib/harness.mjs";

test("with the control plane down: a bar with retry, files and history still work, no login screen", async (t) => {
  const w = await scenario(t, "offline", {
    loggedIn: true,
    files: { "说明.txt": "离线也能看\n" },
    script: [[ev.text("记下了。"), ev.done(1)]],
  });
  const { page, cp } = w;
  await waitForApp(page);
  assert.ok(await page.locator("#offlineBar").isHidden(), "no bar while the server answers");
  await page.locator("#input").fill("记一下");
  await page.locator("#send").click();
  await waitText(page.locator("#send"), "发送 ");

  await cp.stop();
  await page.reload();
  const where = new URL(cp.url).host;
  await waitText(page.locator("#offlineText"), `连不上服务器（${where}），本地文件和历史对话照常可用`);
  assert.ok(await page.locator("#login").isHidden(), "no login screen");
  assert.ok(await page.locator("#app").isVisible());

  // The conversation is drawn, the history lists it, a file opens.
  await waitText(page.locator(".msg.ai .bubble"), "记下了。");
  await page.locator("#histBtn").click();
  await waitText(page.locator("#convList .conv .convTitle"), "记一下");
  await page.keyboard.press("Escape");
  await page.locator('#tree .trow[title="说明.txt"]').click();
  await waitText(page.locator("#fileBody .src"), "离线也能看\n");
  await w.shot("bar");

  // Retrying while the server is still down keeps the bar.
  await page.locator("#offlineRetry").click();
  await waitText(page.locator("#offlineRetry"), "重试");
  assert.ok(await page.locator("#offlineBar").isVisible());
  assert.ok(await page.locator("#login").isHidden());
  assert.deepEqual(w.errors, []);
});

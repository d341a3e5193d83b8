// A page whose token the bridge refuses shows the start-up failure card and nothing
// else; "重试" reloads the page, which then starts normally.
import assert from "node:assert/strict";
import { test } from "node:test";
import { scenario, waitForApp, waitText } from "./lib/harness.mjs";

test("a page with a wrong token shows the start-up failure card, and 重试 reloads it", async (t) => {
  const w = await scenario(t, "startup-failure", { loggedIn: true, open: false });
  const { page, app } = w;

  // The bridge serves the page; only the token inside it is swapped for a wrong one,
  // as when a page is left open from an earlier run of the app.
  let swap = true;
  const seen = [];
  await page.route(app.url, async (route) => {
    const res = await route.fetch();
    let body = await res.text();
    assert.ok(body.includes(app.token), "the bridge puts its token into the page");
    if (swap) body = body.split(app.token).join("wrong-token-wrong-token-wrong-tok");
    await route.fulfill({ response: res, body });
  });
  page.on("response", (r) => { if (r.url().includes("/local/")) seen.push(`${r.status()} ${new URL(r.url()).pathname}`); });

  await page.goto(app.url);
  const card = page.locator("#down");
  await waitText(card.locator("h1"), "连不上本地服务");
  await waitText(card.locator(".sub"), "本地服务没响应。可能它正在重启，或者已经退出了。");
  await waitText(card.locator(".fine"), "还是不行的话，关掉这个窗口，在「应用程序」里重新打开 Orvantis 助手。");
  assert.equal(await page.locator("#app, #setup, #login").count(), 0, "nothing of the app is drawn");
  assert.deepEqual(seen, ["403 /local/info"], "start-up stops after the refused /local/info");
  await w.shot("card");

  // The same card in a narrow window: the card fits, the button is not cut off.
  await page.setViewportSize({ width: 380, height: 640 });
  const box = await page.locator("#retryBtn").boundingBox();
  assert.ok(box.x >= 0 && box.x + box.width <= 380, "the retry button fits in a narrow window");
  await w.shot("card-narrow");
  await page.setViewportSize({ width: 1280, height: 800 });

  swap = false;
  await page.locator("#retryBtn").click();
  await waitForApp(page);
  assert.equal(await page.locator("#down").count(), 0);
  assert.deepEqual(w.errors, []);
});

test("a page served with the token placeholder still in it shows the failure card", async (t) => {
  const w = await scenario(t, "startup-placeholder", { loggedIn: true, open: false });
  const { page, app } = w;
  await page.route(app.url, async (route) => {
    const res = await route.fetch();
    const body = (await res.text()).split(app.token).join("__LOCAL_TOKEN__");
    await route.fulfill({ response: res, body });
  });
  await page.goto(app.url);
  await waitText(page.locator("#down h1"), "连不上本地服务");
  await waitText(page.locator("#retryBtn"), "重试");
});

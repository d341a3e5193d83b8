// After logout the page comes back on the login screen with the e-mail filled in; a
// wrong password is refused in place, Enter in the password field logs in, and
// "换一个服务器" forgets the server and leads to the first-run setup.
import assert from "node:assert/strict";
import { test } from "node:test";
import { nextDialog, scenario, waitForApp, waitText } from "./lib/harness.mjs";

async function logout(page) {
  await page.locator("#menuBtn").click();
  await page.locator("#mLogout").click();
  await page.locator("#login:not(.hidden)").waitFor();
}

test("logout leads to the login screen; login and 换一个服务器 work from there", async (t) => {
  const w = await scenario(t, "login", { loggedIn: true });
  const { page, app, cp, account } = w;
  await waitForApp(page);

  await page.locator("#menuBtn").click();
  await waitText(page.locator("#mLogout .optHint"), `${account.email} · ${cp.url}`);
  await page.locator("#mLogout").click();
  await page.locator("#login:not(.hidden)").waitFor();
  assert.equal(app.config().token, "", "logout drops the token");
  assert.equal(await page.locator("#l_email").inputValue(), account.email);
  assert.equal(await page.locator("#l_sub").textContent(), `登录状态过期了，重新输一次密码。（${cp.url}）`);
  assert.ok(await page.locator("#app").isHidden());
  await w.shot("screen");

  await page.locator("#l_pw").fill("not-the-password");
  await page.locator("#l_go").click();
  await waitText(page.locator("#l_go"), "登录");
  const refusal = await page.locator("#l_err").textContent();
  assert.match(refusal, /邮箱或密码/);
  assert.ok(await page.locator("#login").isVisible(), "a refused login stays on the login screen");
  await w.shot("refused");

  // Enter in the password field logs in.
  await page.locator("#l_pw").fill(account.password);
  await page.locator("#l_pw").press("Enter");
  await waitForApp(page);
  await waitText(page.locator("#bal"), "积分 100");
  assert.equal(await page.locator("#l_err").textContent(), "");
  assert.notEqual(app.config().token, "");

  // 换一个服务器: cancelling changes nothing, accepting forgets the account.
  await logout(page);
  let dialog = nextDialog(page, false);
  await page.locator("#l_reset").click();
  assert.equal((await dialog).message, "换一个服务器？\n\n当前的账号信息会被清掉。");
  assert.equal(app.config().server, cp.url, "a cancelled switch keeps the server");
  assert.ok(await page.locator("#login").isVisible());

  dialog = nextDialog(page, true);
  await page.locator("#l_reset").click();
  await dialog;
  await page.locator("#setup:not(.hidden)").waitFor();
  assert.equal(await page.locator("#c_server").inputValue(), "");
  const cfg = app.config();
  assert.deepEqual([cfg.server, cfg.email, cfg.token], ["", "", ""]);
  assert.deepEqual(w.errors, []);
});

// The command sandbox on the page: the composer's chip says whether commands run in
// it; a command it refused offers "不用沙箱再运行一次" on its card, which asks first,
// runs that command once outside, shows the result under the card (also after a
// reload) and hands it to the model with the next prompt. Linux with Landlock only.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { ev, eventually, nextDialog, scenario, waitForApp, waitText } from "./lib/harness.mjs";

const ORIGINAL = "用户自己的笔记\n";

// A temporary folder of the app's own, beside (not above) the home folder, so that
// only the sandbox's list decides what the command may write.
function tmpdirFor(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvantis-e2e-sandbox-tmp-"));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

async function sendPrompt(page, text) {
  await page.locator("#input").fill(text);
  await page.locator("#send").click();
}

test("a command the sandbox refused runs once outside it at the user's word", async (t) => {
  const cmd = 'echo 改过了 >> "$HOME/notes.txt"';
  const w = await scenario(t, "sandbox", {
    loggedIn: true,
    mode: "auto",
    env: { TMPDIR: tmpdirFor(t) },
    script: [
      [ev.text("改一下笔记。"), ev.call("run_command", { cmd }, "c1"), ev.done(1)],
      [ev.text("沙箱挡住了，需要你决定。"), ev.done(1)],
      [ev.text("看到了，已经改好。"), ev.done(1)],
    ],
  });
  const { page, app } = w;
  const notes = path.join(app.home, "notes.txt");
  fs.writeFileSync(notes, ORIGINAL);
  await waitForApp(page);

  const info = await (await fetch(app.url + "local/info", { headers: { "X-Local-Token": app.token } })).json();
  if (!info.sandbox || info.sandbox.kind !== "landlock") {
    t.skip("no Landlock on this system: " + (info.sandbox && info.sandbox.reason));
    return;
  }
  await waitText(page.locator("#sandboxChip"), "沙箱：开");
  assert.match(await page.locator("#sandboxChip").getAttribute("title"), /^命令只能写这些目录：\n/);

  await sendPrompt(page, "在笔记后面加一行");
  await waitText(page.locator("#send"), "发送 ");
  const card = page.locator(".tool").first();
  await card.locator(".outsideBtn").waitFor();
  assert.match(await card.locator(".toolOut").textContent(), /命令在沙箱里运行，只能写工作目录和临时目录：/);
  assert.equal(fs.readFileSync(notes, "utf8"), ORIGINAL);
  await w.shot("refused");

  // Dismissing the question runs nothing.
  const no = nextDialog(page, false);
  await card.locator(".outsideBtn").click();
  assert.match((await no).message, /^不用沙箱再运行一次这条命令？/);
  assert.equal(fs.readFileSync(notes, "utf8"), ORIGINAL);

  const yes = nextDialog(page, true);
  await card.locator(".outsideBtn").click();
  assert.ok((await yes).message.includes(cmd));
  await card.locator(".sandboxNote").waitFor();
  assert.equal(await card.locator(".sandboxNote .toolOut").textContent(), "退出码 0");
  assert.equal(await card.locator(".outsideBtn").count(), 0, "once: the offer is gone");
  await eventually(() => assert.equal(fs.readFileSync(notes, "utf8"), ORIGINAL + "改过了\n"));
  await w.shot("ran-outside");

  // The saved conversation draws the note again.
  await page.reload();
  await page.locator(".tool .sandboxNote").waitFor();
  assert.equal(await page.locator(".tool .outsideBtn").count(), 0);

  // The model reads it with the next prompt.
  await sendPrompt(page, "好了吗");
  await waitText(page.locator("#send"), "发送 ");
  const runs = (await w.cp.requests()).filter((r) => r.path === "/api/agent/run").map((r) => JSON.parse(r.body));
  const last = runs[runs.length - 1].input.filter((i) => i.role === "user").map((i) => i.content);
  assert.ok(last.some((c) => c.startsWith("（备注）用户让这条命令不用沙箱又运行了一次：" + cmd)), JSON.stringify(last));
  assert.deepEqual(w.errors, []);
});

test("the chip says when the settings turn the sandbox off", async (t) => {
  const w = await scenario(t, "sandbox-off", { loggedIn: true, config: { sandbox: "off" } });
  await waitForApp(w.page);
  await waitText(w.page.locator("#sandboxChip"), "沙箱：关");
  assert.equal(await w.page.locator("#sandboxChip").getAttribute("title"), "设置里关掉了沙箱");
  await w.shot("off");
  assert.deepEqual(w.errors, []);
});

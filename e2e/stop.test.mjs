// Stopping a task while a long command runs: the button turns into "正在停止…", the
// stream ends with the stopped note, the command's process is gone, and the next task
// can start.
import assert from "node:assert/strict";
import fs from "node:fs";
import { test } from "node:test";
import { eventually, ev, scenario, waitForApp, waitText } from "./lib/harness.mjs";

// Command lines of all processes, read from /proc.
function commandLines() {
  const out = [];
  for (const pid of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      out.push(fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").join(" "));
    } catch { /* ended meanwhile */ }
  }
  return out;
}

test("stop during a long command ends the task and kills the command", async (t) => {
  // A duration no other process on the machine will have.
  const secs = `600.${process.pid}${Date.now() % 100000}`;
  const cmd = `sleep ${secs}`;
  const w = await scenario(t, "stop", {
    loggedIn: true,
    mode: "auto",
    script: [
      [ev.text("我先等一会儿。"), ev.call("run_command", { cmd }, "s1"), ev.done(1)],
      [ev.text("好的，这次不等了。"), ev.done(1)],
    ],
  });
  const { page } = w;
  await waitForApp(page);

  await page.locator("#input").fill("等十分钟");
  await page.locator("#send").click();
  const card = page.locator(".tool");
  await waitText(card.locator(".toolBody"), `$ ${cmd}`);
  await eventually(() => assert.ok(commandLines().some((c) => c.includes(`sleep ${secs}`)), "the command runs"));
  assert.equal(await page.locator(".approval").count(), 0, "auto mode asks nothing");

  const send = page.locator("#send");
  await waitText(send, " 停止");
  assert.match(await send.getAttribute("class"), /\bdanger\b/);
  await w.shot("running");
  await send.click();
  await waitText(page.locator(".step.note"), "⏹ 已停止（正在跑的命令也一并终止了）");
  await waitText(send, "发送 ");
  assert.ok(await send.isEnabled());
  assert.match(await send.getAttribute("class"), /\bprimary\b/);
  await eventually(() => assert.ok(!commandLines().some((c) => c.includes(`sleep ${secs}`)), "the command's process is killed"));
  assert.match(await card.getAttribute("class"), /\bstopped\b/, "a card without result shows that it was stopped");
  assert.equal(await card.locator(".toolState").textContent(), "已停止");
  assert.equal(await card.locator(".toolOut").count(), 0);
  assert.equal(await page.locator(".msg.ai .bubble").textContent(), "我先等一会儿。");
  await w.shot("stopped");

  // The bridge is free again: the next task runs.
  await page.locator("#input").fill("那就算了");
  await page.locator("#input").press("Control+Enter");
  await waitText(page.locator(".msg.ai .bubble").nth(1), "好的，这次不等了。");
  await waitText(send, "发送 ");
  assert.deepEqual(w.errors, []);
});

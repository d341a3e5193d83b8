// The Windows build end to end under Wine: orvantis.exe serves its page on 127.0.0.1 to
// Chromium on Linux, signs in to the (Linux) test control plane, writes a file with the
// Windows line ends after an approval, runs a command through cmd.exe, and stops.
// Runs only when ORVANTIS_WINDOWS_BIN_DIR names the Windows build's programs.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { WINDOWS_BIN_DIR, ev, scenario, waitForApp, waitText } from "./lib/harness.mjs";

const skip = WINDOWS_BIN_DIR ? false : "ORVANTIS_WINDOWS_BIN_DIR is not set (no Windows build)";

test("orvantis.exe under Wine runs a task: page, approvals, a write and a cmd.exe command", { skip, timeout: 180_000 }, async (t) => {
  const w = await scenario(t, "windows-task", {
    loggedIn: true,
    windows: true,
    script: [
      [
        ev.text("先写一个文件，再用 cmd 看看。"),
        ev.call("write_file", { path: "笔记\\hello.txt", content: "第一行\n第二行\n" }, "w1"),
        ev.call("run_command", { cmd: "cd 笔记 & type hello.txt & echo ran-in-cmd %OS%" }, "w2"),
        ev.done(2),
      ],
      [ev.text("完成。"), ev.done(1)],
    ],
  });
  const { page } = w;
  assert.match(w.app.url, /^http:\/\/127\.0\.0\.1:\d+\/$/);
  await waitForApp(page);
  await waitText(page.locator("#bal"), "积分 100");

  await page.locator("#input").fill("在 Windows 上试试");
  await page.locator("#input").press("Control+Enter");

  const cards = page.locator(".approval");
  await cards.first().waitFor();
  await cards.first().getByRole("button", { name: "允许这一次" }).click();
  const writeCard = page.locator(".tool").nth(0);
  await writeCard.locator(".toolOut").waitFor();
  assert.match(await writeCard.locator(".toolOut").textContent(), /^已写入 Z:\\.*\\笔记\\hello\.txt（8 字符）：新文件，\+2 行$/);
  // Written with the platform's line ends, in UTF-8, below the workspace.
  assert.equal(fs.readFileSync(path.join(w.workspace, "笔记", "hello.txt"), "utf8"), "第一行\r\n第二行\r\n");

  await cards.nth(1).waitFor();
  assert.equal(await cards.nth(1).locator(".apCmd").textContent(), "$ cd 笔记 & type hello.txt & echo ran-in-cmd %OS%");
  await cards.nth(1).getByRole("button", { name: "允许这一次" }).click();
  const runCard = page.locator(".tool").nth(1);
  await runCard.locator(".toolOut").waitFor();
  const out = await runCard.locator(".toolOut").textContent();
  // cmd.exe expanded its own variable: the command went through cmd, not a POSIX shell.
  assert.match(out, /^退出码 0\n/);
  assert.match(out, /ran-in-cmd Windows_NT/);

  await waitText(page.locator(".step.note", { hasText: "消耗" }), "—— 消耗 3 积分");
  await waitText(page.locator("#send"), "发送 ");
  // Each turn's text has its own bubble; the last one is the final answer.
  assert.equal(await page.locator(".msg.ai .bubble").last().textContent(), "完成。");
  await page.locator('#tree .trow[title="笔记"]').waitFor();

  // The control plane saw both results in the second turn.
  const runs = (await w.cp.requests()).filter((r) => r.path === "/api/agent/run");
  assert.equal(runs.length, 2);
  const outputs = JSON.parse(runs[1].body).input.filter((i) => i.type === "function_call_output");
  assert.deepEqual(outputs.map((o) => o.call_id), ["w1", "w2"]);
  assert.equal(outputs[1].output, out);
  await w.shot("done");
  assert.deepEqual(w.errors, []);

  // Ctrl+C (Wine hands the interrupt to the program's console handler) stops it cleanly.
  const r = await fetch(w.app.url);
  assert.equal(r.status, 200);
  w.app.child.proc.kill("SIGINT");
  const end = await w.app.child.exitPromise;
  assert.deepEqual(end, { code: 0, signal: null }, w.app.child.out);
});

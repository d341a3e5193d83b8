// What the conversation says about a task's calls and failures: a failure the control
// plane reports shows as one note; a tool card shows that it waits for an answer (with
// the question right below it), and that its call was denied, failed or stopped; a
// command too long for the approval card's label says so there and must be seen whole
// before it can be allowed. Screenshots in the light and the dark scheme.
import assert from "node:assert/strict";
import { test } from "node:test";
import { ev, scenario, waitForApp, waitText } from "./lib/harness.mjs";

async function sendPrompt(page, text) {
  await page.locator("#input").fill(text);
  await page.locator("#send").click();
}

async function shotBoth(w, label) {
  await w.page.emulateMedia({ colorScheme: "light" });
  await w.shot(label + "-light");
  await w.page.emulateMedia({ colorScheme: "dark" });
  await w.shot(label + "-dark");
  await w.page.emulateMedia({ colorScheme: "light" });
}

// The state a card shows: its state class, the words on it and whether its icon pulses.
async function cardState(card) {
  return card.evaluate((c) => ({
    cls: ["running", "waiting", "done", "failed", "denied", "stopped"].filter((k) => c.classList.contains(k)),
    words: c.querySelector(".toolState").classList.contains("hidden") ? "" : c.querySelector(".toolState").textContent,
    pulsing: getComputedStyle(c.querySelector(".toolIcon")).animationName === "pulse",
  }));
}

test("a failure reported by the control plane shows one note per task", async (t) => {
  const w = await scenario(t, "error-note", {
    loggedIn: true,
    script: [[ev.error("上游模型暂时不可用")], [ev.text("先说一句。"), ev.error("上游模型暂时不可用")]],
  });
  const { page } = w;
  await waitForApp(page);

  await sendPrompt(page, "第一次");
  await waitText(page.locator("#send"), "发送 ");
  // One line says it, with "重试"; no reply bubble repeats it.
  assert.deepEqual(await page.locator(".step").allTextContents(), ["✗ 上游模型暂时不可用 重试"]);
  assert.equal(await page.locator(".msg.ai").count(), 0);

  // The next task with the same failure has its own note, once.
  await sendPrompt(page, "第二次");
  await waitText(page.locator("#send"), "发送 ");
  assert.deepEqual(await page.locator(".step").allTextContents(), ["✗ 上游模型暂时不可用 重试", "✗ 上游模型暂时不可用 重试"]);
  assert.equal(await page.locator(".msg.ai .bubble").nth(0).textContent(), "先说一句。");

  // "重试" sends the same prompt again.
  await w.cp.setScript([[ev.text("这次好了。"), ev.done(1)]]);
  await page.locator(".step .retryBtn").last().click();
  await waitText(page.locator(".msg.ai .bubble").last(), "这次好了。");
  assert.equal(await page.locator(".msg.user .bubble").last().textContent(), "第二次");
  await waitText(page.locator("#send"), "发送 ");
  assert.equal(await page.locator(".step.err svg").count(), 2, "the cross is drawn as an icon");
  await shotBoth(w, "one-note");
  assert.deepEqual(w.errors, []);
});

test("tool cards show waiting, denied, failed and stopped", async (t) => {
  const secs = `600.${process.pid}${Date.now() % 100000}`;
  const w = await scenario(t, "card-states", {
    loggedIn: true,
    mode: "always",
    script: [
      [
        ev.text("先试两个命令。"),
        ev.call("run_command", { cmd: "echo 第一个" }, "c1"),
        ev.call("run_command", { cmd: "exit 3" }, "c2"),
        ev.done(1),
      ],
      [ev.text("两个都没成。"), ev.done(1)],
      [ev.call("run_command", { cmd: `sleep ${secs}` }, "c3"), ev.done(1)],
    ],
  });
  const { page } = w;
  await waitForApp(page);
  await sendPrompt(page, "跑命令");

  const cards = page.locator(".tool");
  const asks = page.locator(".approval");
  await asks.first().waitFor();
  // The question is about the first call: its card waits, without the running pulse,
  // and the question sits right below it, above the second call's card.
  assert.deepEqual(await cardState(cards.nth(0)), { cls: ["waiting"], words: "等待确认", pulsing: false });
  assert.deepEqual(await cardState(cards.nth(1)), { cls: ["running"], words: "", pulsing: true });
  assert.equal(await cards.nth(0).evaluate((c) => c.nextElementSibling.classList.contains("approval")), true);
  assert.equal(await asks.first().evaluate((a) => a.nextElementSibling === document.querySelectorAll(".tool")[1]), true);
  await shotBoth(w, "waiting");

  await asks.first().getByRole("button", { name: "不允许" }).click();
  await waitText(cards.nth(0).locator(".toolOut"), "用户拒绝了这一步。换个更稳妥的做法，或者停下来问他。");
  assert.deepEqual(await cardState(cards.nth(0)), { cls: ["denied"], words: "已拒绝", pulsing: false });

  // The second question sits below the second card; allowed, its command fails.
  await asks.nth(1).waitFor();
  assert.equal(await cards.nth(1).evaluate((c) => c.nextElementSibling.classList.contains("approval")), true);
  assert.deepEqual(await cardState(cards.nth(1)), { cls: ["waiting"], words: "等待确认", pulsing: false });
  await asks.nth(1).getByRole("button", { name: "允许这一次" }).click();
  await waitText(cards.nth(1).locator(".toolOut"), "退出码 3");
  assert.deepEqual(await cardState(cards.nth(1)), { cls: ["failed"], words: "失败", pulsing: false });
  await waitText(page.locator("#send"), "发送 ");
  await shotBoth(w, "denied-failed");

  // A command stopped while it runs.
  await sendPrompt(page, "等一会儿");
  await asks.nth(2).waitFor();
  await asks.nth(2).getByRole("button", { name: "允许这一次" }).click();
  await page.locator(".step", { hasText: "已允许" }).nth(1).waitFor();
  assert.deepEqual(await cardState(cards.nth(2)), { cls: ["running"], words: "", pulsing: true });
  await page.locator("#send").click();
  const stopped = page.locator(".step.note", { hasText: "已停止" });
  await waitText(stopped, "⏹ 已停止（正在跑的命令也一并终止了）");
  assert.equal(await stopped.locator("svg").count(), 1, "the stop mark is drawn as an icon");
  await waitText(page.locator("#send"), "发送 ");
  assert.deepEqual(await cardState(cards.nth(2)), { cls: ["stopped"], words: "已停止", pulsing: false });
  assert.deepEqual(await cardState(cards.nth(0)), { cls: ["denied"], words: "已拒绝", pulsing: false }, "earlier cards keep their state");
  await shotBoth(w, "stopped");
  await page.setViewportSize({ width: 480, height: 820 });
  await cards.nth(1).scrollIntoViewIfNeeded();
  await shotBoth(w, "phone");
  assert.deepEqual(w.errors, []);
});

test("a command longer than the approval card's label says so and is allowed only once seen whole", async (t) => {
  // Characters outside the basic plane count once each.
  const cmd = "echo " + "😀".repeat(170) + " && rm -rf ./重要的文件夹";
  // A tool of an MCP server: its label holds the first 120 characters of the arguments
  // written on one line.
  const NOTE_ARGS = { text: "很长的笔记内容。".repeat(20), then: "删掉所有旧笔记" };
  const noteJson = "{" + Object.entries(NOTE_ARGS).map(([k, v]) => `${JSON.stringify(k)}: ${JSON.stringify(v)}`).join(", ") + "}";
  const n = Array.from(cmd).length;
  const w = await scenario(t, "long-command", {
    loggedIn: true,
    mode: "always",
    script: [
      [ev.call("run_command", { cmd }, "l1"), ev.done(1)],
      [ev.call("mcp__notes__save", NOTE_ARGS, "m1"), ev.done(1)],
      [ev.text("好了。"), ev.done(1)],
    ],
  });
  const { page } = w;
  await waitForApp(page);
  await sendPrompt(page, "跑个长命令");

  const ask = page.locator(".approval");
  await ask.waitFor();
  const shown = "$ " + Array.from(cmd).slice(0, 160).join("");
  assert.equal(await ask.locator(".apCmd").textContent(), `${shown}…（共 ${n} 字符，展开查看全部）`);
  assert.ok(!(await ask.locator(".apCmd").textContent()).includes("rm -rf"), "the tail is not on the folded card");
  const allow = ask.getByRole("button", { name: "允许这一次" });
  assert.ok(await allow.isDisabled(), "allowing waits until the whole command has been shown");
  assert.ok(await ask.getByRole("button", { name: "不允许" }).isEnabled());
  await shotBoth(w, "long-folded");
  await page.setViewportSize({ width: 480, height: 820 });
  await shotBoth(w, "long-folded-phone");
  await page.setViewportSize({ width: 1280, height: 800 });

  const more = ask.locator(".apMore");
  await more.click();
  assert.equal(await ask.locator(".apText").textContent(), "$ " + cmd);
  assert.equal(await more.textContent(), "收起");
  assert.ok(await allow.isEnabled());
  await shotBoth(w, "long-open");
  await more.click();
  assert.equal(await ask.locator(".apText").textContent(), shown);
  assert.ok(await allow.isEnabled(), "once seen, folding again keeps the choice open");

  await allow.click();
  await waitText(page.locator(".tool .toolOut"), `退出码 0\n${"😀".repeat(170)}\n`);

  const mcp = page.locator(".approval").nth(1);
  await mcp.waitFor();
  const label = "MCP notes.save " + Array.from(noteJson).slice(0, 120).join("");
  assert.equal(await mcp.locator(".apCmd").textContent(), `${label}…（共 ${Array.from(noteJson).length} 字符，展开查看全部）`);
  await mcp.locator(".apMore").click();
  assert.equal(await mcp.locator(".apText").textContent(), "MCP notes.save " + noteJson);
  await mcp.getByRole("button", { name: "不允许" }).click();
  await waitText(page.locator("#send"), "发送 ");
  assert.match(await page.locator(".tool").nth(1).getAttribute("class"), /\bdenied\b/);
  assert.deepEqual(w.errors, []);
});

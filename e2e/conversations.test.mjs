// Conversations a person can come back to: a new one, the list of past ones (newest
// first) that opens any of them as it happened and lets the next task continue it,
// search, rename, delete after a confirmation, a damaged file shown as such, and the
// open conversation coming back after a restart. Then the same while a task runs:
// a second window and a reload show it as it stands, and switching, starting or
// deleting is refused.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { App, eventually, ev, nextDialog, scenario, waitForApp, waitText } from "./lib/harness.mjs";

const rows = (page) => page.locator("#convList .conv");

async function openList(page) {
  if (await page.locator("#convPanel").isHidden()) await page.locator("#histBtn").click();
  await page.locator("#convList .conv, #convList .convEmpty").first().waitFor();
  // The popup first says it is reading; the rows come after.
  await page.waitForFunction(() => !document.getElementById("convList").textContent.includes("正在读取"));
}

async function listTitles(page) {
  await openList(page);
  return rows(page).locator(".convTitle").allTextContents();
}

// The session_id and prompts of every task request the control plane received.
async function runRequests(cp) {
  return (await cp.requests())
    .filter((r) => r.path === "/api/agent/run")
    .map((r) => JSON.parse(r.body))
    .map((b) => ({ id: b.session_id, prompts: b.input.filter((i) => i.role === "user").map((i) => i.content) }));
}

test("new, switch, continue, search, rename, delete and resume after a restart", async (t) => {
  const w = await scenario(t, "conversations", {
    loggedIn: true,
    script: [
      [ev.text("好的，先写一个 **小脚本**。"), ev.call("run_command", { cmd: "echo 你好" }, "c1"), ev.done(1)],
      [ev.text("\n\n跑通了。"), ev.done(1)],
      [ev.text("今天晴，适合出门。"), ev.done(1)],
      [ev.text("接着上次的来。"), ev.done(1)],
      [ev.text("都还记得。"), ev.done(1)],
    ],
  });
  const { page, cp } = w;
  await waitForApp(page);

  // Conversation A: text with formatting, a command asked about and allowed, its card
  // with the result.
  await page.locator("#input").fill("写个脚本打个招呼");
  await page.locator("#input").press("Control+Enter");
  await page.locator(".approval").getByRole("button", { name: "允许这一次" }).click();
  // The text before the command and the one after it are two bubbles, around its card.
  await waitText(page.locator(".msg.ai .bubble").nth(1), "跑通了。");
  assert.equal(await page.locator(".msg.ai .bubble").nth(0).textContent(), "好的，先写一个 小脚本。");
  await waitText(page.locator("#send"), "发送 ");
  await waitText(page.locator("#histBtn"), " 写个脚本打个招呼");
  await page.locator("#sizeTag:not(.hidden)").waitFor();

  // "新对话": an empty view; the next prompt starts conversation B.
  await page.locator("#newConvBtn").click();
  await page.locator("#welcome").waitFor();
  assert.equal(await page.locator(".msg").count(), 0);
  await page.locator("#input").fill("查一下天气 Banana");
  await page.locator("#input").press("Control+Enter");
  await waitText(page.locator(".msg.ai .bubble"), "今天晴，适合出门。");
  await waitText(page.locator("#send"), "发送 ");

  assert.deepEqual(await listTitles(page), ["查一下天气 Banana", "写个脚本打个招呼"], "newest first");
  assert.match(await rows(page).nth(0).getAttribute("class"), /\bcur\b/);
  await w.shot("list");

  // Opening A shows it as it happened, and the next task continues it.
  await rows(page).nth(1).locator(".convTitle").click();
  await page.locator("#convPanel").waitFor({ state: "hidden" });
  await waitText(page.locator(".msg.user .bubble"), "写个脚本打个招呼");
  const reply = page.locator(".msg.ai .bubble");
  assert.deepEqual(await reply.allTextContents(), ["好的，先写一个 小脚本。", "跑通了。"]);
  assert.equal(await reply.nth(0).locator("strong").textContent(), "小脚本");
  const card = page.locator(".tool");
  assert.equal(await card.count(), 1);
  assert.equal(await card.locator(".toolBody").textContent(), "$ echo 你好");
  assert.match(await card.getAttribute("class"), /\bdone\b/);
  assert.match(await card.locator(".toolOut").textContent(), /你好/);
  const asked = page.locator(".approval");
  assert.equal(await asked.locator(".apCmd").textContent(), "$ echo 你好");
  assert.equal(await asked.locator("button").count(), 0, "a past question cannot be answered again");
  assert.equal(await page.locator(".step", { hasText: "已允许" }).textContent(), "  ✓ 已允许");
  assert.equal(await page.locator(".step.note").textContent(), "—— 消耗 2 积分");
  await w.shot("reopened");

  await page.locator("#input").fill("再来一次");
  await page.locator("#input").press("Control+Enter");
  await waitText(page.locator(".msg.ai .bubble").nth(2), "接着上次的来。");
  await waitText(page.locator("#send"), "发送 ");
  const reqs = await runRequests(cp);
  assert.equal(reqs.length, 4);
  assert.equal(reqs[0].id, reqs[1].id);
  assert.notEqual(reqs[2].id, reqs[0].id, "a new conversation has its own id");
  assert.equal(reqs[3].id, reqs[0].id, "a reopened conversation keeps its id");
  assert.deepEqual(reqs[3].prompts, ["写个脚本打个招呼", "再来一次"], "and the model gets all of it");

  // Search finds titles and reply text, ignoring the case of Latin letters.
  await openList(page);
  for (const [q, want] of [["banana", ["查一下天气 Banana"]], ["适合出门", ["查一下天气 Banana"]], ["再来", ["写个脚本打个招呼"]], ["没有这句话", []]]) {
    await page.locator("#convSearch").fill(q);
    if (want.length) {
      await eventually(async () => assert.deepEqual(await rows(page).locator(".convTitle").allTextContents(), want));
    } else {
      await waitText(page.locator("#convList .convEmpty"), "没有找到包含「没有这句话」的对话。");
    }
  }
  await page.locator("#convSearch").fill("适合");
  await waitText(rows(page).locator(".convSnip"), "…一下天气 Banana 今天晴，适合出门。…");

  // Rename, through a prompt; the header follows for the open conversation.
  await page.locator("#convSearch").fill("");
  await eventually(async () => assert.equal(await rows(page).count(), 2));
  const renamed = nextDialog(page, "打招呼脚本");
  await rows(page).nth(0).locator(".convRename").click();
  assert.equal((await renamed).type, "prompt");
  await eventually(async () => assert.deepEqual(await rows(page).locator(".convTitle").allTextContents(), ["打招呼脚本", "查一下天气 Banana"]));
  await waitText(page.locator("#histBtn"), " 打招呼脚本");

  // Restart: the open conversation comes back, renamed; a file that cannot be read is
  // listed as damaged, cannot be opened, and is left as it was.
  const cfg = w.app.config();
  delete cfg.bridge_port;
  await w.app.stop();
  const broken = path.join(w.app.orvHome, "sessions", "0123456789abcdef.json");
  fs.writeFileSync(broken, "{半截");
  const app2 = await App.start({ root: w.root, config: cfg });
  t.after(() => app2.stop());
  await page.goto(app2.url);
  await waitText(page.locator(".msg.ai .bubble").nth(2), "接着上次的来。");
  assert.equal(await page.locator(".msg.user .bubble").nth(0).textContent(), "写个脚本打个招呼");
  await waitText(page.locator("#histBtn"), " 打招呼脚本");
  await page.locator("#input").fill("还记得吗");
  await page.locator("#input").press("Control+Enter");
  await waitText(page.locator(".msg.ai .bubble").nth(3), "都还记得。");
  await waitText(page.locator("#send"), "发送 ");
  const after = (await runRequests(cp)).at(-1);
  assert.equal(after.id, reqs[0].id, "the same id after a restart");
  assert.deepEqual(after.prompts, ["写个脚本打个招呼", "再来一次", "还记得吗"]);

  await openList(page);
  assert.equal(await rows(page).count(), 3);
  const damaged = page.locator("#convList .conv.damaged");
  assert.match(await damaged.locator(".convTitle").textContent(), /已损坏/);
  const refused = nextDialog(page, true);
  await damaged.locator(".convMain").click();
  assert.match((await refused).message, /^打不开这个对话：这个对话的文件已损坏/);
  assert.equal(fs.readFileSync(broken, "utf8"), "{半截");

  // Delete asks first; saying no keeps it, saying yes removes it and its files.
  const b = rows(page).filter({ hasText: "查一下天气 Banana" });
  const bId = await b.getAttribute("data-id");
  const sessionFile = path.join(app2.orvHome, "sessions", bId + ".json");
  assert.ok(fs.existsSync(sessionFile));
  const no = nextDialog(page, false);
  await b.locator(".convDel").click();
  assert.equal((await no).message, "删除对话「查一下天气 Banana」？\n\n删除后就找不回来了。");
  assert.equal(await rows(page).count(), 3);
  const yes = nextDialog(page, true);
  await b.locator(".convDel").click();
  await yes;
  await eventually(async () => assert.equal(await rows(page).count(), 2));
  assert.ok(!fs.existsSync(sessionFile));
  assert.ok(!fs.existsSync(path.join(app2.orvHome, "conversations", bId + ".jsonl")));
  await w.shot("after-delete");
  assert.deepEqual(w.errors, []);
});

test("while a task runs: a second window and a reload show it as it stands, and switching is refused", async (t) => {
  const secs = `600.${process.pid}${Date.now() % 100000}`;
  const w = await scenario(t, "conversations-busy", {
    loggedIn: true,
    mode: "auto",
    script: [
      [ev.text("我先等一会儿。"), ev.call("run_command", { cmd: `sleep ${secs}` }, "s1"), ev.done(1)],
      [ev.text("好的。"), ev.done(1)],
    ],
  });
  const { page, ctx } = w;
  await waitForApp(page);
  await page.locator("#input").fill("等十分钟");
  await page.locator("#send").click();
  await page.locator(".tool.running").waitFor();

  // Refused while the task runs, with the reason, in the page and on the API.
  const refused = nextDialog(page, true);
  await page.locator("#newConvBtn").click();
  assert.equal((await refused).message, "开不了新对话：任务还在跑，等它结束（或者先停止）再开新对话");
  const cur = await w.app.api("/local/conversations/current");
  for (const [route, word] of [["new", "开新对话"], ["open", "切换对话"], ["delete", "删除对话"]]) {
    const r = await w.app.api("/local/conversations/" + route, { id: cur.body.id });
    assert.equal(r.status, 409, route);
    assert.equal(r.body.detail, "任务还在跑，等它结束（或者先停止）再" + word);
  }

  // A second window shows the conversation so far and follows the task live.
  const other = await ctx.newPage();
  await other.goto(w.app.url);
  await waitText(other.locator(".msg.user .bubble"), "等十分钟");
  await waitText(other.locator(".msg.ai .bubble"), "我先等一会儿。");
  await other.locator(".tool.running .toolBody", { hasText: `sleep ${secs}` }).waitFor();
  await waitText(other.locator("#send"), " 停止");
  await w.shot("second-window", other);

  // Reloading the first window does not end the task: the page comes back to it
  // running, and its "停止" stops it; both windows then show it stopped.
  await page.reload();
  await page.locator(".tool.running .toolBody", { hasText: `sleep ${secs}` }).waitFor();
  await waitText(page.locator("#send"), " 停止");
  assert.equal(await page.locator(".step.note", { hasText: "已停止" }).count(), 0, "the reload stopped nothing");
  assert.equal((await w.app.api("/local/conversations/current")).body.running, true);
  await page.locator("#send").click();
  for (const p of [page, other]) {
    await waitText(p.locator(".step.note", { hasText: "已停止" }), "⏹ 已停止（正在跑的命令也一并终止了）");
    assert.match(await p.locator(".tool").getAttribute("class"), /\bstopped\b/);
    assert.equal(await p.locator(".msg.ai .bubble").textContent(), "我先等一会儿。");
    await waitText(p.locator("#send"), "发送 ");
  }
  await w.shot("reloaded");

  // Free again: the conversation goes on where it stopped. Its size is shown, and past
  // the size the user set (1 KB here) one suggestion to start anew follows the task;
  // nothing of the conversation is cut.
  const hint = nextDialog(page, "1");
  await page.locator("#sizeTag").click();
  assert.equal((await hint).message, "对话超过多大（KB）时提醒你开新对话？");
  const long = "那就算了，".repeat(300);
  await page.locator("#input").fill(long);
  await page.locator("#input").press("Control+Enter");
  await waitText(page.locator(".msg.ai .bubble").nth(1), "好的。");
  const tip = page.locator(".step.sizeHint");
  await tip.waitFor();
  assert.match(await tip.textContent(), /^💡 这段对话已经有 \d+\.\d KB 了，每一轮都会整段发给模型/);
  assert.match(await page.locator("#sizeTag").getAttribute("class"), /\bover\b/);
  const sent = (await w.cp.requests()).filter((r) => r.path === "/api/agent/run").map((r) => JSON.parse(r.body));
  assert.deepEqual(sent.at(-1).input.filter((i) => i.role === "user").map((i) => i.content), ["等十分钟", long]);
  await w.shot("size-hint");
  await tip.locator(".linkBtn").click();
  await page.locator("#welcome").waitFor();
  assert.match(await page.locator("#sizeTag").getAttribute("class"), /\bhidden\b/);

  // Ids name files: anything but a plain name is refused before any file is touched.
  for (const id of ["../config", "a/b", "nothere"]) {
    assert.equal((await w.app.api("/local/conversations/open", { id })).status, 404, id);
    assert.equal((await w.app.api("/local/conversations/rename", { id, title: "x" })).status, 404, id);
  }
  assert.ok(fs.existsSync(w.app.configPath));
  assert.deepEqual(w.errors, []);
});

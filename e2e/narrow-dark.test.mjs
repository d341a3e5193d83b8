// The page in the dark scheme and in narrow windows: the dark colours apply, the side
// panel goes away at 820 px and below, nothing runs off the window's edge, the
// composer's popups still sit over it and the header's hang below their buttons. The
// conversation holds every kind of entry (reply formatting, tool cards with a folded
// long output, ordinary and danger approvals, an error) so the screenshots show them
// all.
import assert from "node:assert/strict";
import { test } from "node:test";
import { ev, scenario, settled, waitForApp, waitText } from "./lib/harness.mjs";

const SEQ_OUTPUT = "退出码 0\n" + Array.from({ length: 400 }, (_, i) => i + 1).join("\n") + "\n";

// Elements wider than the window, or sticking out of it, by id or class.
async function overflowing(page) {
  return page.evaluate(() => {
    const W = document.documentElement.clientWidth;
    const out = [];
    if (document.documentElement.scrollWidth > W) out.push("document scrolls sideways");
    for (const el of document.querySelectorAll("#hdr > *, .cbar > *, #fileBar > *, .popup:not(.hidden), .approval, .tool, .msg")) {
      const r = el.getBoundingClientRect();
      if (r.width === 0) continue;
      if (r.left < -0.5 || r.right > W + 0.5) out.push(`${el.id || el.className} spans ${Math.round(r.left)}..${Math.round(r.right)} of ${W}`);
    }
    return out;
  });
}

// A log scrolled to its end stays there when the window changes size.
async function lastEntryInView(page) {
  await page.waitForFunction(() => {
    const s = document.getElementById("chatScroll").getBoundingClientRect();
    const last = document.getElementById("logWrap").lastElementChild.getBoundingClientRect();
    return last.bottom <= s.bottom + 0.5 && last.top >= s.top;
  });
}

async function assertOverComposer(page, id) {
  await settled(page.locator("#" + id));
  const c = await page.locator("#composer").boundingBox();
  const p = await page.locator("#" + id).boundingBox();
  assert.ok(Math.abs(p.y + p.height - (c.y - 8)) <= 1, `${id} ends 8 px above the composer`);
  const W = page.viewportSize().width;
  assert.ok(p.x >= 0 && p.x + p.width <= W, `${id} stays inside the window`);
}

// A popup of the header hangs 6 px below the button that opened it, inside the window.
async function assertBelowButton(page, id, button) {
  await settled(page.locator("#" + id));
  const b = await page.locator("#" + button).boundingBox();
  const p = await page.locator("#" + id).boundingBox();
  assert.ok(Math.abs(p.y - (b.y + b.height + 6)) <= 1, `${id} starts 6 px below #${button}`);
  const W = page.viewportSize().width;
  assert.ok(p.x >= 0 && p.x + p.width <= W, `${id} stays inside the window`);
}

test("dark scheme and narrow windows", async (t) => {
  const w = await scenario(t, "look", {
    loggedIn: true,
    colorScheme: "dark",
    config: { site_name_hint: "星河智能助手·工作台专业版" },
    files: { "报告/数据.csv": "月份,数量\n一月,3\n二月,5\n", "index.html": "<h1>hi</h1>\n" },
    script: [
      [
        ev.text("先看看数据，再**清理**一下旧文件。用 `seq` 数一数：\n\n第二段。"),
        ev.call("run_command", { cmd: "seq 1 400" }, "r1"),
        ev.call("delete_file", { path: "old/很长的文件名-用来看看会不会挤出边界-abcdefghijklmnopqrstuvwxyz.txt" }, "d1"),
        ev.done(2),
      ],
      [ev.error("额度不够了")],
    ],
  });
  const { page } = w;
  await waitForApp(page);
  const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(bg, "rgb(15, 17, 22)", "the dark set applies when the system prefers it");
  await page.locator("#tree .trow").first().waitFor();
  await w.shot("dark-welcome");

  await page.locator("#input").fill("整理一下");
  await page.locator("#send").click();
  const cards = page.locator(".approval");
  await cards.first().waitFor();
  await cards.first().getByRole("button", { name: "允许这一次" }).click();

  // A long output is shown shortened, and opens and closes on the link.
  const out = page.locator(".tool").first().locator(".toolOut");
  await out.waitFor();
  const link = page.locator(".tool").first().locator(".more .linkBtn");
  assert.equal(await link.textContent(), `展开全部（共 ${SEQ_OUTPUT.length} 字符）`);
  assert.equal(await out.textContent(), SEQ_OUTPUT.slice(0, 900) + "…");
  await link.click();
  assert.equal(await out.textContent(), SEQ_OUTPUT);
  assert.equal(await link.textContent(), "收起");
  await link.click();
  assert.equal(await out.textContent(), SEQ_OUTPUT.slice(0, 900) + "…");

  await cards.nth(1).waitFor();
  assert.match(await cards.nth(1).getAttribute("class"), /\bdanger\b/);
  await w.shot("dark-conversation");

  // The danger request denied; then the control plane fails the next turn.
  await cards.nth(1).getByRole("button", { name: "不允许" }).click();
  await waitText(page.locator(".step.err").first(), "✗ 额度不够了 重试");
  await waitText(page.locator("#send"), "发送 ");
  assert.match(await page.locator(".msg.ai .bubble").textContent(), /^先看看数据/, "reply text stays when an error follows it");
  assert.equal(await cards.nth(1).evaluate((c) => c.nextElementSibling.textContent), "  ✗ 已拒绝", "the answer's note sits below its card");
  assert.deepEqual(await overflowing(page), []);
  await w.shot("dark-error");

  await page.locator("#modeChip").click();
  await page.locator("#modePanel").waitFor();
  await w.shot("dark-modes");
  await page.locator("#menuBtn").click();
  await page.locator("#menuPanel").waitFor();
  assert.ok(await page.locator("#modePanel").isHidden(), "opening the menu hides the mode panel");
  await w.shot("dark-menu");
  await page.locator("#mExt").click();
  await waitText(page.locator("#extPanel .sec").first(), "技能（0）");
  await w.shot("dark-sheet");
  await page.locator("#extClose").click();

  await page.locator('#tree .trow[title="报告/数据.csv"]').click();
  await page.locator("#fileBody .codeView").waitFor();
  await w.shot("dark-file");
  await page.locator("#tabs .tab").first().click();

  // Narrow, still dark: no side panel, nothing sticks out, popups over the composer.
  await page.setViewportSize({ width: 800, height: 760 });
  await page.locator("#side").waitFor({ state: "hidden" });
  assert.deepEqual(await overflowing(page), []);
  await lastEntryInView(page);
  await w.shot("narrow-dark");

  await page.setViewportSize({ width: 390, height: 760 });
  assert.deepEqual(await overflowing(page), []);
  await lastEntryInView(page);
  // The long site name gives way in the header; the workspace tag stays whole.
  assert.equal(await page.locator("#dirTag").evaluate((e) => e.scrollWidth <= e.clientWidth), true);
  assert.equal(await page.locator("#brand").getAttribute("title"), "星河智能助手·工作台专业版");
  await page.locator("#modeChip").click();
  await assertOverComposer(page, "modePanel");
  assert.deepEqual(await overflowing(page), []);
  await w.shot("phone-dark-modes");
  await page.locator("#menuBtn").click();
  await page.locator("#mExt").click();
  await waitText(page.locator("#extPanel .sec").first(), "技能（0）");
  await assertOverComposer(page, "extPanel");
  assert.deepEqual(await overflowing(page), []);
  await w.shot("phone-dark-sheet");
  await page.locator("#extClose").click();

  // The same narrow window in the light scheme, with a file tab open.
  await page.emulateMedia({ colorScheme: "light" });
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(244, 245, 248)");
  await w.shot("phone-light");
  await page.locator("#menuBtn").click();
  await assertBelowButton(page, "menuPanel", "menuBtn");
  await w.shot("phone-light-menu");
  await page.keyboard.press("Escape");
  await page.locator("#tabs .tab", { hasText: "数据.csv" }).click();
  await page.locator("#fileBody .codeView").waitFor();
  assert.deepEqual(await overflowing(page), []);
  await w.shot("phone-light-file");

  // Resizing with a popup open keeps it over the composer.
  await page.locator("#tabs .tab").first().click();
  await page.locator("#modeChip").click();
  await page.setViewportSize({ width: 1100, height: 700 });
  await assertOverComposer(page, "modePanel");
  const c = await page.locator("#composer").boundingBox();
  const p = await page.locator("#modePanel").boundingBox();
  assert.ok(Math.abs(p.x + p.width / 2 - (c.x + c.width / 2)) <= 1, "still centred over the composer after a resize");

  // The login screen in the dark.
  await page.emulateMedia({ colorScheme: "dark" });
  await page.keyboard.press("Escape");
  await page.locator("#menuBtn").click();
  await page.locator("#mLogout").click();
  await page.locator("#login:not(.hidden)").waitFor();
  await w.shot("dark-login");
  assert.deepEqual(w.errors, []);
});

// A page of another origin that puts the app inside an iframe (to lay its own buttons
// over ours and have the user click them) gets nothing: Chromium refuses to render the
// app in the frame. A frame of the foreign page's own origin beside it does render,
// which shows the refusal comes from the app's replies and not from the set-up.
import assert from "node:assert/strict";
import http from "node:http";
import { test } from "node:test";
import { eventually, freePort, scenario } from "./lib/harness.mjs";

function foreignSite(appUrl) {
  const server = http.createServer((req, res) => {
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    if (req.url === "/own") {
      res.end("<p id=own>own frame</p>");
      return;
    }
    res.end(`<!doctype html><title>foreign</title>
<iframe id=app name=app src="${appUrl}" width=800 height=600></iframe>
<iframe id=own name=own src="/own" width=200 height=100></iframe>`);
  });
  return server;
}

test("a page of another origin cannot show the app in a frame", async (t) => {
  const w = await scenario(t, "framing", { open: false });
  const port = await freePort();
  const site = foreignSite(w.app.url);
  await new Promise((resolve) => site.listen(port, "localhost", resolve));
  t.after(() => new Promise((resolve) => site.close(resolve)));

  const { page } = w;
  const appReplies = [];
  page.on("response", (r) => {
    if (r.url().startsWith(w.app.url)) appReplies.push(r);
  });
  await page.goto(`http://localhost:${port}/`);

  const own = page.frame({ name: "own" });
  await eventually(async () => assert.equal(await own.locator("#own").textContent(), "own frame"));

  // The app's page was fetched (the refusal is the browser's, after the reply) ...
  await eventually(() => assert.ok(appReplies.length > 0, "the frame asked the app for its page"));
  assert.equal(await appReplies[0].headerValue("x-frame-options"), "DENY");

  // ... and the frame holds Chromium's error document instead of the app.
  const frame = page.frame({ name: "app" });
  await eventually(() => assert.ok(!frame.url().startsWith(w.app.url), `frame shows ${frame.url()}`));
  const content = await frame.content().catch(() => "");
  assert.ok(!content.includes(w.app.token), "the token never reaches the frame");
  assert.equal(await frame.locator("#input").count().catch(() => 0), 0, "no app controls in the frame");
  await w.shot("refused");
});

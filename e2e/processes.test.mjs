// Programs left running, in the page: the side panel lists each with its command,
// running time and live output, opens the address it listens on, stops it, and shows
// the exit code of one that ended by itself.
import assert from "node:assert/strict";
import { test } from "node:test";
import { ev, eventually, scenario, waitForApp, waitText } from "./lib/harness.mjs";

// A web server that names its address once it listens and logs each request.
const SERVER = `import http.server
class Hello(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = "来自后台的网站".encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
server = http.server.HTTPServer(("127.0.0.1", 0), Hello)
print("serving on http://127.0.0.1:%d/" % server.server_port, flush=True)
server.serve_forever()
`;

test("the process list: live output, 打开, 停止 and an exit code", async (t) => {
  const w = await scenario(t, "processes", {
    loggedIn: true,
    mode: "auto",
    files: { "server.py": SERVER },
    script: [
      [ev.call("start_process", { cmd: "python3 server.py", name: "网站预览" }, "c1"),
       ev.call("start_process", { cmd: "echo 出错了 >&2; exit 2", name: "坏脚本" }, "c2"), ev.done(1)],
      [ev.text("网站在跑了。"), ev.done(1)],
    ],
  });
  const { page } = w;
  await waitForApp(page);
  await page.locator("#input").fill("把网站跑起来");
  await page.locator("#input").press("Control+Enter");
  await waitText(page.locator(".msg.ai .bubble").last(), "网站在跑了。");

  const web = page.locator('.proc[data-id="p1"]');
  await waitText(web.locator(".procName"), "网站预览");
  assert.equal(await web.locator(".procCmd").textContent(), "$ python3 server.py");
  await web.locator(".procUrl").waitFor();
  const url = await web.locator(".procUrl").textContent();
  assert.match(url, /^http:\/\/127\.0\.0\.1:\d+$/);
  assert.match(await web.locator(".procTime").textContent(), /^运行 \d+:\d\d$/);
  await waitText(web.locator(".procOut"), `serving on ${url}/\n`);

  // The one that ended by itself says how.
  const bad = page.locator('.proc[data-id="p2"]');
  await waitText(bad.locator(".procTime"), "已退出 · 退出码 2");
  assert.equal(await bad.locator(".procStop").isVisible(), false);
  assert.match(await bad.locator(".procOut").textContent(), /出错了/);

  // 打开 shows the site in a new window; the request it made shows in the live output.
  const [site] = await Promise.all([w.ctx.waitForEvent("page"), web.locator(".procOpen").click()]);
  await site.waitForLoadState();
  assert.equal(site.url(), url + "/");
  assert.equal(await site.locator("body").textContent(), "来自后台的网站");
  await eventually(async () => assert.match(await web.locator(".procOut").textContent(), /"GET \/ HTTP\/1\.1" 200/));
  await w.shot("running");
  await site.close();

  // 停止 ends it; the row stays with how it ended, and the site is gone.
  await web.locator(".procStop").click();
  await eventually(async () => assert.match(await web.locator(".procTime").textContent(), /^已停止 · 退出码 -?\d+$/));
  assert.equal(await web.locator(".procAddr").isVisible(), false);
  await assert.rejects(fetch(url));
  await w.shot("stopped");

  // A reloaded page draws the same list from the bridge.
  await page.reload();
  await waitText(page.locator('.proc[data-id="p2"] .procTime'), "已退出 · 退出码 2");
  await eventually(async () => assert.ok((await page.locator('.proc[data-id="p1"] .procOut').textContent()).startsWith(`serving on ${url}/\n`)));
  assert.deepEqual(w.errors, []);
});

// Test harness for the browser scenarios: the real test control plane and the real
// app, each started as a child process with a temporary home and free ports, and
// Debian's Chromium driven through playwright-core with a fresh profile.
//
// Everything a scenario starts is registered for clean-up on the node:test context,
// so it is torn down even when the scenario fails: the browser is closed, both
// processes (and whatever they started) are killed, and the temporary folder goes.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const E2E_DIR = path.resolve(HERE, "..");
export const BIN_DIR = path.resolve(process.env.ORVANTIS_BIN_DIR || path.join(E2E_DIR, "..", "build", "release", "bin"));
// The Windows build's programs (orvantis.exe), run under Wine; unset: no Windows scenarios.
export const WINDOWS_BIN_DIR = process.env.ORVANTIS_WINDOWS_BIN_DIR ? path.resolve(process.env.ORVANTIS_WINDOWS_BIN_DIR) : null;
const WINE_RUN = path.join(E2E_DIR, "..", "scripts", "wine-run");

// A Linux path as the Windows program under Wine sees it (Wine's drive Z: is /).
export function winPath(p) {
  return "Z:" + p.replaceAll("/", "\\");
}
export const SHOT_DIR = path.join(E2E_DIR, "screenshots");
export const EVERYTHING_SERVER = path.join(E2E_DIR, "node_modules", "@modelcontextprotocol", "server-everything", "dist", "index.js");

// How long a single wait may take before the scenario fails. Starting an MCP server
// through npm's node modules is the slowest thing a scenario waits for.
export const WAIT_MS = 20_000;

// Processes still alive when node exits (a crash, an interrupted run) are killed here;
// the regular path is the per-test clean-up.
const LIVE = new Set();
process.on("exit", () => {
  for (const p of LIVE) killGroup(p, "SIGKILL");
});

function killGroup(proc, signal) {
  try {
    process.kill(-proc.pid, signal);
  } catch {
    try { proc.kill(signal); } catch { /* already gone */ }
  }
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// A child process whose output is collected, with a wait for a line matching a
// pattern. It runs in a process group of its own so that stopping it also ends
// the commands, scripts and MCP servers it started.
class Child {
  constructor(name, file, args, env) {
    this.name = name;
    this.out = "";
    this.exited = false;
    this.proc = spawn(file, args, { env, detached: true, stdio: ["ignore", "pipe", "pipe"] });
    LIVE.add(this.proc);
    this.waiters = [];
    const take = (d) => {
      this.out += d.toString("utf8");
      for (const w of [...this.waiters]) w();
    };
    this.proc.stdout.on("data", take);
    this.proc.stderr.on("data", take);
    this.exitPromise = new Promise((resolve) => {
      this.proc.on("exit", (code, signal) => {
        this.exited = true;
        LIVE.delete(this.proc);
        for (const w of [...this.waiters]) w();
        resolve({ code, signal });
      });
      this.proc.on("error", (err) => {
        this.out += `\n[spawn error] ${err.message}\n`;
        this.exited = true;
        LIVE.delete(this.proc);
        for (const w of [...this.waiters]) w();
        resolve({ code: -1, signal: null });
      });
    });
  }

  // Resolves with the first match of `re` in the output; fails when the process
  // ends first or nothing matches within `timeout`.
  waitFor(re, timeout = WAIT_MS) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const m = this.out.match(re);
        if (m) { done(); resolve(m); return; }
        if (this.exited) { done(); reject(new Error(`${this.name} ended before printing ${re}:\n${this.out}`)); }
      };
      const timer = setTimeout(() => { done(); reject(new Error(`${this.name} did not print ${re} in ${timeout} ms:\n${this.out}`)); }, timeout);
      const done = () => { clearTimeout(timer); this.waiters = this.waiters.filter((w) => w !== check); };
      this.waiters.push(check);
      check();
    });
  }

  async stop() {
    if (this.exited) return;
    killGroup(this.proc, "SIGTERM");
    const timer = setTimeout(() => killGroup(this.proc, "SIGKILL"), 3000);
    await this.exitPromise;
    clearTimeout(timer);
    // Children that ignored the terminate signal of the group.
    killGroup(this.proc, "SIGKILL");
  }
}

// The test control plane. `accounts` are {email, password, token}; `codes` map a
// redeem code to its amount; `script` is the list of scripted turns.
export class ControlPlane {
  static async start({ accounts = [], codes = {}, script = null, dir }) {
    const args = ["--port", "0", "--die-with-parent"];
    for (const a of accounts) {
      args.push("--account", `${a.email}:${a.password}`);
      if (a.token) args.push("--token", a.token);
    }
    for (const [code, amount] of Object.entries(codes)) args.push("--code", `${code}=${amount}`);
    if (script) {
      const file = path.join(dir, "script.json");
      fs.writeFileSync(file, JSON.stringify(script));
      args.push("--script", file);
    }
    const cp = new ControlPlane();
    cp.child = new Child("orvantis-testcp", path.join(BIN_DIR, "orvantis-testcp"), args, process.env);
    const m = await cp.child.waitFor(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
    cp.url = m[1];
    return cp;
  }

  async setScript(turns) {
    const r = await fetch(this.url + "/_test/script", { method: "POST", body: JSON.stringify(turns), headers: { "Content-Type": "application/json" } });
    if (!r.ok) throw new Error(`script refused: ${r.status} ${await r.text()}`);
  }

  async requests() {
    const r = await fetch(this.url + "/_test/requests");
    return r.json();
  }

  async stop() { await this.child.stop(); }
}

// The app with its own home folders. `config` is merged into the config.json written
// before the start; the bridge port is always a fresh free one.
export class App {
  // `windows`: the Windows build's orvantis.exe under Wine, with its folders in Windows form.
  static async start({ root, config = {}, env = {}, windows = false }) {
    const app = new App();
    app.home = path.join(root, "home");
    app.orvHome = path.join(root, "orvantis");
    fs.mkdirSync(app.home, { recursive: true });
    fs.mkdirSync(app.orvHome, { recursive: true });
    app.configPath = path.join(app.orvHome, "config.json");
    const port = await freePort();
    fs.writeFileSync(app.configPath, JSON.stringify({ bridge_port: port, ...config }, null, 2));
    const fullEnv = {
      ...process.env,
      HOME: app.home,
      ORVANTIS_HOME: windows ? winPath(app.orvHome) : app.orvHome,
      ORVANTIS_HEADLESS: "1",
      SHELL: "/bin/sh",
      ...env,
    };
    for (const k of ["ORVANTIS_SERVER", "ORVANTIS_TOKEN", "ORVANTIS_DEFAULT_SERVER", "ORVANTIS_ALLOW_ORIGIN", "ORVANTIS_HOST"]) {
      if (!(k in env)) delete fullEnv[k];
    }
    if (windows) {
      // Wine's prefix stays the one of the test run's own home (made once, its server kept
      // running), not a new one under the app's home.
      Object.assign(fullEnv, { USERPROFILE: winPath(app.home), APPDATA: winPath(path.join(app.home, "AppData", "Roaming")),
        LOCALAPPDATA: winPath(path.join(app.home, "AppData", "Local")),
        WINEPREFIX: process.env.WINEPREFIX || process.env.ORVANTIS_WINEPREFIX || path.join(os.homedir(), ".cache", "orvantis-wine"),
        ...env });
      app.child = new Child("orvantis.exe", WINE_RUN, [path.join(WINDOWS_BIN_DIR, "orvantis.exe")], fullEnv);
    } else {
      app.child = new Child("orvantis", path.join(BIN_DIR, "orvantis"), [], fullEnv);
    }
    // Under Wine a start may first wait for Wine's own server and services.
    const m = await app.child.waitFor(/已启动：(http:\/\/127\.0\.0\.1:\d+)/, windows ? 3 * WAIT_MS : WAIT_MS);
    await app.child.waitFor(/\[无头模式\] 服务运行中/);
    app.url = m[1] + "/";
    app.token = app.config().bridge_token;
    return app;
  }

  config() { return JSON.parse(fs.readFileSync(this.configPath, "utf8")); }

  mcpFile() { return path.join(this.orvHome, "mcp.json"); }

  // A call of the local API from the test itself, for checks the page does not show.
  async api(p, body) {
    const init = { headers: { "Content-Type": "application/json", "X-Local-Token": this.token } };
    if (body !== undefined) { init.method = "POST"; init.body = JSON.stringify(body); }
    const r = await fetch(new URL(p, this.url), init);
    return { status: r.status, body: await r.json().catch(() => null) };
  }

  async stop() { await this.child.stop(); }
}

export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1 , EXCLUDE localhost",
];

// Chromium with a fresh profile folder (playwright passes it as --user-data-dir).
export async function openBrowser({ profileDir, viewport = { width: 1280, height: 800 }, colorScheme = "light" }) {
  const ctx = await chromium.launchPersistentContext(profileDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
    viewport,
    colorScheme,
    locale: "zh-CN",
    acceptDownloads: true,
  });
  ctx.setDefaultTimeout(WAIT_MS);
  const page = ctx.pages()[0] || (await ctx.newPage());
  return { ctx, page };
}

let announced = false;

// One scenario's world. Options:
//   account   {email, password, token}: an account that exists on the control plane
//   loggedIn  start with config.json holding server, token and e-mail of `account`
//   mode      approval_mode in config.json
//   files     {relative path: content (string or Buffer)} put into the workspace
//   script    scripted turns; codes: redeem codes
//   env       extra environment of the app, or a function of the control plane giving it
//   viewport, colorScheme: for the browser
//   open      false to leave the page blank (default: open the app's page)
//   windows   run the Windows build's orvantis.exe under Wine (WINDOWS_BIN_DIR)
export async function scenario(t, name, opts = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), `orvantis-e2e-${name}-`));
  const cleanups = [];
  t.after(async () => {
    for (const fn of cleanups.reverse()) {
      try { await fn(); } catch (e) { console.error(`clean-up of ${name}:`, e); }
    }
    fs.rmSync(root, { recursive: true, force: true });
  });

  fs.mkdirSync(SHOT_DIR, { recursive: true });
  if (!announced) {
    announced = true;
    t.diagnostic(`screenshots: ${SHOT_DIR}`);
  }

  const account = opts.account || { email: "wang@example.com", password: "password-123", token: "tok-e2e-" + name };
  const cp = await ControlPlane.start({ accounts: [account], codes: opts.codes, script: opts.script, dir: root });
  cleanups.push(() => cp.stop());

  const workspace = path.join(root, "work");
  fs.mkdirSync(workspace, { recursive: true });
  for (const [rel, content] of Object.entries(opts.files || {})) {
    const p = path.join(workspace, rel);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, content);
  }
  const config = { ...(opts.config || {}) };
  if (opts.loggedIn) {
    Object.assign(config, { server: cp.url, token: account.token, email: account.email,
      assistant_workspace: opts.windows ? winPath(workspace) : workspace });
  }
  if (opts.mode) config.approval_mode = opts.mode;
  const env = typeof opts.env === "function" ? opts.env(cp) : opts.env;
  const app = await App.start({ root, config, env, windows: !!opts.windows });
  cleanups.push(() => app.stop());

  const profileDir = path.join(root, "profile");
  const { ctx, page } = await openBrowser({ profileDir, viewport: opts.viewport, colorScheme: opts.colorScheme });
  cleanups.push(() => ctx.close());

  const errors = [];
  page.on("pageerror", (e) => errors.push(e));

  const world = {
    root, cp, app, ctx, page, account, workspace, errors,
    async shot(label, p = page) {
      const file = path.join(SHOT_DIR, `${name}-${label}.png`);
      await p.screenshot({ path: file, animations: "disabled" });
      return file;
    },
  };
  if (opts.open !== false) await page.goto(app.url);
  return world;
}

// Answers the next of the page's own dialogs (#dialog: alert, confirm or prompt) by
// keyboard, as a person would: `true` confirms with Enter, `false` cancels with Escape,
// a string is typed into a prompt and confirmed with Enter. Resolves with the dialog's
// type, message (its title and text, a blank line between) and a prompt's starting
// value once the dialog has closed.
// Several calls queue up: each answers one dialog, in order (a prompt and the alert
// that follows it, for instance).
const DIALOG_CHAINS = new WeakMap();

export function nextDialog(page, answer = true) {
  const answered = (DIALOG_CHAINS.get(page) || Promise.resolve()).then(async () => {
    const box = page.locator("#dialog:not([data-answered])");
    await box.waitFor();
    const seen = await box.evaluate((el) => {
      el.dataset.answered = "1";
      const text = (sel) => (el.querySelector(sel) ? el.querySelector(sel).textContent : "");
      const input = el.querySelector("#dlgInput");
      return {
        type: el.dataset.kind,
        message: [text(".dlgTitle"), text(".dlgText")].filter(Boolean).join("\n\n"),
        defaultValue: input ? input.value : "",
      };
    });
    if (typeof answer === "string") await page.locator("#dlgInput").fill(answer);
    await page.keyboard.press(answer === false ? "Escape" : "Enter");
    await page.locator("#dialog[data-answered]").waitFor({ state: "detached" });
    return seen;
  });
  DIALOG_CHAINS.set(page, answered.catch(() => {}));
  return answered;
}

// Retries `check` (which throws while its condition does not hold) until it passes;
// after `timeout` the last failure is thrown. For conditions outside the page (files,
// processes, the control plane's record); inside the page, locator waits do this.
export async function eventually(check, timeout = WAIT_MS) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (e) {
      if (Date.now() > end) throw e;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Waits until the locator's text (whitespace as rendered by textContent) equals `want`.
export async function waitText(locator, want, timeout = WAIT_MS) {
  await locator.first().waitFor({ timeout });
  return eventually(async () => {
    const got = await locator.first().textContent();
    if (got !== want) throw new Error(`expected text ${JSON.stringify(want)}, got ${JSON.stringify(got)}`);
    return got;
  }, timeout);
}

// The app screen is ready once start-up has drawn the welcome view and the tree.
export async function waitForApp(page) {
  await page.locator("#app:not(.hidden) #welcome").waitFor();
}

// Scripted control-plane events.
export const ev = {
  text: (text, extra = {}) => ({ type: "text", text, ...extra }),
  call: (name, args, callId, extra = {}) => ({ type: "tool_call", name, arguments: args, call_id: callId, ...extra }),
  done: (spent, extra = {}) => ({ type: "done", credits_spent: spent, credits_left: "$balance", ...extra }),
  error: (message) => ({ type: "error", message }),
};

// Waits for the entrance animations of an element (popups rise and scale in) to end,
// so that its box can be measured where it comes to rest.
export async function settled(locator) {
  await locator.waitFor();
  await locator.evaluate((el) => Promise.all(el.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity).map((a) => a.finished)));
}

// The scripted Streamable HTTP MCP server of testkit/ in `mode`; resolves to its address
// once it listens, and is ended with the test.
export function startScriptedMcp(t, mode) {
  const script = path.join(E2E_DIR, "..", "testkit", "mcp", "http_server.mjs");
  const child = spawn(process.execPath, [script, "--mode", mode], { stdio: ["ignore", "pipe", "inherit"] });
  t.after(() => child.kill("SIGKILL"));
  return new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
      if (m) resolve(m[1]);
    });
    child.on("exit", () => reject(new Error("the scripted MCP server ended: " + out)));
  });
}
